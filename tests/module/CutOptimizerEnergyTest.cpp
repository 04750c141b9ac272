#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <functional>
#include <limits>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include "toolkit/ActionData.h"
#include "planning/CutOptimizerEnergyMinimization.h"
#include "tessel/DebugDatabase.h"

namespace Snugfit {
namespace {

using quorl::FrameRate;

constexpr FrameRate kRate25 = quorl::kTicksPerSecond / 25;
constexpr float kU = kUnknownAction;

Vesk::InterfaceRef<IActionData> Store(const std::vector<float>& values) {
    Vesk::InterfaceRef<IActionData> a = CreateActionData(0);
    for (float v : values) a->AppendAction(v);
    return a;
}

// The visible cost of an edit at cut point p, written out from the edit's
// meaning: removing frame p - 1 joins p - 2 to p, so what is seen is the
// smaller change next to the lost frame; repeating frame p (shown twice)
// stops the motion for a frame, hidden in the calmer of the two pairs of
// changes around it (into p, and out of it). Infinity where the planner may
// not edit.
double VisibleCost(const std::vector<float>& a, std::size_t p, bool repeating, const std::vector<float>& extra) {
    const double inf = std::numeric_limits<double>::infinity();
    if (a.size() < 6 || p < 3 || p > a.size() - 3) return inf;
    double c;
    if (repeating) {
        for (std::size_t k = p - 1; k <= p + 2; ++k)
            if (a[k] == kU) return inf;
        // A picture the source shows exactly twice would show three times.
        const auto same = [&](std::size_t k) { return k > 0 && k < a.size() && a[k] != kU && a[k] < 0.5f; };
        std::size_t run = 1;
        for (std::size_t k = p; same(k) && run < 3; --k) ++run;
        for (std::size_t k = p + 1; same(k) && run < 3; ++k) ++run;
        if (run == 2) return inf;
        c = std::min(std::max(a[p - 1], a[p]), std::max(a[p + 1], a[p + 2]));
    } else {
        if (a[p - 1] == kU || a[p] == kU) return inf;
        c = std::min(a[p - 1], a[p]);
    }
    return c + (p < extra.size() ? extra[p] : 0.0);
}

struct Best {
    double cost = std::numeric_limits<double>::infinity();
    bool found = false;
};

// Every set of `count` candidates pairwise at least `spacing` apart.
Best BruteForce(const std::vector<double>& cost, std::size_t count, std::size_t spacing) {
    Best best;
    std::vector<std::size_t> chosen;
    std::function<void(std::size_t, double)> walk = [&](std::size_t from, double sum) {
        if (chosen.size() == count) {
            best.found = true;
            best.cost = std::min(best.cost, sum);
            return;
        }
        for (std::size_t p = from; p < cost.size(); ++p) {
            if (std::isinf(cost[p])) continue;
            chosen.push_back(p);
            walk(p + spacing, sum + cost[p]);
            chosen.pop_back();
        }
    };
    walk(0, 0.0);
    return best;
}

struct Outcome {
    Vesk::Result result = 0;
    CutPointList cuts;
    double gap = 0.0;
    std::uint64_t spacing = 0;
};

Outcome PlanWith(const std::vector<float>& values, std::int64_t delta, const std::vector<float>& extra = {}, FrameRate rate = kRate25) {
    Vesk::InterfaceRef<ICutOptimizer> planner = CreateCutOptimizerEnergyMinimization();
    auto energy = planner.QueryId<CutOptimizerEnergyMinimization>(CutOptimizerEnergyMinimization::kClassID);
    energy->SetExtraCosts(extra);
    Outcome o;
    o.result = planner->Optimize(Store(values), rate, delta, &o.cuts);
    o.gap = energy->LastOptimalityGap();
    o.spacing = energy->LastSpacing();
    return o;
}

// Sorted, and neighbours at least `spacing` apart.
void ExpectSpaced(const CutPointList& cuts, std::uint64_t spacing) {
    for (std::size_t i = 1; i < cuts.size(); ++i) {
        ASSERT_LT(cuts[i - 1].frame, cuts[i].frame);
        EXPECT_GE(cuts[i].frame - cuts[i - 1].frame, spacing) << "between " << cuts[i - 1].frame << " and " << cuts[i].frame;
    }
}

double PlanCost(const CutPointList& cuts, const std::vector<float>& a, bool repeating, const std::vector<float>& extra) {
    double sum = 0.0;
    for (const CutPoint& c : cuts) sum += VisibleCost(a, static_cast<std::size_t>(c.frame), repeating, extra);
    return sum;
}

class EnergyPlannerTest : public ::testing::Test {
protected:
    void SetUp() override { tessel::debug::DebugDatabase::Instance().Clear(); }
    void TearDown() override { tessel::debug::DebugDatabase::Instance().Clear(); }
    static void Set(const std::string& key, const std::string& value) { tessel::debug::DebugDatabase::Instance().SetEntry(key, value); }
};

// The spacing at which no second (25 frames) holds more than d times the
// mean edits a second, one at least.
std::uint64_t DensitySpacing(std::size_t frames, std::size_t n, double d) {
    const double perSecond = std::max(1.0, std::floor(d * static_cast<double>(n) * 25.0 / static_cast<double>(frames)));
    return static_cast<std::uint64_t>(std::ceil(25.0 / perSecond));
}

// The spacing the plan must keep: the density's (3), at least 5 (one edit in
// five frames at most), lowered to the widest spacing at which n edits fit at all.
std::size_t ExpectedSpacing(const std::vector<double>& cost, std::size_t n) {
    std::size_t g = std::max<std::size_t>(5, DensitySpacing(cost.size(), n, 3.0));
    while (g > 3 && !BruteForce(cost, n, g).found) --g;
    return g;
}

struct SmallCase {
    const char* name;
    std::vector<float> values;
    std::int64_t delta;
    std::vector<float> extra;
};

TEST_F(EnergyPlannerTest, SmallCurvesReachTheBruteForceOptimum) {
    const SmallCase cases[] = {
        {"valley", {5, 4, 3, 2, 1, 0.5f, 1, 2, 3, 4, 5, 6, 7, 8}, -1, {}},
        {"two valleys far apart", {9, 9, 9, 1, 9, 9, 9, 9, 9, 9, 9, 2, 9, 9, 9, 9}, -2, {}},
        // The two cheapest frames lie too close: the second edit must go elsewhere.
        {"cheap pair too close", {9, 9, 9, 9, 1, 1.5f, 9, 9, 9, 9, 8, 9, 9, 9, 9, 9}, -2, {}},
        {"repeat hides between calm pairs", {3, 8, 2, 2, 7, 9, 1, 1, 9, 8, 8, 6, 4, 4, 9, 9}, 2, {}},
        {"repeat three", {2, 7, 1, 6, 3, 3, 8, 2, 2, 5, 9, 1, 4, 6, 2, 2, 7, 3, 5, 8}, 3, {}},
        {"remove four, spacing lowered", {2, 7, 1, 6, 3, 3, 8, 2, 2, 5, 9, 1, 4, 6, 2, 2, 7, 3, 5, 8}, -4, {}},
        {"flat: every plan ties", std::vector<float>(18, 4.0f), -3, {}},
        {"flat repeat", std::vector<float>(18, 4.0f), 3, {}},
        {"steps tie in pairs", {1, 1, 3, 3, 1, 1, 3, 3, 1, 1, 3, 3, 1, 1, 3, 3, 1, 1}, -3, {}},
        {"unknown frames are not edited", {1, 1, 1, kU, 0, 5, 5, kU, 5, 5, 6, 6, 2, 2, 6, 6}, -2, {}},
        {"unknown frames, repeat", {1, 1, 1, kU, 0, 0, 5, 5, 5, kU, 6, 6, 2, 2, 6, 6, 6}, 2, {}},
        {"extra costs", {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3}, -2, {0, 0, 0, 2, 2, -1, 2, 2, 2, 2, 0.5f, 2, -0.5f}},
        {"negative and short extra costs, repeat", {4, 1, 4, 1, 4, 1, 4, 1, 4, 1, 4, 1, 4, 1}, 2, {0, 0, 0, 0, -3, 0, 1, 1}},
    };
    for (const SmallCase& c : cases) {
        SCOPED_TRACE(c.name);
        const bool repeating = c.delta > 0;
        const std::size_t n = static_cast<std::size_t>(std::abs(c.delta));
        std::vector<double> cost;
        for (std::size_t p = 0; p < c.values.size(); ++p) cost.push_back(VisibleCost(c.values, p, repeating, c.extra));
        const std::size_t g = ExpectedSpacing(cost, n);
        const Best best = BruteForce(cost, n, g);
        ASSERT_TRUE(best.found);

        const Outcome o = PlanWith(c.values, c.delta, c.extra);
        ASSERT_EQ(o.result, Vesk::kResultSuccess);
        ASSERT_EQ(o.cuts.size(), n);
        EXPECT_EQ(o.spacing, g);
        ExpectSpaced(o.cuts, g);
        const double planCost = PlanCost(o.cuts, c.values, repeating, c.extra);
        EXPECT_NEAR(planCost, best.cost, 1e-9);
        EXPECT_NEAR(o.gap, 0.0, 1e-9);
        for (const CutPoint& cut : o.cuts) EXPECT_TRUE(std::isfinite(VisibleCost(c.values, cut.frame, repeating, c.extra))) << cut.frame;
    }
}

// Small whole-number curves tie often, so that the count can jump past the
// one asked for: whatever happens, the reported gap brackets the optimum, and
// a gap of 0 means the optimum was reached.
TEST_F(EnergyPlannerTest, RandomSmallCurvesStayWithinTheReportedGap) {
    std::mt19937 rng(7);
    int exact = 0, total = 0;
    for (int trial = 0; trial < 400; ++trial) {
        const std::size_t frames = 10 + rng() % 11;
        std::vector<float> v(frames);
        for (float& x : v) x = static_cast<float>(rng() % 4);
        if (trial % 5 == 0) v[rng() % frames] = kU;
        const std::int64_t n = 1 + static_cast<std::int64_t>(rng() % 4);
        const std::int64_t delta = trial % 2 ? n : -n;
        std::vector<double> cost;
        for (std::size_t p = 0; p < frames; ++p) cost.push_back(VisibleCost(v, p, delta > 0, {}));
        const std::size_t g = ExpectedSpacing(cost, static_cast<std::size_t>(n));
        const Best best = BruteForce(cost, static_cast<std::size_t>(n), g);
        if (!best.found) continue;  // infeasible requests are covered below
        SCOPED_TRACE(::testing::Message() << "trial " << trial);
        const Outcome o = PlanWith(v, delta);
        ASSERT_EQ(o.result, Vesk::kResultSuccess);
        ASSERT_EQ(o.cuts.size(), static_cast<std::size_t>(n));
        ExpectSpaced(o.cuts, g);
        const double planCost = PlanCost(o.cuts, v, delta > 0, {});
        EXPECT_GE(planCost, best.cost - 1e-9);
        EXPECT_LE(planCost - o.gap, best.cost + 1e-9);
        if (o.gap == 0.0) {
            EXPECT_NEAR(planCost, best.cost, 1e-9);
            ++exact;
        }
        ++total;
    }
    EXPECT_GT(total, 300);
    // Most plans are proven optimal despite the ties.
    EXPECT_GT(exact, total * 9 / 10);
}

// With groups of pictures, each group an edit touches costs once: on small
// random tables the solver's plan, checked against every spaced set, is
// never below the best, lies within its reported gap, is the best wherever
// the gap is 0, and nearly always is. A uniform curve's edits all go into one group
// where it costs enough, and spread as without groups where it costs nothing.
TEST(GroupedSelection, EachTouchedGroupCostsOnceAndThePlanIsWithinItsGap) {
    std::mt19937 rng(11);
    std::atomic<bool> never{false};
    int exact = 0, total = 0;
    for (int trial = 0; trial < 300; ++trial) {
        const std::size_t frames = 8 + rng() % 11, count = 1 + rng() % 3, spacing = 1 + rng() % 3;
        std::vector<double> cost(frames);
        for (double& c : cost) c = rng() % 5 == 0 ? std::numeric_limits<double>::infinity() : static_cast<double>(rng() % 4);
        std::vector<std::uint32_t> group(frames);
        for (std::size_t f = 1; f < frames; ++f) group[f] = group[f - 1] + (rng() % 4 == 0);
        const double groupCost = static_cast<double>(rng() % 6);
        // Every spaced set, with its groups.
        double best = std::numeric_limits<double>::infinity();
        std::vector<std::size_t> chosen;
        std::function<void(std::size_t)> walk = [&](std::size_t from) {
            if (chosen.size() == count) {
                double sum = 0.0;
                for (std::size_t k = 0; k < chosen.size(); ++k)
                    sum += cost[chosen[k]] + (k == 0 || group[chosen[k - 1]] != group[chosen[k]] ? groupCost : 0.0);
                best = std::min(best, sum);
                return;
            }
            for (std::size_t p = from; p < frames; ++p)
                if (std::isfinite(cost[p])) chosen.push_back(p), walk(p + spacing), chosen.pop_back();
        };
        walk(0);
        if (!std::isfinite(best)) continue;
        SCOPED_TRACE(::testing::Message() << "trial " << trial);
        std::vector<std::uint64_t> plan;
        double gap = 0.0;
        ASSERT_TRUE(SolveGroupedSelection(cost, group, groupCost, count, spacing, never, &plan, &gap));
        ASSERT_EQ(plan.size(), count);
        double planCost = 0.0;
        for (std::size_t k = 0; k < plan.size(); ++k) {
            if (k > 0) {
                EXPECT_GE(plan[k] - plan[k - 1], spacing);
            }
            planCost += cost[plan[k]] + (k == 0 || group[plan[k - 1]] != group[plan[k]] ? groupCost : 0.0);
        }
        EXPECT_GE(planCost, best - 1e-9);
        EXPECT_LE(planCost - gap, best + 1e-9);
        if (gap == 0.0) {
            EXPECT_NEAR(planCost, best, 1e-9);
        }
        exact += planCost <= best + 1e-9;
        ++total;
    }
    EXPECT_GT(total, 200);
    // Fixed costs leave the relaxation a gap more often, but most plans are the best.
    EXPECT_GT(exact, total * 9 / 10);

    // Sixty frames in five groups of twelve, every frame alike: four edits
    // three apart fit into one group.
    const std::vector<double> flat(60, 1.0);
    std::vector<std::uint32_t> fives(60);
    for (std::size_t f = 0; f < 60; ++f) fives[f] = static_cast<std::uint32_t>(f / 12);
    std::vector<std::uint64_t> plan;
    double gap = 0.0;
    ASSERT_TRUE(SolveGroupedSelection(flat, fives, 10.0, 4, 3, never, &plan, &gap));
    ASSERT_EQ(plan.size(), 4u);
    EXPECT_EQ(fives[plan.front()], fives[plan.back()]);
    std::vector<std::uint64_t> plain;
    ASSERT_TRUE(SolveSpacedSelection(flat, 4, 3, never, &plain, &gap));
    std::vector<std::uint64_t> free;
    ASSERT_TRUE(SolveGroupedSelection(flat, fives, 0.0, 4, 3, never, &free, &gap));
    EXPECT_EQ(free, plain);
}

// A generated film-like curve: shots of 1 to 6 s at 60 fps, still or moving,
// each opening with a scene cut; a few frames without a measure.
std::vector<float> LongCurve(std::size_t frames, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<float> v;
    float level = 8.0f;
    while (v.size() < frames) {
        const std::size_t shot = 60 + static_cast<std::size_t>(unit(rng) * 300.0f);
        const bool still = unit(rng) < 0.3f;
        if (!v.empty()) v.push_back(45.0f + 75.0f * unit(rng));
        for (std::size_t i = 0; i < shot && v.size() < frames; ++i) {
            level = std::clamp(level + 2.0f * (unit(rng) - 0.5f), 2.0f, 25.0f);
            v.push_back(still ? 0.3f * unit(rng) : level);
        }
    }
    v.resize(frames);
    v[0] = kU;
    for (std::size_t f = 1000; f + 3 < frames; f += 1777) v[f] = v[f + 1] = kU;
    return v;
}

TEST_F(EnergyPlannerTest, LongCurvesKeepTheSpacingAndTheDensityBound) {
    const std::size_t frames = 30000;
    const std::vector<float> v = LongCurve(frames, 11);
    struct Case {
        std::int64_t delta;
        const char* density;  // nullptr: the default of 3
        double d;
        const char* localChange = nullptr;  // nullptr: the default of 0.2
        std::uint64_t least = 5;            // the spacing that follows from it
    };
    for (const Case& c : {Case{-1500, nullptr, 3.0}, Case{1500, nullptr, 3.0}, Case{-600, "2", 2.0}, Case{-600, "1.5", 1.5}, Case{-600, "-1", 3.0},
                          Case{-1500, nullptr, 3.0, "0.1", 10}, Case{-1500, "8", 8.0, "0.25", 4}}) {
        SCOPED_TRACE(::testing::Message() << "delta " << c.delta << " density " << (c.density ? c.density : "default"));
        tessel::debug::DebugDatabase::Instance().Clear();
        if (c.density) Set("Orr.Pacewell.EditDensity", c.density);
        if (c.localChange) Set("Orr.Pacewell.MaxLocalChange", c.localChange);
        const std::size_t n = static_cast<std::size_t>(std::abs(c.delta));
        const Outcome o = PlanWith(v, c.delta);
        ASSERT_EQ(o.result, Vesk::kResultSuccess);
        ASSERT_EQ(o.cuts.size(), n);
        const std::uint64_t g = std::max<std::uint64_t>(c.least, DensitySpacing(frames, n, c.d));
        EXPECT_EQ(o.spacing, g);
        ExpectSpaced(o.cuts, g);
        // No second holds more than d times the mean edits a second (one at least).
        const double bound = std::max(1.0, std::floor(c.d * static_cast<double>(n) * 25.0 / static_cast<double>(frames)));
        std::size_t lo = 0;
        for (std::size_t hi = 0; hi < o.cuts.size(); ++hi) {
            while (o.cuts[hi].frame - o.cuts[lo].frame >= 25) ++lo;
            ASSERT_LE(static_cast<double>(hi - lo + 1), bound) << "second ending at " << o.cuts[hi].frame;
        }
        for (const CutPoint& cut : o.cuts) {
            ASSERT_TRUE(std::isfinite(VisibleCost(v, cut.frame, c.delta > 0, {}))) << cut.frame;
            ASSERT_EQ(cut.duration.GetTicks(), kRate25);
            ASSERT_EQ(cut.time.GetTicks(), static_cast<std::int64_t>(cut.frame) * kRate25);
        }
        // Real-valued curves do not tie: the plan is the proven optimum.
        EXPECT_LT(o.gap, 1e-6);
    }
}

// No single edit can be moved to a free frame to lower the cost: a cheap
// local test that the long plan is not merely spaced but optimal.
TEST_F(EnergyPlannerTest, NoSingleMoveImprovesALongPlan) {
    const std::size_t frames = 20000;
    const std::vector<float> v = LongCurve(frames, 3);
    for (std::int64_t delta : {-1000, 1000}) {
        const Outcome o = PlanWith(v, delta);
        ASSERT_EQ(o.result, Vesk::kResultSuccess);
        for (std::size_t i = 0; i < o.cuts.size(); ++i) {
            const std::uint64_t lo = i == 0 ? 0 : o.cuts[i - 1].frame + o.spacing;
            const std::uint64_t hi = i + 1 == o.cuts.size() ? frames - 1 : o.cuts[i + 1].frame - o.spacing;
            const double here = VisibleCost(v, o.cuts[i].frame, delta > 0, {});
            for (std::uint64_t p = lo; p <= hi; ++p)
                ASSERT_GE(VisibleCost(v, p, delta > 0, {}), here) << "edit at " << o.cuts[i].frame << " vs " << p;
        }
    }
}

TEST_F(EnergyPlannerTest, KindsFollowTheGreedyRules) {
    // Moving at 10; a still stretch around frame 50; a scene cut at frame 120
    // whose frame before is calm, made the best place by extra costs either side.
    std::vector<float> v(300, 10.0f);
    for (std::size_t f = 40; f <= 60; ++f) v[f] = 0.1f;
    v[50] = 0.05f;
    v[119] = 2.0f;
    v[120] = 100.0f;
    std::vector<float> extra(122, 0.0f);
    extra[119] = extra[121] = 50.0f;
    const quorl::TickTime fourFrames(4 * kRate25);
    // A spacing of 50 (a local change of 2 %) keeps the three edits in the three places.
    Set("Orr.Pacewell.MaxLocalChange", "0.02");

    // Removal: still -> hard cut, spike -> hard cut, the rest blended.
    Outcome o = PlanWith(v, -3, extra);
    ASSERT_EQ(o.result, Vesk::kResultSuccess);
    ASSERT_EQ(o.cuts.size(), 3u);
    EXPECT_EQ(o.spacing, 50u);
    EXPECT_TRUE(o.cuts[0].frame == 50 || o.cuts[0].frame == 51) << o.cuts[0].frame;
    EXPECT_EQ(o.cuts[0].type, kCutPointType_Cut);
    EXPECT_EQ(o.cuts[0].transitionDuration, quorl::kTime_Zero);
    EXPECT_EQ(o.cuts[0].action, v[o.cuts[0].frame]);
    EXPECT_EQ(o.cuts[1].frame, 120u);
    EXPECT_EQ(o.cuts[1].type, kCutPointType_Cut);
    EXPECT_EQ(o.cuts[1].action, 100.0f);
    EXPECT_GE(o.cuts[2].frame, 170u);
    EXPECT_EQ(o.cuts[2].type, kCutPointType_CutBlend);
    EXPECT_EQ(o.cuts[2].transitionDuration, fourFrames);  // 0.2 s holds 5 frames at 25 fps; 4 is the frame limit
    EXPECT_FLOAT_EQ(o.cuts[2].action, 10.0f);             // the smoothed value of a flat stretch

    // With spike edits switched off the scene cut is blended.
    Set("Orr.Pacewell.EditCutPoints", "false");
    o = PlanWith(v, -3, extra);
    ASSERT_EQ(o.cuts.size(), 3u);
    EXPECT_EQ(o.cuts[1].frame, 120u);
    EXPECT_EQ(o.cuts[1].type, kCutPointType_CutBlend);
    EXPECT_EQ(o.cuts[1].transitionDuration, fourFrames);

    // The transition tuning keys apply as in the greedy planner.
    Set("Orr.Pacewell.NumTransitionFrames", "2");
    o = PlanWith(v, -3, extra);
    EXPECT_EQ(o.cuts[2].transitionDuration, quorl::TickTime(2 * kRate25));
    Set("Orr.Pacewell.MaxTransitionTime", "0.0");
    o = PlanWith(v, -3, extra);
    EXPECT_EQ(o.cuts[2].type, kCutPointType_CutBlend);
    EXPECT_EQ(o.cuts[2].transitionDuration, quorl::kTime_Zero);

    // Repeats: the still edit is a hard repeat, and a spike is never edited hard.
    tessel::debug::DebugDatabase::Instance().Clear();
    Set("Orr.Pacewell.MaxLocalChange", "0.02");
    std::vector<float> r(300, 10.0f);
    for (std::size_t f = 40; f <= 60; ++f) r[f] = 0.1f;
    r[50] = r[51] = 0.05f;
    r[150] = 100.0f;
    std::vector<float> steer(152, 0.0f);
    for (std::size_t p = 90; p < 152; ++p) steer[p] = 50.0f;
    steer[150] = -60.0f;  // draws the second edit onto the scene cut
    o = PlanWith(r, 3, steer);
    ASSERT_EQ(o.result, Vesk::kResultSuccess);
    ASSERT_EQ(o.cuts.size(), 3u);
    EXPECT_EQ(o.cuts[0].type, kCutPointType_Duplicate);
    EXPECT_LT(o.cuts[0].action, 0.5f);
    EXPECT_EQ(o.cuts[1].frame, 150u);
    EXPECT_EQ(o.cuts[1].type, kCutPointType_DuplicateBlend);
    EXPECT_EQ(o.cuts[2].type, kCutPointType_DuplicateBlend);
    EXPECT_EQ(o.cuts[2].transitionDuration, fourFrames);
}

// The kind of an edit follows the frame it removes (the one before the cut
// point): a duplicate, or the first frame of a shot, goes with a hard cut.
struct KindCase {
    const char* name;
    std::vector<float> values;
    std::int64_t delta;
    std::vector<float> extra;
    std::vector<std::pair<std::uint64_t, CutPointType>> expected;  // frame, kind
};

// Plans each case and checks the cuts' frames and kinds, then `each` on
// every cut (with the case and the cut's place in it).
void ExpectKinds(std::span<const KindCase> cases, const std::function<void(const KindCase&, std::size_t, const CutPoint&)>& each) {
    for (const KindCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = PlanWith(c.values, c.delta, c.extra);
        ASSERT_EQ(o.result, Vesk::kResultSuccess);
        ASSERT_EQ(o.cuts.size(), c.expected.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(o.cuts[i].frame, c.expected[i].first);
            EXPECT_EQ(o.cuts[i].type, c.expected[i].second);
            each(c, i, o.cuts[i]);
        }
    }
}

TEST_F(EnergyPlannerTest, TheKindFollowsTheRemovedFrame) {
    // A pan at 6 whose frames 20 and 40 repeat the frame before, as in a
    // master made at a lower rate; the sound is louder at cut points 20 and
    // 40, so the plan removes frames 20 and 40 themselves.
    std::vector<float> doubled(60, 6.0f);
    doubled[20] = doubled[40] = 0.0f;
    std::vector<float> louder(41, 0.0f);
    louder[20] = louder[40] = 1.0f;
    // A shot cut into frame 30 of a pan; the sound is quiet only at cut point
    // 31, which removes the new shot's first frame.
    std::vector<float> shot(60, 6.0f);
    shot[30] = 100.0f;
    std::vector<float> quiet(60, 1.0f);
    quiet[31] = 0.0f;
    const KindCase cases[] = {
        {"doubled frames removed", doubled, -2, louder, {{21, kCutPointType_Cut}, {41, kCutPointType_Cut}}},
        {"a shot's first frame removed", shot, -1, quiet, {{31, kCutPointType_Cut}}},
        {"the old shot's last frame removed", shot, -1, std::vector<float>(30, 1.0f), {{30, kCutPointType_Cut}}},
    };
    ExpectKinds(cases, [](const KindCase& c, std::size_t i, const CutPoint& cut) {
        const bool hard = c.expected[i].second == kCutPointType_Cut || c.expected[i].second == kCutPointType_Duplicate;
        EXPECT_EQ(cut.transitionDuration == quorl::kTime_Zero, hard);
    });
}

// A repeat at cut point p shows frame p twice: the frame the plan costs is
// the frame the fit repeats.
TEST_F(EnergyPlannerTest, TheRepeatedFrameIsTheOneCosted) {
    // Held until frame 29, moving from frame 30 on; the sound is louder up to
    // cut point 28: the last held frame is the one to show twice, not the
    // first moving one.
    std::vector<float> starts(60, 0.1f);
    std::fill(starts.begin() + 30, starts.end(), 6.0f);
    // Moving up to frame 30, held from there on.
    std::vector<float> stops(60, 6.0f);
    std::fill(stops.begin() + 31, stops.end(), 0.1f);
    const KindCase cases[] = {
        {"the motion starts", starts, 1, std::vector<float>(29, 1.0f), {{29, kCutPointType_Duplicate}}},
        {"the motion stops", stops, 1, {}, {{30, kCutPointType_Duplicate}}},
    };
    ExpectKinds(cases, [](const KindCase& c, std::size_t, const CutPoint& cut) { EXPECT_LT(VisibleCost(c.values, cut.frame, true, {}), 0.5); });
}

// A one-frame event (a flash, a strobe, a sync pop: a frame far from both
// neighbours while they are close to each other) is never removed or
// repeated, and no dissolve reaches it, even where the sound draws the edits
// to it.
TEST_F(EnergyPlannerTest, AOneFrameEventIsNeverEditedNorBlended) {
    // A pan at 3 with a white frame at 50 (the change into it and out of it).
    std::vector<float> flash(100, 3.0f);
    flash[50] = flash[51] = 150.0f;
    // The sound is quiet only around the flash.
    std::vector<float> nearFlash(100, 1.0f);
    for (std::size_t p = 47; p <= 54; ++p) nearFlash[p] = 0.0f;
    // The sound is quiet only at the cut point that would remove the flash
    // (51), or repeat it (50).
    std::vector<float> removing(100, 1.0f), repeating(100, 1.0f);
    removing[51] = repeating[50] = -200.0f;
    struct Case {
        const char* name;
        std::int64_t delta;
        std::vector<float> extra;
    };
    const Case cases[] = {
        {"-10 %, quiet around it", -10, nearFlash},
        {"+10 %, quiet around it", 10, nearFlash},
        {"-10 %, quiet on it", -10, removing},
        {"+10 %, quiet on it", 10, repeating},
        {"-3 %", -3, {}},
        {"+3 %", 3, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = PlanWith(flash, c.delta, c.extra);
        ASSERT_EQ(o.result, Vesk::kResultSuccess);
        ASSERT_EQ(o.cuts.size(), static_cast<std::size_t>(std::abs(c.delta)));
        for (const CutPoint& cut : o.cuts) {
            // The frame removed (the one before the cut point) or shown twice.
            const std::int64_t edited = static_cast<std::int64_t>(cut.frame) - (c.delta < 0 ? 1 : 0);
            EXPECT_NE(edited, 50) << cut.frame;
            // A 4-frame dissolve reaches two frames either side of the frame edited.
            if (cut.transitionDuration > quorl::kTime_Zero) {
                EXPECT_GT(std::abs(edited - 50), 2) << cut.frame;
            }
        }
    }
}

// No burst: no second holds more than three times the mean edits a second
// (one at least), and no repeat shows a picture three times where the
// source moves, even where the cheap frames crowd together.
TEST_F(EnergyPlannerTest, EditsComeInNoBursts) {
    // 20 s at 25 fps panning at 6, calm for one second from frame 200.
    std::vector<float> calm(500, 6.0f);
    std::fill(calm.begin() + 200, calm.begin() + 225, 1.0f);
    // A pan whose every tenth frame repeats the frame before, and the sound
    // quiet at those frames.
    std::vector<float> doubled(500, 6.0f);
    std::vector<float> quiet(500, 1.0f);
    for (std::size_t k = 10; k < 500; k += 10) {
        doubled[k] = 0.0f;
        quiet[k - 1] = quiet[k] = quiet[k + 1] = 0.0f;
    }
    struct Case {
        const char* name;
        std::vector<float> values;
        std::int64_t delta;
        std::vector<float> extra;
    };
    const Case cases[] = {
        {"+5 %, a calm second", calm, 25, {}},
        {"-5 %, a calm second", calm, -25, {}},
        {"+5 %, doubled frames", doubled, 25, quiet},
        {"+10 %, doubled frames", doubled, 50, quiet},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = PlanWith(c.values, c.delta, c.extra);
        ASSERT_EQ(o.result, Vesk::kResultSuccess);
        const std::size_t n = static_cast<std::size_t>(std::abs(c.delta));
        ASSERT_EQ(o.cuts.size(), n);
        const double perSecond = std::max(1.0, std::floor(3.0 * static_cast<double>(n) * 25.0 / static_cast<double>(c.values.size())));
        std::size_t lo = 0;
        for (std::size_t hi = 0; hi < o.cuts.size(); ++hi) {
            while (o.cuts[hi].frame - o.cuts[lo].frame >= 25) ++lo;
            EXPECT_LE(static_cast<double>(hi - lo + 1), perSecond) << "second ending at " << o.cuts[hi].frame;
        }
        if (c.delta < 0) continue;
        // Frame p shown twice: three times in a row when p - 1 or p + 1 shows it too.
        for (const CutPoint& cut : o.cuts) EXPECT_FALSE(c.values[cut.frame] == 0.0f || c.values[cut.frame + 1] == 0.0f) << "repeat at " << cut.frame;
    }
}

TEST_F(EnergyPlannerTest, ExtraCostsSteerThePlacement) {
    const std::vector<float> flat(100, 10.0f);
    // A dip in the extra costs draws the edit.
    std::vector<float> dip(100, 0.0f);
    dip[70] = -5.0f;
    Outcome o = PlanWith(flat, -1, dip);
    ASSERT_EQ(o.cuts.size(), 1u);
    EXPECT_EQ(o.cuts[0].frame, 70u);
    // Loud everywhere it is given: a short vector leaves the frames past its end free.
    const std::vector<float> loud(50, 3.0f);
    for (std::int64_t delta : {-2, 2}) {
        o = PlanWith(flat, delta, loud);
        ASSERT_EQ(o.cuts.size(), 2u);
        EXPECT_GE(o.cuts[0].frame, 50u);
    }
    // A non-finite extra cost forbids the frame.
    std::vector<float> forbid(100, std::numeric_limits<float>::infinity());
    forbid[20] = forbid[80] = 0.0f;
    o = PlanWith(flat, -2, forbid);
    ASSERT_EQ(o.cuts.size(), 2u);
    EXPECT_EQ(o.cuts[0].frame, 20u);
    EXPECT_EQ(o.cuts[1].frame, 80u);
}

// Each frame's picture change, whole and local alike.
std::vector<PictureChange> Changes(const std::vector<float>& values) {
    std::vector<PictureChange> c;
    for (float v : values) c.push_back({v, v});
    return c;
}

Outcome PlanWithChanges(const std::vector<float>& values, std::int64_t delta, const std::vector<PictureChange>& changes) {
    Vesk::InterfaceRef<ICutOptimizer> planner = CreateCutOptimizerEnergyMinimization();
    auto energy = planner.QueryId<CutOptimizerEnergyMinimization>(CutOptimizerEnergyMinimization::kClassID);
    energy->SetPictureChanges(changes);
    Outcome o;
    o.result = planner->Optimize(Store(values), kRate25, delta, &o.cuts);
    return o;
}

TEST_F(EnergyPlannerTest, PictureChangesStandInForTheAction) {
    const std::vector<float> flat(100, 10.0f);
    // The picture hardly changes around frame 60, which the action (looking
    // inside the margin) does not see: the removal goes there.
    std::vector<float> dip(100, 5.0f);
    dip[60] = 0.1f;
    Outcome o = PlanWithChanges(flat, -1, Changes(dip));
    ASSERT_EQ(o.result, Vesk::kResultSuccess);
    ASSERT_EQ(o.cuts.size(), 1u);
    EXPECT_EQ(o.cuts[0].frame, 60u);
    // A calm action where the picture moves (at its edges): no pull there.
    std::vector<float> calmAction = flat;
    calmAction[30] = calmAction[31] = 0.2f;
    ASSERT_EQ(PlanWith(calmAction, -1).cuts.at(0).frame, 30u);
    o = PlanWithChanges(calmAction, -1, Changes(std::vector<float>(100, 5.0f)));
    ASSERT_EQ(o.cuts.size(), 1u);
    EXPECT_EQ(o.cuts[0].frame, 3u);
    // Changes of another length than the actions, or none, or a picture
    // that never changes: the action alone.
    for (const auto& other : {Changes(std::vector<float>(99, 5.0f)), std::vector<PictureChange>{}, Changes(std::vector<float>(100, 0.0f))}) {
        o = PlanWithChanges(calmAction, -1, other);
        ASSERT_EQ(o.cuts.size(), 1u);
        EXPECT_EQ(o.cuts[0].frame, 30u);
    }
}

TEST_F(EnergyPlannerTest, ARepeatNeverShowsAPictureTheWholeFrameShowsHeld) {
    const std::vector<float> flat(100, 10.0f);
    // Frame 50 shows the picture of 49 (the whole frame changes by less than
    // the noise); the calmest repeats are of 48 ... 51, and repeating 49 or
    // 50 would show that picture three times.
    std::vector<float> whole(100, 5.0f);
    whole[49] = whole[51] = 0.5f;
    whole[50] = 0.0f;
    Outcome o = PlanWithChanges(flat, 1, Changes(whole));
    ASSERT_EQ(o.result, Vesk::kResultSuccess);
    ASSERT_EQ(o.cuts.size(), 1u);
    EXPECT_EQ(o.cuts[0].frame, 48u);
    // In a still (the picture held before and after too) a repeat shows nothing new.
    std::vector<float> still(100, 5.0f);
    for (std::size_t k = 45; k < 56; ++k) still[k] = 0.0f;
    o = PlanWithChanges(flat, 1, Changes(still));
    ASSERT_EQ(o.cuts.size(), 1u);
    EXPECT_GE(o.cuts[0].frame, 45u);
    EXPECT_LE(o.cuts[0].frame, 54u);
}

// Equal plans: the one with the earlier frames, the same at every call.
TEST_F(EnergyPlannerTest, TiesGoToTheEarlierFrames) {
    const std::vector<float> flat(100, 4.0f);
    for (std::int64_t delta : {-2, 2, -4}) {
        const Outcome first = PlanWith(flat, delta);
        ASSERT_EQ(first.result, Vesk::kResultSuccess);
        std::vector<std::uint64_t> frames;
        for (const CutPoint& c : first.cuts) frames.push_back(c.frame);
        std::vector<std::uint64_t> expected;
        for (std::size_t i = 0; i < first.cuts.size(); ++i) expected.push_back(3 + i * first.spacing);
        EXPECT_EQ(frames, expected) << "delta " << delta;
        EXPECT_EQ(PlanWith(flat, delta).cuts, first.cuts);
    }
}

TEST_F(EnergyPlannerTest, SpacingIsLoweredOnlyAsFarAsNeeded) {
    // Frames 0 to 59 unmeasured: removals fit only at 61 ... 97, and ten of
    // them need a spacing of 4 instead of floor(100 / 20) = 5.
    std::vector<float> v(100, 5.0f);
    std::fill(v.begin(), v.begin() + 60, kU);
    const Outcome o = PlanWith(v, -10);
    ASSERT_EQ(o.result, Vesk::kResultSuccess);
    ASSERT_EQ(o.cuts.size(), 10u);
    EXPECT_EQ(o.spacing, 4u);
    ExpectSpaced(o.cuts, 4);
    EXPECT_EQ(o.cuts.front().frame, 61u);
    EXPECT_EQ(o.cuts.back().frame, 97u);
}

TEST_F(EnergyPlannerTest, MoreEditsThanFitPlaceTheMostThatFitAndFail) {
    // Cut points 3 ... 27 at a spacing of 3: nine of them.
    std::vector<float> v(30, 1.0f);
    v[12] = 0.6f;
    for (std::int64_t delta : {-20, 20}) {
        const Outcome o = PlanWith(v, delta);
        EXPECT_EQ(o.result, Vesk::kResultFailed);
        EXPECT_EQ(o.spacing, 3u);
        ASSERT_EQ(o.cuts.size(), 9u);
        ExpectSpaced(o.cuts, 3);
        EXPECT_EQ(o.cuts.front().frame, 3u);
        EXPECT_EQ(o.cuts.back().frame, 27u);
    }
    // Nothing to edit at all.
    const Outcome none = PlanWith(std::vector<float>(5, 1.0f), -1);
    EXPECT_EQ(none.result, Vesk::kResultFailed);
    EXPECT_TRUE(none.cuts.empty());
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

TEST_F(EnergyPlannerTest, CancelFails) {
    const std::vector<float> v = LongCurve(20000, 5);
    Vesk::InterfaceRef<ICutOptimizer> planner = CreateCutOptimizerEnergyMinimization();
    auto store = Vesk::CreateCounted<IActionData, HookedStore>(Store(v), 10000, [&planner] {
        std::thread other([&planner] { planner->Cancel(); });
        other.join();
    });
    CutPointList cuts;
    EXPECT_EQ(planner->Optimize(store, kRate25, -1000, &cuts), Vesk::kResultFailed);
    EXPECT_TRUE(cuts.empty());
    // A cancel before the call is cleared when planning starts.
    planner->Cancel();
    EXPECT_EQ(planner->Optimize(Store(v), kRate25, -1000, &cuts), Vesk::kResultSuccess);
    EXPECT_EQ(cuts.size(), 1000u);
}

TEST_F(EnergyPlannerTest, DeltaZeroAndMissingActions) {
    CutPoint old;
    old.frame = 12345;
    Vesk::InterfaceRef<ICutOptimizer> planner = CreateCutOptimizerEnergyMinimization();
    CutPointList list{old};
    EXPECT_EQ(planner->Optimize(Store(std::vector<float>(100, 1.0f)), kRate25, 0, &list), Vesk::kResultSuccess);
    EXPECT_TRUE(list.empty());
    // No store, or a store without frames: failure, and the list is left as it was.
    list = {old};
    EXPECT_EQ(planner->Optimize({}, kRate25, -4, &list), Vesk::kResultFailed);
    EXPECT_EQ(planner->Optimize(CreateActionData(0), kRate25, -4, &list), Vesk::kResultFailed);
    EXPECT_EQ(list, CutPointList{old});
}

TEST(EnergySpacing, FollowsTheDensity) {
    EXPECT_EQ(EnergySpacing(432000, 43200, 2.0), 5u);
    EXPECT_EQ(EnergySpacing(432000, 4320, 2.0), 50u);
    EXPECT_EQ(EnergySpacing(432000, 4320, 4.0), 25u);
    EXPECT_EQ(EnergySpacing(1000, 400, 2.0), 3u);  // never below 3
    EXPECT_EQ(EnergySpacing(1000, 100, 0.0), 3u);  // not a positive density: the default, 4
    EXPECT_EQ(EnergySpacing(1000, 1, 0.001), 1000u);
    EXPECT_EQ(EnergySpacing(1000, 100, 8.0, 5), 5u);  // never below the least spacing asked for
}

TEST(EnergySpacing, LocalChangeGivesTheLeastSpacing) {
    const std::pair<double, std::uint64_t> cases[] = {{0.2, 5}, {0.25, 4}, {0.1, 10}, {1.0 / 3.0, 3}, {0.5, 3}, {0.0, 5}, {-1.0, 5}};
    for (const auto& [change, spacing] : cases) EXPECT_EQ(LocalChangeSpacing(change), spacing) << change;
}

}  // namespace
}  // namespace Snugfit
