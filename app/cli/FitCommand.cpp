// snugfit fit INPUT... --target DURATION -o OUTPUT: the main job. The inputs
// are placed one after another on a new sequence, the module fits it to the
// target, and the edited sequence is rendered into OUTPUT. The fit itself is
// the fit job (fit/FitJob.h); this is its command line and its messages.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>

#include "cli/Commands.h"
#include "cli/FitCommand.h"
#include "cli/Interrupt.h"
#include "cli/ProgressBar.h"
#include "cli/TuningOptions.h"
#include "common/FileUtil.h"
#include "common/TimeArgs.h"
#include "fit/FitJob.h"
#include "jobs/Batch.h"
#include "jobs/Shards.h"

namespace app {

namespace {

// Carries a fit from its command line to an exit code, for one output or for many. AddFitOptions
// binds the options to a shared FitOptions, and both the fit command and FitRequestFromArguments
// use it, so a film's fit arguments obey the same rules. RunFit gives the request to a FitJob,
// follows it with BarProgress and prints the result through PrintFinished. With --each, RunEach
// instead turns the parsed options back into arguments with SharedFitArguments and leaves the fits
// to RunEachFit.
struct FitOptions {
    fit::FitRequest request;
    bool quiet = false;
    bool each = false;
    std::string format;
    int jobs = 0;
    std::string shard;
};

// A progress bar per stage of the job, on standard error.
class BarProgress final : public fit::FitProgress {
public:
    explicit BarProgress(bool quiet) : quiet_(quiet) {}
    // Replaces whatever bar is there, so a stage that begins without an End before it still starts
    // from a new bar.
    void Begin(const std::string& stage) override { bar_.emplace(stage, quiet_); }
    void Update(float p) override {
        // Without a bar, before the first Begin or after End, progress is dropped.
        if (bar_) bar_->Update(p);
    }
    void Finish() override {
        if (bar_) bar_->Finish();
    }
    // Takes the bar away without finishing it, which is how a stage that did not complete differs
    // from one that called Finish first.
    void End() override { bar_.reset(); }

private:
    bool quiet_;
    std::optional<ProgressBar> bar_;
};

// What a finished fit says on standard error: its notes (FitResult::notes,
// as its record holds them), of which the warnings also when asked to be quiet.
void PrintFinished(const fit::FitResult& r, bool quiet, double wall) {
    if (quiet) {
        // The test finds notes that begin with "warning: "; the same word further inside a note
        // does not count.
        for (const std::string& note : r.notes)
            if (note.rfind("warning: ", 0) == 0) std::fprintf(stderr, "snugfit: fit: %s\n", note.c_str());
        return;
    }
    // source and target are dereferenced without a test, so this function may be called just for a
    // result that has both. RunFit calls it after the cancelled and failed states have returned or
    // thrown.
    std::fprintf(stderr, "snugfit: fit: %s -> %s (target %s)\n", FormatTime(*r.source).c_str(), FormatTime(r.written).c_str(),
                 FormatTime(*r.target).c_str());
    for (const std::string& note : r.notes) std::fprintf(stderr, "snugfit: fit: %s\n", note.c_str());
    const EditCounts& v = r.videoEdits;
    const EditCounts& a = r.audioEdits;
    if (r.video)
        std::fprintf(stderr, "snugfit: fit: video: %d frame(s) removed, %d repeated, %d cross-dissolve(s)\n", v.removed, v.repeated, v.transitions);
    // The sound gets one line or two. Stretched sound prints its stretches in place of the cuts,
    // spliced sound prints the cuts, and auto prints the cuts here and its stretches in the next
    // statement. A result without stretches prints the cuts whatever was asked for.
    if (r.audio && r.stretches && r.sound != fit::SoundPlacement::kAuto)
        std::fprintf(stderr, "snugfit: fit: audio: stretched to follow the picture: %s\n", DescribeSoundStretches(*r.stretches).c_str());
    else if (r.audio)
        std::fprintf(stderr, "snugfit: fit: audio: %d cut(s) removing, %d repeating, %d crossfade(s)\n", a.removed, a.repeated, a.transitions);
    if (r.audio && r.stretches && r.sound == fit::SoundPlacement::kAuto)
        std::fprintf(stderr, "snugfit: fit: audio: stretched where a cut would be heard: %s\n", DescribeSoundStretches(*r.stretches).c_str());
    if (r.lipSync) std::fprintf(stderr, "snugfit: fit: lip sync: sound at most %.1f ms early, %.1f ms late\n", r.lipSync->leadMs, r.lipSync->lagMs);
    if (r.chapters > 0 || r.subtitleStreams > 0)
        std::fprintf(stderr, "snugfit: fit: carried %zu chapter(s) and %zu subtitle stream(s)\n", r.chapters, r.subtitleStreams);
    if (!r.sidecar.empty()) std::fprintf(stderr, "snugfit: fit: wrote %s (%zu cue(s) retimed)\n", r.sidecar.c_str(), r.sidecarCues);
    // The job counts the frames written and the frames copied; the encoded ones are the
    // difference, so 1000 written with 940 copied reads as 60 encoded.
    if (r.renderShown)
        std::fprintf(stderr, "snugfit: fit: pictures: %lld copied as the input coded them, %lld encoded\n", static_cast<long long>(r.copiedFrames),
                     static_cast<long long>(r.frames - r.copiedFrames));
    std::fprintf(stderr, "snugfit: fit: wrote %s (%lld frames, %lld samples) in %.2f s\n", r.output.c_str(), static_cast<long long>(r.frames),
                 static_cast<long long>(r.samples), wall);
}

int RunFit(const FitOptions& o, const CommonOptions& common) {
    const auto started = std::chrono::steady_clock::now();
    // The request is copied because the options are const here and the job takes its request by
    // move.
    fit::FitRequest request = o.request;
    request.modulePath = common.modulePath;
    fit::FitJob job(std::move(request));
    BarProgress progress(o.quiet);
    fit::FitResult r;
    {
        // The guard lives in a block of its own, so its hook, which refers to `job`, is gone as
        // soon as Run returns. An interrupt during the summary therefore no longer cancels a
        // finished job.
        InterruptGuard interrupt([&job] { job.Cancel(); });
        r = job.Run(&progress);
    }
    if (r.status == fit::FitStatus::kCancelled) {
        std::fprintf(stderr, "snugfit: fit: cancelled\n");
        return kExitCancelled;
    }
    // A request that cannot be carried out as typed ends with the usage code and a message. Other
    // failures are thrown below, to be reported by the caller.
    if (r.status == fit::FitStatus::kFailed && r.badRequest) {
        std::fprintf(stderr, "snugfit: fit: %s\n", r.error.c_str());
        return kExitUsage;
    }
    if (r.status == fit::FitStatus::kFailed) throw std::runtime_error(r.error);
    // The time runs from before the job was built, so it covers more than the rendering.
    PrintFinished(r, o.quiet, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    return kExitOk;
}

// The options given on a parsed fit command line that every fit of the
// batch takes as they are (`shared`, by long name without dashes), turned
// back into arguments. `handled` are the ones the batch itself answers
// (input, output, --each, --format ...). Any other option given names something one fit
// writes (--cuts, --report ...) and cannot be shared by many: BatchUsageError.
std::vector<std::string> SharedFitArguments(const CLI::App& fit, const std::set<std::string>& handled, const std::set<std::string>& shared) {
    std::vector<std::string> args;
    for (const CLI::Option* opt : fit.get_options()) {
        // An option that was not typed is left out, so each single fit applies its own default.
        if (opt->count() == 0) continue;
        // INPUT is positional and has no long name, so its plain name is compared; options are
        // known by their first long name, without the dashes.
        const std::string name = opt->get_lnames().empty() ? opt->get_name() : opt->get_lnames().front();
        if (name == "help" || handled.count(name)) continue;
        // Refuses what neither list names, so a new fit option cannot be used with --each until it
        // is added to one of the lists in RunEach.
        if (!shared.count(name)) throw BatchUsageError("--" + name + " names a file of one fit and cannot be used with --each");
        if (opt->get_type_size_max() == 0 || opt->get_expected_max() == 0) {  // a flag: its name alone
            args.push_back("--" + name);
            continue;
        }
        // The name is repeated before each value, which keeps repeated options apart: --keep 1-2
        // --keep 5-6 becomes --keep, 1-2, --keep, 5-6.
        for (const auto& value : opt->results()) {
            args.push_back("--" + name);
            args.push_back(value);
        }
    }
    return args;
}

// fit --each: the same fit command line for every input, run by this
// program once per input.
int RunEach(const FitOptions& o, const CommonOptions& common, const CLI::App& cmd) {
    EachOptions e;
    e.inputs = o.request.inputs;
    e.outputDir = o.request.output;
    e.format = o.format;
    // Both spellings are taken: ".mp4" and "mp4" give the same format.
    if (!e.format.empty() && e.format.front() == '.') e.format.erase(0, 1);
    e.target = o.request.target;
    e.jobs = o.jobs;
    e.summaryFile = o.request.side.summary;
    e.quiet = o.quiet;
    e.modulePath = common.modulePath;
    e.ffmpegLog = common.ffmpegLog;
    e.shard = o.shard;
    e.interrupts = RunInterruptible;
    try {
        // The first list holds what the batch answers itself, the second what passes unchanged to
        // each fit. --cuts, --report and --use-actions are in neither, so typing one of them ends
        // the run with the usage code before a fit starts.
        e.shared = SharedFitArguments(
            cmd, {"INPUT", "target", "output", "quiet", "each", "jobs", "summary", "format", "shard"},
            {"crf",         "preset",          "video-codec",  "audio-codec", "audio-bitrate", "audio-layout", "frame-rate", "render-segments",
             "render",      "video-stream",    "audio-stream", "set",         "settings",      "planner",      "sync-limit", "sound-weight",
             "render-cost", "tolerate-damage", "keep",         "sound"});
    } catch (const BatchUsageError& error) {
        std::fprintf(stderr, "snugfit: fit: %s\n", error.what());
        return kExitUsage;
    }
    if (!e.summaryFile.empty()) {
        // The summary may go into the output folder, which the batch makes.
        std::error_code ec;
        std::filesystem::create_directories(e.outputDir, ec);
        CheckOutputs(o.request.inputs, {e.summaryFile});
    }
    return RunEachFit(e);
}

// How the output is delivered: its sound's track layout and its frame rate.
void AddDeliveryOptions(CLI::App* cmd, const std::shared_ptr<FitOptions>& o) {
    // The function runs just when the option is given. Without it the layout is not assigned,
    // which leaves the choice to the output's container as the help says.
    cmd->add_option_function<std::string>(
           "--audio-layout",
           [o](const std::string& text) {
               o->request.encode.audioLayout =
                   text == "mono-tracks" ? media::EncodeOptions::AudioLayout::MonoTracks : media::EncodeOptions::AudioLayout::OneTrack;
           },
           "How the sound is laid out in the file: mono-tracks (one mono track per channel, in order, as broadcast deliveries want) or "
           "one-track (all of an audio stream's channels in one track) (default: mono-tracks in .mxf, one-track elsewhere)")
        ->check(CLI::IsMember({"mono-tracks", "one-track"}));
    // The rate is kept as text and parsed here for its form alone, so a rate that is not a whole
    // number of ticks per frame is refused before an input is opened.
    cmd->add_option("--frame-rate", o->request.frameRate,
                    "Deliver at this frame rate (25, 30000/1001): the fit's frames placed on it, each input's pictures shown at its frames, "
                    "repeated or left out (default: the first input's rate)")
        ->check(ParserCheck([](const std::string& text) { ParseRate(text); }), "RATE");
}

// The options of fit --each: many inputs fitted one by one.
void AddEachOptions(CLI::App* cmd, const std::shared_ptr<FitOptions>& o) {
    cmd->add_flag("--each", o->each, "Fit every input on its own to the same target, into the folder -o names, under the input's file name");
    cmd->add_option("--format", o->format,
                    "With --each: the type of every output, as an extension (mp4, mov, mkv, mxf, webm); default: each input's own");
    // The leading "0" lets empty text convert to 0, which is refused, where std::stoll would throw
    // on nothing. Nine digits at most are converted, so the test cannot overflow. "12" is read as
    // "012", which is 12 in base ten and passes.
    cmd->add_option("--jobs", o->jobs, "With --each: fits at a time (default: the cores this process may use divided by four)")
        ->check(
            [](const std::string& text) {
                return text.find_first_not_of("0123456789") == std::string::npos && std::stoll("0" + text.substr(0, 9)) >= 1
                           ? std::string()
                           : "expected a whole number, at least 1, got \"" + text + "\"";
            },
            "N");
    cmd->add_option("--shard", o->shard,
                    "With --each: fit only share I of N (I from 0; or slurm: the job array task's) into a folder all tasks share")
        ->check(ShardOptionCheck, "I/N");
}

// The fit command's options, into `o`.
void AddFitOptions(CLI::App* cmd, const std::shared_ptr<FitOptions>& o) {
    cmd->add_option("INPUT", o->request.inputs, "Media files (or demo: for the synthetic source), played one after another")->required();
    // The target stays text in the request, because a relative one such as -5% has no length until
    // the inputs' duration is known. The check measures it against 1,000,000 s, where -5% gives
    // 950,000 s and passes.
    cmd->add_option("-t,--target", o->request.target,
                    "Duration to fit to: seconds, timecode (00:01:30.5, or 00:01:30:12 and drop-frame 00:01:30;12 in the input's frames), or "
                    "relative to the inputs (-1.5s, +2s, -5%)")
        ->required()
        // The form alone (against a long stand-in source): how far a
        // relative target reaches is checked against the inputs.
        ->check(ParserCheck([](const std::string& text) { ParseTarget(text, quorl::TickTime::FromSeconds(1.0e6), kAnyFrameRate); }), "DURATION");
    // Each --keep takes a single range. Without allow_extra_args(false), a list option could go on
    // taking words, and a media file typed after the range might be read as another range.
    cmd->add_option("--keep", o->request.keep,
                    "A stretch no picture or sound edit may touch (a logo, an end card, a music sting): START-END in seconds or timecode, "
                    "in the inputs' time; repeatable")
        // The form alone: whether it lies within the inputs is checked against them.
        ->check(ParserCheck([](const std::string& text) { ParseTimeRange(text, kAnyFrameRate); }), "START-END")
        ->allow_extra_args(false);
    cmd->add_option("-o,--output", o->request.output,
                    "File to write (.mp4, .mov, .mkv, .mxf, .webm; .wav, .flac, .m4a, .mp3, .ogg, .opus for sound only)")
        ->required();
    cmd->add_flag("-q,--quiet", o->quiet, "No progress bar and no summary");
    cmd->add_option("--cuts", o->request.side.cuts, "Also write the video edits as a cut list (JSON)");
    cmd->add_option("--audio-cuts", o->request.side.audioCuts, "Also write the audio edits as a cut list (JSON)");
    cmd->add_option(
           "--subtitles", o->request.side.subtitles,
           "Also write a retimed copy of this subtitle file (SRT, WebVTT, ASS) beside the output, named after it (fitted.mp4 -> fitted.srt), "
           "cut at the output's end")
        ->check(CLI::ExistingFile);
    cmd->add_option("--summary", o->request.side.summary,
                    "Also write the record of the fit as JSON (input, output, status, error, durations, edits, result, lip sync), for a failed fit "
                    "too; with --each, one record per input");
    cmd->add_option("--otio", o->request.side.otio, "Also write the fitted timeline as OpenTimelineIO JSON (.otio)");
    cmd->add_option("--mlt", o->request.side.mlt, "Also write the fitted timeline as an MLT XML project (.mlt)");
    cmd->add_option("--kdenlive", o->request.side.kdenlive, "Also write the fitted timeline as a Kdenlive project (.kdenlive)");
    cmd->add_option("--edl", o->request.side.edl, "Also write the fitted timeline as a CMX 3600 edit decision list (.edl)");
    // Goes through a function to record that a quality was chosen as well as its number: typing
    // the default number is still a choice, and the request could not tell it from silence
    // otherwise.
    cmd->add_option_function<int>(
           "--crf",
           [o](int crf) {
               o->request.encode.crf = crf;
               o->request.crfChosen = true;
           },
           "Video quality for libx264/libx265 and VP9 (lower is better)")
        ->default_str(std::to_string(media::EncodeOptions{}.crf));
    cmd->add_option("--preset", o->request.encode.preset, "Encoder preset for libx264/libx265 (for VP9: the speed of the same name)")
        ->capture_default_str();
    cmd->add_option("--video-codec", o->request.encode.videoCodec,
                    "Video encoder (libavcodec name; default: an intra or mezzanine source's own codec in .mov, .mkv, .mxf, else the container's)");
    cmd->add_option("--audio-codec", o->request.encode.audioCodec,
                    "Audio encoder (libavcodec name; default: lossless sound's own codec where the container takes it, else the container's)");
    cmd->add_option("--audio-bitrate", o->request.encode.audioBitRate, "Bit rate of lossy audio encoders, bits per second")->capture_default_str();
    AddDeliveryOptions(cmd, o);
    // auto is stored as 0, which no number can produce, since the check asks for at least 1. The
    // conversion takes nine digits at most and so fits an int. The check runs before this
    // function, so text that is not a number does not reach std::stoll.
    cmd->add_option_function<std::string>(
           "--render-segments",
           [o](const std::string& text) { o->request.renderSegments = text == "auto" ? 0 : static_cast<int>(std::stoll(text.substr(0, 9))); },
           "Render the pictures in up to N segments at once, joined by copying their coded pictures: sooner on many cores, but each "
           "segment holds an encoder of its own (auto: as many as pay on this machine, none for a short output; 1, the default: one "
           "pass); outputs whose codec cannot be joined so are one pass")
        ->default_str("1")
        ->check(
            [](const std::string& text) {
                return text == "auto" || (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos &&
                                          std::stoll("0" + text.substr(0, 9)) >= 1)
                           ? std::string()
                           : "expected auto or a whole number, at least 1, got \"" + text + "\"";
            },
            "N|auto");
    // The value is assigned for copy too, although copy is the default: a --render copy that was
    // typed asks for more than none at all, namely copied groups of long-GOP H.264 and a note when
    // there are none.
    cmd->add_option_function<std::string>(
           "--render",
           [o](const std::string& text) { o->request.render = text == "encode" ? fit::FitRequest::Render::kEncode : fit::FitRequest::Render::kCopy; },
           "How the pictures leave: copy (the default: every frame that shows a picture of the first input as it is, untouched by any "
           "edit or dissolve, goes out as the input's coded picture where every picture of the input is coded on its own (ProRes, DNxHD, "
           "Motion JPEG, FFV1 or H.264 coded intra only) and the output codes pictures as it does; the rest are encoded; given, long-GOP "
           "H.264 also has its closed groups of pictures that no edit touches copied, and a note says why none could be) or encode (every picture "
           "decoded and encoded again). Without --render, a --video-codec or --crf "
           "given has every picture encoded as it asks")
        ->default_str("copy")
        ->check(CLI::IsMember({"copy", "encode"}));
    // The last branch stands for splice alone, because the membership check has already refused
    // other words.
    cmd->add_option_function<std::string>(
           "--sound",
           [o](const std::string& text) {
               o->request.sound = text == "stretch" ? fit::SoundPlacement::kStretch
                                  : text == "auto"  ? fit::SoundPlacement::kAuto
                                                    : fit::SoundPlacement::kSplice;
           },
           "How the sound follows the picture's edits: splice (the default: short crossfaded edits at quiet places, the rest untouched), "
           "stretch (all of it stretched in time by the picture's time map, pitch kept: never early, at most a frame late) or auto (the "
           "splices where they are not heard, the sound around those that would be stretched instead)")
        ->default_str("splice")
        ->check(CLI::IsMember({"splice", "stretch", "auto"}));
    // Tests the form alone and serves both stream options. Signs and empty text are refused;
    // whether an input has a stream of that number cannot be known before it is opened.
    const auto streamNumber = [](const std::string& text) {
        const bool number = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
        return number ? std::string() : "expected a stream number, 0 for the first, got \"" + text + "\"";
    };
    cmd->add_option("--video-stream", o->request.videoStream, "Which video stream of each input (0 = the first)")->check(streamNumber, "N");
    cmd->add_option("--audio-stream", o->request.audioStream, "Which audio stream of each input (0 = the first)")->check(streamNumber, "N");
    AddSettingsOptions(*cmd, o->request.settings);
    AddPlacementOptions(*cmd, o->request.placement, true);
    cmd->add_option("--report", o->request.side.report,
                    "Also write a self-contained HTML page showing the action curve, the edits, the sound and the frames at the largest edits");
    cmd->add_option("--actions", o->request.side.actions,
                    "Also write the action of every video frame as measured for the fit (the text analyze writes)");
    // Just stores a flag; it changes the digits of the file that --actions names and does not ask
    // for that file by itself.
    cmd->add_flag("--exact-actions", o->request.side.exactActions,
                  "With --actions: every value with the decimals it needs to be read back as measured, so that --use-actions of the file "
                  "plans exactly as this fit did");
    cmd->add_flag("--tolerate-damage", o->request.tolerateDamage,
                  "Fit an input that does not decode whole (cut short, damaged pictures or sound) as it decodes, saying so in the notes; "
                  "without it such an input fails the fit");
    cmd->add_option("--use-actions", o->request.useActions,
                    "Plan on the action values of this file (as --actions or analyze write them, one for every video frame) instead of "
                    "measuring the pictures")
        ->check(CLI::ExistingFile);
    // The batch options belong to the same set, so the parser of a film's fit arguments knows
    // --each and --format and can answer them with its own message.
    AddEachOptions(cmd, o);
}

}  // namespace

// Adds the fit command and decides, once it runs, between one fit and a batch. Parsing just stores
// the closure in `run`; the work starts when the caller invokes it.
void AddFitCommand(CLI::App& cli, CommonOptions& common, CommandRun& run) {
    CLI::App* cmd = cli.add_subcommand("fit", "Fit media to an exact duration and write the fitted file");
    auto o = std::make_shared<FitOptions>();
    AddFitOptions(cmd, o);
    // `cmd` is a plain pointer into the parser that owns it, and `common` is a reference. Both
    // have to live until the stored closure has run, since RunEach reads the parsed options back
    // from `cmd`.
    cmd->callback([o, &common, &run, cmd] {
        run = [o, &common, cmd] {
            // These two options have no meaning for a single fit and are refused here, before a
            // job is built, instead of being ignored.
            if (!o->shard.empty() && !o->each) {
                std::fprintf(stderr, "snugfit: fit: --shard goes with --each\n");
                return kExitUsage;
            }
            if (!o->format.empty() && !o->each) {
                std::fprintf(stderr, "snugfit: fit: --format goes with --each; a single fit's output type is its extension\n");
                return kExitUsage;
            }
            return o->each ? RunEach(*o, common, *cmd) : RunFit(*o, common);
        };
    });
}

// Parses one fit's arguments with a parser of its own and returns the request without running it:
// no callback is attached, so parsing does nothing but fill the options. The text checks of the
// fit command apply here as well. Parse errors pass through to the caller, and arguments that ask
// for a batch throw std::invalid_argument.
fit::FitRequest FitRequestFromArguments(const std::vector<std::string>& arguments) {
    CLI::App cli;
    CLI::App* cmd = cli.add_subcommand("fit");
    auto o = std::make_shared<FitOptions>();
    AddFitOptions(cmd, o);
    std::vector<std::string> args = {"fit"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    // CLI11 takes a vector of arguments in reverse and reads it from the back. {"a.mp4", "-t",
    // "30"} is therefore passed as {"30", "-t", "a.mp4", "fit"}, so that fit is read first and
    // selects the subcommand.
    std::reverse(args.begin(), args.end());
    cli.parse(args);
    // Can be tested only after parsing. Such arguments describe many outputs, while the returned
    // request describes one.
    if (o->each || !o->format.empty()) throw std::invalid_argument("--each and --format run many fits, not one");
    return o->request;
}

}  // namespace app
