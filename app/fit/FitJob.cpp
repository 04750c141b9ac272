#include "fit/FitJob.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <stdexcept>

#include "api/ISnugfitActions.h"
#include "api/IVideoAnalyzer.h"
#include "api/ISnugfitResults.h"
#include "api/ISnugfitTuning.h"
#include "Spindle/Sequence.h"
#include "Spindle/SequenceEditor.h"
#include "Spindle/SourceSequence.h"
#include "common/FileUtil.h"
#include "common/Records.h"
#include "common/TimeArgs.h"
#include "fit/ModuleLoader.h"
#include "fit/OutputSet.h"
#include "fit/SoundAuto.h"
#include "fit/SoundStretch.h"
#include "media/read/Placeable.h"
#include "media/read/Source.h"
#include "media/write/Writer.h"
#include "outputs/EditLists.h"
#include "outputs/Report.h"
#include "outputs/Subtitles.h"

namespace app::fit {

namespace {

// The sequence the module fits (Spindle::SequenceFromSources: the inputs one
// after another, each as long as its pictures), with where each input starts
// for the report.
struct BuiltSequence : Spindle::SourceSequence {
    std::vector<Placement> placements;
};

// "25 fps", "10.3 fps", "29.97 fps".
std::string ShortFps(quorl::FrameRate ticks) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4g fps", static_cast<double>(quorl::kTicksPerSecond) / static_cast<double>(ticks));
    return text;
}

BuiltSequence BuildSequence(const std::vector<std::shared_ptr<media::Source>>& sources, quorl::FrameRate frameRate) {
    BuiltSequence b{Spindle::SequenceFromSources(media::Placeable(sources), Spindle::SourceTracks{.frameRate = frameRate}), {}};
    for (std::size_t k = 0; k < sources.size(); ++k)
        b.placements.push_back({sources[k], b.starts[k].ToSeconds(), sources[k]->Info().duration.ToSeconds()});
    return b;
}

// The failure of a run, with what it was asked to do and, when the planner
// failed, how far it got: the usual cause is a target further from the
// source than the planner can reach, since edits must lie at least 3 frames
// apart. `delta` is what the planning stage asked for (0 also when the run
// failed before it).
std::string FailureMessage(Vesk::Result result, quorl::TickTime source, quorl::TickTime target, quorl::FrameRate rate, bool video, std::int64_t delta,
                           const std::optional<std::size_t>& placed) {
    std::string message = "fitting failed (" + Vesk::ResultName(result) + ")";
    const std::int64_t d = delta;
    if (rate <= 0) return message;
    const std::int64_t frames = source.ToFrame64(rate);
    if (d == 0 || frames <= 0) return message;
    const std::int64_t asked = d < 0 ? -d : d;
    message += ": " + FormatTime(source) + " s to " + FormatTime(target) + " s asks to " + (d < 0 ? "remove " : "repeat ") + std::to_string(asked) +
               (video ? " frame(s) of " + std::to_string(frames) : " of " + std::to_string(frames) + " hundredths of a second");
    if (placed) message += "; the planner found room for " + std::to_string(*placed) + " of them";
    if (video && asked * 5 > frames)
        message += "; edits lie at least 3 frames apart, so at most about a third of them can be " + std::string(d < 0 ? "removed" : "repeated") +
                   ", and the planner's spacing often leaves room for fewer: choose a target nearer the source's duration";
    return message;
}

// Hands the processor the action values of `path` (and the picture changes
// beside them) to plan on in place of its analysis; they must be one for
// every frame of the sequence. Returns a note when the tuning weighs the
// picture change and the file holds none.
std::string UseActions(const std::string& path, const BuiltSequence& built, const Snugfit::Tuning& tuning,
                       const Vesk::InterfaceRef<Snugfit::ISnugfit>& processor) {
    if (!built.video) throw std::runtime_error("--use-actions gives the action of every video frame, and the inputs have no video");
    ActionValues values = ReadActionFile(path);
    const quorl::FrameRate rate = built.model->Settings().frameRate;
    const std::uint64_t frames = Snugfit::AnalysisFrameCount(built.sequence->GetEndTime() - built.sequence->GetStartTime(), rate);
    if (values.actions->GetFrameCount() != frames)
        throw std::runtime_error(path + ": holds " + std::to_string(values.actions->GetFrameCount()) + " action value(s), and the inputs have " +
                                 std::to_string(frames) + " frame(s)");
    auto given = processor.Query<Snugfit::ISnugfitActions>();
    auto changes = processor.Query<Snugfit::ISnugfitPictureChanges>();
    if (!given || !changes) throw std::runtime_error("--use-actions: the module does not take action values (an older build?)");
    given->SetActionData(values.actions);
    const bool weighed = tuning.pictureChange.value_or(false) && tuning.planner == Snugfit::PlannerKind::kEnergy;
    const bool none = values.changes.empty();
    changes->SetPictureChanges(std::move(values.changes));
    if (!weighed || !none) return {};
    return path +
           " holds no picture change beside its action values (an analysis that did not measure it): the edits are placed on the "
           "action values alone";
}

// Thrown where the run stops because it was cancelled.
struct Cancelled {};

// Thrown where the request itself is wrong in a way only the inputs show.
struct BadRequest : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The --keep ranges against the inputs' length, in order, overlapping ones
// joined. A timecode's frames are the sequence's frames.
std::vector<Snugfit::KeptRange> KeptRanges(const std::vector<std::string>& texts, quorl::TickTime length, quorl::FrameRate rate) {
    std::vector<Snugfit::KeptRange> kept;
    for (const std::string& text : texts) {
        TimeRange range;
        try {
            range = ParseTimeRange(text, rate);
        } catch (const std::invalid_argument& e) {
            throw BadRequest(std::string("--keep: ") + e.what());
        }
        if (range.end > length)
            throw BadRequest("--keep " + text + ": ends at " + FormatTime(range.end) + " s, after the inputs' end at " + FormatTime(length) + " s");
        kept.push_back({range.start, range.end});
    }
    std::sort(kept.begin(), kept.end(), [](const Snugfit::KeptRange& a, const Snugfit::KeptRange& b) { return a.start < b.start; });
    std::vector<Snugfit::KeptRange> joined;
    for (const Snugfit::KeptRange& k : kept) {
        if (!joined.empty() && !(k.start > joined.back().end))
            joined.back().end = std::max(joined.back().end, k.end);
        else
            joined.push_back(k);
    }
    return joined;
}

class NoProgress final : public FitProgress {};

// A stage's progress from Begin to End, also when the stage throws.
class Stage {
public:
    Stage(FitProgress& progress, const std::string& name) : progress_(progress) { progress_.Begin(name); }
    ~Stage() { progress_.End(); }
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;

private:
    FitProgress& progress_;
};

// The inputs' damage (media::DescribeDamage), one note a stream; without
// `tolerate`, any of it fails the fit.
std::vector<std::string> DamageNotes(const std::vector<std::shared_ptr<media::Source>>& sources, bool tolerate) {
    std::vector<std::string> notes;
    for (const auto& s : sources)
        for (const std::string& line : media::DescribeDamage(*s)) notes.push_back(line);
    if (notes.empty() || tolerate) {
        for (std::string& n : notes) n += "; fitted as it decodes (--tolerate-damage)";
        return notes;
    }
    std::string message;
    for (const std::string& n : notes) message += (message.empty() ? "" : "; ") + n;
    throw std::runtime_error(message + ". Nothing was written (--tolerate-damage fits what decodes)");
}

}  // namespace

