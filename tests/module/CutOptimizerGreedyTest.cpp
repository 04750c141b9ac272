#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "toolkit/ActionData.h"
#include "planning/CutOptimizerGreedy.h"
#include "tessel/DebugDatabase.h"

namespace Snugfit {
namespace {

using quorl::FrameRate;
using quorl::TickTime;

Vesk::InterfaceRef<IActionData> Store(const std::vector<float>& values) {
    Vesk::InterfaceRef<IActionData> a = CreateActionData(0);
    for (float v : values) a->AppendAction(v);
    return a;
}

// A generated action curve at 60 fps: shots of 1 to 6 s, each either still
// (0 to 0.3: nothing moves, only noise) or moving (a random walk between 2 and
// 25), every new shot opening with a scene cut (one frame of 45 to 120, the
// frames two either side being ordinary). With gaps, the first frame has no
// measure (no frame before it) and every 1500 to 4000 frames one to three
// frames are missing (frames the renderer did not deliver).
std::vector<float> GeneratedCurve(std::size_t frames, unsigned seed, bool gaps) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<float> v;
    v.reserve(frames);
    float level = 8.0f;
    while (v.size() < frames) {
        const std::size_t shot = 60 + static_cast<std::size_t>(unit(rng) * 300.0f);
        const bool still = unit(rng) < 0.3f;
        if (!v.empty()) v.push_back(45.0f + 75.0f * unit(rng));
        for (std::size_t i = 0; i < shot && v.size() < frames; ++i) {
            if (still) {
                v.push_back(0.3f * unit(rng));
            } else {
                level = std::clamp(level + 2.0f * (unit(rng) - 0.5f), 2.0f, 25.0f);
                v.push_back(level);
            }
        }
    }
    v.resize(frames);
    if (gaps) {
        v[0] = kUnknownAction;
        for (std::size_t f = 1500 + static_cast<std::size_t>(unit(rng) * 2500.0f); f + 3 < frames;
             f += 1500 + static_cast<std::size_t>(unit(rng) * 2500.0f)) {
            const std::size_t run = 1 + static_cast<std::size_t>(unit(rng) * 3.0f);
            for (std::size_t i = 0; i < run; ++i) v[f + i] = kUnknownAction;
        }
    }
    return v;
}

struct Plan {
    Vesk::Result result = 0;
    CutPointList cuts;
};

Plan RunPlan(const std::vector<float>& values, std::int64_t delta, FrameRate rate = quorl::kFrameRate_60,
             CutFrameSearch search = CutFrameSearch::kIndexed) {
    Vesk::InterfaceRef<ICutOptimizer> planner = CreateCutOptimizerGreedy();
    Vesk::InterfaceRef<CutOptimizerGreedy> greedy = planner.QueryId<CutOptimizerGreedy>(CutOptimizerGreedy::kClassID);
    Plan p;
    p.result = greedy->Plan(Store(values), rate, delta, &p.cuts, search);
    return p;
}

bool SortedByFrame(const CutPointList& cuts) {
    return std::is_sorted(cuts.begin(), cuts.end(), [](const CutPoint& a, const CutPoint& b) { return a.frame < b.frame; });
}

// The smallest distance between neighbouring cut points and from the ends; the list must be sorted.
std::uint64_t SmallestGap(const CutPointList& cuts, std::uint64_t frameCount) {
    std::uint64_t gap = frameCount;
    for (std::size_t i = 0; i < cuts.size(); ++i) {
        gap = std::min({gap, cuts[i].frame, frameCount - cuts[i].frame});
        if (i > 0) gap = std::min(gap, cuts[i].frame - cuts[i - 1].frame);
    }
    return gap;
}

// Nothing more fits at spacing 3: every frame 3 or more from the ends has a
// cut point within 2 frames, unless it lies within 7 frames (the smoothing
// kernel's radius) of a frame without a measure. The list must be sorted.
void ExpectNoFrameLeftFree(const CutPointList& cuts, const std::vector<float>& values) {
    ASSERT_FALSE(cuts.empty());
    const std::uint64_t frameCount = values.size();
    std::vector<bool> nearUnknown(values.size(), false);
    for (std::size_t f = 0; f < values.size(); ++f)
        if (values[f] == kUnknownAction)
            for (std::size_t g = f >= 7 ? f - 7 : 0; g <= f + 7 && g < values.size(); ++g) nearUnknown[g] = true;
    std::size_t i = 0;
    int free = 0;
    for (std::uint64_t f = 3; f <= frameCount - 3; ++f) {
        while (i + 1 < cuts.size() && cuts[i + 1].frame <= f) ++i;
        std::uint64_t nearest = cuts[i].frame > f ? cuts[i].frame - f : f - cuts[i].frame;
        if (i + 1 < cuts.size()) nearest = std::min(nearest, cuts[i + 1].frame - f);
        if (nearest >= 3 && !nearUnknown[f] && ++free <= 5) ADD_FAILURE() << "frame " << f << " was left free";
    }
    EXPECT_EQ(free, 0);
}

class GreedyPlannerTest : public ::testing::Test {
protected:
    void SetUp() override { tessel::debug::DebugDatabase::Instance().Clear(); }
    void TearDown() override { tessel::debug::DebugDatabase::Instance().Clear(); }
    static void Set(const std::string& key, const std::string& value) { tessel::debug::DebugDatabase::Instance().SetEntry(key, value); }
};

TEST(GreedyPieces, GaussianKernelHasRadiusSevenAndSumsToOne) {
    std::vector<float> k;
    MakeGaussianKernel(2.0f, &k);
    ASSERT_EQ(k.size(), 15u);
    double sum = 0.0;
    for (std::size_t i = 0; i < k.size(); ++i) {
        sum += k[i];
        EXPECT_EQ(k[i], k[14 - i]) << i;
        if (i < 7) {
            EXPECT_LT(k[i], k[i + 1]) << i;
        }
    }
    EXPECT_NEAR(sum, 1.0, 1e-6);
    // exp(-49 / 8) relative to the centre: the tails are kept, not cut to zero.
    EXPECT_NEAR(k[0] / k[7], std::exp(-49.0 / 8.0), 1e-6);
}

TEST(GreedyPieces, StartingSpacingFollowsTheShareOfFramesChanged) {
    struct Case {
        std::int64_t delta;
        std::uint64_t frames;
        std::uint64_t spacing;
    };
    const Case cases[] = {
        {-50, 1000, 8},      {-80, 1000, 7}, {-100, 1000, 6}, {-120, 1000, 5},
        {-500, 1000, 5},     {100, 1000, 6}, {-1, 1000, 8},  // 1 / 0.0018 is far above 8
        {0, 1000, 8},                                        // 1 / 0 is infinite: out of the 32-bit range
        {1, 10000000000, 8},                                 // the ratio rounds to exactly 1 in single precision
        {-5, 0, 5},                                          // no frames: an infinite share
    };
    for (const Case& c : cases) EXPECT_EQ(StartingSpacing(c.delta, c.frames), c.spacing) << c.delta << " over " << c.frames;
}

TEST_F(GreedyPlannerTest, DeltaZeroEmptiesTheListAndSucceeds) {
    Vesk::InterfaceRef<ICutOptimizer> planner = CreateCutOptimizerGreedy();
    CutPointList cuts(3);
    EXPECT_EQ(planner->Optimize(Store(GeneratedCurve(5000, 1, false)), quorl::kFrameRate_60, 0, &cuts), Vesk::kResultSuccess);
    EXPECT_TRUE(cuts.empty());
    EXPECT_THROW(planner->Optimize(Vesk::InterfaceRef<IActionData>(), quorl::kFrameRate_60, -1, &cuts), Vesk::NullInterfaceException);
}

TEST_F(GreedyPlannerTest, ShortSequenceIsOneWindowOverAllFrames) {
    // 1999 frames of motion with six calm dips, the last one 9 frames from the end.
    std::vector<float> v(1999, 10.0f);
    const std::uint64_t dips[] = {20, 400, 800, 1200, 1600, 1990};
    for (std::uint64_t d : dips) v[d] = 1.0f;
    const Plan p = RunPlan(v, -6);
    EXPECT_EQ(p.result, Vesk::kResultSuccess);
    ASSERT_EQ(p.cuts.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(p.cuts[i].frame, dips[i]);
        EXPECT_EQ(p.cuts[i].type, kCutPointType_CutBlend);
    }
}

TEST_F(GreedyPlannerTest, CutPointsKeepTheSpacingFromEachOtherAndTheEnds) {
    struct Case {
        unsigned seed;
        std::size_t frames;
        std::int64_t delta;
        bool placeable;  // else more than the greedy passes can place
    };
    // A quarter of the frames is beyond them here: spacing 3 would hold a
    // third, but the frames placed at wider spacings in the earlier cycles
    // leave gaps of 4 and 5 that nothing can fill.
    const Case cases[] = {
        {11, 30000, -300, true}, {12, 30000, -3000, true}, {13, 30000, -7500, false}, {14, 30000, 3000, true}, {15, 20000, -9000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "seed " << c.seed << ", delta " << c.delta);
        const std::vector<float> v = GeneratedCurve(c.frames, c.seed, true);
        const Plan p = RunPlan(v, c.delta);
        ASSERT_TRUE(SortedByFrame(p.cuts));
        EXPECT_GE(SmallestGap(p.cuts, c.frames), 3u);
        if (c.placeable) {
            EXPECT_EQ(p.result, Vesk::kResultSuccess);
            EXPECT_EQ(p.cuts.size(), static_cast<std::size_t>(std::abs(c.delta)));
        } else {
            EXPECT_EQ(p.result, Vesk::kResultFailed);
            EXPECT_LT(p.cuts.size(), static_cast<std::size_t>(std::abs(c.delta)));
            // What was placed stays: a cut point keeps at most 5 frames from
            // taking one at spacing 3 (itself and two either side), so a fill
            // at that spacing reaches a fifth of the frames at the least.
            EXPECT_GE(p.cuts.size(), c.frames / 5);
            // Asked for more than a third, the last cycle's quota covers every window whole.
            if (static_cast<std::size_t>(std::abs(c.delta)) * 3 > c.frames) ExpectNoFrameLeftFree(p.cuts, v);
        }
        // One cycle suffices for a small change, so the starting spacing holds throughout.
        if (c.delta == -300) {
            EXPECT_GE(SmallestGap(p.cuts, c.frames), StartingSpacing(c.delta, c.frames));
        }
    }

    // Within one selection, cut points already in the list (from an earlier
    // pass) count like those placed by it.
    std::vector<float> flat(600, 1.0f);
    CutPointList out;
    for (std::uint64_t f : {100u, 103u, 300u}) out.push_back(MakeCutPoint({0.0f, f}, quorl::kFrameRate_60, kCutPointType_Cut, quorl::kTime_Zero));
    std::atomic<bool> cancel{false};
    CutFrameSelector selector;
    const std::uint64_t placed = selector.SelectCutFrames(
        Store(flat), 1000, [](const ScoredFrame& a, const ScoredFrame& b) { return a.action < b.action; }, [](const ScoredFrame&) { return true; },
        [](const ScoredFrame&, const Vesk::InterfaceRef<IActionData>&) { return true; },
        [](const ScoredFrame& s) { return MakeCutPoint(s, quorl::kFrameRate_60, kCutPointType_CutBlend, quorl::kTime_Zero); }, 10000, 2000, 6, cancel,
        &out);
    EXPECT_GT(placed, 50u);
    std::stable_sort(out.begin(), out.end(), [](const CutPoint& a, const CutPoint& b) { return a.frame < b.frame; });
    // 100 and 103 were closer than 6 before the selection; every other gap holds 6.
    for (std::size_t i = 1; i < out.size(); ++i) {
        if (out[i].frame != 103) {
            EXPECT_GE(out[i].frame - out[i - 1].frame, 6u) << out[i].frame;
        }
    }
    EXPECT_GE(out.front().frame, 6u);
    EXPECT_LE(out.back().frame, 600u - 6u);
}

// 6000 frames of motion (8 to 12) with: a scene cut at 1000 (100, neighbours
// about 10); one at 2500 whose value 60 is exactly twice the frame two after
// it (30); a bright frame at 4000 (50) that is not twice the 26 two after it;
// and a still run 3000 ... 3009 (0.1).
std::vector<float> KindsCurve() {
    std::vector<float> v = GeneratedCurve(6000, 7, false);
    for (float& x : v) x = 8.0f + std::fmod(x, 4.0f);
    v[1000] = 100.0f;
    v[2500] = 60.0f;
    v[2502] = 30.0f;
    v[4000] = 50.0f;
    v[4002] = 26.0f;
    for (std::size_t f = 3000; f < 3010; ++f) v[f] = 0.1f;
    return v;
}

struct KindsCase {
    double fps;
    FrameRate rate;
    std::int64_t transitionFrames;  // 0.2 s, at most 4 frames
};

class GreedyKindsTest : public GreedyPlannerTest, public ::testing::WithParamInterface<KindsCase> {};

TEST_P(GreedyKindsTest, RemovingTakesSpikesThenStillsThenBlends) {
    const KindsCase c = GetParam();
    const std::vector<float> v = KindsCurve();
    const Plan p = RunPlan(v, -40, c.rate);
    EXPECT_EQ(p.result, Vesk::kResultSuccess);
    ASSERT_EQ(p.cuts.size(), 40u);
    std::vector<std::uint64_t> hard;
    for (const CutPoint& cut : p.cuts) {
        SCOPED_TRACE(testing::Message() << "frame " << cut.frame);
        EXPECT_EQ(cut.time, TickTime(static_cast<std::int64_t>(cut.frame), c.rate));
        EXPECT_EQ(cut.duration, TickTime(c.rate));
        EXPECT_EQ(cut.crossfadeMix, 0.0f);
        if (cut.type == kCutPointType_Cut) {
            hard.push_back(cut.frame);
            EXPECT_EQ(cut.transitionDuration, quorl::kTime_Zero);
            EXPECT_EQ(cut.action, v[cut.frame]);
        } else {
            EXPECT_EQ(cut.type, kCutPointType_CutBlend);
            EXPECT_EQ(cut.transitionDuration, TickTime(c.transitionFrames, c.rate));
        }
    }
    // The still run gives 3000 and 3008: equal values go in frame order, 8 apart.
    EXPECT_EQ(hard, (std::vector<std::uint64_t>{1000, 2500, 3000, 3008}));
}

TEST_P(GreedyKindsTest, AddingRepeatsStillsHardAndTheRestBlended) {
    const KindsCase c = GetParam();
    const Plan p = RunPlan(KindsCurve(), 40, c.rate);
    EXPECT_EQ(p.result, Vesk::kResultSuccess);
    ASSERT_EQ(p.cuts.size(), 40u);
    std::vector<std::uint64_t> hard;
    for (const CutPoint& cut : p.cuts) {
        if (cut.type == kCutPointType_Duplicate) {
            hard.push_back(cut.frame);
        } else {
            EXPECT_EQ(cut.type, kCutPointType_DuplicateBlend) << cut.frame;
            EXPECT_EQ(cut.transitionDuration, TickTime(c.transitionFrames, c.rate));
        }
    }
    EXPECT_EQ(hard, (std::vector<std::uint64_t>{3000, 3008}));
}

INSTANTIATE_TEST_SUITE_P(Rates, GreedyKindsTest,
                         ::testing::Values(KindsCase{20, quorl::kTicksPerSecond / 20, 4}, KindsCase{30, quorl::kFrameRate_30, 4},
                                           KindsCase{60, quorl::kFrameRate_60, 4}, KindsCase{10, quorl::kTicksPerSecond / 10, 2}),
                         [](const auto& info) { return std::to_string(static_cast<int>(info.param.fps)) + "fps"; });

TEST_F(GreedyPlannerTest, TuningKeysTakeEffect) {
    const std::vector<float> v = KindsCurve();
    auto hardFrames = [](const Plan& p) {
        std::vector<std::uint64_t> f;
        for (const CutPoint& c : p.cuts)
            if (c.type == kCutPointType_Cut || c.type == kCutPointType_Duplicate) f.push_back(c.frame);
        return f;
    };
    auto blendTransitions = [](const Plan& p) {
        std::vector<TickTime> t;
        for (const CutPoint& c : p.cuts)
            if (c.type == kCutPointType_CutBlend || c.type == kCutPointType_DuplicateBlend) t.push_back(c.transitionDuration);
        std::sort(t.begin(), t.end());
        t.erase(std::unique(t.begin(), t.end()), t.end());
        return t;
    };
    const FrameRate r60 = quorl::kFrameRate_60, r30 = quorl::kFrameRate_30;

    Set("Orr.Pacewell.MaxTransitionTime", "0.0");
    Plan p = RunPlan(v, -40, r60);
    EXPECT_EQ(p.result, Vesk::kResultSuccess);
    EXPECT_EQ(blendTransitions(p), std::vector<TickTime>{quorl::kTime_Zero});
    EXPECT_EQ(hardFrames(p).size(), 4u);  // the kinds stay: blends with no transition

    tessel::debug::DebugDatabase::Instance().Clear();
    Set("Orr.Pacewell.NumTransitionFrames", "12 frames");
    EXPECT_EQ(blendTransitions(RunPlan(v, -40, r60)), std::vector<TickTime>{TickTime(12, r60)});  // 0.2 s is 12 frames at 60 fps
    EXPECT_EQ(blendTransitions(RunPlan(v, -40, r30)), std::vector<TickTime>{TickTime(6, r30)});   // ... and only 6 at 30 fps
    Set("Orr.Pacewell.NumTransitionFrames", "2");
    EXPECT_EQ(blendTransitions(RunPlan(v, 40, r30)), std::vector<TickTime>{TickTime(2, r30)});

    Set("Orr.Pacewell.EditCutPoints", "false");
    EXPECT_EQ(hardFrames(RunPlan(v, -40, r60)), (std::vector<std::uint64_t>{3000, 3008}));
    Set("Orr.Pacewell.EditCutPoints", "true");
    EXPECT_EQ(hardFrames(RunPlan(v, 40, r60)), (std::vector<std::uint64_t>{1000, 2500, 3000, 3008}));
}

TEST_F(GreedyPlannerTest, FramesWithoutMeasureAreNeverChosen) {
    // Motion at 10, calm (0.6) from 1985 to 2015 and 3985 to 4015, and no
    // measure at 2000 and 4000: as spikes they would be peaks (huge beside 0.6),
    // and smoothing marks every frame within 7 of them.
    std::vector<float> v(6000, 10.0f);
    for (std::size_t centre : {2000u, 4000u}) {
        for (std::size_t f = centre - 15; f <= centre + 15; ++f) v[f] = 0.6f;
        v[centre] = kUnknownAction;
    }
    for (std::int64_t delta : {-12, 12}) {
        SCOPED_TRACE(delta);
        const Plan p = RunPlan(v, delta);
        EXPECT_EQ(p.result, Vesk::kResultSuccess);
        bool nearCalm = false;
        for (const CutPoint& c : p.cuts) {
            for (std::uint64_t centre : {2000u, 4000u}) {
                const std::uint64_t d = c.frame > centre ? c.frame - centre : centre - c.frame;
                EXPECT_GT(d, 7u) << c.frame;
                nearCalm = nearCalm || d <= 15;
            }
        }
        // The calm frames just outside the marked ones are taken: the test region tempts the planner.
        EXPECT_TRUE(nearCalm);
    }
}

// A store that calls a hook when its values have been read a given number of times.
class HookedStore final : public Vesk::CountedObject<HookedStore, IActionData> {
public:
    static const auto& Interfaces() {
        static constexpr Vesk::InterfaceEntry<HookedStore> table[] = {
            Vesk::Entry<HookedStore, IActionData>(IActionData::kIID),
            Vesk::Entry<HookedStore, IActionData>(Vesk::kIID_VeskUnknown),
        };
        return table;
    }
    HookedStore(Vesk::InterfaceRef<IActionData> inner, std::uint64_t trigger, std::function<void()> hook)
        : inner(std::move(inner)), trigger(trigger), hook(std::move(hook)) {}
    void Smooth(const std::vector<float>& kernel) override { inner->Smooth(kernel); }
    float GetAction(std::uint64_t frame) override {
        if (++reads == trigger) hook();
        return inner->GetAction(frame);
    }
    std::uint64_t GetFrameCount() override { return inner->GetFrameCount(); }
    void AppendAction(float value) override { inner->AppendAction(value); }
    Vesk::InterfaceRef<IActionData> Clone() override { return inner->Clone(); }

private:
    friend class Vesk::CountedObject<HookedStore, IActionData>;
    ~HookedStore() override = default;
    Vesk::InterfaceRef<IActionData> inner;
    std::uint64_t trigger, reads = 0;
    std::function<void()> hook;
};

TEST_F(GreedyPlannerTest, CancelFromAnotherThreadGivesFailureAndASortedPartialList) {
    const std::size_t frames = 40000;
    const std::vector<float> v = GeneratedCurve(frames, 21, false);
    for (CutFrameSearch search : {CutFrameSearch::kIndexed, CutFrameSearch::kLiteral}) {
        Vesk::InterfaceRef<ICutOptimizer> planner = CreateCutOptimizerGreedy();
        Vesk::InterfaceRef<CutOptimizerGreedy> greedy = planner.QueryId<CutOptimizerGreedy>(CutOptimizerGreedy::kClassID);
        // Half way through the second reading of the values: after the spike pass has placed its frames.
        auto store = Vesk::CreateCounted<IActionData, HookedStore>(Store(v), frames + frames / 2, [&planner] {
            std::thread other([&planner] { planner->Cancel(); });
            other.join();
        });
        CutPointList cuts;
        EXPECT_EQ(greedy->Plan(store, quorl::kFrameRate_60, -4000, &cuts, search), Vesk::kResultFailed);
        EXPECT_FALSE(cuts.empty());
        EXPECT_LT(cuts.size(), 4000u);
        EXPECT_TRUE(SortedByFrame(cuts));
    }
    // A cancel before the call is cleared when planning starts.
    Vesk::InterfaceRef<ICutOptimizer> planner = CreateCutOptimizerGreedy();
    planner->Cancel();
    CutPointList cuts;
    EXPECT_EQ(planner->Optimize(Store(v), quorl::kFrameRate_60, -400, &cuts), Vesk::kResultSuccess);
    EXPECT_EQ(cuts.size(), 400u);
}

TEST_F(GreedyPlannerTest, RequestBeyondSpacingThreeFailsWithEveryPlaceableFrame) {
    const std::size_t frames = 1000;
    const std::vector<float> v = GeneratedCurve(frames, 5, false);
    const Plan p = RunPlan(v, -600);
    EXPECT_EQ(p.result, Vesk::kResultFailed);
    ASSERT_TRUE(SortedByFrame(p.cuts));
    EXPECT_GE(SmallestGap(p.cuts, frames), 3u);
    EXPECT_LT(p.cuts.size(), 600u);
    ExpectNoFrameLeftFree(p.cuts, v);
}

TEST(GreedySelection, EqualValuesAreTakenInFrameOrder) {
    const auto flat = Store(std::vector<float>(100, 1.0f));
    const ScoredFrameOrder orders[] = {[](const ScoredFrame& a, const ScoredFrame& b) { return a.action < b.action; },
                                       [](const ScoredFrame& a, const ScoredFrame& b) { return a.action > b.action; }};
    for (CutFrameSearch search : {CutFrameSearch::kIndexed, CutFrameSearch::kLiteral}) {
        for (const ScoredFrameOrder& order : orders) {
            CutFrameSelector selector(search);
            CutPointList out;
            std::atomic<bool> cancel{false};
            EXPECT_EQ(selector.SelectCutFrames(
                          flat, 3, order, [](const ScoredFrame&) { return true; },
                          [](const ScoredFrame&, const Vesk::InterfaceRef<IActionData>&) { return true; },
                          [](const ScoredFrame& s) { return MakeCutPoint(s, quorl::kFrameRate_60, kCutPointType_Cut, quorl::kTime_Zero); }, 10000,
                          2000, 5, cancel, &out),
                      3u);
            ASSERT_EQ(out.size(), 3u);
            EXPECT_EQ(out[0].frame, 5u);
            EXPECT_EQ(out[1].frame, 10u);
            EXPECT_EQ(out[2].frame, 15u);
        }
    }
}

TEST_F(GreedyPlannerTest, SmallRequestOnALongCurveGivesExactlyThatMany) {
    // Asking for very few frames over 200,000 leaves each window's quota far
    // below one frame; the count must still stop at what was asked.
    const std::vector<float> v = GeneratedCurve(200000, 3, true);
    for (std::int64_t delta : {-1, -2, -37, 1, 5}) {
        SCOPED_TRACE(delta);
        const Plan p = RunPlan(v, delta);
        EXPECT_EQ(p.result, Vesk::kResultSuccess);
        EXPECT_EQ(p.cuts.size(), static_cast<std::size_t>(std::abs(delta)));
    }
}

TEST_F(GreedyPlannerTest, IndexedSearchPlansExactlyAsTheLiteralScan) {
    struct Case {
        unsigned seed;
        std::size_t frames;
        bool gaps;
        std::int64_t delta;
    };
    const Case cases[] = {
        {31, 15000, false, -150}, {32, 15000, true, -1500}, {33, 15000, true, 750},
        {34, 12000, false, 3000}, {35, 8000, true, -2800},  // more than spacing 3 allows: several cycles, then failure
        {36, 2500, true, -100},   {37, 15000, true, -4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "seed " << c.seed << ", delta " << c.delta);
        const std::vector<float> v = GeneratedCurve(c.frames, c.seed, c.gaps);
        const Plan indexed = RunPlan(v, c.delta, quorl::kFrameRate_60, CutFrameSearch::kIndexed);
        const Plan literal = RunPlan(v, c.delta, quorl::kFrameRate_60, CutFrameSearch::kLiteral);
        EXPECT_EQ(indexed.result, literal.result);
        EXPECT_FALSE(literal.cuts.empty());
        EXPECT_EQ(indexed.cuts, literal.cuts);
    }
}

}  // namespace
}  // namespace Snugfit
