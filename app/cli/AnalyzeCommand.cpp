// snugfit analyze INPUT -o FILE.txt: measures the action of every frame of
// INPUT (or of a range of its frames) through the module's video analyzer
// and writes the action-data text.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "toolkit/ActionData.h"
#include "common/FileUtil.h"
#include "cli/Commands.h"
#include "cli/FrameAnalysis.h"
#include "cli/Interrupt.h"
#include "cli/ProgressBar.h"
#include "cli/TuningOptions.h"
#include "Spindle/SourceSequence.h"
#include "fit/ModuleLoader.h"
#include "media/read/Placeable.h"
#include "media/read/Source.h"
#include "tessel/Strings.h"

namespace app {

namespace {

// Measures the action of a range of video frames and writes the values as text. RunAnalyze settles
// the range and checks the output path, then calls MeasureFrames, which lays the frames on a
// video-only sequence and runs the analyzer over it through Measure. Because a frame's action is a
// comparison with an earlier frame, MeasureFrames begins before the range and drops the extra
// values at the end. AnalysedFrameCount defines how many frames a source has, both for the
// command's own range check and for MeasureFrames. Failures come back as results up to RunAnalyze,
// which separates a cancel from an error.
struct AnalyzeOptions {
    std::string input;
    std::string output;
    std::string frames;  // A:B, empty: all
    bool exact = false;
    bool quiet = false;
    bool skipLoopFilter = false;
    bool pictureChange = false;
    unsigned segments = 0;
};

// A sequence of frames [first, end) of the input's video alone: one track,
// one clip over those pictures.
Vesk::InterfaceRef<Spindle::ISequence> VideoSequence(const std::shared_ptr<media::Source>& source, std::uint64_t first, std::uint64_t end) {
    Spindle::PlaceableSource p = media::Placeable(source);
    const quorl::FrameRate rate = source->Info().frameRate;
    // The range is cut by moving the clip's start forward. At 25 frames per second, first = 10
    // moves it by 0.4 s.
    p.videoStart = p.videoStart + quorl::TickTime(static_cast<std::int64_t>(first), rate);
    // videoDuration serves as an end time on the source's clock, not as a length:
    // AnalysedFrameCount subtracts videoStart from it. At 25 frames per second, end = 20 puts it
    // 0.8 s after videoStart. The minimum matters for a last frame that is cut short, where the
    // rounded-up frame count would reach past the stream.
    p.videoDuration = std::min(p.videoDuration, source->Info().videoStart + quorl::TickTime(static_cast<std::int64_t>(end), rate));
    return Spindle::SequenceFromSources({p}, Spindle::SourceTracks{.video = true, .audio = false}).sequence;
}

// Measures the whole of `sequence`: its actions, and the picture changes
// where the tuning asks for them.
Vesk::Result Measure(const Vesk::InterfaceRef<Spindle::ISequence>& sequence, const std::function<void(float)>& progress,
                     const Snugfit::Tuning& tuning, ActionValues* out) {
    auto analyzer = ModuleStages()->CreateVideoAnalyzer(tuning);
    if (!analyzer) throw std::runtime_error("the video analyzer could not be created");
    // An empty function means no progress is wanted, and calling it would throw, so the callback
    // is set just when there is one. It refers to the caller's function, which outlives the
    // analysis here.
    if (progress) analyzer->SetProgressCallback([&progress](float p) { progress(p); });
    InterruptGuard interrupt([analyzer] { analyzer->Cancel(); });
    // The module's own stage analyses at most 512 pixels wide.
    const Vesk::Result result = analyzer->Analyze(sequence, 512, &out->actions);
    // Cleared before the test, so a failed run, a tuning without picture changes or an analyzer
    // that lacks the interface leaves the list empty and not stale.
    out->changes.clear();
    if (!Vesk::Failed(result) && tuning.pictureChange.value_or(false))
        if (const auto changes = analyzer.Query<Snugfit::IPictureChanges>()) out->changes = changes->GetPictureChanges();
    return result;
}

// "A:B" as two frame numbers, A below B.
std::pair<std::uint64_t, std::uint64_t> ParseFrameRange(const std::string& text) {
    const std::size_t colon = text.find(':');
    // At most 18 digits pass, which keeps std::stoull from overflowing and the later casts to a
    // signed 64-bit number in range. An empty side is refused, so "5:" fails; so does "1:2:3",
    // whose second part "2:3" still holds a colon.
    const auto number = [](const std::string& t) { return !t.empty() && t.size() < 19 && t.find_first_not_of("0123456789") == std::string::npos; };
    if (colon == std::string::npos || !number(text.substr(0, colon)) || !number(text.substr(colon + 1)))
        throw std::invalid_argument("--frames: expected FIRST:END, frame numbers from 0 (END not included), got \"" + text + "\"");
    const std::uint64_t a = std::stoull(text.substr(0, colon)), b = std::stoull(text.substr(colon + 1));
    if (a >= b) throw std::invalid_argument("--frames " + text + ": the range holds no frame (END comes after FIRST)");
    return {a, b};
}

int RunAnalyze(const AnalyzeOptions& o) {
    media::SourceOptions sourceOptions;
    sourceOptions.skipLoopFilter = o.skipLoopFilter;
    auto source = media::OpenSource(o.input, sourceOptions);
    const std::uint64_t frames = AnalysedFrameCount(*source);
    std::uint64_t first = 0, end = frames;
    if (!o.frames.empty()) std::tie(first, end) = ParseFrameRange(o.frames);
    // Testing the end alone is enough, since ParseFrameRange has made sure that first lies below
    // it. For a video of 100 frames, 90:100 passes and 90:101 is refused.
    if (end > frames)
        throw std::runtime_error("--frames " + o.frames + ": " + o.input + " has " + std::to_string(frames) + " frames (0 to " +
                                 std::to_string(frames - 1) + ")");

    // Checked before the (possibly long) analysis; nothing is written until it is done.
    CheckOutputs({o.input}, {o.output});

    Snugfit::Tuning tuning;
    tuning.analysisSegments = o.segments;
    // Set just for the flag; otherwise the tuning's field stays without a value, which Measure
    // reads as no.
    if (o.pictureChange) tuning.pictureChange = true;
    ProgressBar bar("analyze", o.quiet);
    const auto started = std::chrono::steady_clock::now();
    ActionValues measured;
    const Vesk::Result result = MeasureFrames(
        source, first, end, [&bar](float p) { bar.Update(p); }, tuning, &measured);
    const auto& actions = measured.actions;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Has to come before the general failure test, so that an interrupted run ends with its own
    // exit code and not with an exception.
    if (result == Vesk::kResultCancelled) {
        std::fprintf(stderr, "snugfit: analyze: cancelled\n");
        return kExitCancelled;
    }
    if (Vesk::Failed(result)) throw std::runtime_error("analysis of " + o.input + " failed: " + Vesk::ResultName(result));
    bar.Finish();

    // This writer is given neither a first frame number nor a choice of digits, so it serves the
    // whole video at the usual precision. A range or --exact builds its text below, with first as
    // the number of the first line; for --exact without --frames that is 0.
    if (o.frames.empty() && !o.exact)
        WriteActionDataFile(o.output, actions, measured.changes);
    else
        WriteFileAtomically(o.output, ActionDataText(actions, first, o.exact ? ActionDigits::kExact : ActionDigits::kThree, measured.changes));
    if (!o.quiet) {
        const auto count = actions->GetFrameCount();
        std::fprintf(stderr, "snugfit: analyze: %llu frames in %.2f s (%.1f frames/s) -> %s\n", static_cast<unsigned long long>(count), seconds,
                     seconds > 0 ? count / seconds : 0.0, o.output.c_str());
    }
    return kExitOk;
}

}  // namespace

// Counts the frames of a source's video, with a last frame that is cut short counted as a whole
// one. A source without video, with an empty span or without a frame rate throws, which also keeps
// the division below from a zero divisor.
std::uint64_t AnalysedFrameCount(const media::Source& source) {
    const media::SourceInfo& info = source.Info();
    if (!info.hasVideo || !(info.videoDuration > info.videoStart) || info.frameRate <= 0)
        throw std::runtime_error(info.name + " has no video stream to analyse");
    const std::int64_t ticks = (info.videoDuration - info.videoStart).GetTicks();
    // frameRate is the length of one frame in ticks, and adding one less than it rounds the
    // division up. With 10 ticks per frame, 95 ticks give 104 / 10 = 10 frames and 90 ticks give
    // 99 / 10 = 9.
    return static_cast<std::uint64_t>((ticks + info.frameRate - 1) / info.frameRate);
}

// Gives the frames [first, end) the values a pass over the whole video would give them. On success
// `out` holds one action per frame of the range; a failed analysis returns its result and leaves
// `out` untouched. The progress function is handed to each pass, so it can start over when the
// loop has to go further back.
Vesk::Result MeasureFrames(const std::shared_ptr<media::Source>& source, std::uint64_t first, std::uint64_t end,
                           const std::function<void(float)>& progress, const Snugfit::Tuning& tuning, ActionValues* out) {
    const std::uint64_t frames = AnalysedFrameCount(*source);
    // Checked here as well as in RunAnalyze, because other callers, such as the film command,
    // bring ranges of their own.
    if (first >= end || end > frames)
        throw std::runtime_error(source->Info().name + ": frames " + std::to_string(first) + " to " + std::to_string(end) + " are not in its " +
                                 std::to_string(frames) + " frames");
    // Frame `first` is compared with the last frame before it that was
    // measured: the range starts one frame earlier, and further back (twice
    // as far each time) while no frame from there up to `first` measured,
    // which is when frame `first` has no value either.
    std::uint64_t from = first == 0 ? 0 : first - 1;
    // For first = 100 with nothing measured before it, the passes begin at 99, 98, 96, 92, 84, 68,
    // 36 and 0. The loop ends at 0 at the latest, since a pass from the video's first frame counts
    // as compared whatever it found.
    for (;;) {
        ActionValues measured;
        const Vesk::Result result = Measure(VideoSequence(source, from, end), progress, tuning, &measured);
        if (Vesk::Failed(result)) return result;
        const auto& all = measured.actions;
        const std::uint64_t lead = first - from;
        bool compared = from == 0;
        // Index 0 is left out because the first frame of a pass has nothing before it to be
        // compared with. Index `lead` is frame `first` itself: if that has a value, or a frame
        // between has one, the pass began early enough.
        for (std::uint64_t k = 1; k <= lead && !compared; ++k) compared = all->GetAction(k) != Snugfit::kUnknownAction;
        if (compared) {
            auto values = Snugfit::CreateActionData(0);
            for (std::uint64_t k = lead; k < all->GetFrameCount(); ++k) values->AppendAction(all->GetAction(k));
            // A range of the wrong length would shift the frame numbers of whatever is joined
            // after it, so a count that differs is an error and nothing reaches `out`.
            if (values->GetFrameCount() != end - first)
                throw std::runtime_error(source->Info().name + ": the analysis gave " + std::to_string(values->GetFrameCount()) +
                                         " value(s) for frames " + std::to_string(first) + " to " + std::to_string(end));
            out->actions = values;
            out->changes.clear();
            // The changes are taken just when there is one for each measured frame, since they are
            // cut at the same index as the actions. Otherwise the list stays empty.
            if (measured.changes.size() == all->GetFrameCount())
                out->changes.assign(measured.changes.begin() + static_cast<std::ptrdiff_t>(lead), measured.changes.end());
            return Vesk::kResultSuccess;
        }
        // Doubles the distance to `first`, and falls to 0 where the unsigned subtraction would
        // pass below it.
        from = lead * 2 >= first ? 0 : first - lead * 2;
    }
}

void AddAnalyzeCommand(CLI::App& cli, CommonOptions&, CommandRun& run) {
    CLI::App* cmd = cli.add_subcommand("analyze", "Measure the action of every frame of a video and write it as action-data text");
    auto o = std::make_shared<AnalyzeOptions>();
    cmd->add_option("INPUT", o->input, "Media file, or demo: for the synthetic source")->required();
    cmd->add_option("-o,--output", o->output,
                    "Action-data text file to write, one frame<TAB>value line per frame; a frame without a measure (the first always: nothing "
                    "comes before it) has the value 340282346638528859811704183484516925440.000, the largest float, which stands for unknown")
        ->required();
    // The check parses the text and drops the numbers, so a malformed range is refused during
    // parsing. Whether it fits the video is known once the input is open, and RunAnalyze tests
    // that.
    cmd->add_option("--frames", o->frames,
                    "Only frames FIRST to END-1 (from 0), numbered so in the file, with the values a pass over the whole video gives them: "
                    "the files of ranges that follow one another, put one after another, are the whole video's")
        ->check(ParserCheck([](const std::string& text) { ParseFrameRange(text); }), "FIRST:END");
    cmd->add_flag("--exact", o->exact,
                  "Write every value with the decimals it needs to be read back as measured (at least three), so that fit --use-actions plans "
                  "on exactly these values");
    cmd->add_flag("--picture-change", o->pictureChange,
                  "Measure how much each picture changes beside its action too, and write it after the values, as fit --actions does: "
                  "fit --use-actions of the file then places its edits as a fit that measures");
    cmd->add_flag("-q,--quiet", o->quiet, "No progress bar and no summary");
    cmd->add_option("--segments", o->segments,
                    "Parts of the video analysed at once, each with a share of the cores (0: chosen by the cores and the length; 1: one pass); the "
                    "values do not change")
        ->capture_default_str();
    cmd->add_flag("--skip-loop-filter", o->skipLoopFilter, "Decode without the in-loop deblocking filter (faster; values move slightly)");
    // The closure shares ownership of the options, which lets them outlive this function until the
    // command runs.
    cmd->callback([o, &run] { run = [o] { return RunAnalyze(*o); }; });
}

}  // namespace app