const char* FitStatusName(FitStatus status) {
    switch (status) {
        case FitStatus::kOk:
            return "ok";
        case FitStatus::kCancelled:
            return "cancelled";
        case FitStatus::kFailed:
            break;
    }
    return "failed";
}

nlohmann::json FitRecord(const FitResult& r) {
    using nlohmann::json;
    const bool ok = r.status == FitStatus::kOk;
    auto edits = [](const EditCounts& n) { return json{{"removed", n.removed}, {"repeated", n.repeated}, {"transitions", n.transitions}}; };
    auto seconds = [](const std::optional<quorl::TickTime>& t) { return t ? json(t->ToSeconds()) : json(nullptr); };
    json j;
    j["input"] = r.inputNames.size() == 1 ? json(r.inputNames.front()) : json(r.inputNames);
    j["output"] = r.output;
    j["status"] = FitStatusName(r.status);
    j["error"] = r.error;
    j["durations"] = {{"source", seconds(r.source)}, {"target", seconds(r.target)}, {"output", ok ? json(r.written.ToSeconds()) : json(nullptr)}};
    j["edits"] = {{"video", ok && r.video ? edits(r.videoEdits) : json(nullptr)}, {"audio", ok && r.audio ? edits(r.audioEdits) : json(nullptr)}};
    j["result"] = r.moduleResult ? json(*r.moduleResult) : json(nullptr);
    if (r.stretches)
        j["sound"] = {{"placement", r.sound == SoundPlacement::kAuto ? "auto" : "stretch"}, {"stretches", SoundStretchesJson(*r.stretches)}};
    j["resultName"] = r.moduleResult ? json(Vesk::ResultName(*r.moduleResult)) : json(nullptr);
    j["lipSync"] = ok && r.lipSync ? json{{"leadMs", r.lipSync->leadMs}, {"lagMs", r.lipSync->lagMs}, {"withinLimits", r.lipSync->WithinLimits()}}
                                   : json(nullptr);
    j["notes"] = r.notes;
    if (ok && r.renderShown) j["render"] = {{"copied", r.copiedFrames}, {"encoded", r.frames - r.copiedFrames}};
    j["placement"] = {
        {"planner", r.planner.empty() ? json(nullptr) : json(r.planner)},
        {"syncLimit", r.syncLimit ? json{{"earlyMs", r.syncLimit->early.ToSeconds() * 1000.0}, {"lateMs", r.syncLimit->late.ToSeconds() * 1000.0}}
                                  : json(nullptr)}};
    return j;
}

