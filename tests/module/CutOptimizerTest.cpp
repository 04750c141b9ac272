/*
 * Checks the cut planners through ICutOptimizer: the equidistant planner against exact edits, the
 * energy planner for count, direction and length, and the base planner for its refusal. Ramp
 * supplies the actions, and Optimize takes them with the frame rate, a signed frame delta and the
 * list to fill. A negative delta asks for removals, a positive one for duplicates. Where a test
 * must tell a replaced list from an untouched one, the list starts with marker edits from
 * Existing.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "toolkit/ActionData.h"
#include "planning/CutOptimizerEnergyMinimization.h"
#include "planning/CutOptimizerEquidistant.h"

namespace {

using namespace Snugfit;
using quorl::TickTime;

// Ticks that one frame lasts, so a larger value means fewer frames per second. Frame 20 starts at
// 20 * 2540160000 = 50803200000 ticks, which is 0.2 s.
constexpr quorl::FrameRate kRate = 2540160000;  // 100 frames per second

// Action value of frame f is f / 2, so each cut point's recorded action names its frame.
Vesk::InterfaceRef<IActionData> Ramp(std::uint64_t frames) {
    auto store = CreateActionData(0);
    // Halves are exact in a float at these frame counts, so the recorded actions can be compared
    // without a tolerance.
    for (std::uint64_t f = 0; f < frames; ++f) store->AppendAction(static_cast<float>(f) / 2.0f);
    return store;
}

// A marker edit. The longest ramp here has 1000 frames, so no planner can produce frame 12345 by
// itself, and finding it means the list was left alone.
CutPoint Existing() {
    CutPoint c;
    c.type = kCutPointType_CutBlend;
    c.frame = 12345;
    return c;
}

struct EquidistantCase {
    const char* name;
    std::int64_t delta;
    std::uint64_t frames;
    std::uint32_t type;
    // In planning order. The edits sit at multiples of frames / (|delta| + 1): 100 frames with
    // delta -4 give a step of 100 / 5 = 20 and edits at 20, 40, 60 and 80, none at either end.
    std::vector<std::uint64_t> expectedFrames;
};

class Equidistant : public ::testing::TestWithParam<EquidistantCase> {};

TEST_P(Equidistant, SpreadsOneFrameHardEditsEvenly) {
    const auto& p = GetParam();
    auto planner = CreateCutOptimizerEquidistant();
    CutPointList list{Existing()};  // replaced, not appended to
    ASSERT_EQ(planner->Optimize(Ramp(p.frames), kRate, p.delta, &list), Vesk::kResultSuccess);
    CutPointList expected;
    for (std::uint64_t f : p.expectedFrames) {
        CutPoint c;
        c.type = p.type;
        c.frame = f;
        c.time = TickTime(static_cast<std::int64_t>(f) * kRate);
        c.action = static_cast<float>(f) / 2.0f;
        c.duration = TickTime(kRate);
        expected.push_back(c);
    }
    EXPECT_EQ(list, expected);
}

// The case name becomes the last part of the test name, so it must be unique and hold only
// letters, digits and underscores. The Cases prefix keeps this suite's name apart from the plain
// Equidistant tests below.
INSTANTIATE_TEST_SUITE_P(Cases, Equidistant,
                         ::testing::Values(EquidistantCase{"RemoveFourOfHundred", -4, 100, kCutPointType_Cut, {20, 40, 60, 80}},
                                           // step 2.5: 2.5, 5.0, 7.5 truncated
                                           EquidistantCase{"AddThreeToTen", 3, 10, kCutPointType_Duplicate, {2, 5, 7}},
                                           // step 0.5: more edits than frames repeats frames
                                           EquidistantCase{"RemoveThreeOfTwo", -3, 2, kCutPointType_Cut, {0, 1, 1}},
                                           EquidistantCase{"ZeroDeltaEmptiesTheList", 0, 50, kCutPointType_Cut, {}},
                                           // No frames at all: every edit lands on frame 0 (action reads 0.0).
                                           EquidistantCase{"EmptyStore", -2, 0, kCutPointType_Cut, {0, 0}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The failure has to come before the list is touched: with two markers, clearing, appending and
// replacing would all show.
TEST(Equidistant, EmptyActionReferenceFailsAndLeavesTheList) {
    auto planner = CreateCutOptimizerEquidistant();
    CutPointList list{Existing(), Existing()};
    EXPECT_EQ(planner->Optimize({}, kRate, -4, &list), Vesk::kResultFailed);
    EXPECT_EQ(list, (CutPointList{Existing(), Existing()}));
}

// A Cancel made before Optimize is not remembered: the next call still plans all 100 edits.
TEST(Equidistant, CancelChangesNothing) {
    auto planner = CreateCutOptimizerEquidistant();
    planner->Cancel();
    CutPointList list;
    EXPECT_EQ(planner->Optimize(Ramp(1000), kRate, -100, &list), Vesk::kResultSuccess);
    EXPECT_EQ(list.size(), 100u);
}

TEST(Planners, BaseRefusesToPlan) {
    auto planner = CreateCutOptimizer();
    ASSERT_TRUE(planner);
    CutPointList list{Existing()};
    EXPECT_EQ(planner->Optimize(Ramp(10), kRate, -2, &list), Vesk::kResultNotImplemented);
    // The refusal does not depend on the arguments: an empty action reference, a zero delta and a
    // null list give the same result as a valid call.
    EXPECT_EQ(planner->Optimize({}, kRate, 0, nullptr), Vesk::kResultNotImplemented);
    planner->Reserved();
    planner->Cancel();
    EXPECT_EQ(list, CutPointList{Existing()});
}

// The energy planner plans (its own tests cover how); through the interface
// it replaces the list with one-frame edits of the right direction.
TEST(Planners, EnergyMinimizationPlans) {
    auto planner = CreateCutOptimizerEnergyMinimization();
    ASSERT_TRUE(planner);
    planner->Reserved();
    for (std::int64_t delta : {-3, 3}) {
        CutPointList list{Existing()};
        EXPECT_EQ(planner->Optimize(Ramp(100), kRate, delta, &list), Vesk::kResultSuccess);
        ASSERT_EQ(list.size(), 3u);
        for (const CutPoint& c : list) {
            // Compares two booleans, so one line covers both directions: -3 must give no duplicate
            // kinds and 3 must give nothing else.
            EXPECT_EQ(IsDuplicateKind(c.type), delta > 0) << c.type;
            EXPECT_EQ(c.duration, TickTime(kRate));
        }
    }
}

struct IdentityCase {
    const char* name;
    Vesk::InterfaceRef<ICutOptimizer> (*create)();
    // The ids the planner must answer; those in the test's full list that are absent here must be
    // refused.
    std::vector<Vesk::Guid> answers;
};

TEST(Planners, AnswerTheirOwnIdsOnly) {
    const Vesk::Guid greedyId{"CE3D08C0-CD6E-4B4E-828C-8C90B1CE4672"};
    const IdentityCase cases[] = {
        {"base", &CreateCutOptimizer, {ICutOptimizer::kIID, CutOptimizer::kClassID, Vesk::kIID_VeskUnknown}},
        {"equidistant",
         &CreateCutOptimizerEquidistant,
         {ICutOptimizer::kIID, CutOptimizer::kClassID, CutOptimizerEquidistant::kClassID, Vesk::kIID_VeskUnknown}},
        {"energy",
         &CreateCutOptimizerEnergyMinimization,
         {ICutOptimizer::kIID, CutOptimizer::kClassID, CutOptimizerEnergyMinimization::kClassID, Vesk::kIID_VeskUnknown}},
    };
    const Vesk::Guid all[] = {ICutOptimizer::kIID,
                              CutOptimizer::kClassID,
                              CutOptimizerEquidistant::kClassID,
                              CutOptimizerEnergyMinimization::kClassID,
                              Vesk::kIID_VeskUnknown,
                              greedyId,
                              IActionData::kIID};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto planner = c.create();
        for (const Vesk::Guid& id : all) {
            const bool expected = std::find(c.answers.begin(), c.answers.end(), id) != c.answers.end();
            // Starts as a non-null value so that the check below proves a refused query writes
            // null, rather than leaving the pointer as it was.
            void* out = reinterpret_cast<void*>(1);
            EXPECT_EQ(planner->QueryInterfaceUncounted(id, &out) == Vesk::kResultSuccess, expected) << id.ToString();
            if (!expected) {
                EXPECT_EQ(out, nullptr);
            }
        }
        // The interface id and the root id give the same object.
        void* viaInterface = nullptr;
        void* viaRoot = nullptr;
        planner->QueryInterfaceUncounted(ICutOptimizer::kIID, &viaInterface);
        planner->QueryInterfaceUncounted(Vesk::kIID_VeskUnknown, &viaRoot);
        EXPECT_EQ(viaInterface, viaRoot);
        EXPECT_EQ(viaInterface, static_cast<void*>(planner.get()));
    }
}

}  // namespace
