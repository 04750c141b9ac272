// snugfit fit INPUT... --target DURATION -o OUTPUT: the main job. The inputs
// are placed one after another on a new sequence, the module fits it to the
// target, and the edited sequence is rendered into OUTPUT.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "Cantle/IAudioTransition.h"
#include "Commands.h"
#include "CutListJson.h"
#include "Interrupt.h"
#include "ModuleLoader.h"
#include "ProgressBar.h"
#include "Settings.h"
#include "SnugfitProcessor.h"
#include "Spindle/SequenceEditor.h"
#include "TimeArgs.h"
#include "media/Exporter.h"
#include "media/Source.h"

namespace app {

namespace {

struct FitOptions {
    std::vector<std::string> inputs;
    std::string target;
    std::string output;
    bool quiet = false;
    std::string cutsFile, audioCutsFile;
    int videoStream = -1, audioStream = -1;
    media::EncodeOptions encode;
    SettingsOptions settings;
};

// The sequence the module fits: every input's video on video track 0 and its
// sound on audio track 0, one input after another, each input's two clips
// linked. The sequence takes the first video input's size and rate (and the
// first audio input's sample rate and channel count); the exporter conforms
// the others. Each input starts on a frame boundary: an input whose length is
// not whole frames leaves a gap shorter than a frame after it.
struct BuiltSequence {
    Vesk::InterfaceRef<Spindle::ISequence> sequence;
    Spindle::Sequence* model = nullptr;
    bool video = false, audio = false;
};

BuiltSequence BuildSequence(const std::vector<std::shared_ptr<media::Source>>& sources) {
    Spindle::SequenceSettings settings;
    const media::SourceInfo* firstVideo = nullptr;
    const media::SourceInfo* firstAudio = nullptr;
    for (const auto& s : sources) {
        if (!firstVideo && s->Info().hasVideo) firstVideo = &s->Info();
        if (!firstAudio && s->Info().hasAudio) firstAudio = &s->Info();
    }
    if (!firstVideo && !firstAudio) throw std::runtime_error("the inputs have neither video nor audio");
    if (firstVideo) {
        if (firstVideo->frameRate <= 0) throw std::runtime_error(firstVideo->name + " has no usable frame rate");
        settings.frameRate = firstVideo->frameRate;
        settings.frameBounds = Brio::Rect{0, 0, firstVideo->width, firstVideo->height};
    }
    if (firstAudio) {
        settings.audioSampleRate = quorl::FrameRateFromFraction(firstAudio->sampleRate, 1);
        settings.audioChannels = static_cast<std::uint32_t>(firstAudio->channels);
        if (settings.audioSampleRate <= 0 || quorl::kTicksPerSecond % firstAudio->sampleRate != 0)
            throw std::runtime_error(firstAudio->name + ": a sample rate of " + std::to_string(firstAudio->sampleRate) + " Hz is not supported");
    }
    BuiltSequence b;
    b.sequence = Spindle::CreateSequence(settings);
    b.model = Spindle::AsSequence(b.sequence);
    b.video = firstVideo != nullptr;
    b.audio = firstAudio != nullptr;
    if (b.video) b.model->AddTrack(Spindle::kMediaType_Video);
    if (b.audio) b.model->AddTrack(Spindle::kMediaType_Audio);
    const quorl::FrameRate grid = b.video ? settings.frameRate : settings.audioSampleRate;
    quorl::TickTime at = quorl::kTime_Zero;
    std::uint64_t link = 1;
    for (const auto& s : sources) {
        const media::SourceInfo& info = s->Info();
        if (info.hasVideo && info.videoDuration > quorl::kTime_Zero)
            b.model->AddClip(Spindle::kMediaType_Video, 0, {s, quorl::kTime_Zero, at, at + info.videoDuration, link});
        if (info.hasAudio && info.audioDuration > quorl::kTime_Zero)
            b.model->AddClip(Spindle::kMediaType_Audio, 0, {s, quorl::kTime_Zero, at, at + info.audioDuration, link});
        quorl::TickTime next = at + info.duration;
        const quorl::TickTime floor = [&] {
            quorl::TickTime t = next;
            t.AlignToFrame(grid);
            return t;
        }();
        at = floor == next ? next : floor + quorl::TickTime(1, grid);
        ++link;
    }
    return b;
}

bool SameFile(const std::string& a, const std::string& b) {
    std::error_code ec;
    if (std::filesystem::exists(a, ec) && std::filesystem::exists(b, ec)) return std::filesystem::equivalent(a, b, ec);
    return std::filesystem::weakly_canonical(a, ec) == std::filesystem::weakly_canonical(b, ec);
}

// The crossfade's mix, read back from its gains half way through: there the
// fading-in gain is sin(pi/4) (1 - m) + m / 2, a straight line in m.
float MixOf(const Vesk::InterfaceRef<Vesk::VeskUnknown>& transition) {
    auto audio = transition.Query<Cantle::IAudioTransition>();
    if (!audio) return 0.0f;
    float out = 0.0f, in = 0.0f;
    audio->GetGains(0.5f, &out, &in);
    const double s = std::sin(M_PI / 4.0);
    return static_cast<float>((s - in) / (s - 0.5));
}

// The edits applied to the first track of a media type, as the editor
// recorded them, turned back into cut points. Each trim of the clip before a
// join is one cut point (its edge is the cut's position on the edited track,
// its amount the applied length); a transition laid next belongs to it. The
// action value of a planned cut is not recorded on the track: it is 0 here.
Snugfit::CutPointList CutsFromEditLog(const std::vector<Spindle::EditLogEntry>& log, const Brio::MediaType& type, quorl::FrameRate rate) {
    Snugfit::CutPointList cuts;
    quorl::TickTime offset = quorl::kTime_Zero;
    for (const auto& e : log) {
        if (e.type != type || e.track != 0) continue;
        if (e.kind == Spindle::kEditKind_Trim) {
            Snugfit::CutPoint c;
            const bool repeat = e.amount > quorl::kTime_Zero;
            c.type = repeat ? Snugfit::kCutPointType_Duplicate : Snugfit::kCutPointType_Cut;
            c.time = e.time - offset;
            c.frame = static_cast<std::uint64_t>(c.time.ToFrame64(rate));
            c.duration = repeat ? e.amount : -e.amount;
            offset += e.amount;
            cuts.push_back(c);
        } else if (e.kind == Spindle::kEditKind_AddTransition && !cuts.empty()) {
            Snugfit::CutPoint& c = cuts.back();
            c.type = c.type == Snugfit::kCutPointType_Duplicate ? Snugfit::kCutPointType_DuplicateBlend : Snugfit::kCutPointType_CutBlend;
            c.transitionDuration = e.amount;
            if (type == Spindle::kMediaType_Audio) c.crossfadeMix = MixOf(e.transition);
        }
    }
    return cuts;
}

// The fitted sequence ends where the target says. The video tracks end there
// already (the planner removes or repeats exactly the frames the target
// asks for); the audio edits are placed to suit the sound and their total can
// differ from the video's by a few milliseconds, and a track that ran on past
// the end would lengthen the whole file by a frame. So whatever lies past
// the end is cut off there, and a track that ends early is filled with
// silence (or black) by the exporter.
void EndSequenceAt(Spindle::Sequence& model, quorl::TickTime end) {
    for (const auto& type : {Spindle::kMediaType_Video, Spindle::kMediaType_Audio}) {
        for (std::size_t k = 0; k < model.TrackCount(type); ++k) {
            model.EditTrack(type, k, [&](std::vector<Spindle::TrackItemRecord>& items) {
                std::vector<Spindle::TrackItemRecord> kept;
                for (auto& r : items) {
                    if (!(r.start < end)) continue;
                    if (r.end > end) {
                        // A transition whose clip after the join is cut off has nothing to blend into.
                        if (r.kind != Spindle::kTrackItemKind_Clip) continue;
                        r.end = end;
                    }
                    kept.push_back(std::move(r));
                }
                items = std::move(kept);
            });
        }
    }
}

struct EditCounts {
    int removed = 0, repeated = 0, transitions = 0;
};

EditCounts Count(const Snugfit::CutPointList& cuts) {
    EditCounts n;
    for (const auto& c : cuts) {
        (Snugfit::IsDuplicateKind(c.type) ? n.repeated : n.removed) += 1;
        if (c.transitionDuration > quorl::kTime_Zero) ++n.transitions;
    }
    return n;
}

int RunFit(const FitOptions& o, const CommonOptions& common) {
    const auto started = std::chrono::steady_clock::now();
    for (const auto& input : o.inputs)
        if (SameFile(input, o.output)) throw std::runtime_error("the output " + o.output + " is one of the inputs; refusing to overwrite it");

    // Loaded before the sequence is made: the fitted sequence holds the
    // module's crossfade objects until the end of this function.
    ModuleLoader module(common.modulePath);

    media::SourceOptions sourceOptions;
    sourceOptions.videoStream = o.videoStream;
    sourceOptions.audioStream = o.audioStream;
    std::vector<std::shared_ptr<media::Source>> sources;
    for (const auto& input : o.inputs) sources.push_back(media::OpenSource(input, sourceOptions));
    BuiltSequence built = BuildSequence(sources);
    if (!o.cutsFile.empty() && !built.video)
        throw std::runtime_error("--cuts lists the video edits, and the inputs have no video (use --audio-cuts)");

    const quorl::TickTime sourceDuration = built.sequence->GetEndTime() - built.sequence->GetStartTime();
    const quorl::TickTime target = ParseTarget(o.target, sourceDuration);
    ApplySettings(o.settings, std::cerr);

    module.Initialize();
    auto snugfit = module.CreateSnugfit();

    std::atomic<bool> cancel{false};
    InterruptGuard interrupt([&] {
        cancel = true;
        snugfit->Cancel();
    });

    Vesk::InterfaceRef<Brio::ITimeTransform> transform;
    Vesk::Result result;
    {
        ProgressBar bar("fit", o.quiet);
        snugfit->SetProgressCallback([&bar](float p) { bar.Update(p); });
        result = snugfit->Process(target, built.sequence, &transform);
        snugfit->SetProgressCallback({});
        if (!Vesk::Failed(result) && !cancel) bar.Finish();
    }
    if (result == Vesk::kResultCancelled || cancel) {
        std::fprintf(stderr, "snugfit: fit: cancelled\n");
        return kExitCancelled;
    }
    if (Vesk::Failed(result)) throw std::runtime_error("fitting failed: " + Vesk::ResultName(result));

    const auto log = Spindle::EditLog(built.sequence);
    const quorl::FrameRate videoRate = built.model->Settings().frameRate;
    const quorl::FrameRate sampleRate = built.model->Settings().audioSampleRate;
    const Snugfit::CutPointList videoCuts = built.video ? CutsFromEditLog(log, Spindle::kMediaType_Video, videoRate) : Snugfit::CutPointList{};
    const Snugfit::CutPointList audioCuts = built.audio ? CutsFromEditLog(log, Spindle::kMediaType_Audio, sampleRate) : Snugfit::CutPointList{};

    {
        // The end is the target on the frame grid exactly as the planner
        // aligned it (a target within a hair of an NTSC frame boundary snaps
        // to it). A source whose length is not whole frames (a stream that
        // starts a few milliseconds late) leaves that fraction of a frame
        // past the end, which is cut off here too.
        const quorl::FrameRate grid = built.video ? videoRate : sampleRate;
        const quorl::TickTime end = Snugfit::SnugfitProcessor::AlignToRate(target, grid);
        EndSequenceAt(*built.model, end);
    }

    media::ExportOptions exportOptions;
    exportOptions.encode = o.encode;
    exportOptions.encode.inputs = o.inputs;
    media::ExportResult exported;
    {
        ProgressBar bar("export", o.quiet);
        exported = media::ExportSequence(*built.model, o.output, exportOptions, [&bar](float p) { bar.Update(p); }, &cancel);
        if (!exported.cancelled) bar.Finish();
    }
    if (exported.cancelled || cancel) {
        std::fprintf(stderr, "snugfit: fit: cancelled\n");
        return kExitCancelled;
    }

    if (!o.cutsFile.empty()) WriteCutListFile(o.cutsFile, CutListFile{videoRate, result, videoCuts});
    if (!o.audioCutsFile.empty()) WriteCutListFile(o.audioCutsFile, CutListFile{sampleRate, result, audioCuts});

    if (!o.quiet) {
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const quorl::TickTime outputDuration =
            exported.video ? quorl::TickTime(exported.frames, videoRate) : quorl::TickTime(exported.samples, sampleRate);
        const EditCounts v = Count(videoCuts), a = Count(audioCuts);
        std::fprintf(stderr, "snugfit: fit: %s -> %s (target %s)\n", FormatTime(sourceDuration).c_str(), FormatTime(outputDuration).c_str(),
                     FormatTime(target).c_str());
        for (const auto& source : sources) {
            const media::SourceInfo& info = source->Info();
            if (info.hasVideo && info.variableFrameRate)
                std::fprintf(stderr, "snugfit: fit: %s has a variable frame rate; conformed to %.3f fps\n", info.name.c_str(),
                             static_cast<double>(quorl::kTicksPerSecond) / static_cast<double>(info.frameRate));
        }
        if (built.video)
            std::fprintf(stderr, "snugfit: fit: video: %d frame(s) removed, %d repeated, %d cross-dissolve(s)\n", v.removed, v.repeated, v.transitions);
        if (built.audio)
            std::fprintf(stderr, "snugfit: fit: audio: %d cut(s) removing, %d repeating, %d crossfade(s)\n", a.removed, a.repeated, a.transitions);
        std::fprintf(stderr, "snugfit: fit: wrote %s (%lld frames, %lld samples) in %.2f s\n", o.output.c_str(), static_cast<long long>(exported.frames),
                     static_cast<long long>(exported.samples), wall);
    }
    return kExitOk;
}

}  // namespace

void AddFitCommand(CLI::App& cli, CommonOptions& common, CommandRun& run) {
    CLI::App* cmd = cli.add_subcommand("fit", "Fit media to an exact duration and write the fitted file");
    auto o = std::make_shared<FitOptions>();
    cmd->add_option("INPUT", o->inputs, "Media files (or demo: for the synthetic source), played one after another")->required();
    cmd->add_option("-t,--target", o->target, "Duration to fit to: seconds, timecode, or relative to the inputs (-1.5s, +2s, -5%)")->required();
    cmd->add_option("-o,--output", o->output, "File to write (.mp4, .mov, .mkv; .wav, .flac, .m4a for sound only)")->required();
    cmd->add_flag("-q,--quiet", o->quiet, "No progress bar and no summary");
    cmd->add_option("--cuts", o->cutsFile, "Also write the video edits as a cut list (JSON)");
    cmd->add_option("--audio-cuts", o->audioCutsFile, "Also write the audio edits as a cut list (JSON)");
    cmd->add_option("--crf", o->encode.crf, "Video quality for libx264/libx265 (lower is better)")->capture_default_str();
    cmd->add_option("--preset", o->encode.preset, "Encoder preset for libx264/libx265")->capture_default_str();
    cmd->add_option("--video-codec", o->encode.videoCodec, "Video encoder (libavcodec name; default from the container)");
    cmd->add_option("--audio-codec", o->encode.audioCodec, "Audio encoder (libavcodec name; default from the container)");
    cmd->add_option("--audio-bitrate", o->encode.audioBitRate, "Bit rate of lossy audio encoders, bits per second")->capture_default_str();
    cmd->add_option("--video-stream", o->videoStream, "Which video stream of each input (0 = the first)");
    cmd->add_option("--audio-stream", o->audioStream, "Which audio stream of each input (0 = the first)");
    AddSettingsOptions(*cmd, o->settings);
    cmd->callback([o, &common, &run] { run = [o, &common] { return RunFit(*o, common); }; });
}

}  // namespace app
