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
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "ActionTap.h"
#include "Batch.h"
#include "ActionData.h"
#include "ICutOptimizer.h"
#include "Cantle/IAudioTransition.h"
#include "Commands.h"
#include "CutListJson.h"
#include "DebugReaders.h"
#include "EditLists.h"
#include "FileUtil.h"
#include "Interrupt.h"
#include "LipSync.h"
#include "Placement.h"
#include "ModuleLoader.h"
#include "ProgressBar.h"
#include "Report.h"
#include "Settings.h"
#include "SnugfitProcessor.h"
#include "Spindle/SequenceEditor.h"
#include "Subtitles.h"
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
    std::string subtitlesFile, summaryFile;
    std::string otioFile, mltFile, edlFile;
    int videoStream = -1, audioStream = -1;
    media::EncodeOptions encode;
    SettingsOptions settings;
    PlacementOptions placement;
    std::string reportFile, actionsFile;
    bool each = false;
    std::string format;
    int jobs = 0;
};

// The sequence the module fits: every input's video on video track 0 and its
// sound on audio track 0, one input after another, each input's two clips
// linked. The sequence takes the first video input's size and rate (and the
// first audio input's sample rate and channel count); the exporter conforms
// the others. An input with pictures is as long as its pictures: its sound
// ends with its last frame (what runs on past it is left out, and noted), and
// sound that ends earlier leaves silence after it, never pictures without
// frames for the planner to edit. Each input starts on a frame boundary: an
// input whose length is not whole frames leaves a gap shorter than a frame
// after it.
struct BuiltSequence {
    Vesk::InterfaceRef<Spindle::ISequence> sequence;
    Spindle::Sequence* model = nullptr;
    bool video = false, audio = false;
    std::vector<quorl::TickTime> starts;  // where each input begins on the sequence, exactly
    std::vector<Placement> placements;  // where each input starts, for the report
    std::vector<quorl::TickTime> soundLeftOut;  // per input: its sound past its last frame, not placed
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
        b.starts.push_back(at);
        b.placements.push_back({s, at.ToSeconds(), info.duration.ToSeconds()});
        // Both clips start at the first frame, so that frames fall on the
        // sequence's frame grid as they fall on the file's (a video stream
        // may start a little after the file's sound) and sound and picture
        // keep their offset.
        const bool pictures = info.hasVideo && info.videoDuration > info.videoStart;
        const quorl::TickTime in = pictures ? info.videoStart : quorl::kTime_Zero;
        if (pictures) b.model->AddClip(Spindle::kMediaType_Video, 0, {s, in, at, at + (info.videoDuration - in), link});
        quorl::TickTime soundEnd = info.hasAudio ? info.audioDuration : quorl::kTime_Zero;
        b.soundLeftOut.push_back(pictures && soundEnd > info.videoDuration ? soundEnd - info.videoDuration : quorl::kTime_Zero);
        if (pictures && soundEnd > info.videoDuration) soundEnd = info.videoDuration;
        if (soundEnd > in) b.model->AddClip(Spindle::kMediaType_Audio, 0, {s, in, at, at + (soundEnd - in), link});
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

// The frames the module's planner is asked to remove (negative) or repeat:
// the target and the source's length, each on the planning rate's grid.
std::int64_t PlannedFrameDelta(quorl::TickTime source, quorl::TickTime target, quorl::FrameRate rate) {
    using Snugfit::SnugfitProcessor;
    return (SnugfitProcessor::AlignToRate(target, rate) - SnugfitProcessor::AlignToRate(source, rate)).ToFrame64(rate);
}

// The module's planner run again on the run's action values: the same plan
// (the planner is deterministic and reads the same tuning), with the action
// value of every edit, which the edited tracks do not record.
struct Replan {
    Vesk::Result result = Vesk::kResultFailed;
    Snugfit::CutPointList cuts;
};

Replan ReplanVideo(const Vesk::InterfaceRef<Snugfit::IActionData>& actions, quorl::FrameRate rate, std::int64_t delta) {
    Replan r;
    auto planner = ChosenPlanner() == "energy" ? Snugfit::CreateCutOptimizerEnergyMinimization() : Snugfit::CreateCutOptimizerGreedy();
    if (actions && planner) r.result = planner->Optimize(actions, rate, delta, &r.cuts);
    return r;
}

// The failure of a run, with what it was asked to do and, when the planner
// failed, how far it got: the usual cause is a target further from the
// source than the planner can reach, since edits must lie at least 3 frames
// apart.
std::string FailureMessage(Vesk::Result result, quorl::TickTime source, quorl::TickTime target, quorl::FrameRate rate, bool video,
                           const std::optional<std::size_t>& placed) {
    std::string message = "fitting failed (" + Vesk::ResultName(result) + ")";
    if (rate <= 0) return message;
    const std::int64_t frames = source.ToFrame64(rate);
    const std::int64_t delta = PlannedFrameDelta(source, target, rate);
    if (delta == 0 || frames <= 0) return message;
    const std::int64_t asked = delta < 0 ? -delta : delta;
    message += ": " + FormatTime(source) + " s to " + FormatTime(target) + " s asks to " + (delta < 0 ? "remove " : "repeat ") + std::to_string(asked) +
               (video ? " frame(s) of " + std::to_string(frames) : " of " + std::to_string(frames) + " hundredths of a second");
    if (placed) message += "; the planner found room for " + std::to_string(*placed) + " of them";
    if (asked * 5 > frames)
        message += "; edits lie at least 3 frames apart, so at most about a third of them can be " + std::string(delta < 0 ? "removed" : "repeated") +
                   ", and the planner's spacing often leaves room for fewer: choose a target nearer the source's duration";
    return message;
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
// action value of a planned cut is not recorded on the track: it is 0 here
// (TakeActionValues adds it).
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
            // A clip may end a sliver before its last frame's end (an input
            // whose length was kept in coarser units): the edit is at the
            // frame boundary nearest to its edge.
            quorl::TickTime boundary = c.time;
            boundary.AlignToNearestFrame(rate);
            c.frame = static_cast<std::uint64_t>(boundary.ToFrame64(rate));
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

// The action values of the plan for the edits the tracks record, when both
// are the same edits (they are, unless the plan run here differs from the
// module's); otherwise the values stay 0. Both lists are in frame order: the
// planner sorts its list and the edits are made in list order.
void TakeActionValues(Snugfit::CutPointList& applied, const Snugfit::CutPointList& planned) {
    const auto same = [](const Snugfit::CutPoint& a, const Snugfit::CutPoint& p) {
        return a.frame == p.frame && a.type == p.type && a.duration == p.duration && a.transitionDuration == p.transitionDuration;
    };
    if (!std::equal(applied.begin(), applied.end(), planned.begin(), planned.end(), same)) return;
    for (std::size_t i = 0; i < applied.size(); ++i) applied[i].action = planned[i].action;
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

int RunFit(const FitOptions& o, const CommonOptions& common) {
    const auto started = std::chrono::steady_clock::now();
    // The retimed subtitles are named after the output; checked now, not after the fit.
    const std::string sidecar = o.subtitlesFile.empty() ? std::string() : RetimedSubtitlePath(o.output, o.subtitlesFile);
    if (!sidecar.empty()) {
        if (SameFile(sidecar, o.subtitlesFile))
            throw std::runtime_error(o.subtitlesFile + ": the retimed copy would be written over it (name the output differently)");
        if (ReadTimedText(o.subtitlesFile).subtitles.empty())
            throw std::runtime_error(o.subtitlesFile + ": not a subtitle file that can be read");
    }
    CheckOutputs(o.inputs,
                 {o.output, o.cutsFile, o.audioCutsFile, o.reportFile, o.otioFile, o.mltFile, o.edlFile, sidecar, o.summaryFile, o.actionsFile});

    // Loaded before the sequence is made: the fitted sequence holds the
    // module's crossfade objects until the end of this function.
    ModuleLoader module(common.modulePath);

    media::SourceOptions sourceOptions;
    sourceOptions.videoStream = o.videoStream;
    sourceOptions.audioStream = o.audioStream;
    std::vector<std::shared_ptr<media::Source>> sources;
    for (const auto& input : o.inputs) {
        sources.push_back(media::OpenSource(input, sourceOptions));
        if (!(sources.back()->Info().duration > quorl::kTime_Zero))
            throw std::runtime_error("'" + input + "': zero length: its streams hold no frames or samples");
    }
    BuiltSequence built = BuildSequence(sources);
    if (!o.cutsFile.empty() && !built.video)
        throw std::runtime_error("--cuts lists the video edits, and the inputs have no video (use --audio-cuts)");
    if (!o.actionsFile.empty() && !built.video) throw std::runtime_error("--actions lists the action of every video frame, and the inputs have no video");

    const quorl::TickTime sourceDuration = built.sequence->GetEndTime() - built.sequence->GetStartTime();
    const quorl::TickTime target = ParseTarget(o.target, sourceDuration);
    ApplySettings(o.settings, std::cerr);
    ApplyPlacement(o.placement, kDefaultFitPlanner);
    // A fit measures the sound exactly however long the programme, unless told otherwise.
    if (auto& db = tessel::debug::DebugDatabase::Instance(); !db.HasEntry("Orr.Pacewell.ExactLevels")) db.SetEntry("Orr.Pacewell.ExactLevels", "true");
    // The bound the sound is held to, if any, for the warning at the end.
    quorl::TickTime syncEarly, syncLate;
    const bool syncBound = Snugfit::ReadDebugTickPair("Orr.Pacewell.SyncLimit", &syncEarly, &syncLate);

    module.Initialize();
    auto snugfit = module.CreateSnugfit();

    std::atomic<bool> cancel{false};
    std::mutex snugfitMutex;  // the processor is let go once it has run
    InterruptGuard interrupt([&] {
        cancel = true;
        std::lock_guard lock(snugfitMutex);
        if (snugfit) snugfit->Cancel();
    });

    Vesk::InterfaceRef<Brio::ITimeTransform> transform;
    Vesk::Result result;
    Vesk::InterfaceRef<Snugfit::IActionData> actions;  // empty without video
    {
        std::optional<ActionTap> tap;
        if (built.video) tap.emplace(built.sequence, *built.model);
        ProgressBar bar("fit", o.quiet);
        snugfit->SetProgressCallback([&bar](float p) { bar.Update(p); });
        result = snugfit->Process(target, built.sequence, &transform);
        snugfit->SetProgressCallback({});
        if (tap) actions = tap->Actions();
        if (!Vesk::Failed(result) && !cancel) bar.Finish();
    }
    {
        // Its results are in the sequence now; what it holds (the analysis's
        // decoders among them) is not needed for the export.
        std::lock_guard lock(snugfitMutex);
        snugfit = {};
    }
    if (result == Vesk::kResultCancelled || cancel) {
        std::fprintf(stderr, "snugfit: fit: cancelled\n");
        return kExitCancelled;
    }
    if (!o.actionsFile.empty() && !actions) throw std::runtime_error(o.actionsFile + ": the analysis did not hand over a value for every frame");
    const quorl::FrameRate videoRate = built.model->Settings().frameRate;
    const quorl::FrameRate sampleRate = built.model->Settings().audioSampleRate;
    // With the action values in hand the plan can be run again here: for how
    // far a failed plan got, and for the edits' action values where the cut
    // list or the report shows them.
    const bool replanned =
        built.video && actions && (Vesk::Failed(result) || (ChosenPlanner() != "energy" && (!o.cutsFile.empty() || !o.reportFile.empty())));
    const Replan replan = replanned ? ReplanVideo(actions, videoRate, PlannedFrameDelta(sourceDuration, target, videoRate)) : Replan{};
    if (Vesk::Failed(result)) {
        std::optional<std::size_t> placed;
        if (actions && Vesk::Failed(replan.result)) placed = replan.cuts.size();
        throw std::runtime_error(FailureMessage(result, sourceDuration, target, built.video ? videoRate : quorl::kTicksPerSecond / 100, built.video,
                                                placed));
    }

    const auto log = Spindle::EditLog(built.sequence);
    Snugfit::CutPointList videoCuts = built.video ? CutsFromEditLog(log, Spindle::kMediaType_Video, videoRate) : Snugfit::CutPointList{};
    if (ChosenPlanner() == "energy") {
        // That planner also weighed the sound, which a replan here does not
        // see; its edits carry the action of their frame.
        for (Snugfit::CutPoint& c : videoCuts)
            if (actions && c.frame < actions->GetFrameCount()) c.action = actions->GetAction(c.frame);
    } else if (!Vesk::Failed(replan.result)) {
        TakeActionValues(videoCuts, replan.cuts);
    }
    const Snugfit::CutPointList audioCuts = built.audio ? CutsFromEditLog(log, Spindle::kMediaType_Audio, sampleRate) : Snugfit::CutPointList{};

    quorl::TickTime outputEnd;
    {
        // The end is the target on the frame grid exactly as the planner
        // aligned it (a target within a hair of an NTSC frame boundary snaps
        // to it). A source whose length is not whole frames (a stream that
        // starts a few milliseconds late) leaves that fraction of a frame
        // past the end, which is cut off here too.
        const quorl::FrameRate grid = built.video ? videoRate : sampleRate;
        const quorl::TickTime end = Snugfit::SnugfitProcessor::AlignToRate(target, grid);
        EndSequenceAt(*built.model, end);
        outputEnd = end;
    }

    // The inputs' chapters and subtitle streams, at the times of the fitted
    // sequence; streams the output's container cannot take as they are stay out.
    const TimeMap map = [&transform](quorl::TickTime t) { return transform ? transform->TransformTime(t) : t; };
    // Without pictures, a cue left with no length still shows for a frame at 25 fps.
    const quorl::FrameRate cueFrame = built.video ? videoRate : quorl::kFrameRate_25;
    media::TimedText carried;
    for (std::size_t k = 0; k < o.inputs.size(); ++k) AppendTimedText(carried, ReadTimedText(o.inputs[k]), built.starts[k]);
    std::vector<std::string> leftOut;
    std::erase_if(carried.subtitles, [&](const media::CarriedSubtitles& sub) {
        const bool drop = !media::SupportsSubtitleCodec(o.output, sub.codec);
        if (drop) leftOut.push_back(sub.codec);
        return drop;
    });
    carried = RetimeTimedText(carried, map, cueFrame, outputEnd);

    // Sound against picture, wherever both are edited.
    const bool lipSyncKnown = built.video && built.audio;
    const LipSync lipSync = lipSyncKnown ? MeasureLipSync(videoCuts, audioCuts) : LipSync{};

    media::ExportOptions exportOptions;
    exportOptions.encode = o.encode;
    exportOptions.encode.inputs = o.inputs;
    exportOptions.encode.timedText = carried;
    // Each audio stream of the input leaves as a track of its own, with the same edits.
    exportOptions.everyAudioStream = true;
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

    const quorl::TickTime outputDuration =
        exported.video ? quorl::TickTime(exported.frames, videoRate)
                       : quorl::TickTime(exported.samples, exported.sampleRate > 0 ? quorl::FrameRateFromFraction(exported.sampleRate, 1) : sampleRate);
    const EditCounts v = CountEdits(videoCuts), a = CountEdits(audioCuts);
    std::size_t sidecarCues = 0;
    // What this run has written so far: a run that fails leaves none of it,
    // not the video without its cut lists, nor one of two lists.
    std::vector<std::string> written{o.output};
    const auto discardWritten = [&written] {
        std::error_code ec;
        for (const auto& f : written) std::filesystem::remove(f, ec);
    };
    try {
        if (!o.cutsFile.empty()) {
            WriteCutListFile(o.cutsFile, CutListFile{videoRate, result, videoCuts});
            written.push_back(o.cutsFile);
        }
        if (!o.audioCutsFile.empty()) {
            WriteCutListFile(o.audioCutsFile, CutListFile{sampleRate, result, audioCuts});
            written.push_back(o.audioCutsFile);
        }
        if (!o.actionsFile.empty()) {
            WriteActionDataFile(o.actionsFile, actions);
            written.push_back(o.actionsFile);
        }
        // The edit lists of the sequence as exported (ended at the target), named after the output.
        const std::string title = std::filesystem::path(o.output).stem().string();
        for (const auto& [file, write] : {std::pair{o.otioFile, &OtioTimeline}, std::pair{o.mltFile, &MltProject}, std::pair{o.edlFile, &CmxEdl}}) {
            if (file.empty()) continue;
            WriteFileAtomically(file, write(*built.model, title));
            written.push_back(file);
        }
        if (!sidecar.empty()) {
            sidecarCues = RetimeSubtitleFile(o.subtitlesFile, sidecar, map, cueFrame);
            written.push_back(sidecar);
        }
        if (!o.summaryFile.empty()) {
            using nlohmann::json;
            auto edits = [](const EditCounts& n) { return json{{"removed", n.removed}, {"repeated", n.repeated}, {"transitions", n.transitions}}; };
            json j;
            j["input"] = o.inputs.size() == 1 ? json(o.inputs.front()) : json(o.inputs);
            j["output"] = o.output;
            j["durations"] = {{"source", sourceDuration.ToSeconds()}, {"target", target.ToSeconds()}, {"output", outputDuration.ToSeconds()}};
            j["edits"] = {{"video", edits(v)}, {"audio", edits(a)}};
            j["result"] = result;
            j["resultName"] = Vesk::ResultName(result);
            j["lipSync"] =
                lipSyncKnown ? json{{"leadMs", lipSync.leadMs}, {"lagMs", lipSync.lagMs}, {"withinLimits", lipSync.WithinLimits()}} : json(nullptr);
            j["placement"] = {{"planner", ChosenPlanner()},
                              {"syncLimit", syncBound ? json{{"earlyMs", syncEarly.ToSeconds() * 1000.0}, {"lateMs", syncLate.ToSeconds() * 1000.0}}
                                                      : json(nullptr)}};
            WriteFileAtomically(o.summaryFile, j.dump(2) + "\n");
            written.push_back(o.summaryFile);
        }
    } catch (...) {
        discardWritten();
        throw;
    }

    if (!o.reportFile.empty()) {
        FitReportInputs report;
        report.inputs = built.placements;
        for (const auto& input : o.inputs) report.title += (report.title.empty() ? "" : " + ") + input;
        report.output = o.output;
        report.source = sourceDuration;
        report.target = target;
        report.written = outputDuration;
        report.videoRate = built.video ? videoRate : 0;
        report.video = videoCuts;
        report.audio = audioCuts;
        report.actions = actions;
        // Like a cut list that cannot be written, a report that fails (or is
        // cancelled) fails the run, and the run leaves nothing.
        bool reported = false;
        try {
            reported = WriteFitReport(o.reportFile, report, &cancel);
        } catch (...) {
            discardWritten();
            throw;
        }
        if (!reported) {
            discardWritten();
            std::fprintf(stderr, "snugfit: fit: cancelled\n");
            return kExitCancelled;
        }
    }

    // Out of limits is worth saying even when asked to be quiet.
    if (lipSyncKnown && !lipSync.WithinLimits())
        std::fprintf(stderr,
                     "snugfit: fit: warning: the sound runs up to %.1f ms early and %.1f ms late against the picture, beyond EBU R37 (%.0f ms early, "
                     "%.0f ms late)\n",
                     lipSync.leadMs, lipSync.lagMs, kMaxSoundLeadMs, kMaxSoundLagMs);

    if (lipSyncKnown && syncBound && (lipSync.leadMs > syncEarly.ToSeconds() * 1000.0 + 0.0005 || lipSync.lagMs > syncLate.ToSeconds() * 1000.0 + 0.0005)) {
        std::fprintf(stderr, "snugfit: fit: warning: the sound runs up to %.1f ms early and %.1f ms late, beyond the sync limit of %.1f / %.1f ms",
                     lipSync.leadMs, lipSync.lagMs, syncEarly.ToSeconds() * 1000.0, syncLate.ToSeconds() * 1000.0);
        // A frame edit moves the picture by a whole frame at once; the sound
        // can follow it within the bound only if the bound spans a frame.
        if (built.video && syncEarly + syncLate < quorl::TickTime(built.model->Settings().frameRate))
            std::fprintf(stderr, ": together they are shorter than a frame (%.1f ms), which one frame edit moves the picture by",
                         quorl::TickTime(built.model->Settings().frameRate).ToSeconds() * 1000.0);
        std::fprintf(stderr, "\n");
    }

    if (!o.quiet) {
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::fprintf(stderr, "snugfit: fit: %s -> %s (target %s)\n", FormatTime(sourceDuration).c_str(), FormatTime(outputDuration).c_str(),
                     FormatTime(target).c_str());
        for (std::size_t k = 0; k < sources.size(); ++k) {
            // Less than a millisecond is the rounding of the streams' own lengths.
            if (built.soundLeftOut[k] >= quorl::TickTime::FromSeconds(0.001))
                std::fprintf(stderr, "snugfit: fit: %s: its sound runs on %.1f ms past its last frame; that part is left out\n",
                             sources[k]->Info().name.c_str(), built.soundLeftOut[k].ToSeconds() * 1000.0);
        }
        for (const auto& source : sources) {
            const media::SourceInfo& info = source->Info();
            if (!info.hasVideo || !info.variableFrameRate) continue;
            const double fps = static_cast<double>(quorl::kTicksPerSecond) / static_cast<double>(info.frameRate);
            if (info.missingFrames > 0)
                std::fprintf(stderr, "snugfit: fit: %s has %lld frame(s) missing from its %.3f fps frame grid; kept at %.3f fps, the frame before showing in each gap\n",
                             info.name.c_str(), static_cast<long long>(info.missingFrames), fps, fps);
            else
                std::fprintf(stderr, "snugfit: fit: %s has a variable frame rate; conformed to %.3f fps, its most common frame step\n", info.name.c_str(), fps);
        }
        if (built.video)
            std::fprintf(stderr, "snugfit: fit: video: %d frame(s) removed, %d repeated, %d cross-dissolve(s)\n", v.removed, v.repeated, v.transitions);
        if (built.audio)
            std::fprintf(stderr, "snugfit: fit: audio: %d cut(s) removing, %d repeating, %d crossfade(s)\n", a.removed, a.repeated, a.transitions);
        if (lipSyncKnown) std::fprintf(stderr, "snugfit: fit: lip sync: sound at most %.1f ms early, %.1f ms late\n", lipSync.leadMs, lipSync.lagMs);
        if (!carried.chapters.empty() || !carried.subtitles.empty())
            std::fprintf(stderr, "snugfit: fit: carried %zu chapter(s) and %zu subtitle stream(s)\n", carried.chapters.size(), carried.subtitles.size());
        for (const auto& codec : leftOut)
            std::fprintf(stderr, "snugfit: fit: a %s subtitle stream is left out: %s files do not take it as it is\n", codec.c_str(),
                         std::filesystem::path(o.output).extension().string().c_str());
        if (!sidecar.empty()) std::fprintf(stderr, "snugfit: fit: wrote %s (%zu cue(s) retimed)\n", sidecar.c_str(), sidecarCues);
        std::fprintf(stderr, "snugfit: fit: wrote %s (%lld frames, %lld samples) in %.2f s\n", o.output.c_str(), static_cast<long long>(exported.frames),
                     static_cast<long long>(exported.samples), wall);
    }
    return kExitOk;
}

// fit --each: the same fit command line for every input, run by this
// program once per input.
int RunEach(const FitOptions& o, const CommonOptions& common, const CLI::App& cmd) {
    EachOptions e;
    e.inputs = o.inputs;
    e.outputDir = o.output;
    e.format = o.format;
    if (!e.format.empty() && e.format.front() == '.') e.format.erase(0, 1);
    e.target = o.target;
    e.jobs = o.jobs;
    e.summaryFile = o.summaryFile;
    e.quiet = o.quiet;
    e.modulePath = common.modulePath;
    try {
        e.shared = SharedFitArguments(cmd, {"INPUT", "target", "output", "quiet", "each", "jobs", "summary", "format"},
                                      {"crf", "preset", "video-codec", "audio-codec", "audio-bitrate", "video-stream", "audio-stream", "set", "settings",
                                       "planner", "sync-limit", "sound-weight"});
    } catch (const BatchUsageError& error) {
        std::fprintf(stderr, "snugfit: fit: %s\n", error.what());
        return kExitUsage;
    }
    if (!e.summaryFile.empty()) {
        // The summary may go into the output folder, which the batch makes.
        std::error_code ec;
        std::filesystem::create_directories(e.outputDir, ec);
        CheckOutputs(o.inputs, {e.summaryFile});
    }
    return RunEachFit(e);
}

}  // namespace

void AddFitCommand(CLI::App& cli, CommonOptions& common, CommandRun& run) {
    CLI::App* cmd = cli.add_subcommand("fit", "Fit media to an exact duration and write the fitted file");
    auto o = std::make_shared<FitOptions>();
    cmd->add_option("INPUT", o->inputs, "Media files (or demo: for the synthetic source), played one after another")->required();
    cmd->add_option("-t,--target", o->target, "Duration to fit to: seconds, timecode, or relative to the inputs (-1.5s, +2s, -5%)")
        ->required()
        ->check(
            [](const std::string& text) {
                // The form alone (against a long stand-in source): how far a
                // relative target reaches is checked against the inputs.
                try {
                    ParseTarget(text, quorl::TickTime::FromSeconds(1.0e6));
                    return std::string();
                } catch (const std::invalid_argument& e) {
                    return std::string(e.what());
                }
            },
            "DURATION");
    cmd->add_option("-o,--output", o->output, "File to write (.mp4, .mov, .mkv, .mxf, .webm; .wav, .flac, .m4a for sound only)")->required();
    cmd->add_flag("-q,--quiet", o->quiet, "No progress bar and no summary");
    cmd->add_option("--cuts", o->cutsFile, "Also write the video edits as a cut list (JSON)");
    cmd->add_option("--audio-cuts", o->audioCutsFile, "Also write the audio edits as a cut list (JSON)");
    cmd->add_option("--subtitles", o->subtitlesFile,
                    "Also write a retimed copy of this subtitle file (SRT, WebVTT, ASS) beside the output, named after it (fitted.mp4 -> fitted.srt)");
    cmd->add_option("--summary", o->summaryFile, "Also write the figures of the fit as JSON (input, output, durations, edits, result, lip sync); with --each, one record per input");
    cmd->add_option("--otio", o->otioFile, "Also write the fitted timeline as OpenTimelineIO JSON (.otio)");
    cmd->add_option("--mlt", o->mltFile, "Also write the fitted timeline as an MLT XML project (.mlt)");
    cmd->add_option("--edl", o->edlFile, "Also write the fitted timeline as a CMX 3600 edit decision list (.edl)");
    cmd->add_option("--crf", o->encode.crf, "Video quality for libx264/libx265 and VP9 (lower is better)")->capture_default_str();
    cmd->add_option("--preset", o->encode.preset, "Encoder preset for libx264/libx265 (for VP9: the speed of the same name)")->capture_default_str();
    cmd->add_option("--video-codec", o->encode.videoCodec,
                    "Video encoder (libavcodec name; default: an intra or mezzanine source's own codec in .mov, .mkv, .mxf, else the container's)");
    cmd->add_option("--audio-codec", o->encode.audioCodec,
                    "Audio encoder (libavcodec name; default: lossless sound's own codec where the container takes it, else the container's)");
    cmd->add_option("--audio-bitrate", o->encode.audioBitRate, "Bit rate of lossy audio encoders, bits per second")->capture_default_str();
    cmd->add_option("--video-stream", o->videoStream, "Which video stream of each input (0 = the first)");
    cmd->add_option("--audio-stream", o->audioStream, "Which audio stream of each input (0 = the first)");
    AddSettingsOptions(*cmd, o->settings);
    AddPlacementOptions(*cmd, o->placement, true);
    cmd->add_option("--report", o->reportFile,
                    "Also write a self-contained HTML page showing the action curve, the edits, the sound and the frames at the largest edits");
    cmd->add_option("--actions", o->actionsFile, "Also write the action of every video frame as measured for the fit (the text analyze writes)");
    cmd->add_flag("--each", o->each, "Fit every input on its own to the same target, into the folder -o names, under the input's file name");
    cmd->add_option("--format", o->format, "With --each: the type of every output, as an extension (mp4, mov, mkv, mxf, webm); default: each input's own");
    cmd->add_option("--jobs", o->jobs, "With --each: fits at a time (default: the cores this process may use divided by four)")
        ->check([](const std::string& text) { return text.find_first_not_of("0123456789") == std::string::npos && std::stoll("0" + text.substr(0, 9)) >= 1 ? std::string() : "expected a whole number, at least 1, got \"" + text + "\""; }, "N");
    cmd->callback([o, &common, &run, cmd] {
        run = [o, &common, cmd] {
            if (!o->format.empty() && !o->each) {
                std::fprintf(stderr, "snugfit: fit: --format goes with --each; a single fit's output type is its extension\n");
                return kExitUsage;
            }
            return o->each ? RunEach(*o, common, *cmd) : RunFit(*o, common);
        };
    });
}

}  // namespace app
