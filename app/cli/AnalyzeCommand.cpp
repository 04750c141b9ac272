// snugfit analyze INPUT -o FILE.txt: measures the action of every frame of
// INPUT through the module's video analyzer and writes the action-data text.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "ActionData.h"
#include "common/FileUtil.h"
#include "cli/Commands.h"
#include "cli/Interrupt.h"
#include "cli/ProgressBar.h"
#include "Spindle/SourceSequence.h"
#include "VideoAnalyzer.h"
#include "media/read/Placeable.h"
#include "media/read/Source.h"
#include "tessel/Strings.h"

namespace app {

namespace {

struct AnalyzeOptions {
    std::string input;
    std::string output;
    bool quiet = false;
    bool skipLoopFilter = false;
};

// A sequence of the input's video alone: one track, one clip over its pictures.
Vesk::InterfaceRef<Spindle::ISequence> VideoSequence(const std::shared_ptr<media::Source>& source) {
    const media::SourceInfo& info = source->Info();
    if (!info.hasVideo || !(info.videoDuration > info.videoStart)) throw std::runtime_error(info.name + " has no video stream to analyse");
    return Spindle::SequenceFromSources({media::Placeable(source)}, Spindle::SourceTracks{.video = true, .audio = false}).sequence;
}

int RunAnalyze(const AnalyzeOptions& o) {
    media::SourceOptions sourceOptions;
    sourceOptions.skipLoopFilter = o.skipLoopFilter;
    auto source = media::OpenSource(o.input, sourceOptions);
    auto sequence = VideoSequence(source);

    // Checked before the (possibly long) analysis; nothing is written until it is done.
    CheckOutputs({o.input}, {o.output});

    auto analyzer = Snugfit::CreateVideoAnalyzer();
    if (!analyzer) throw std::runtime_error("the video analyzer could not be created");
    ProgressBar bar("analyze", o.quiet);
    analyzer->SetProgressCallback([&bar](float p) { bar.Update(p); });
    InterruptGuard interrupt([analyzer] { analyzer->Cancel(); });

    const auto started = std::chrono::steady_clock::now();
    Vesk::InterfaceRef<Snugfit::IActionData> actions;
    // The module's own stage analyses at most 512 pixels wide.
    const Vesk::Result result = analyzer->Analyze(sequence, 512, &actions);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (result == Vesk::kResultCancelled) {
        std::fprintf(stderr, "snugfit: analyze: cancelled\n");
        return kExitCancelled;
    }
    if (Vesk::Failed(result)) throw std::runtime_error("analysis of " + o.input + " failed: " + Vesk::ResultName(result));
    bar.Finish();

    WriteActionDataFile(o.output, actions);
    if (!o.quiet) {
        const auto frames = actions->GetFrameCount();
        std::fprintf(stderr, "snugfit: analyze: %llu frames in %.2f s (%.1f frames/s) -> %s\n", static_cast<unsigned long long>(frames), seconds,
                     seconds > 0 ? frames / seconds : 0.0, o.output.c_str());
    }
    return kExitOk;
}

}  // namespace

void AddAnalyzeCommand(CLI::App& cli, CommonOptions&, CommandRun& run) {
    CLI::App* cmd = cli.add_subcommand("analyze", "Measure the action of every frame of a video and write it as action-data text");
    auto o = std::make_shared<AnalyzeOptions>();
    cmd->add_option("INPUT", o->input, "Media file, or demo: for the synthetic source")->required();
    cmd->add_option("-o,--output", o->output,
                    "Action-data text file to write, one frame<TAB>value line per frame; a frame without a measure (the first always: nothing "
                    "comes before it) has the value 340282346638528859811704183484516925440.000, the largest float, which stands for unknown")
        ->required();
    cmd->add_flag("-q,--quiet", o->quiet, "No progress bar and no summary");
    cmd->add_flag("--skip-loop-filter", o->skipLoopFilter, "Decode without the in-loop deblocking filter (faster; values move slightly)");
    cmd->callback([o, &run] { run = [o] { return RunAnalyze(*o); }; });
}

}  // namespace app