CutListSource CutListSourceOf(const FitResult& r) {
    CutListSource source;
    if (r.video) {
        source.frameRate = r.videoRate;
        if (!r.inputs.empty()) source.timecode = r.inputs.front().video.timecode;
    }
    source.duration = r.source;
    return source;
}

FitJob::FitJob(FitRequest request) : request_(std::move(request)) {}

FitJob::~FitJob() = default;

void FitJob::Cancel() {
    cancel_ = true;
    std::lock_guard lock(processorMutex_);
    if (processor_) processor_->Cancel();
}

FitResult FitJob::Run(FitProgress* progress) {
    NoProgress none;
    FitResult result;
    result.inputNames = request_.inputs;
    result.output = request_.output;
    // The record is written whatever becomes of the fit, but never where the
    // run could write no file (over an input, into a missing folder).
    bool recorded = !request_.side.summary.empty();
    if (recorded) {
        try {
            CheckOutputs(request_.inputs, {request_.side.summary});
        } catch (const std::exception&) {
            recorded = false;
        }
    }
    try {
        RunInside(result, progress ? *progress : none);
        result.status = FitStatus::kOk;
    } catch (const BadRequest& e) {
        result.status = FitStatus::kFailed;
        result.badRequest = true;
        result.error = e.what();
        result.files.clear();
    } catch (const Cancelled&) {
        result.status = FitStatus::kCancelled;
        result.files.clear();
    } catch (const std::exception& e) {
        // A wait the cancel cut short fails: that is the cancel too.
        result.status = cancel_ ? FitStatus::kCancelled : FitStatus::kFailed;
        if (!cancel_) result.error = e.what();
        result.files.clear();
    }
    if (recorded) {
        WriteRecord(request_.side.summary, FitRecord(result));
        result.files.push_back(request_.side.summary);
    }
    return result;
}

// What a run carries from one step to the next. The members go in the order
// the steps make them and are let go in reverse: the module last, since the
// fitted sequence holds its crossfade objects, and the output set first.
struct FitJob::Fitting {
    explicit Fitting(FitResult& result) : r(result) {}
    FitResult& r;
    std::string sidecar;  // the retimed subtitles' file (empty: none)
    std::optional<ModuleLoader> module;
    std::vector<std::shared_ptr<media::Source>> sources;
    BuiltSequence built;
    quorl::TickTime sourceDuration, target;
    Snugfit::Tuning tuning;  // the module reads it while it runs
    Vesk::InterfaceRef<Brio::ITimeTransform> transform;
    Vesk::Result result = Vesk::kResultSuccess;
    quorl::FrameRate videoRate = 0, sampleRate = 0;
    Vesk::InterfaceRef<Snugfit::IActionData> smoothed;  // for the report
    quorl::TickTime plannedTarget, outputEnd;
    TimeMap map;
    quorl::FrameRate cueFrame = 0;
    media::TimedText carried;
    media::ExportResult exported;
    SoundClips soundClips;            // with --sound stretch: the sound as the inputs placed it
    std::vector<std::string> damage;  // what the inputs' damage notes say, once they are decoded
    std::string actionsNote;          // --use-actions without the picture changes the placement weighs
    OutputSet files;
};

void FitJob::RunInside(FitResult& r, FitProgress& progress) {
    Fitting run(r);
    CheckRequest(run);
    OpenInputs(run);
    ApplyTuning(run);
    if (request_.sound == SoundPlacement::kStretch && !run.built.video) {
        // Sound only, stretched: the stretch alone makes up the target, evenly.
        run.sampleRate = run.built.model->Settings().audioSampleRate;
        r.sampleRate = run.sampleRate;
    } else {
        RunModule(run, progress);
        TakeResults(run);
    }
    FinishSequence(run);
    if (request_.sound == SoundPlacement::kStretch && run.built.audio) StretchSound(run);
    if (request_.sound == SoundPlacement::kAuto && run.built.audio) MixSound(run);
    if (!Export(run, progress)) return;
    CheckWrittenLength(run);
    WriteSideFiles(run);
    TakeNotes(run);
}

