#include "SnugfitProcessor.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <boost/bind/bind.hpp>

#include "audio/AudioCutAligner.h"
#include "toolkit/CleanStarts.h"
#include "audio/AudioRender.h"
#include "audio/SoundCost.h"
#include "planning/CutPointsTimeTransform.h"
#include "planning/CutOptimizerEnergyMinimization.h"
#include "planning/CutOptimizerGreedy.h"
#include "planning/SoundCostScale.h"
#include "edits/ApplyCuts.h"
#include "toolkit/TuningTable.h"
#include "toolkit/ModuleConstants.h"
#include "Spindle/ISequenceEditor.h"

namespace Snugfit {

Vesk::Result SnugfitProcessor::Process(const quorl::TickTime& target, const Vesk::InterfaceRef<Spindle::ISequence>& sequence,
                                       Vesk::InterfaceRef<Brio::ITimeTransform>* out) {
    // Without somewhere to put the transform the edits would be made for nothing.
    if (!out) Vesk::ThrowNullInterface();
    // A cancel that came before this run belongs to no run.
    cancelled = false;
    // Read once: no stage sees a change in the middle of the run.
    tuning = givenTuning ? *givenTuning : ReadTuning();
    Vesk::Result result = Vesk::kResultSuccess;
    const bool withVideo = HasVideo(sequence);
    pictureChanges.clear();
    if (!withVideo) {
        // No video to analyse: audio alignment and the edits share the whole progress.
        videoWeight = 0.0f;
        audioWeight = 0.75f;
        editWeight = 0.25f;
        planningRate = kNoVideoPlanningRate;
        const quorl::TickTime duration = sequence->GetEndTime() - sequence->GetStartTime();
        const std::int64_t frames = duration.ToFrame64(planningRate);
        ReplaceStageObject(optimizer, MakePlanner(false));
        actionData = CreateActionData(static_cast<std::uint64_t>(frames));
    } else {
        videoWeight = 0.6f;
        audioWeight = 0.3f;
        editWeight = 0.1f;
        planningRate = sequence->GetFrameRate();
        ReplaceStageObject(optimizer, MakePlanner(true));
        // Values handed in for as many frames as the analysis would measure
        // stand in for it (a part frame at the end is measured too).
        const std::uint64_t frames = AnalysisFrameCount(sequence->GetEndTime() - sequence->GetStartTime(), planningRate);
        if (givenActions && planningRate > 0 && givenActions->GetFrameCount() == frames) {
            actionData = givenActions->Clone();
            if (tuning.pictureChange.value_or(false) && givenChanges.size() == frames) pictureChanges = givenChanges;
            ReportStageProgress(0.0f, videoWeight, 1.0f);
        } else {
            result = RunVideoAnalysisStage(sequence);
        }
        // The energy planner can weigh the sound at each frame too.
        if (!Vesk::Failed(result) && !cancelled) result = RunSoundCostStage(target, sequence);
    }
    if (!Vesk::Failed(result)) result = RunPlanningStage(target, sequence);
    if (!Vesk::Failed(result)) result = RunAudioAlignmentStage(sequence, withVideo ? CutPointListRef() : ExactSoundPlan(target, sequence));
    if (!Vesk::Failed(result)) result = ApplyEdits(sequence);
    if (!Vesk::Failed(result)) *out = CreateCutPointsTimeTransform(plannedCuts);
    // A run that was asked to stop reports that, whatever its stages returned.
    return cancelled ? Vesk::kResultCancelled : result;
}

Vesk::InterfaceRef<ICutOptimizer> SnugfitProcessor::MakePlanner(bool withVideo) {
    if (plannerFactoryForTesting) return WithTuning(plannerFactoryForTesting(), tuning);
    if (!withVideo) return CreatePlanner(PlannerChoice::kEquidistant, tuning);
    return CreatePlanner(tuning.planner == PlannerKind::kEnergy ? PlannerChoice::kEnergy : PlannerChoice::kGreedy, tuning);
}

bool SnugfitProcessor::HasVideo(const Vesk::InterfaceRef<Spindle::ISequence>& sequence) {
    const Vesk::InterfaceRef<Spindle::ITrackGroup> group = sequence->GetTrackGroup(Spindle::kMediaType_Video);
    if (group->GetTrackCount() == 0) return false;
    Brio::Rect bounds;
    sequence->GetFrameBounds(&bounds);
    // The area in 32-bit two's complement, as the host's rectangles compute
    // it (unsigned arithmetic, so that an oversized rectangle wraps instead of
    // being undefined).
    const std::uint32_t width = static_cast<std::uint32_t>(bounds.right) - static_cast<std::uint32_t>(bounds.left);
    const std::uint32_t height = static_cast<std::uint32_t>(bounds.bottom) - static_cast<std::uint32_t>(bounds.top);
    return static_cast<std::int32_t>(width * height) > 0;
}

quorl::TickTime SnugfitProcessor::AlignToPlanningRate(const quorl::TickTime& time) const { return AlignToRate(time, planningRate); }

quorl::TickTime SnugfitProcessor::AlignToRate(const quorl::TickTime& time, quorl::FrameRate rate) {
    quorl::TickTime aligned = time;
    if (rate != quorl::kFrameRate_VideoNTSC && rate != quorl::kFrameRate_VideoNTSC_HD && rate != quorl::kFrameRate_23976) {
        aligned.AlignToFrame(rate);
        return aligned;
    }
    const double x = time / quorl::TickTime(rate);
    const double r = std::floor(x + 0.5);
    // 1e-5 frame is about 85000 ticks at 29.97 fps: far below any frame length,
    // far above the rounding error of a time computed in seconds.
    if (std::fabs(x - r) < 0.00001)
        aligned.AlignToNearestFrame(rate);
    else
        aligned.AlignToFrame(rate);
    return aligned;
}

Vesk::Result SnugfitProcessor::RunPlanningStage(const quorl::TickTime& target, const Vesk::InterfaceRef<Spindle::ISequence>& sequence) {
    plannedCuts = CutPointListRef::Create();
    if (cancelled || !optimizer) return Vesk::kResultFailed;
    plannedTarget = AlignToPlanningRate(target);
    plannedFrameDelta = FrameDeltaFor(target, sequence);
    if (const auto energy = optimizer.QueryId<CutOptimizerEnergyMinimization>(CutOptimizerEnergyMinimization::kClassID)) {
        energy->SetPictureChanges(pictureChanges);
        const double groupCost = tuning.groupCost.value_or(0.0);
        energy->SetGroups(
            groupCost > 0.0 ? CleanStartFrames(sequence, planningRate, actionData ? actionData->GetFrameCount() : 0) : std::vector<std::uint64_t>{},
            groupCost);
    }
    return optimizer->Optimize(actionData, planningRate, plannedFrameDelta, plannedCuts.get());
}

Vesk::InterfaceRef<IActionData> SnugfitProcessor::GetActionData() { return actionData ? actionData->Clone() : Vesk::InterfaceRef<IActionData>(); }

Vesk::InterfaceRef<IActionData> SnugfitProcessor::GetSmoothedActionData() {
    if (!actionData) return {};
    std::vector<float> kernel;
    MakeGaussianKernel(kActionSmoothingSigma, &kernel);
    auto smoothed = actionData->Clone();
    smoothed->Smooth(kernel);
    return smoothed;
}

void SnugfitProcessor::GetPlannedCuts(CutPointList* out) {
    if (!out) Vesk::ThrowNullInterface();
    *out = plannedCuts ? *plannedCuts : CutPointList{};
}

void SnugfitProcessor::GetAlignedCuts(CutPointList* out) {
    if (!out) Vesk::ThrowNullInterface();
    *out = alignedCuts ? *alignedCuts : CutPointList{};
}

void SnugfitProcessor::GetAppliedCuts(const Brio::MediaType& type, CutPointList* out) {
    if (!out) Vesk::ThrowNullInterface();
    *out = type == Spindle::kMediaType_Video ? appliedVideoCuts : type == Spindle::kMediaType_Audio ? appliedAudioCuts : CutPointList{};
}

std::int64_t SnugfitProcessor::FrameDeltaFor(const quorl::TickTime& target, const Vesk::InterfaceRef<Spindle::ISequence>& sequence) const {
    const quorl::TickTime alignedTarget = AlignToPlanningRate(target);
    const quorl::TickTime alignedDuration = AlignToPlanningRate(sequence->GetEndTime() - sequence->GetStartTime());
    // Negative: frames to remove; positive: frames to add.
    return (alignedTarget - alignedDuration).ToFrame64(planningRate);
}

void SnugfitProcessor::Cancel() {
    cancelled = true;
    Vesk::InterfaceRef<IAudioCutAligner> currentAligner;
    Vesk::InterfaceRef<IVideoAnalyzer> currentAnalyzer;
    Vesk::InterfaceRef<ICutOptimizer> currentOptimizer;
    {
        // Counted copies, so that a run replacing them meanwhile cannot
        // destroy an object while it is being cancelled.
        std::lock_guard lock(stageMutex);
        currentAligner = aligner;
        currentAnalyzer = videoAnalyzer;
        currentOptimizer = optimizer;
    }
    if (currentAligner) currentAligner->Cancel();
    if (currentAnalyzer) currentAnalyzer->Cancel();
    if (currentOptimizer) currentOptimizer->Cancel();
}

void SnugfitProcessor::SetProgressCallback(const ProgressCallback& callback) {
    ProgressCallback previous = callback;
    {
        std::lock_guard lock(stageMutex);
        progressCallback.swap(previous);
    }
}

void SnugfitProcessor::ReportStageProgress(float offset, float scale, float p) {
    ProgressCallback callback;
    {
        std::lock_guard lock(stageMutex);
        callback = progressCallback;
    }
    if (callback) {
        const float scaled = scale * p;
        callback(scaled + offset);
    }
}

Vesk::InterfaceRef<ISnugfit> SnugfitFactory::CreateSnugfit() { return SnugfitProcessor::Create<ISnugfit>(); }

// ---------------------------------------------------------------------------
// Video analysis stage
// ---------------------------------------------------------------------------

Vesk::Result SnugfitProcessor::RunVideoAnalysisStage(const Vesk::InterfaceRef<Spindle::ISequence>& sequence) {
    ReplaceStageObject(videoAnalyzer, CreateVideoAnalyzer(tuning));
    videoAnalyzer.Required();
    // The analysis takes the first share of the run: its own progress p
    // reaches the host as videoWeight x p (0 to 0.6 with video).
    const float weight = videoWeight;
    videoAnalyzer->SetProgressCallback([this, weight](float p) { ReportStageProgress(0.0f, weight, p); });
    if (cancelled) return Vesk::kResultCancelled;
    // At most 512 pixels wide: the cost of every measure stays bounded
    // whatever the sequence's size. On success the filled store is exchanged
    // into actionData; on failure or cancel actionData keeps what it held.
    const Vesk::Result result = videoAnalyzer->Analyze(sequence, 512, &actionData);
    // The planner weighs the picture change only when the tuning asks.
    if (!Vesk::Failed(result) && tuning.pictureChange.value_or(false))
        if (const auto changes = videoAnalyzer.Query<IPictureChanges>()) pictureChanges = changes->GetPictureChanges();
    return result;
}

// ---------------------------------------------------------------------------
// Audio alignment stage
// ---------------------------------------------------------------------------

Vesk::Result SnugfitProcessor::RunSoundCostStage(const quorl::TickTime& target, const Vesk::InterfaceRef<Spindle::ISequence>& sequence) {
    if (!optimizer || !actionData) return Vesk::kResultSuccess;
    const Vesk::InterfaceRef<CutOptimizerEnergyMinimization> energy =
        optimizer.QueryId<CutOptimizerEnergyMinimization>(CutOptimizerEnergyMinimization::kClassID);
    if (!energy) return Vesk::kResultSuccess;
    // A weight of 0 plans on the picture alone.
    const double weight = tuning.soundWeight.value_or(kDefaultSoundWeight);
    if (!(weight > 0.0)) return Vesk::kResultSuccess;
    const Vesk::InterfaceRef<Spindle::ITrackGroup> group = sequence.Required()->GetTrackGroup(Spindle::kMediaType_Audio);
    if (!group || group->GetTrackCount() == 0) return Vesk::kResultSuccess;

    AudioRender audio(sequence);
    if (audio.SampleLength() <= 0) return Vesk::kResultSuccess;
    // A minute of samples a block, as the aligner asks.
    Vesk::Result result = audio.Start(AudioRender::MinuteOfSamples(audio.SampleLength()));
    if (Vesk::Failed(result) || cancelled) return cancelled ? Vesk::kResultCancelled : Vesk::kResultSuccess;

    // Power of every 5 ms block of the first two channels.
    const std::int64_t blockSamples = SoundBlockSamples(audio.SampleLength());
    const std::vector<float> blockPower = MeasureBlockPowers(audio, blockSamples, sequence->GetStartTime(), sequence->GetEndTime(), cancelled);
    if (cancelled) return Vesk::kResultCancelled;

    // Where the sound's edits will lie around a frame's: within the sync
    // bound when one is set, else within the broadcast bound of 15 ms early
    // and 45 ms late that the placement held in sync keeps best.
    const auto [early, late] = tuning.syncLimit.value_or(kBroadcastSyncBound);
    const std::uint64_t frames = actionData->GetFrameCount();
    const double frameSeconds = quorl::TickTime(planningRate).ToSeconds();
    const std::int64_t delta = FrameDeltaFor(target, sequence);
    const std::vector<float> sound =
        SoundCostsPerFrame(blockPower, static_cast<double>(blockSamples) * quorl::TickTime(audio.SampleLength()).ToSeconds(), frames, frameSeconds,
                           delta > 0, early.ToSeconds(), late.ToSeconds());

    // In the picture's units: what a frame where the sound is as loud as
    // usual adds is the picture's marginal edit cost, times `weight`.
    std::vector<float> actions(static_cast<std::size_t>(frames));
    for (std::uint64_t f = 0; f < frames; ++f) actions[static_cast<std::size_t>(f)] = actionData->GetAction(f);
    const double scale = SoundCostScale(PictureEditCosts(actions, pictureChanges, delta > 0), delta);
    std::vector<float> extra = SoundExtraCosts(sound, weight, scale);
    // As the aligner will place them: within the sound when held in sync.
    if (HeldWithinTheSound()) {
        const quorl::TickTime soundEnd = SoundEnd(group);
        if (soundEnd > sequence->GetStartTime() && soundEnd < sequence->GetEndTime())
            ExcludeEditsAcrossSoundEnd((soundEnd - sequence->GetStartTime()).ToSeconds(), frameSeconds, delta > 0, early.ToSeconds(),
                                       late.ToSeconds(), &extra);
    }
    energy->SetExtraCosts(std::move(extra));
    return Vesk::kResultSuccess;
}

bool SnugfitProcessor::HeldWithinTheSound() const { return tuning.syncLimit || !tuning.keep.empty(); }

quorl::TickTime SnugfitProcessor::SoundEnd(const Vesk::InterfaceRef<Spindle::ITrackGroup>& group) {
    quorl::TickTime end = quorl::kTime_Zero;
    for (std::uint64_t i = 0; i < group->GetTrackCount(); ++i) end = std::max(end, group->GetTrack(i).Query<Spindle::ITrackInfo>()->GetTrackEnd());
    return end;
}

CutPointListRef SnugfitProcessor::ExactSoundPlan(const quorl::TickTime& target, const Vesk::InterfaceRef<Spindle::ISequence>& sequence) const {
    if (!tuning.exactAudioLength.value_or(false)) return {};
    const Vesk::InterfaceRef<Spindle::ITrackGroup> group = sequence->GetTrackGroup(Spindle::kMediaType_Audio);
    if (!group || !plannedCuts) return {};
    const Vesk::InterfaceRef<Cantle::IAudioRenderSource> source = group.Query<Cantle::IAudioRenderSource>();
    if (!source) return {};
    quorl::FrameRate sampleLength = 0;
    source->GetAudioSampleRate(&sampleLength);
    if (sampleLength <= 0) return {};
    // Signed: repeated time positive, removed time negative.
    const auto signedDuration = [](const CutPoint& c) { return IsDuplicateKind(c.type) ? c.duration : quorl::kTime_Zero - c.duration; };
    const quorl::TickTime length = sequence->GetEndTime() - sequence->GetStartTime();
    const quorl::TickTime wanted = AlignToRate(target, sampleLength) - AlignToRate(length, sampleLength);
    quorl::TickTime planned = quorl::kTime_Zero;
    for (const CutPoint& c : *plannedCuts) planned += signedDuration(c);
    const quorl::TickTime difference = wanted - planned;
    if (difference == quorl::kTime_Zero) return {};
    CutPointListRef exact = CutPointListRef::Create();
    *exact = *plannedCuts;
    if (exact->empty()) {
        // Less than one planning frame to make up: one edit in the middle.
        CutPoint c;
        c.type = difference > quorl::kTime_Zero ? kCutPointType_Duplicate : kCutPointType_Cut;
        c.time = sequence->GetStartTime() + length * 0.5;
        c.time.AlignToFrame(planningRate);
        c.frame = static_cast<std::uint64_t>(c.time.ToFrame64(planningRate));
        c.duration = difference > quorl::kTime_Zero ? difference : quorl::kTime_Zero - difference;
        exact->push_back(c);
    } else {
        CutPoint& last = exact->back();
        last.duration += IsDuplicateKind(last.type) ? difference : quorl::kTime_Zero - difference;
    }
    return exact;
}

Vesk::Result SnugfitProcessor::RunAudioAlignmentStage(Vesk::InterfaceRef<Spindle::ISequence> sequence, const CutPointListRef& soundPlan) {
    using boost::placeholders::_1;
    // The sequence's audio group and its render source; the context and
    // generator follow once the aligner says the block it reads.
    AudioRender audio(sequence);
    const Vesk::InterfaceRef<Spindle::ITrackGroup>& group = audio.Group();
    // Sound alone has no picture to keep in step with around the kept ranges.
    ReplaceStageObject(aligner, AudioCutAligner::Create(audio.SampleLength(), audio.Channels(), tuning, HasVideo(sequence)));
    // The aligner's progress p reaches the host as videoWeight + audioWeight x p.
    aligner->SetProgressCallback(boost::bind(&SnugfitProcessor::ReportStageProgress, this, videoWeight, audioWeight, _1));
    Vesk::Result result = audio.CreateContext(aligner->GetRenderBlockSize());
    if (!Vesk::Failed(result) && !cancelled) {
        result = audio.CreateGenerator();
        if (!Vesk::Failed(result) && !cancelled) {
            alignedCuts = CutPointListRef::Create();
            const IAudioCutAligner::RenderFunction render = audio.Function();
            quorl::TickTime end = sequence->GetEndTime();
            const quorl::TickTime start = sequence->GetStartTime();
            // Held in sync (as around kept ranges too), the sound's edits
            // stay within the sound: after a sound shorter than the picture
            // there is nothing to edit, and an edit placed there would not be made.
            if (HeldWithinTheSound()) {
                const quorl::TickTime soundEnd = SoundEnd(group);
                if (soundEnd > start) end = std::min(end, soundEnd);
            }
            result = aligner->AlignCuts(soundPlan ? soundPlan : plannedCuts, render, start, end, alignedCuts);
        }
    }
    // A stage that saw a cancel has not aligned what was asked.
    return cancelled ? Vesk::kResultFailed : result;
}

// ---------------------------------------------------------------------------
// Edit application
// ---------------------------------------------------------------------------

Vesk::Result SnugfitProcessor::ApplyEdits(const Vesk::InterfaceRef<Spindle::ISequence>& sequence) {
    Vesk::Result result = Vesk::kResultFailed;
    appliedVideoCuts.clear();
    appliedAudioCuts.clear();
    if (plannedCuts && !cancelled)
        ApplyCutsToGroup(*plannedCuts, sequence, Spindle::kMediaType_Video, sequence->GetFrameRate(), cancelled, &result, &appliedVideoCuts);
    ReportStageProgress(videoWeight + audioWeight, editWeight, 0.5f);
    if (alignedCuts && !cancelled)
        ApplyCutsToGroup(*alignedCuts, sequence, Spindle::kMediaType_Audio, sequence->GetAudioFrameRate(), cancelled, &result, &appliedAudioCuts);
    ReportStageProgress(videoWeight + audioWeight, editWeight, 1.0f);
    return cancelled ? Vesk::kResultCancelled : result;
}

}  // namespace Snugfit
