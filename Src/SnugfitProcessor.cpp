#include "SnugfitProcessor.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <boost/bind/bind.hpp>

#include "audio/AudioCutAligner.h"
#include "audio/AudioRender.h"
#include "planning/CutPointsTimeTransform.h"
#include "planning/CutOptimizerEnergyMinimization.h"
#include "planning/CutOptimizerGreedy.h"
#include "edits/ApplyCuts.h"
#include "toolkit/DebugReaders.h"
#include "toolkit/ModuleConstants.h"
#include "Spindle/ISequenceEditor.h"

namespace Snugfit {

Vesk::Result SnugfitProcessor::Process(const quorl::TickTime& target, const Vesk::InterfaceRef<Spindle::ISequence>& sequence,
                                       Vesk::InterfaceRef<Brio::ITimeTransform>* out) {
    // Without somewhere to put the transform the edits would be made for nothing.
    if (!out) Vesk::ThrowNullInterface();
    // A cancel that came before this run belongs to no run.
    cancelled = false;
    Vesk::Result result = Vesk::kResultSuccess;
    const bool withVideo = HasVideo(sequence);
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
    if (plannerFactoryForTesting) return plannerFactoryForTesting();
    if (!withVideo) return CreateCutOptimizerEquidistant();
    return UsesEnergyPlanner() ? CreateCutOptimizerEnergyMinimization() : CreateCutOptimizerGreedy();
}

bool SnugfitProcessor::UsesEnergyPlanner() {
    auto& db = tessel::debug::DebugDatabase::Instance();
    return db.HasEntry("Orr.Pacewell.Planner") && db.GetEntry("Orr.Pacewell.Planner") == "energy";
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
    ReplaceStageObject(videoAnalyzer, CreateVideoAnalyzer());
    videoAnalyzer.Required();
    // The analysis takes the first share of the run: its own progress p
    // reaches the host as videoWeight x p (0 to 0.6 with video).
    const float weight = videoWeight;
    videoAnalyzer->SetProgressCallback([this, weight](float p) { ReportStageProgress(0.0f, weight, p); });
    if (cancelled) return Vesk::kResultCancelled;
    // At most 512 pixels wide: the cost of every measure stays bounded
    // whatever the sequence's size. On success the filled store is exchanged
    // into actionData; on failure or cancel actionData keeps what it held.
    return videoAnalyzer->Analyze(sequence, 512, &actionData);
}

// ---------------------------------------------------------------------------
// Audio alignment stage
// ---------------------------------------------------------------------------

namespace {

// Sound power around each frame, for the energy planner. The audio edits
// that stand in for a frame edit at p lie from `before` ahead of the frame's
// start to `after` past its end (the sync bound, or what the bound of the
// placement held in sync would be), and need about a frame's length of
// sound there; the cost of p is the mean power of the quieter half of that
// stretch's 5 ms blocks, over the sequence's median block power. A frame
// where the sound is as loud as usual costs 1, one in silence 0.
std::vector<float> SoundCostsPerFrame(const std::vector<float>& blockPower, double blockSeconds, std::uint64_t frames, double frameSeconds,
                                      double before, double after) {
    std::vector<float> costs(static_cast<std::size_t>(frames), 0.0f);
    std::vector<float> heard;
    for (float p : blockPower)
        if (p > 0.0f) heard.push_back(p);
    if (heard.empty()) return costs;
    std::nth_element(heard.begin(), heard.begin() + static_cast<std::ptrdiff_t>(heard.size() / 2), heard.end());
    const double median = heard[heard.size() / 2];
    std::vector<float> window;
    const auto blockAt = [&](double t) { return static_cast<std::int64_t>(std::floor(t / blockSeconds)); };
    const std::int64_t blocks = static_cast<std::int64_t>(blockPower.size());
    for (std::uint64_t p = 0; p < frames; ++p) {
        // The frame edited at cut point p is the one before p.
        const double start = (static_cast<double>(p) - 1.0) * frameSeconds;
        const std::int64_t b0 = std::max<std::int64_t>(0, blockAt(start - before));
        const std::int64_t b1 = std::min<std::int64_t>(blocks, blockAt(start + frameSeconds + after) + 1);
        if (b1 <= b0) continue;
        window.assign(blockPower.begin() + b0, blockPower.begin() + b1);
        const std::size_t half = (window.size() + 1) / 2;
        std::nth_element(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(half - 1), window.end());
        double sum = 0.0;
        for (std::size_t k = 0; k < half; ++k) sum += window[k];
        costs[static_cast<std::size_t>(p)] = static_cast<float>(sum / static_cast<double>(half) / median);
    }
    return costs;
}

}  // namespace

Vesk::Result SnugfitProcessor::RunSoundCostStage(const quorl::TickTime& target, const Vesk::InterfaceRef<Spindle::ISequence>& sequence) {
    if (!optimizer || !actionData) return Vesk::kResultSuccess;
    const Vesk::InterfaceRef<CutOptimizerEnergyMinimization> energy =
        optimizer.QueryId<CutOptimizerEnergyMinimization>(CutOptimizerEnergyMinimization::kClassID);
    if (!energy) return Vesk::kResultSuccess;
    // A weight of 0 plans on the picture alone.
    double weight = 1.0;
    auto& db = tessel::debug::DebugDatabase::Instance();
    if (db.HasEntry("Orr.Pacewell.SoundWeight")) weight = ReadDebugSeconds(db, "Orr.Pacewell.SoundWeight");
    if (!(weight > 0.0)) return Vesk::kResultSuccess;
    const Vesk::InterfaceRef<Spindle::ITrackGroup> group = sequence.Required()->GetTrackGroup(Spindle::kMediaType_Audio);
    if (!group || group->GetTrackCount() == 0) return Vesk::kResultSuccess;

    AudioRender audio(sequence);
    if (audio.SampleLength() <= 0) return Vesk::kResultSuccess;
    // A minute of samples a block, as the aligner asks.
    Vesk::Result result = audio.Start(AudioRender::MinuteOfSamples(audio.SampleLength()));
    if (Vesk::Failed(result) || cancelled) return cancelled ? Vesk::kResultCancelled : Vesk::kResultSuccess;

    // Power of every 5 ms block of the first two channels, as the aligner
    // measures energy (a single channel counts for both).
    const std::int64_t blockSamples = std::max<std::int64_t>(1, quorl::kTicksPerSecond / 200 / audio.SampleLength());
    const quorl::TickTime start = sequence->GetStartTime();
    const quorl::TickTime end = sequence->GetEndTime();
    const std::int64_t chunkBlocks = 200;  // one second a render
    std::vector<float> blockPower;
    Cantle::AudioBuffer buffer(16, true);
    buffer.Init(audio.Channels(), blockSamples * chunkBlocks);
    for (quorl::TickTime at = start; at < end && !cancelled;) {
        const quorl::TickTime length(blockSamples * chunkBlocks, audio.SampleLength());
        audio.Render(at, length, buffer);
        const float* c0 = buffer.GetChannelCount() > 0 ? buffer.GetChannel(0) : nullptr;
        const float* c1 = buffer.GetChannelCount() > 1 ? buffer.GetChannel(1) : c0;
        for (std::int64_t b = 0; b < chunkBlocks; ++b) {
            double sum = 0.0;
            for (std::int64_t k = b * blockSamples; c0 && k < (b + 1) * blockSamples && k < buffer.GetUseSize(); ++k)
                sum += static_cast<double>(c0[k]) * c0[k] + static_cast<double>(c1[k]) * c1[k];
            blockPower.push_back(static_cast<float>(sum / static_cast<double>(blockSamples)));
        }
        at += length;
    }
    if (cancelled) return Vesk::kResultCancelled;

    // Where the sound's edits will lie around a frame's: within the sync
    // bound when one is set, else within the broadcast bound of 15 ms early
    // and 45 ms late that the placement held in sync keeps best.
    quorl::TickTime early = quorl::TickTime::FromSeconds(0.015), late = quorl::TickTime::FromSeconds(0.045);
    ReadDebugTickPair("Orr.Pacewell.SyncLimit", &early, &late);
    const std::uint64_t frames = actionData->GetFrameCount();
    const double frameSeconds = quorl::TickTime(planningRate).ToSeconds();
    const std::vector<float> sound =
        SoundCostsPerFrame(blockPower, static_cast<double>(blockSamples) * quorl::TickTime(audio.SampleLength()).ToSeconds(), frames, frameSeconds,
                           early.ToSeconds(), late.ToSeconds());

    // In the picture's units. The planner's choice turns on the edits that
    // only just make it in: the picture's cost at the share of frames it
    // must edit (twice that share, for choice), the marginal cost, is what
    // a frame where the sound is as loud as usual adds, times `weight`. So
    // among frames that are calm enough the quiet ones win, and a loud
    // passage never pushes an edit into plain motion. Sound above the
    // usual counts as the usual: what is worth finding is the quiet.
    std::vector<float> actions(static_cast<std::size_t>(frames));
    for (std::uint64_t f = 0; f < frames; ++f) actions[static_cast<std::size_t>(f)] = actionData->GetAction(f);
    const std::int64_t delta = FrameDeltaFor(target, sequence);
    std::vector<double> visible;
    for (double c : EditCosts(actions, delta > 0, {}))
        if (std::isfinite(c)) visible.push_back(c);
    double scale = 0.0;
    if (!visible.empty() && delta != 0) {
        const double share = std::clamp(2.0 * static_cast<double>(delta < 0 ? -delta : delta) / static_cast<double>(visible.size()), 0.02, 0.5);
        const auto k = static_cast<std::size_t>(share * static_cast<double>(visible.size() - 1));
        std::nth_element(visible.begin(), visible.begin() + static_cast<std::ptrdiff_t>(k), visible.end());
        scale = visible[k];
    }
    // A picture that hardly moves still gives the sound a say.
    scale = std::max(scale, 0.01);
    std::vector<float> extra(sound.size());
    for (std::size_t i = 0; i < sound.size(); ++i) extra[i] = static_cast<float>(weight * scale * std::min(sound[i], 1.0f));
    energy->SetExtraCosts(std::move(extra));
    return Vesk::kResultSuccess;
}

CutPointListRef SnugfitProcessor::ExactSoundPlan(const quorl::TickTime& target, const Vesk::InterfaceRef<Spindle::ISequence>& sequence) const {
    auto& db = tessel::debug::DebugDatabase::Instance();
    if (!db.HasEntry("Orr.Pacewell.ExactAudioLength") || !ReadDebugBool(db, "Orr.Pacewell.ExactAudioLength")) return {};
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
    ReplaceStageObject(aligner, AudioCutAligner::Create(audio.SampleLength(), audio.Channels()));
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
            // Held in sync, the sound's edits stay within the sound: after a
            // sound shorter than the picture there is nothing to edit, and an
            // edit placed there would not be made.
            if (quorl::TickTime early, late; ReadDebugTickPair("Orr.Pacewell.SyncLimit", &early, &late)) {
                quorl::TickTime soundEnd = quorl::kTime_Zero;
                for (std::uint64_t i = 0; i < group->GetTrackCount(); ++i)
                    soundEnd = std::max(soundEnd, group->GetTrack(i).Query<Spindle::ITrackInfo>()->GetTrackEnd());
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