// What can be refused before anything is opened: the retimed subtitles'
// name (after the output) and every file the run would write.
void FitJob::CheckRequest(Fitting& run) {
    const FitRequest& o = request_;
    const SideOutputs& side = o.side;
    // Read before the inputs are opened: a pipe would hold the run on its
    // opening, waiting for a writer.
    for (const auto& [option, path] : {std::pair<const char*, const std::string&>{"--subtitles", side.subtitles}, {"--use-actions", o.useActions}})
        if (const char* once = media::ReadOnlyOnce(path))
            throw BadRequest(std::string(option) + " '" + path + "': is " + once + ", not a file (save it to a file first)");
    run.sidecar = side.subtitles.empty() ? std::string() : RetimedSubtitlePath(o.output, side.subtitles);
    if (!run.sidecar.empty()) {
        if (SameFile(run.sidecar, side.subtitles))
            throw std::runtime_error(side.subtitles + ": the retimed copy would be written over it (name the output differently)");
        if (ReadTimedText(side.subtitles).subtitles.empty()) throw std::runtime_error(side.subtitles + ": not a subtitle file that can be read");
    }
    std::vector<std::string> read = o.inputs;
    if (!o.useActions.empty()) read.push_back(o.useActions);
    CheckOutputs(read, {o.output, side.cuts, side.audioCuts, side.report, side.otio, side.mlt, side.kdenlive, side.edl, run.sidecar, side.summary,
                        side.actions});
    if (!o.exportStep && !media::IsKnownOutput(o.output))
        throw BadRequest(o.output + ": unknown output type \"" + std::filesystem::path(o.output).extension().string() + "\" (" +
                         media::KnownOutputTypes() + ")");
    if (!o.exportStep && o.encode.audioLayout == media::EncodeOptions::AudioLayout::MonoTracks && !media::TakesMonoTracks(o.output))
        throw BadRequest(
            o.output +
            ": --audio-layout mono-tracks: one mono track per channel needs a container of several tracks (.mxf, .mov, .mp4, .mkv, .webm)");
}

// The module loaded, the inputs opened and placed on the sequence, the target read.
void FitJob::OpenInputs(Fitting& run) {
    const FitRequest& o = request_;
    FitResult& r = run.r;
    // Loaded before the sequence is made: the fitted sequence holds the
    // module's crossfade objects until the run is over.
    run.module.emplace(o.modulePath);

    media::SourceOptions sourceOptions;
    sourceOptions.videoStream = o.videoStream;
    sourceOptions.audioStream = o.audioStream;
    sourceOptions.cancel = &cancel_;
    for (const auto& input : o.inputs) {
        run.sources.push_back(media::OpenSource(input, sourceOptions));
        if (!(run.sources.back()->Info().duration > quorl::kTime_Zero))
            throw std::runtime_error("'" + input + "': zero length: its streams hold no frames or samples");
    }
    DamageNotes(run.sources, o.tolerateDamage);  // a file cut short fails before any work
    run.built = BuildSequence(run.sources, o.frameRate.empty() ? 0 : ParseRate(o.frameRate));
    const BuiltSequence& built = run.built;
    if (o.sound != SoundPlacement::kSplice) run.soundClips = TakeSoundClips(*built.model);
    r.sound = o.sound;
    for (const auto& s : run.sources) r.inputs.push_back(s->Info());
    r.soundLeftOut = built.soundLeftOut;
    r.video = built.video;
    r.audio = built.audio;
    if (!o.side.cuts.empty() && !built.video) throw BadRequest("--cuts lists the video edits, and the inputs have no video (use --audio-cuts)");
    if (!o.side.actions.empty() && !built.video) throw BadRequest("--actions lists the action of every video frame, and the inputs have no video");

    run.sourceDuration = built.sequence->GetEndTime() - built.sequence->GetStartTime();
    r.source = run.sourceDuration;
    // A timecode's frames are the sequence's frames.
    try {
        run.target = ParseTarget(o.target, run.sourceDuration, built.video ? built.model->Settings().frameRate : 0);
    } catch (const std::invalid_argument& e) {
        // Its form was checked with the command line; its frames and how far it reaches only the inputs show.
        throw BadRequest(std::string("--target: ") + e.what() + " (the inputs are " + FormatTime(run.sourceDuration) + " s long)");
    }
    r.target = run.target;
}

// The run's tuning is its request's alone, handed to the module typed.
void FitJob::ApplyTuning(Fitting& run) {
    const FitRequest& o = request_;
    Snugfit::Tuning& tuning = run.tuning;
    tuning = TuningFromSettings(o.settings, std::cerr);
    ApplyFitPlacement(o.placement, run.built.video, &tuning);
    // Without pictures the sound is the output: its edits make up the target to the sample.
    if (!run.built.video && !tuning.exactAudioLength) tuning.exactAudioLength = true;
    // The kept ranges in the sequence's time.
    run.r.kept = KeptRanges(o.keep, run.sourceDuration, run.built.video ? run.built.model->Settings().frameRate : 0);
    for (const Snugfit::KeptRange& k : run.r.kept)
        tuning.keep.push_back({run.built.sequence->GetStartTime() + k.start, run.built.sequence->GetStartTime() + k.end});
    run.r.planner = PlannerName(tuning);
    run.r.syncLimit = tuning.syncLimit;
}

