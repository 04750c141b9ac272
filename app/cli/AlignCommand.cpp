// snugfit align: turns a planned cut list into audio edits on a file's audio
// (or demo:), rendered through the host's audio renderer, and writes them.

#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "Cantle/AudioRenderer.h"
#include "Spindle/SourceSequence.h"
#include "cli/Commands.h"
#include "cli/Interrupt.h"
#include "cli/ProgressBar.h"
#include "cli/TuningOptions.h"
#include "common/TimeArgs.h"
#include "fit/Placement.h"
#include "fit/Settings.h"
#include "fit/SequenceAligner.h"
#include "media/read/Placeable.h"
#include "media/read/Source.h"
#include "outputs/CutListJson.h"

namespace app {

namespace {

// Turns a planned cut list into audio edits on one input's sound and writes them as another cut
// list. AddAlignCommand binds the options to a shared AlignOptions and leaves a closure behind, so
// no file is opened until parsing is over. RunAlign then reads the plan, builds an audio-only
// sequence and asks an aligner to search it between two times. The progress and cancel hooks have
// to be in place before AlignCuts, because the search runs inside that call.
struct AlignOptions {
    std::string planned;
    std::string audio;
    std::string start, end;
    std::string output;
    bool quiet = false;
    SettingsOptions settings;
    PlacementOptions placement;
};

int RunAlign(const AlignOptions& o) {
    Snugfit::Tuning tuning = TuningFromSettings(o.settings, std::cerr);
    ApplyPlacement(o.placement, std::nullopt, &tuning);
    const CutListFile plan = ReadCutListFile(o.planned);
    const std::shared_ptr<media::Source> input = media::OpenSource(o.audio);
    const media::SourceInfo& info = input->Info();
    if (!info.hasAudio || info.sampleRate <= 0) throw std::runtime_error(o.audio + " has no audio stream to align to");
    // The written list counts in ticks per sample, so a remainder here would leave its rate
    // inexact. The test above has to come first: it refuses a rate of zero, which would be a
    // division by zero here.
    if (quorl::kTicksPerSecond % info.sampleRate != 0)
        throw std::runtime_error(o.audio + ": a sample rate of " + std::to_string(info.sampleRate) + " Hz is not a whole number of ticks per sample");

    // A sequence of the input's audio alone (all of it, pictures or not), at its own rate and layout.
    const auto sequence = Spindle::SequenceFromSources({media::Placeable(input)}, Spindle::SourceTracks{.video = false, .audio = true}).sequence;

    // Each bound falls back on its own, so --start alone still searches to the sequence's end. A
    // typed time is a position on the sequence and is not added to its start.
    const quorl::TickTime rangeStart = o.start.empty() ? sequence->GetStartTime() : ParseTime(o.start);
    const quorl::TickTime rangeEnd = o.end.empty() ? sequence->GetEndTime() : ParseTime(o.end);
    // Equal bounds are refused too: with --start 5 --end 5, 5 < 5 is false and the command ends
    // with the usage code before an aligner exists.
    if (!(rangeStart < rangeEnd)) {
        std::fprintf(stderr, "snugfit: error: --start (%s) must come before --end (%s)\n", FormatTime(rangeStart).c_str(),
                     FormatTime(rangeEnd).c_str());
        return kExitUsage;
    }

    const SequenceAligner sequenceAligner = AlignerFor(sequence, o.audio, tuning);
    const auto& aligner = sequenceAligner.aligner;
    const auto& render = sequenceAligner.render;
    ProgressBar bar("align", o.quiet);
    aligner->SetProgressCallback([&bar](float p) { bar.Update(p); });

    auto planned = Snugfit::CutPointListRef::Create();
    *planned = plan.cuts;
    auto aligned = Snugfit::CutPointListRef::Create();
    // The hook holds its own reference to the aligner. The same guard tells afterwards whether the
    // user stopped the run, which is asked before the result is used.
    InterruptGuard interrupt([aligner] { aligner->Cancel(); });
    CutListFile file;
    file.rate = Spindle::AsSequence(sequence)->Settings().audioSampleRate;
    // A failing result is stored instead of thrown: the list is still written with that result in
    // it, and the exit code reports the failure. A cancelled run returns earlier and writes
    // nothing.
    file.result = aligner->AlignCuts(planned, render, rangeStart, rangeEnd, aligned);
    if (interrupt.Interrupted()) {
        std::fprintf(stderr, "snugfit: cancelled\n");
        return kExitCancelled;
    }
    bar.Finish();
    file.cuts = *aligned;
    EmitCutList(o.output, file);
    return Vesk::Failed(file.result) ? kExitFailure : kExitOk;
}

}  // namespace

void AddAlignCommand(CLI::App& cli, CommonOptions&, CommandRun& run) {
    CLI::App* cmd = cli.add_subcommand("align", "Turn a planned cut list into short audio edits at quiet, well-matched places of a file's audio");
    auto o = std::make_shared<AlignOptions>();
    cmd->add_option("--planned", o->planned, "Planned cut-list JSON file (as written by plan)")->required();
    cmd->add_option("--audio", o->audio, "Media file (or demo:) whose audio is aligned to")->required();
    cmd->add_option("--start", o->start,
                    "The first planned edit's search begins here, plus the margin (default: the start of the input): seconds, timecode or "
                    "ticks:N. It bounds that edit only: the others are searched between the planned edits around them");
    cmd->add_option("--end", o->end,
                    "The last two planned edits' searches end here, less the margin (default: the end of the input's audio); it bounds "
                    "those two only");
    cmd->add_option("-o,--output", o->output, "Aligned cut-list JSON file, rate in ticks per sample (default: standard output)");
    cmd->add_flag("-q,--quiet", o->quiet, "No progress bar");
    AddSettingsOptions(*cmd, o->settings);
    AddPlacementOptions(*cmd, o->placement, false);
    cmd->callback([o, &run] { run = [o] { return RunAlign(*o); }; });
}

}  // namespace app
