#include "SnugfitProcessor.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <boost/bind/bind.hpp>

#include "audio/AudioCutAligner.h"
#include "Cantle/AudioRenderer.h"
#include "planning/CutPointsTimeTransform.h"
#include "audio/ConstantGainConstantPowerMixingAudioTransition.h"
#include "planning/CutOptimizerEnergyMinimization.h"
#include "planning/CutOptimizerGreedy.h"
#include "toolkit/TuningTable.h"
#include "toolkit/ModuleConstants.h"
#include "Spindle/ISequenceEditor.h"
#include "Vesk/ClassRegistry.h"
#include "tessel/Contract.h"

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
    return videoAnalyzer->Analyze(sequence, 512, &actionData);
}

// ---------------------------------------------------------------------------
// Audio alignment stage
// ---------------------------------------------------------------------------

namespace {

// The aligner's render function, bound to the generator and the sample length.
void RenderAudio(const Vesk::InterfaceRef<Cantle::IAudioGenerator>& generator, quorl::FrameRate sampleLength, quorl::TickTime start,
                 quorl::TickTime duration, Cantle::AudioBuffer& buffer) {
    buffer.SetUseSize(duration.GetTicks() / sampleLength);
    generator.Required()->RenderInto(start, buffer, nullptr);
}

}  // namespace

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
    const double weight = tuning.soundWeight.value_or(kDefaultSoundWeight);
    if (!(weight > 0.0)) return Vesk::kResultSuccess;
    const Vesk::InterfaceRef<Spindle::ITrackGroup> group = sequence.Required()->GetTrackGroup(Spindle::kMediaType_Audio);
    if (!group || group->GetTrackCount() == 0) return Vesk::kResultSuccess;

    AudioRender audio;
    Vesk::Result result = audio.Open(sequence);
    if (Vesk::Failed(result) || cancelled) return cancelled ? Vesk::kResultCancelled : Vesk::kResultSuccess;

    // Power of every 5 ms block of the first two channels, as the aligner
    // measures energy (a single channel counts for both).
    const std::int64_t blockSamples = std::max<std::int64_t>(1, quorl::kTicksPerSecond / 200 / audio.sampleLength);
    const quorl::TickTime start = sequence->GetStartTime();
    const quorl::TickTime end = sequence->GetEndTime();
    const std::int64_t chunkBlocks = 200;  // one second a render
    std::vector<float> blockPower;
    Cantle::AudioBuffer buffer(16, true);
    buffer.Init(audio.channels, blockSamples * chunkBlocks);
    for (quorl::TickTime at = start; at < end && !cancelled;) {
        const quorl::TickTime length(blockSamples * chunkBlocks, audio.sampleLength);
        audio.render(at, length, buffer);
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
    const auto [early, late] = tuning.syncLimit.value_or(kBroadcastSyncBound);
    const std::uint64_t frames = actionData->GetFrameCount();
    const double frameSeconds = quorl::TickTime(planningRate).ToSeconds();
    const std::vector<float> sound =
        SoundCostsPerFrame(blockPower, static_cast<double>(blockSamples) * quorl::TickTime(audio.sampleLength).ToSeconds(), frames, frameSeconds,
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

Vesk::Result SnugfitProcessor::AudioRender::Open(const Vesk::InterfaceRef<Spindle::ISequence>& sequence) {
    using boost::placeholders::_1;
    using boost::placeholders::_2;
    using boost::placeholders::_3;
    group = sequence.Required()->GetTrackGroup(Spindle::kMediaType_Audio);
    group.Required();
    source = group.Query<Cantle::IAudioRenderSource>();
    source.Required();
    source->GetAudioSampleRate(&sampleLength);
    channels = source->GetChannelCount();
    if (sampleLength <= 0) return Vesk::kResultFailed;
    // A minute of samples a block, as the aligner asks.
    const auto blockSize = static_cast<std::uint32_t>((quorl::kTicksPerSecond / sampleLength) * 60);
    Cantle::Prefetcher prefetcher;
    prefetcher.sequential = true;
    Vesk::Result result =
        Cantle::AudioRendererFactory::CreateAudioRenderContext(blockSize, false, false, quorl::kTime_Zero, quorl::kTime_Zero, 16, quorl::kTime_Zero,
                                                               &prefetcher, tessel::ImmutableString(), true, true, true, true, 5, &context);
    if (Vesk::Failed(result)) return result;
    result = source->CreateAudioGenerator(context, &generator);
    context.Required()->PrepareContext();
    if (Vesk::Failed(result)) return result;
    generator.Required()->SetStartTime(quorl::kTime_Zero);
    render = boost::bind(&RenderAudio, generator, sampleLength, _1, _2, _3);
    return Vesk::kResultSuccess;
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
    using boost::placeholders::_2;
    using boost::placeholders::_3;
    // Declared in the reverse of the order they are released in at the end:
    // generator, context, prefetch record, render source, group, sequence.
    const Vesk::InterfaceRef<Spindle::ITrackGroup> group = sequence.Required()->GetTrackGroup(Spindle::kMediaType_Audio);
    group.Required();
    const Vesk::InterfaceRef<Cantle::IAudioRenderSource> source = group.Query<Cantle::IAudioRenderSource>();
    source.Required();

    quorl::FrameRate sampleLength = 0;
    source->GetAudioSampleRate(&sampleLength);
    const std::uint32_t channels = source->GetChannelCount();
    ReplaceStageObject(aligner, CreateAudioCutAligner(sampleLength, channels, tuning));
    // The aligner's progress p reaches the host as videoWeight + audioWeight x p.
    aligner->SetProgressCallback(boost::bind(&SnugfitProcessor::ReportStageProgress, this, videoWeight, audioWeight, _1));

    Cantle::Prefetcher prefetcher;
    prefetcher.client = nullptr;
    prefetcher.enabled = true;
    prefetcher.ranges.clear();
    prefetcher.lookAhead = quorl::kTime_Zero;
    prefetcher.lookBehind = quorl::kTime_Zero;
    prefetcher.loop = false;
    prefetcher.sequential = true;
    Vesk::InterfaceRef<Cantle::IAudioRenderContext> context;
    Vesk::Result result = Cantle::AudioRendererFactory::CreateAudioRenderContext(aligner->GetRenderBlockSize(), false, false, quorl::kTime_Zero,
                                                                                 quorl::kTime_Zero, 16, quorl::kTime_Zero, &prefetcher,
                                                                                 tessel::ImmutableString(), true, true, true, true, 5, &context);
    Vesk::InterfaceRef<Cantle::IAudioGenerator> generator;
    if (!Vesk::Failed(result) && !cancelled) {
        result = source->CreateAudioGenerator(context, &generator);
        context.Required()->PrepareContext();
        if (!Vesk::Failed(result) && !cancelled) {
            generator.Required()->SetStartTime(quorl::kTime_Zero);
            alignedCuts = CutPointListRef::Create();
            const IAudioCutAligner::RenderFunction render = boost::bind(&RenderAudio, generator, sampleLength, _1, _2, _3);
            quorl::TickTime end = sequence->GetEndTime();
            const quorl::TickTime start = sequence->GetStartTime();
            // Held in sync, the sound's edits stay within the sound: after a
            // sound shorter than the picture there is nothing to edit, and an
            // edit placed there would not be made.
            if (tuning.syncLimit) {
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

// Each cut point becomes, on every track of its media type:
//
//   before:  |.............. A ..............|           cut at p, length -1 frame
//   split:   |....... A1 ......|p...... A2 ...|
//   trim:    |..... A1 .....|  |p...... A2 ...|           A1 loses the frame before p
//   move:    |..... A1 .....|p-1 .... A2 ...|             A2 and all after it ripple back
//   dissolve:           |~~T~~|                           centred on the join p-1
//
// and for a repetition (length +1 frame) the move opens the gap first and the
// trim lets A1 play on into it, so the frame before p is shown twice. Actions
// run without undo entries; their results are not used (a failed edit leaves
// the track as the action found it).

namespace {

Vesk::Result ExecuteActionWithoutUndo(const Vesk::InterfaceRef<Spindle::IActionExecutor>& inExecutor,
                                      const Vesk::InterfaceRef<Spindle::IAction>& inAction) {
    if (!inExecutor)
        tessel::debug::ReportContractViolation("inExecutor != NULL", "Src/SnugfitProcessor", "Snugfit::ExecuteActionWithoutUndo", __LINE__);
    if (!inAction) tessel::debug::ReportContractViolation("inAction != NULL", "Src/SnugfitProcessor", "Snugfit::ExecuteActionWithoutUndo", __LINE__);
    return inExecutor->ExecuteAction(inAction, 0, 0);
}

Vesk::InterfaceRef<Spindle::ITrackItemSelection> SelectionOf(const Vesk::InterfaceRef<Spindle::ITrackItem>& item) {
    auto selection = Spindle::TrackItemSelectionFactory::CreateSelection();
    selection->AddItem(item);
    return selection;
}

Vesk::Result MoveItem(const Vesk::InterfaceRef<Spindle::ITrackItem>& item, const Vesk::InterfaceRef<Spindle::ISequenceEditor>& editor,
                      const Vesk::InterfaceRef<Spindle::IActionExecutor>& executor, const quorl::TickTime& amount) {
    if (!item->IsEditable()) return Vesk::kResultSuccess;
    auto selection = SelectionOf(item);
    const std::int64_t value = item->GetItemValue();
    return ExecuteActionWithoutUndo(executor, editor->CreateMoveAction(selection, amount, 0, 0, false, false, false, false, value));
}

Vesk::Result TrimItem(const Vesk::InterfaceRef<Spindle::ITrackItem>& item, const Vesk::InterfaceRef<Spindle::ISequenceEditor>& editor,
                      const Vesk::InterfaceRef<Spindle::IActionExecutor>& executor, const quorl::TickTime& amount) {
    if (!item->IsEditable()) return Vesk::kResultSuccess;
    auto selection = SelectionOf(item);
    const std::int64_t value = item->GetItemValue();
    return ExecuteActionWithoutUndo(executor, editor->CreateTrimAction(selection, 1, amount, false, false, false, false, false, value));
}

// The clip item ending at `t` or less than a frame before it (inputs laid
// one after the other can leave less than a frame between them), or empty.
Vesk::InterfaceRef<Spindle::ITrackItem> ItemEndingAt(const Vesk::InterfaceRef<Spindle::ITrack>& track, const quorl::TickTime& t,
                                                     quorl::FrameRate rate) {
    const quorl::TickTime frame(1, rate);
    for (const quorl::TickTime& back : {quorl::TickTime(1), quorl::TickTime(frame.GetTicks() / 2), frame - quorl::TickTime(1)}) {
        auto item = track->GetItemAt(1, t - back);
        if (item && !(item->GetEnd() > t) && t - item->GetEnd() < frame) return item;
    }
    return {};
}

// The clip item starting at `t` or less than a frame after it, or empty.
Vesk::InterfaceRef<Spindle::ITrackItem> ItemStartingAt(const Vesk::InterfaceRef<Spindle::ITrack>& track, const quorl::TickTime& t,
                                                       quorl::FrameRate rate) {
    const quorl::TickTime frame(1, rate);
    for (const quorl::TickTime& ahead : {quorl::kTime_Zero, quorl::TickTime(frame.GetTicks() / 2), frame - quorl::TickTime(1)}) {
        auto item = track->GetItemAt(1, t + ahead);
        if (item && !(item->GetStart() < t) && item->GetStart() - t < frame) return item;
    }
    return {};
}

// Where an edit was made and whether its transition was laid.
struct EditMade {
    quorl::TickTime edge;  // the end of the piece before the split, before the edit
    bool transition = false;
};

Vesk::Result EditAtCut(const Vesk::InterfaceRef<Spindle::ISequence>& sequence, const Vesk::InterfaceRef<Spindle::ITrack>& track,
                       std::uint64_t trackIndex, const quorl::TickTime& position, const quorl::TickTime& length, quorl::FrameRate rate,
                       const quorl::TickTime& transitionDuration, const Brio::MediaType& mediaType, const CutPoint& cut, EditMade* edit) {
    auto trackInfo = track.Query<Spindle::ITrackInfo>();
    if (trackInfo->GetTrackEnd() < position) return Vesk::kResultSuccess;
    auto editor = sequence.Query<Spindle::ISequenceEditor>();
    auto executor = editor.Query<Spindle::IActionExecutor>();

    // Frames removed come out of the piece before the split. Where that piece
    // would be used up whole (the split lies within the removed length after
    // a join), the edit is made at the join instead: the same number of
    // frames, taken from the end of the clip before it.
    quorl::TickTime at = position;
    if (length < quorl::kTime_Zero) {
        auto covering = track->GetItemAt(1, position - quorl::TickTime(1));
        if (covering && covering->GetStart() > quorl::kTime_Zero && !(position - covering->GetStart() + length > quorl::kTime_Zero))
            at = covering->GetStart();
    }

    ExecuteActionWithoutUndo(executor, editor->CreateSplitAction(mediaType, trackIndex, at, 0, mediaType));

    // The two pieces that meet at the split: the one ending there and the one
    // starting there. A split that found no clip strictly around the position
    // leaves them as they met before (a join of two clips, perhaps less than a
    // frame apart); a longer gap or the end of the track leaves nothing to edit. Looking further away would find a
    // neighbouring clip where the split lies near a join, and its edit would
    // overlap the piece between.
    auto before = ItemEndingAt(track, at, rate);
    auto after = ItemStartingAt(track, at, rate);
    if (!before || !after) return Vesk::kResultFailed;
    // The piece before the split keeps at least a part of itself.
    if (length < quorl::kTime_Zero && !(before->GetEnd() - before->GetStart() + length > quorl::kTime_Zero)) return Vesk::kResultFailed;

    // Unlinked, each half moves alone: the clips linked to them on the other
    // tracks get their own edits from their own list.
    for (const auto* item : {&after, &before}) {
        auto group = sequence->GetItemGroup(*item, 1);
        if (group) ExecuteActionWithoutUndo(executor, editor->CreateGroupAction(group));
    }

    edit->edge = before->GetEnd();
    bool made = false;
    if (length > quorl::kTime_Zero) {
        made = !Vesk::Failed(MoveItem(after, editor, executor, length));
        made = made && !Vesk::Failed(TrimItem(before, editor, executor, length));
    } else {
        made = !Vesk::Failed(TrimItem(before, editor, executor, length));
        made = made && !Vesk::Failed(MoveItem(after, editor, executor, before->GetEnd() - after->GetStart()));
    }
    if (!made) return Vesk::kResultFailed;

    if (transitionDuration > quorl::kTime_Zero) {
        Vesk::InterfaceRef<Spindle::ITransition> transition;
        if (mediaType == Spindle::kMediaType_Video) {
            auto instance = Vesk::CreateClassInstanceRef(Constants().videoTransitionClassId);
            auto source = instance.Query<Spindle::ITransitionSource>();
            const auto matchName = tessel::ImmutableString::CreateDynamic(Constants().videoTransitionMatchName);
            transition = source->CreateTransition(source->FindByMatchName(matchName)).Query<Spindle::ITransition>();
        } else {
            transition = ConstantGainConstantPowerMixingAudioTransition::Create(cut.crossfadeMix).Query<Spindle::ITransition>();
        }
        auto transitionItem = Spindle::TrackItemFactory::CreateTransitionTrackItem(transition, transitionDuration, 0.5, {});
        edit->transition = !Vesk::Failed(ExecuteActionWithoutUndo(
            executor, editor->CreateAddTransitionAction(transitionItem, trackInfo->GetTrackNumber(), at + length, 0, mediaType)));
    }
    return Vesk::kResultSuccess;
}

// The cut point of an edit as it was made (ApplyCutsToTrack).
CutPoint AppliedCut(const CutPoint& cut, const EditMade& edit, const quorl::TickTime& offset, const quorl::TickTime& length, quorl::FrameRate rate) {
    CutPoint c = cut;
    const bool repeat = length > quorl::kTime_Zero;
    c.time = edit.edge - offset;
    // A clip may end a sliver before its last frame's end (an input whose
    // length was kept in coarser units): the edit is at the frame boundary
    // nearest to its edge.
    quorl::TickTime boundary = c.time;
    boundary.AlignToNearestFrame(rate);
    c.frame = static_cast<std::uint64_t>(boundary.ToFrame64(rate));
    c.duration = repeat ? length : quorl::kTime_Zero - length;
    if (edit.transition) {
        c.type = repeat ? kCutPointType_DuplicateBlend : kCutPointType_CutBlend;
    } else {
        c.type = repeat ? kCutPointType_Duplicate : kCutPointType_Cut;
        c.transitionDuration = quorl::kTime_Zero;
        c.crossfadeMix = 0.0f;
    }
    return c;
}

// `applied` (if given) receives every edit made, as made: at the source time
// of the edge it was made at, with the applied length, and a blend kind only
// where the transition was laid.
Vesk::Result ApplyCutsToTrack(const CutPointList& list, const Vesk::InterfaceRef<Spindle::ITrack>& track, std::uint64_t trackIndex,
                              const Vesk::InterfaceRef<Spindle::ISequence>& sequence, quorl::FrameRate rate, const Brio::MediaType& mediaType,
                              const std::atomic<bool>& cancelled, CutPointList* applied) {
    // Each position is a source time moved by the edits already made on this
    // track, so that it names the same material in the edited track.
    quorl::TickTime offset = quorl::kTime_Zero;
    for (const CutPoint& cut : list) {
        if (cancelled) break;
        quorl::TickTime position = cut.time + offset;
        position.AlignToNearestFrame(rate);
        // The list is in time order: no later cut point has material either.
        if (track.Query<Spindle::ITrackInfo>()->GetTrackEnd() < position) break;
        const quorl::TickTime planned = IsDuplicateKind(cut.type) ? cut.duration : -cut.duration;
        quorl::TickTime end = position + planned;
        end.AlignToNearestFrame(rate);
        const quorl::TickTime length = end - position;
        // Only an edit that was made moves the material after it.
        EditMade edit;
        if (Vesk::Failed(EditAtCut(sequence, track, trackIndex, position, length, rate, cut.transitionDuration, mediaType, cut, &edit))) continue;
        if (applied) applied->push_back(AppliedCut(cut, edit, offset, length, rate));
        offset += length;
    }
    return cancelled ? Vesk::kResultCancelled : Vesk::kResultSuccess;
}

// Every track of one media type's group in turn, until one fails; a group
// without tracks leaves the result as it was. `applied` receives the edits
// made on the first track.
void ApplyCutsToGroup(const CutPointList& list, const Vesk::InterfaceRef<Spindle::ISequence>& sequence, const Brio::MediaType& mediaType,
                      quorl::FrameRate rate, const std::atomic<bool>& cancelled, Vesk::Result* result, CutPointList* applied) {
    auto group = sequence->GetTrackGroup(mediaType);
    for (std::uint64_t i = 0; i < group->GetTrackCount(); ++i) {
        *result = ApplyCutsToTrack(list, group->GetTrack(i), i, sequence, rate, mediaType, cancelled, i == 0 ? applied : nullptr);
        if (Vesk::Failed(*result)) break;
    }
}

}  // namespace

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