// The module's processor over the sequence, with its progress and Ctrl-C.
void FitJob::RunModule(Fitting& run, FitProgress& progress) {
    run.module->Initialize();
    {
        std::lock_guard lock(processorMutex_);
        processor_ = run.module->CreateSnugfit();
    }
    const auto tuned = processor_.Query<Snugfit::ISnugfitTuning>();
    if (!tuned) throw std::runtime_error("the module " + run.module->Path() + " takes no tuning");
    tuned->SetTuning(&run.tuning);
    if (!request_.useActions.empty()) run.actionsNote = UseActions(request_.useActions, run.built, run.tuning, processor_);
    // A cancel that came before the processor did (the processor forgets a
    // cancel that comes before its run: one that comes between here and the
    // run's start is passed on at its first progress report).
    if (cancel_) throw Cancelled{};

    Stage stage(progress, "fit");
    Snugfit::ISnugfit* running = processor_.get();
    processor_->SetProgressCallback([this, running, &progress](float p) {
        if (cancel_) running->Cancel();
        progress.Update(p);
    });
    run.result = processor_->Process(run.target, run.built.sequence, &run.transform);
    processor_->SetProgressCallback({});
    if (!Vesk::Failed(run.result) && !cancel_) progress.Finish();
}

// What the processor computed: its action values, its two lists, and what
// its planning stage was asked for; the processor let go. Throws when the
// run was cancelled or the module failed, saying how far the planner got.
void FitJob::TakeResults(Fitting& run) {
    FitResult& r = run.r;
    const BuiltSequence& built = run.built;
    const SideOutputs& side = request_.side;
    r.moduleResult = run.result;
    run.videoRate = built.model->Settings().frameRate;
    run.sampleRate = built.model->Settings().audioSampleRate;
    r.videoRate = built.video ? run.videoRate : 0;
    r.sampleRate = run.sampleRate;
    auto computed = processor_.Query<Snugfit::ISnugfitResults>();
    if (!computed) throw std::runtime_error(run.module->Path() + ": the module does not hand out its results (an older build?)");
    if (built.video) {
        // A new processor whose analysis did not run to its end has no store.
        r.actions = computed->GetActionData();
        if (const auto changes = processor_.Query<Snugfit::ISnugfitPictureChanges>()) r.pictureChanges = changes->GetPictureChanges();
        if (!side.report.empty()) run.smoothed = computed->GetSmoothedActionData();
    }
    const bool planned = computed->GetPlannedTarget() != quorl::kTime_Invalid;
    // The edits as the tracks took them, each with its planned action value
    // and crossfade mix; a plan that failed, as far as the planner got.
    Snugfit::CutPointList plannedCuts, alignedCuts;
    if (planned) computed->GetPlannedCuts(&plannedCuts);
    // Without pictures, what the sound's edits placed of the planned time (all of it, or as far as they got).
    if (!built.video && built.audio) computed->GetAlignedCuts(&alignedCuts);
    if (built.video) computed->GetAppliedCuts(Spindle::kMediaType_Video, &r.videoCuts);
    if (built.audio) computed->GetAppliedCuts(Spindle::kMediaType_Audio, &r.audioCuts);
    const std::int64_t delta = planned ? computed->GetPlannedFrameDelta() : 0;
    const quorl::FrameRate planningRate = computed->GetPlanningRate();
    run.plannedTarget = computed->GetPlannedTarget();
    computed = {};
    {
        // Its results are in the sequence and in hand now; what it holds (the
        // analysis's decoders among them) is not needed for the export.
        std::lock_guard lock(processorMutex_);
        processor_ = {};
    }
    if (run.result == Vesk::kResultCancelled || cancel_) throw Cancelled{};
    if (!side.actions.empty() && !r.actions) throw std::runtime_error(side.actions + ": the analysis did not hand over a value for every frame");
    if (!Vesk::Failed(run.result)) return;
    std::optional<std::size_t> placed;
    const std::int64_t asked = delta < 0 ? -delta : delta;
    if (built.video && planned && plannedCuts.size() < static_cast<std::size_t>(asked)) placed = plannedCuts.size();
    std::string message = FailureMessage(run.result, run.sourceDuration, run.target, planningRate, built.video, delta, placed);
    if (!built.video && built.audio) {
        quorl::TickTime asked, placed;
        for (const Snugfit::CutPoint& c : plannedCuts) asked += c.duration;
        for (const Snugfit::CutPoint& c : alignedCuts) placed += c.duration;
        if (placed < asked)
            message += "; the audio edits found room for " + FormatTime(placed) + " s of the " + FormatTime(asked) +
                       " s (short edits, kept apart): choose a target nearer the source's duration";
    }
    if (!run.r.kept.empty()) {
        quorl::TickTime kept;
        for (const Snugfit::KeptRange& k : run.r.kept) kept += k.end - k.start;
        message += "; " + FormatTime(kept) + " s of the inputs are kept as they are (--keep), and the frames and sound outside them cannot " +
                   "take the edits: keep less, or choose a target nearer the source's duration";
    }
    throw std::runtime_error(message);
}

