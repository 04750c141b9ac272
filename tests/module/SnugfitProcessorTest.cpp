// The processor pipeline on real sequences (host/Spindle) and the real
// planners; a recording planner double wraps the equidistant planner where a
// test must see what the pipeline asked for or who owns what.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <thread>

#include "planning/CutOptimizerEquidistant.h"
#include "planning/CutOptimizerGreedy.h"
#include "Glint/IRenderDriver.h"
#include "SnugfitProcessor.h"
#include "Spindle/Sequence.h"
#include "media/read/Source.h"
#include "tessel/DebugDatabase.h"
#include "toolkit/TuningTable.h"

namespace {

using namespace Snugfit;
using quorl::TickTime;

constexpr quorl::FrameRate k100fps = 2540160000;
TickTime Sec(std::int64_t seconds) { return TickTime(seconds * quorl::kTicksPerSecond); }

std::shared_ptr<media::Source> AudioSource() {
    // Synthetic 48 kHz stereo audio, no video; the sequence model reads only its info.
    static auto source = media::OpenSource("demo:duration=12,video=0");
    return source;
}

std::shared_ptr<media::Source> VideoSource() {
    // Synthetic 64x36 video at 30000/1001 fps with audio, 12 s.
    static auto source = media::OpenSource("demo:duration=12,size=64x36,fps=30000/1001");
    return source;
}

// A sequence with one audio track holding one clip of `duration`; `videoTrack`
// adds a video track with a clip of the same length, shown in `bounds`.
// Process edits the sequence it is given, so every run gets a new one.
Vesk::InterfaceRef<Spindle::ISequence> MakeSequence(TickTime duration, bool videoTrack = false, Brio::Rect bounds = {0, 0, 640, 360},
                                                    quorl::FrameRate frameRate = quorl::kFrameRate_25) {
    Spindle::SequenceSettings settings;
    settings.frameRate = frameRate;
    settings.frameBounds = bounds;
    auto seq = Spindle::CreateSequence(settings);
    Spindle::Sequence& model = *Spindle::AsSequence(seq);
    model.AddTrack(Spindle::kMediaType_Audio);
    model.AddClip(Spindle::kMediaType_Audio, 0, Spindle::ClipPlacement{AudioSource(), quorl::kTime_Zero, quorl::kTime_Zero, duration, 0});
    if (videoTrack) {
        model.AddTrack(Spindle::kMediaType_Video);
        model.AddClip(Spindle::kMediaType_Video, 0, Spindle::ClipPlacement{VideoSource(), quorl::kTime_Zero, quorl::kTime_Zero, duration, 0});
    }
    return seq;
}

SnugfitProcessor& Concrete(const Vesk::InterfaceRef<ISnugfit>& p) {
    void* out = nullptr;
    EXPECT_EQ(p->QueryInterfaceUncounted(SnugfitProcessor::kClassID, &out), Vesk::kResultSuccess);
    return *static_cast<SnugfitProcessor*>(static_cast<ISnugfit*>(out));
}

struct PlannerCall {
    std::uint64_t frameCount = 0;
    bool allZero = true;
    quorl::FrameRate rate = 0;
    std::int64_t delta = 0;
    std::size_t cutsPlaced = 0;
};

// Shared by a test and the planners it hands out.
struct PlannerLog {
    std::atomic<int> made{0}, alive{0}, cancels{0};
    std::vector<PlannerCall> calls;
    std::function<void()> duringOptimize;        // runs inside Optimize, after planning
    Vesk::Result result = Vesk::kResultSuccess;  // what Optimize returns when not 0
};

class RecordingPlanner final : public Vesk::CountedObject<RecordingPlanner, CutOptimizer> {
public:
    static const auto& Interfaces() {
        static constexpr Vesk::InterfaceEntry<RecordingPlanner> table[] = {Vesk::Entry<RecordingPlanner, ICutOptimizer>(ICutOptimizer::kIID),
                                                                           Vesk::Entry<RecordingPlanner, CutOptimizer>(CutOptimizer::kClassID),
                                                                           Vesk::Entry<RecordingPlanner, ICutOptimizer>(Vesk::kIID_VeskUnknown)};
        return table;
    }
    explicit RecordingPlanner(std::shared_ptr<PlannerLog> log) : log_(std::move(log)) {
        ++log_->made;
        ++log_->alive;
    }
    Vesk::Result Optimize(const Vesk::InterfaceRef<IActionData>& actions, const quorl::FrameRate& rate, std::int64_t delta,
                          CutPointList* out) override {
        PlannerCall call;
        call.frameCount = actions->GetFrameCount();
        for (std::uint64_t i = 0; i < call.frameCount; ++i) call.allZero = call.allZero && actions->GetAction(i) == 0.0f;
        call.rate = rate;
        call.delta = delta;
        Vesk::Result r = inner_->Optimize(actions, rate, delta, out);
        call.cutsPlaced = out->size();
        log_->calls.push_back(call);
        if (log_->duringOptimize) log_->duringOptimize();
        return log_->result != Vesk::kResultSuccess ? log_->result : r;
    }
    void Cancel() override { ++log_->cancels; }

private:
    friend class Vesk::CountedObject<RecordingPlanner, CutOptimizer>;
    ~RecordingPlanner() override { --log_->alive; }
    std::shared_ptr<PlannerLog> log_;
    Vesk::InterfaceRef<ICutOptimizer> inner_ = CreateCutOptimizerEquidistant();
};

std::shared_ptr<PlannerLog> Record(const Vesk::InterfaceRef<ISnugfit>& processor) {
    auto log = std::make_shared<PlannerLog>();
    Concrete(processor).SetPlannerFactoryForTesting([log] { return Vesk::CreateCounted<ICutOptimizer, RecordingPlanner>(log); });
    return log;
}

TEST(SnugfitProcessor, TenSecondsWithoutVideoToNinePlansEquidistantlyAt100fps) {
    auto processor = SnugfitFactory::CreateSnugfit();
    ASSERT_TRUE(processor);
    auto seq = MakeSequence(Sec(10));
    Vesk::InterfaceRef<Brio::ITimeTransform> transform;
    ASSERT_EQ(processor->Process(Sec(9), seq, &transform), Vesk::kResultSuccess);
    ASSERT_TRUE(transform);
    // 100 cuts of 0.01 s at frames floor(i * 1000 / 101): 50 of them lie at or
    // before 5 s (i = 50 gives frame 495, i = 51 frame 504).
    const std::pair<TickTime, TickTime> expected[] = {
        {TickTime(0), TickTime(0)},
        {TickTime(9 * k100fps - 1), TickTime(9 * k100fps - 1)},  // just before the first cut, frame 9
        {TickTime(9 * k100fps), TickTime(8 * k100fps)},
        {Sec(5), Sec(5) - TickTime(50 * k100fps)},
        {Sec(10), Sec(9)},
    };
    for (const auto& [in, out] : expected) EXPECT_EQ(transform->TransformTime(in), out) << in.GetTicks();

    // What the planner was asked: 1000 zeros at 100 frames per second, remove 100.
    auto log = Record(processor);
    ASSERT_EQ(processor->Process(Sec(9), MakeSequence(Sec(10)), &transform), Vesk::kResultSuccess);
    ASSERT_EQ(log->calls.size(), 1u);
    EXPECT_EQ(log->calls[0].frameCount, 1000u);
    EXPECT_TRUE(log->calls[0].allZero);
    EXPECT_EQ(log->calls[0].rate, k100fps);
    EXPECT_EQ(log->calls[0].delta, -100);
    EXPECT_EQ(log->calls[0].cutsPlaced, 100u);
}

TEST(SnugfitProcessor, FrameDeltaFollowsTheTargetAlignedDownAt100fps) {
    struct Case {
        TickTime target;
        std::int64_t delta;
    };
    const Case cases[] = {
        {Sec(9), -100},
        {Sec(10), 0},
        {Sec(11), 100},
        {Sec(9) + TickTime(k100fps / 2), -100},  // half a frame is dropped
        {Sec(9) - TickTime(3), -101},            // 100 fps is not fractional: no snapping
    };
    auto processor = SnugfitFactory::CreateSnugfit();
    auto log = Record(processor);
    for (const auto& c : cases) {
        Vesk::InterfaceRef<Brio::ITimeTransform> transform;
        ASSERT_EQ(processor->Process(c.target, MakeSequence(Sec(10)), &transform), Vesk::kResultSuccess);
        ASSERT_TRUE(transform);
        EXPECT_EQ(log->calls.back().delta, c.delta) << c.target.GetTicks();
    }
}

TEST(SnugfitProcessor, TargetEqualToTheDurationGivesTheIdentity) {
    auto processor = SnugfitFactory::CreateSnugfit();
    auto log = Record(processor);
    Vesk::InterfaceRef<Brio::ITimeTransform> transform;
    ASSERT_EQ(processor->Process(Sec(10), MakeSequence(Sec(10)), &transform), Vesk::kResultSuccess);
    EXPECT_EQ(log->calls.at(0).delta, 0);
    EXPECT_EQ(log->calls.at(0).cutsPlaced, 0u);
    for (TickTime t : {TickTime(-5), TickTime(0), Sec(3), Sec(10), Sec(20)}) EXPECT_EQ(transform->TransformTime(t), t);
}

TEST(SnugfitProcessor, AlignsToFractionalRatesWithinAHundredThousandthOfAFrame) {
    struct Case {
        quorl::FrameRate rate;
        std::int64_t ticks, expected;
    };
    const std::int64_t ntsc = quorl::kFrameRate_VideoNTSC;
    const std::int64_t hd = quorl::kFrameRate_VideoNTSC_HD;
    const std::int64_t film = quorl::kFrameRate_23976;
    const std::int64_t pal = quorl::kFrameRate_25;
    const Case cases[] = {
        {ntsc, 300 * ntsc - 3, 300 * ntsc},  // a few ticks short: up to the boundary
        {ntsc, 300 * ntsc + 3, 300 * ntsc},  // a few ticks over: down to it
        {ntsc, 300 * ntsc, 300 * ntsc},
        {ntsc, 300 * ntsc + ntsc / 2, 300 * ntsc},  // mid-frame: the frame's start
        {ntsc, 300 * ntsc - ntsc / 2, 299 * ntsc},
        {ntsc, 300 * ntsc - 90000, 299 * ntsc},  // 1.06e-5 frame short: too far to snap
        {ntsc, 300 * ntsc - 80000, 300 * ntsc},  // 0.94e-5 frame short: snaps
        {hd, 7 * hd - 1, 7 * hd},
        {film, 24 * film - 2, 24 * film},
        {film, -3, 0},                    // negative times snap too
        {pal, 300 * pal - 3, 299 * pal},  // whole-number rates only align down
        {k100fps, 900 * k100fps - 1, 899 * k100fps},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SnugfitProcessor::AlignToRate(TickTime(c.ticks), c.rate).GetTicks(), c.expected) << "rate " << c.rate << " ticks " << c.ticks;
}

TEST(SnugfitProcessor, PlansAtTheSequenceRateWithVideoAndSnapsNtscTargets) {
    // 330 frames at 29.97 fps; a target of 300 frames computed a few ticks short.
    const quorl::FrameRate ntsc = quorl::kFrameRate_VideoNTSC;
    Glint::RegisterRenderComponents();  // the host's renderer, as the application sets it up
    auto seq = MakeSequence(TickTime(330 * ntsc), true, {0, 0, 64, 36}, ntsc);
    auto processor = SnugfitFactory::CreateSnugfit();
    auto log = Record(processor);
    Vesk::InterfaceRef<Brio::ITimeTransform> transform;
    ASSERT_EQ(processor->Process(TickTime(300 * ntsc - 3), seq, &transform), Vesk::kResultSuccess);
    ASSERT_EQ(log->calls.size(), 1u);
    EXPECT_EQ(log->calls[0].rate, ntsc);
    EXPECT_EQ(log->calls[0].frameCount, 330u);  // one measured value per frame
    EXPECT_FALSE(log->calls[0].allZero);
    EXPECT_EQ(log->calls[0].delta, -30);
}

// Action values handed in through ISnugfitActions stand in for the video
// analysis when they are as many as the frames it would measure (a part
// frame at the end counts as one): the run plans on a copy of them. A store
// of another count, or none, leaves the run measuring.
TEST(SnugfitProcessor, GivenActionValuesOfTheRightCountReplaceTheAnalysis) {
    const quorl::FrameRate ntsc = quorl::kFrameRate_VideoNTSC;
    Glint::RegisterRenderComponents();
    auto processor = SnugfitFactory::CreateSnugfit();
    auto given = processor.Query<ISnugfitActions>();
    ASSERT_TRUE(given);
    auto results = processor.Query<ISnugfitResults>();
    const auto store = [](std::uint64_t frames) {
        auto s = CreateActionData(0);
        s->AppendAction(kUnknownAction);
        for (std::uint64_t k = 1; k < frames; ++k) s->AppendAction(static_cast<float>(k % 7) + 0.25f);
        return s;
    };
    const auto values = [](const Vesk::InterfaceRef<IActionData>& s) {
        std::vector<float> v;
        for (std::uint64_t k = 0; k < s->GetFrameCount(); ++k) v.push_back(s->GetAction(k));
        return v;
    };
    const auto run = [&](const Vesk::InterfaceRef<IActionData>& actions, bool set = true) {
        if (set) given->SetActionData(actions);
        // 330 frames, the last one short by a few ticks.
        auto seq = MakeSequence(TickTime(330 * ntsc - 5), true, {0, 0, 64, 36}, ntsc);
        Vesk::InterfaceRef<Brio::ITimeTransform> transform;
        EXPECT_EQ(processor->Process(TickTime(300 * ntsc), seq, &transform), Vesk::kResultSuccess);
        auto used = results->GetActionData();
        return used ? values(used) : std::vector<float>();
    };
    const auto measured = run({});
    ASSERT_EQ(measured.size(), 330u);
    auto mine = store(330);
    const auto expected = values(mine);
    ASSERT_NE(measured, expected);
    EXPECT_EQ(run(mine), expected);
    // The processor keeps a copy for every later run: the caller's store may change after.
    mine->AppendAction(1.0f);
    EXPECT_EQ(run({}, false), expected);
    EXPECT_EQ(run(store(329)), measured);
    EXPECT_EQ(run(store(331)), measured);
    EXPECT_EQ(run({}), measured);
}

// The energy planner weighs the picture change the analysis measured only
// when the tuning asks; values handed in plan as measured with the changes
// handed in beside them, and on the actions alone without (or with too few).
TEST(SnugfitProcessor, ThePictureChangeReachesTheEnergyPlannerOnlyWhenAskedAndMeasured) {
    const quorl::FrameRate ntsc = quorl::kFrameRate_VideoNTSC;
    Glint::RegisterRenderComponents();
    auto processor = SnugfitFactory::CreateSnugfit();
    Tuning tuning;
    tuning.planner = PlannerKind::kEnergy;
    tuning.soundWeight = 0.0;
    const auto plan = [&](bool pictureChange) {
        tuning.pictureChange = pictureChange;
        processor.Query<ISnugfitTuning>()->SetTuning(&tuning);
        auto seq = MakeSequence(TickTime(330 * ntsc), true, {0, 0, 64, 36}, ntsc);
        Vesk::InterfaceRef<Brio::ITimeTransform> transform;
        EXPECT_EQ(processor->Process(TickTime(320 * ntsc), seq, &transform), Vesk::kResultSuccess);
        CutPointList planned;
        processor.Query<ISnugfitResults>()->GetPlannedCuts(&planned);
        std::vector<std::uint64_t> frames;
        for (const CutPoint& c : planned) frames.push_back(c.frame);
        return frames;
    };
    const auto byAction = plan(false);
    ASSERT_EQ(byAction.size(), 10u);
    const auto byPicture = plan(true);
    ASSERT_EQ(byPicture.size(), 10u);
    EXPECT_NE(byPicture, byAction);
    EXPECT_EQ(plan(false), byAction);
    const auto changes = processor.Query<ISnugfitPictureChanges>();
    ASSERT_TRUE(changes);
    EXPECT_TRUE(changes->GetPictureChanges().empty());
    plan(true);
    const std::vector<PictureChange> measured = changes->GetPictureChanges();
    ASSERT_EQ(measured.size(), 330u);
    // The measured actions handed back in: nothing beside them to weigh.
    processor.Query<ISnugfitActions>()->SetActionData(processor.Query<ISnugfitResults>()->GetActionData());
    EXPECT_EQ(plan(true), byAction);
    EXPECT_TRUE(changes->GetPictureChanges().empty());
    changes->SetPictureChanges(std::vector<PictureChange>(measured.begin(), measured.end() - 1));
    EXPECT_EQ(plan(true), byAction);
    changes->SetPictureChanges(measured);
    EXPECT_EQ(plan(true), byPicture);
    EXPECT_EQ(plan(false), byAction);
    processor.Query<ISnugfitActions>()->SetActionData({});
    changes->SetPictureChanges({});
    processor.Query<ISnugfitTuning>()->SetTuning(nullptr);
}

// A run reads the database's tuning afresh unless a tuning was handed over
// (ISnugfitTuning); handing over none goes back to the database.
TEST(SnugfitProcessor, AHandedTuningStandsInForTheDatabaseUntilTakenBack) {
    const quorl::FrameRate ntsc = quorl::kFrameRate_VideoNTSC;
    Glint::RegisterRenderComponents();
    auto processor = SnugfitFactory::CreateSnugfit();
    auto tuned = processor.Query<ISnugfitTuning>();
    ASSERT_TRUE(tuned);
    // Calm frames throughout: every edit blended, with the tuned transition.
    auto actions = CreateActionData(0);
    actions->AppendAction(kUnknownAction);
    for (int k = 1; k < 330; ++k) actions->AppendAction(5.0f + static_cast<float>(k % 7));
    processor.Query<ISnugfitActions>()->SetActionData(actions);
    const auto transitions = [&] {
        auto seq = MakeSequence(TickTime(330 * ntsc - 5), true, {0, 0, 64, 36}, ntsc);
        Vesk::InterfaceRef<Brio::ITimeTransform> transform;
        EXPECT_EQ(processor->Process(TickTime(300 * ntsc), seq, &transform), Vesk::kResultSuccess);
        CutPointList planned;
        processor.Query<ISnugfitResults>()->GetPlannedCuts(&planned);
        std::set<std::int64_t> frames;
        for (const CutPoint& c : planned) frames.insert(c.transitionDuration.GetTicks() / ntsc);
        return frames;
    };
    auto& db = tessel::debug::DebugDatabase::Instance();
    db.Clear();
    const std::string key = TuningKeyOf(&Tuning::numTransitionFrames).name;
    db.SetEntry(key, "2");
    EXPECT_EQ(transitions(), (std::set<std::int64_t>{2}));
    Tuning tuning;
    tuning.numTransitionFrames = 3;
    tuned->SetTuning(&tuning);
    tuning.numTransitionFrames = 1;  // the processor keeps its own copy
    EXPECT_EQ(transitions(), (std::set<std::int64_t>{3}));
    tuned->SetTuning(nullptr);
    db.SetEntry(key, "1");
    EXPECT_EQ(transitions(), (std::set<std::int64_t>{1}));
    db.Clear();
}

// What a run computed, handed out through ISnugfitResults: the measured
// store and its smoothed form, the plan with its action values and what the
// planning stage asked for, the aligned list, and the edits the tracks took.
TEST(SnugfitProcessor, ResultsOfTheLastRunAreHandedOut) {
    const quorl::FrameRate ntsc = quorl::kFrameRate_VideoNTSC;
    Glint::RegisterRenderComponents();
    auto processor = SnugfitFactory::CreateSnugfit();
    auto results = processor.Query<ISnugfitResults>();
    ASSERT_TRUE(results);
    // The same object, reached from each of its interfaces.
    EXPECT_EQ(results.Query<ISnugfit>().get(), processor.get());
    EXPECT_EQ(processor.Query<Vesk::IWeakReferenceCapable>().Query<ISnugfitResults>().get(), results.get());

    // Before a run there is nothing.
    EXPECT_FALSE(results->GetActionData());
    EXPECT_EQ(results->GetPlannedTarget(), quorl::kTime_Invalid);
    CutPointList planned, aligned, video, audio;
    results->GetPlannedCuts(&planned);
    EXPECT_TRUE(planned.empty());

    auto seq = MakeSequence(TickTime(330 * ntsc), true, {0, 0, 64, 36}, ntsc);
    Vesk::InterfaceRef<Brio::ITimeTransform> transform;
    ASSERT_EQ(processor->Process(TickTime(300 * ntsc - 3), seq, &transform), Vesk::kResultSuccess);
    auto actions = results->GetActionData();
    ASSERT_TRUE(actions);
    ASSERT_EQ(actions->GetFrameCount(), 330u);
    EXPECT_EQ(results->GetPlanningRate(), ntsc);
    EXPECT_EQ(results->GetPlannedTarget(), TickTime(300 * ntsc));
    EXPECT_EQ(results->GetPlannedFrameDelta(), -30);

    // The smoothed store is the planners' smoothing of the same values.
    std::vector<float> kernel;
    MakeGaussianKernel(kActionSmoothingSigma, &kernel);
    auto expected = actions->Clone();
    expected->Smooth(kernel);
    auto smoothed = results->GetSmoothedActionData();
    ASSERT_TRUE(smoothed);
    ASSERT_EQ(smoothed->GetFrameCount(), 330u);
    for (std::uint64_t f = 0; f < 330; ++f) ASSERT_EQ(smoothed->GetAction(f), expected->GetAction(f)) << f;

    results->GetPlannedCuts(&planned);
    results->GetAlignedCuts(&aligned);
    results->GetAppliedCuts(Spindle::kMediaType_Video, &video);
    results->GetAppliedCuts(Spindle::kMediaType_Audio, &audio);
    ASSERT_EQ(planned.size(), 30u);
    EXPECT_FALSE(aligned.empty());
    // The plan is the one made on the store handed out (the planner is
    // deterministic), action values and all, and the picture took every
    // edit as planned.
    CutPointList again;
    ASSERT_EQ(CreateCutOptimizerGreedy()->Optimize(actions, ntsc, -30, &again), Vesk::kResultSuccess);
    EXPECT_EQ(planned, again);
    EXPECT_EQ(video, planned);
    EXPECT_EQ(audio.size(), aligned.size());
    // The store is a copy: the next run leaves it be.
    ASSERT_EQ(processor->Process(Sec(9), MakeSequence(Sec(10)), &transform), Vesk::kResultSuccess);
    EXPECT_EQ(actions->GetFrameCount(), 330u);
    EXPECT_EQ(results->GetActionData()->GetFrameCount(), 1000u);  // 10 s of zeros at 100 fps
    EXPECT_EQ(results->GetPlanningRate(), SnugfitProcessor::kNoVideoPlanningRate);
    results->GetAppliedCuts(Spindle::kMediaType_Video, &video);
    EXPECT_TRUE(video.empty());
}

TEST(SnugfitProcessor, HasVideoNeedsATrackAndAFrameWithArea) {
    struct Case {
        const char* name;
        bool videoTrack;
        Brio::Rect bounds;
        bool expected;
    };
    const Case cases[] = {
        {"no video track", false, {0, 0, 640, 360}, false},
        {"track and frame", true, {0, 0, 64, 36}, true},
        {"offset frame", true, {10, 20, 74, 56}, true},
        {"zero width", true, {0, 0, 0, 360}, false},
        {"zero height", true, {0, 0, 640, 0}, false},
        {"inverted", true, {640, 0, 0, 360}, false},
        {"area wraps to zero in 32 bits", true, {0, 0, 65536, 65536}, false},
    };
    auto processor = SnugfitFactory::CreateSnugfit();
    for (const auto& c : cases) EXPECT_EQ(Concrete(processor).HasVideo(MakeSequence(Sec(1), c.videoTrack, c.bounds)), c.expected) << c.name;
    EXPECT_THROW(Concrete(processor).HasVideo({}), Vesk::NullInterfaceException);
}

TEST(SnugfitProcessor, AZeroWidthVideoGroupIsPlannedAsAudioOnly) {
    auto processor = SnugfitFactory::CreateSnugfit();
    auto log = Record(processor);
    Vesk::InterfaceRef<Brio::ITimeTransform> transform;
    ASSERT_EQ(processor->Process(Sec(9), MakeSequence(Sec(10), true, {0, 0, 0, 360}), &transform), Vesk::kResultSuccess);
    ASSERT_EQ(log->calls.size(), 1u);
    EXPECT_EQ(log->calls[0].rate, k100fps);
    EXPECT_EQ(log->calls[0].frameCount, 1000u);
    EXPECT_EQ(log->calls[0].delta, -100);
}

TEST(SnugfitProcessor, CancelDuringARunReportsCancelledAndABeforehandCancelIsForgotten) {
    auto processor = SnugfitFactory::CreateSnugfit();
    auto log = Record(processor);
    Vesk::InterfaceRef<Brio::ITimeTransform> transform;

    processor->Cancel();  // no planner yet: only the flag, which the next run clears
    EXPECT_EQ(processor->Process(Sec(9), MakeSequence(Sec(10)), &transform), Vesk::kResultSuccess);
    EXPECT_TRUE(transform);
    processor->Cancel();  // between runs: reaches the held planner, and is then forgotten
    EXPECT_EQ(log->cancels, 1);
    EXPECT_EQ(processor->Process(Sec(9), MakeSequence(Sec(10)), &transform), Vesk::kResultSuccess);

    // Cancelled while the planner works (the planner itself succeeds): the run
    // reports cancellation, and the cancel reached the planner.
    ISnugfit* raw = processor.get();
    log->duringOptimize = [raw] { raw->Cancel(); };
    Vesk::InterfaceRef<Brio::ITimeTransform> cancelledTransform;
    EXPECT_EQ(processor->Process(Sec(9), MakeSequence(Sec(10)), &cancelledTransform), Vesk::kResultCancelled);
    EXPECT_EQ(log->cancels, 2);
}

TEST(SnugfitProcessor, CancelFromAnotherThreadWhileRunsReplaceThePlanner) {
    auto processor = SnugfitFactory::CreateSnugfit();
    auto log = Record(processor);
    // A canceller that never stops, racing the runs as they replace the
    // planner; and in every run one cancel from another thread made while the
    // planner works, so that each run sees a cancel whatever the timing.
    std::atomic<bool> stop{false};
    std::thread canceller([&] {
        while (!stop) processor->Cancel();
    });
    log->duringOptimize = [&processor] { std::thread([&processor] { processor->Cancel(); }).join(); };
    for (int i = 0; i < 30; ++i) {
        Vesk::InterfaceRef<Brio::ITimeTransform> transform;
        const Vesk::Result r = processor->Process(TickTime(Sec(1).GetTicks() / 2), MakeSequence(Sec(1)), &transform);
        EXPECT_EQ(r, Vesk::kResultCancelled) << "run " << i << ": " << Vesk::ResultName(r);
    }
    stop = true;
    canceller.join();
    EXPECT_EQ(log->made, 30);
    EXPECT_EQ(log->alive, 1);  // each run released the planner of the run before
    EXPECT_GE(log->cancels, 1);
}

TEST(SnugfitProcessor, FailingPlannerEndsTheRunAndLeavesTheOutReference) {
    auto processor = SnugfitFactory::CreateSnugfit();
    auto log = Record(processor);
    Vesk::InterfaceRef<Brio::ITimeTransform> transform;
    ASSERT_EQ(processor->Process(Sec(9), MakeSequence(Sec(10)), &transform), Vesk::kResultSuccess);
    const Brio::ITimeTransform* first = transform.get();

    log->result = Vesk::kResultFailed;
    EXPECT_EQ(processor->Process(Sec(8), MakeSequence(Sec(10)), &transform), Vesk::kResultFailed);
    EXPECT_EQ(transform.get(), first);

    // No planner at all: the planning stage fails.
    Concrete(processor).SetPlannerFactoryForTesting([] { return Vesk::InterfaceRef<ICutOptimizer>(); });
    EXPECT_EQ(processor->Process(Sec(8), MakeSequence(Sec(10)), &transform), Vesk::kResultFailed);
    EXPECT_EQ(transform.get(), first);

    EXPECT_THROW(processor->Process(Sec(8), {}, &transform), Vesk::NullInterfaceException);
    EXPECT_THROW(processor->Process(Sec(8), MakeSequence(Sec(10)), nullptr), Vesk::NullInterfaceException);
}

TEST(SnugfitProcessor, ASecondRunReleasesTheFirstPlannerAndTransformsOutliveTheProcessor) {
    auto processor = SnugfitFactory::CreateSnugfit();
    auto log = Record(processor);
    Vesk::InterfaceRef<Brio::ITimeTransform> first, second;
    ASSERT_EQ(processor->Process(Sec(9), MakeSequence(Sec(10)), &first), Vesk::kResultSuccess);
    EXPECT_EQ(log->alive, 1);
    ASSERT_EQ(processor->Process(Sec(12), MakeSequence(Sec(10)), &second), Vesk::kResultSuccess);
    EXPECT_EQ(log->made, 2);
    EXPECT_EQ(log->alive, 1);
    processor = nullptr;  // the processor and its planner go
    EXPECT_EQ(log->alive, 0);
    EXPECT_EQ(first->TransformTime(Sec(10)), Sec(9));
    EXPECT_EQ(second->TransformTime(Sec(10)), Sec(12));
}

TEST(SnugfitProcessor, StageProgressMapsIntoTheWholeAndCanBeSwitchedOff) {
    auto processor = SnugfitFactory::CreateSnugfit();
    SnugfitProcessor& p = Concrete(processor);
    std::vector<float> seen;
    processor->SetProgressCallback([&seen](float v) { seen.push_back(v); });
    // scale x p + offset: a stage with offset 0.25 and share 0.5.
    for (float fraction : {0.0f, 0.5f, 1.0f}) p.ReportStageProgress(0.25f, 0.5f, fraction);
    EXPECT_EQ(seen, (std::vector<float>{0.25f, 0.5f, 0.75f}));

    std::vector<float> other;
    processor->SetProgressCallback([&other](float v) { other.push_back(v); });
    p.ReportStageProgress(0.25f, 0.5f, 0.5f);
    processor->SetProgressCallback({});
    p.ReportStageProgress(0.25f, 0.5f, 1.0f);
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(other, std::vector<float>{0.5f});
}

TEST(SnugfitProcessor, ARunWithoutVideoGivesTheSoundThreeQuartersOfTheProgress) {
    // The weights are the processor's own: no analysis, 0.75 for the audio
    // alignment, 0.25 for the edits, which report their half-way point and end.
    auto processor = SnugfitFactory::CreateSnugfit();
    auto log = Record(processor);
    std::vector<float> seen;
    std::size_t beforePlanning = 0;
    processor->SetProgressCallback([&seen](float v) { seen.push_back(v); });
    log->duringOptimize = [&] { beforePlanning = seen.size(); };
    Vesk::InterfaceRef<Brio::ITimeTransform> transform;
    ASSERT_EQ(processor->Process(Sec(9), MakeSequence(Sec(10)), &transform), Vesk::kResultSuccess);
    EXPECT_EQ(beforePlanning, 0u) << "nothing to analyse, nothing to report before the plan";
    ASSERT_GE(seen.size(), 3u);
    const std::size_t aligned = seen.size() - 2;
    for (std::size_t i = 0; i < aligned; ++i) {
        EXPECT_GE(seen[i], 0.0f) << i;
        EXPECT_LT(seen[i], 0.75f) << i;
    }
    EXPECT_GT(seen[aligned - 1], 0.6f) << "the aligner's last report is near the end of its share";
    EXPECT_EQ(seen[aligned], 0.875f);
    EXPECT_EQ(seen[aligned + 1], 1.0f);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

}  // namespace