// The fitted sequence ended at the target; the inputs' chapters and
// subtitle streams at its times; sound against picture.
void FitJob::FinishSequence(Fitting& run) {
    const FitRequest& o = request_;
    FitResult& r = run.r;
    const BuiltSequence& built = run.built;
    {
        // The end is the target on the frame grid exactly as the planner
        // aligned it (a target within a hair of an NTSC frame boundary snaps
        // to it); without pictures, on the sample grid. The audio edits suit
        // the sound, and their total can differ from the video's by a few
        // milliseconds: sound running on past the end would lengthen the
        // file by a frame. A source whose length is not whole frames (a
        // stream that starts a few milliseconds late) leaves that fraction
        // of a frame past the end, cut off here too.
        quorl::TickTime end = run.plannedTarget;
        if (!built.video) {
            end = run.target;
            end.AlignToFrame(run.sampleRate);
        }
        Spindle::TrimToEnd(*built.model, end);
        run.outputEnd = end;
    }

    // The inputs' chapters and subtitle streams, at the times of the fitted
    // sequence; streams the output's container cannot take as they are stay out.
    run.map = [&transform = run.transform](quorl::TickTime t) { return transform ? transform->TransformTime(t) : t; };
    // Without pictures, a cue left with no length still shows for a frame at 25 fps.
    run.cueFrame = built.video ? run.videoRate : quorl::kFrameRate_25;
    media::TimedText& carried = run.carried;
    for (std::size_t k = 0; k < o.inputs.size(); ++k) AppendTimedText(carried, ReadTimedText(o.inputs[k]), built.starts[k]);
    std::erase_if(carried.subtitles, [&](const media::CarriedSubtitles& sub) {
        const bool drop = !media::SupportsSubtitleCodec(o.output, sub.codec);
        if (drop) r.subtitleCodecsLeftOut.push_back(sub.codec);
        return drop;
    });
    carried = RetimeTimedText(carried, run.map, run.cueFrame, run.outputEnd);
    r.chapters = carried.chapters.size();
    r.subtitleStreams = carried.subtitles.size();

    // Sound against picture, wherever both are edited.
    if (built.video && built.audio) r.lipSync = MeasureLipSync(r.videoCuts, r.audioCuts);
}

// The module's splices of the sound replaced by its stretch along the
// pictures' time map; the lip sync as the stretch holds it.
void FitJob::StretchSound(Fitting& run) {
    FitResult& r = run.r;
    StretchedSound s = StretchSoundToPictures(*run.built.model, run.soundClips, run.sources, run.sourceDuration, run.outputEnd, r.kept);
    r.audioCuts.clear();
    r.stretches = std::move(s.stretches);
    if (s.lipSync) r.lipSync = s.lipSync;
}

// The module's splices that would be heard replaced by stretches of the
// sound they covered; the lip sync as the two hold it.
void FitJob::MixSound(Fitting& run) {
    FitResult& r = run.r;
    const std::vector<Spindle::TrackItemRecord> none;
    MixedSound m = StretchWhereSplicesShow(*run.built.model, run.soundClips.empty() ? none : run.soundClips.front(), run.sources, r.kept,
                                           r.syncLimit.value_or(Snugfit::kBroadcastSyncBound), cancel_);
    if (cancel_) throw Cancelled{};
    // The splices a stretch took out leave the list: each is known by its
    // join on the track, where the edits before it (and its own length, as
    // the edit was made) have moved its edge to.
    std::sort(m.replaced.begin(), m.replaced.end());
    Snugfit::CutPointList kept;
    quorl::TickTime offset;
    const quorl::TickTime near(run.sampleRate / 2 + 1);
    const auto replaced = [&](quorl::TickTime join) {
        const auto at = std::lower_bound(m.replaced.begin(), m.replaced.end(), join - near);
        return at != m.replaced.end() && !(*at > join + near);
    };
    for (const Snugfit::CutPoint& c : r.audioCuts) {
        const quorl::TickTime before = offset;
        offset += Snugfit::IsDuplicateKind(c.type) ? c.duration : quorl::kTime_Zero - c.duration;
        if (!replaced(c.time + before) && !replaced(c.time + offset)) kept.push_back(c);
    }
    r.audioCuts = std::move(kept);
    r.stretches = std::move(m.stretches);
    if (m.lipSync) r.lipSync = m.lipSync;
}

// The fitted sequence into the output (or the request's export step).
// False when the export step wrote nothing, which ends the run there.
bool FitJob::Export(Fitting& run, FitProgress& progress) {
    const FitRequest& o = request_;
    FitResult& r = run.r;
    media::ExportOptions exportOptions;
    exportOptions.encode = o.encode;
    exportOptions.encode.inputs = o.inputs;
    exportOptions.encode.timedText = run.carried;
    exportOptions.renderSegments = o.renderSegments;
    exportOptions.copyPictures =
        o.render == FitRequest::Render::kCopy || (o.render == FitRequest::Render::kAuto && o.encode.videoCodec.empty() && !o.crfChosen);
    // Groups of pictures are copied only where asked for.
    exportOptions.copyGroups = o.render == FitRequest::Render::kCopy;
    // Each audio stream of the input leaves as a track of its own, with the same edits.
    exportOptions.everyAudioStream = true;
    {
        Stage stage(progress, "export");
        const media::ExportProgress onProgress = [&progress](float p) { progress.Update(p); };
        if (o.exportStep) {
            const std::optional<media::ExportResult> done = o.exportStep(*run.built.model, exportOptions, onProgress, &cancel_);
            if (!done) {
                if (cancel_) throw Cancelled{};
                r.videoEdits = CountEdits(r.videoCuts);
                r.audioEdits = CountEdits(r.audioCuts);
                return false;
            }
            run.exported = *done;
        } else {
            run.exported = media::ExportSequence(*run.built.model, o.output, exportOptions, onProgress, &cancel_);
        }
        if (!run.exported.cancelled) progress.Finish();
    }
    if (run.exported.cancelled || cancel_) throw Cancelled{};
    run.files.Adopt(o.output);
    return true;
}

// What was written, and that it is as long as the target: to the frame or,
// without pictures, to the sample.
void FitJob::CheckWrittenLength(Fitting& run) {
    FitResult& r = run.r;
    const media::ExportResult& exported = run.exported;
    r.frames = exported.frames;
    r.samples = exported.samples;
    r.copiedFrames = exported.copiedFrames;
    r.renderShown = exported.video && (exported.copiedFrames > 0 || request_.render != FitRequest::Render::kAuto);
    // Damage the decoding found fails the fit here, before anything is kept.
    run.damage = DamageNotes(run.sources, request_.tolerateDamage);
    const quorl::FrameRate exportedSampleRate = exported.sampleRate > 0 ? quorl::FrameRateFromFraction(exported.sampleRate, 1) : run.sampleRate;
    r.written = exported.video ? quorl::TickTime(exported.frames, run.videoRate) : quorl::TickTime(exported.samples, exportedSampleRate);
    const quorl::FrameRate unit = exported.video ? run.videoRate : exportedSampleRate;
    const std::int64_t wanted = (run.outputEnd.GetTicks() + unit - 1) / unit;
    const std::int64_t got = exported.video ? exported.frames : exported.samples;
    if (got != wanted) {
        const std::string what = exported.video ? " frame(s)" : " sample(s)";
        throw std::runtime_error("the output came out " + std::to_string(got) + what + " (" + FormatTime(r.written) +
                                 " s) long where the target is " + std::to_string(wanted) + " (" + FormatTime(quorl::TickTime(wanted, unit)) + " s)");
    }
    r.videoEdits = CountEdits(r.videoCuts);
    r.audioEdits = CountEdits(r.audioCuts);
}

// The cut lists, the action values, the edit lists, the retimed subtitles
// and the report, all kept or none with the output.
void FitJob::WriteSideFiles(Fitting& run) {
    const FitRequest& o = request_;
    const SideOutputs& side = o.side;
    FitResult& r = run.r;
    OutputSet& files = run.files;
    const Vesk::Result result = run.result;
    const CutListSource source = CutListSourceOf(r);
    if (!side.cuts.empty())
        files.Write(side.cuts, [&](const std::string& p) { WriteCutListFile(p, CutListFile{run.videoRate, result, r.videoCuts, source}); });
    if (!side.audioCuts.empty())
        files.Write(side.audioCuts, [&](const std::string& p) {
            WriteCutListFile(p, CutListFile{run.sampleRate, result, r.audioCuts, source, r.stretches});
        });
    if (!side.actions.empty())
        files.Write(side.actions, [&](const std::string& p) {
            if (side.exactActions)
                WriteFileAtomically(p, ActionDataText(r.actions, 0, ActionDigits::kExact, r.pictureChanges));
            else
                WriteActionDataFile(p, r.actions, r.pictureChanges);
        });
    // The edit lists of the sequence as exported (ended at the target), named after the output.
    const std::string title = std::filesystem::path(o.output).stem().string();
    // The kept ranges where the fitted sequence plays them (no edit inside, so each keeps its length).
    EditListMarkers kept;
    const quorl::TickTime start = run.built.sequence->GetStartTime();
    for (const Snugfit::KeptRange& k : r.kept) kept.push_back({"Kept as it is", run.map(start + k.start), run.map(start + k.end)});
    for (const auto& file : EditListFiles(*run.built.model, title, {side.otio, side.mlt, side.kdenlive, side.edl}, &r.editListNote, kept))
        files.WriteText(file.path, file.text);
    if (!run.sidecar.empty())
        files.Write(run.sidecar,
                    [&](const std::string& p) { r.sidecarCues = RetimeSubtitleFile(side.subtitles, p, run.map, run.cueFrame, run.outputEnd); });
    r.sidecar = run.sidecar;
    if (!side.report.empty()) WriteReport(run);
    files.Commit();
    r.files = files.Files();
}

// Every warning and note of a finished fit, in one list: the record's notes,
// and the lines the fit command and fit --each print.
void FitJob::TakeNotes(Fitting& run) {
    FitResult& r = run.r;
    std::vector<std::string>& notes = r.notes;
    char text[512];
    if (r.lipSync && !r.lipSync->WithinLimits()) {
        std::snprintf(
            text, sizeof text,
            "warning: the sound runs up to %.1f ms early and %.1f ms late against the picture, beyond EBU R37 (%.0f ms early, %.0f ms late)",
            r.lipSync->leadMs, r.lipSync->lagMs, kMaxSoundLeadMs, kMaxSoundLagMs);
        notes.push_back(text);
    }
    if (r.lipSync && r.syncLimit)
        if (std::string note = SyncLimitNote(*r.lipSync, *r.syncLimit, r.video ? quorl::TickTime(r.videoRate) : quorl::kTime_Zero); !note.empty())
            notes.push_back(note);
    for (std::size_t k = 0; k < r.inputs.size(); ++k) {
        // Less than a millisecond is the rounding of the streams' own lengths.
        if (k < r.soundLeftOut.size() && r.soundLeftOut[k] >= quorl::TickTime::FromSeconds(0.001)) {
            std::snprintf(text, sizeof text, "%s: its sound runs on %.1f ms past its last frame; that part is left out", r.inputs[k].name.c_str(),
                          r.soundLeftOut[k].ToSeconds() * 1000.0);
            notes.push_back(text);
        }
    }
    for (const media::SourceInfo& info : r.inputs) {
        if (!info.hasVideo || !info.variableFrameRate) continue;
        const double fps = static_cast<double>(quorl::kTicksPerSecond) / static_cast<double>(info.frameRate);
        if (info.missingFrames > 0)
            std::snprintf(text, sizeof text,
                          "%s has %lld frame(s) missing from its %.3f fps frame grid; kept at %.3f fps, the frame before showing in each gap",
                          info.name.c_str(), static_cast<long long>(info.missingFrames), fps, fps);
        else
            std::snprintf(text, sizeof text, "%s has a variable frame rate; conformed to %.3f fps, its most common frame step", info.name.c_str(),
                          fps);
        notes.push_back(text);
    }
    for (const std::string& note : run.exported.notes) notes.push_back(note);
    if (request_.render == FitRequest::Render::kCopy && run.exported.video && !run.exported.copyRefusal.empty())
        notes.push_back("pictures encoded, not copied: " + run.exported.copyRefusal);
    // Delivered at a rate of its own: the first input too is shown at the output's frames.
    for (const auto& source : run.sources)
        if (source->Info().hasVideo) {
            if (!request_.frameRate.empty() && source->Info().frameRate != run.videoRate)
                notes.push_back(source->Info().name + ": " + ShortFps(source->Info().frameRate) + " delivered at " + ShortFps(run.videoRate) +
                                " (pictures repeated or left out on the output's frames)");
            break;
        }
    for (const std::string& note : run.damage) notes.push_back(note);
    if (!run.actionsNote.empty()) notes.push_back(run.actionsNote);
    for (const auto& codec : r.subtitleCodecsLeftOut)
        notes.push_back("a " + codec + " subtitle stream is left out: " + std::filesystem::path(r.output).extension().string() +
                        " files do not take it as it is");
    if (!r.editListNote.empty()) notes.push_back(r.editListNote);
}

void FitJob::WriteReport(Fitting& run) {
    const FitRequest& o = request_;
    const FitResult& r = run.r;
    FitReportInputs report;
    report.inputs = run.built.placements;
    for (const auto& input : o.inputs) report.title += (report.title.empty() ? "" : " + ") + input;
    report.output = o.output;
    report.source = run.sourceDuration;
    report.target = run.target;
    report.written = r.written;
    report.videoRate = run.built.video ? run.videoRate : 0;
    report.video = r.videoCuts;
    report.audio = r.audioCuts;
    report.stretches = r.stretches;
    report.stretchesBesideEdits = r.sound == SoundPlacement::kAuto;
    report.actions = r.actions;
    report.smoothed = run.smoothed;
    report.kept = r.kept;
    // Like a cut list that cannot be written, a report that fails (or is
    // cancelled) fails the run, and the run leaves nothing.
    bool reported = false;
    run.files.Write(o.side.report, [&](const std::string& p) { reported = WriteFitReport(p, report, &cancel_); });
    if (!reported) throw Cancelled{};
}

}  // namespace app::fit
