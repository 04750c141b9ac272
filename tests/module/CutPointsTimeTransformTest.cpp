/*
 * Checks how a list of cut points becomes a mapping from one time to another, and how the shared
 * list handle counts its users. Cut builds edits in whole frames and Map sends a frame through the
 * transform and back to a frame number, so the expected values read as frames. The module's own
 * self-check suite is run here too.
 */
#include <gtest/gtest.h>

#include "planning/CutPointsTimeTransform.h"
#include "CutPointsTimeTransformTests.h"

namespace {

using quorl::TickTime;
using namespace Snugfit;

constexpr quorl::FrameRate kFrame = quorl::kFrameRate_VideoNTSC;

CutPoint Cut(std::uint32_t type, std::int64_t frame, std::int64_t frames = 1) {
    CutPoint c;
    c.type = type;
    c.frame = static_cast<std::uint64_t>(frame);
    c.time = TickTime(frame, kFrame);
    c.duration = TickTime(frames, kFrame);
    return c;
}

std::int64_t Map(const Vesk::InterfaceRef<Brio::ITimeTransform>& t, std::int64_t frame) {
    // Integer division drops any part of a frame, so a shift smaller than a frame could go
    // unnoticed.
    return t->TransformTime(TickTime(frame, kFrame)).GetTicks() / kFrame;
}

TEST(CutPointsTimeTransform, SelfCheckCasesPass) {
    auto suite = CreateCutPointsTimeTransformSuite();
    ASSERT_EQ(suite->GetTests().size(), 5u);
    // A self-check case reports failure by throwing.
    for (const auto& c : suite->GetTests()) EXPECT_NO_THROW(c->Run());
}

TEST(CutPointsTimeTransform, EmptyListIsIdentityForEveryTime) {
    auto t = CreateCutPointsTimeTransform(CutPointListRef::Create());
    for (TickTime v : {quorl::kTime_Min, TickTime(-5), quorl::kTime_Zero, quorl::kTime_Max, quorl::kTime_Invalid}) EXPECT_EQ(t->TransformTime(v), v);
    EXPECT_EQ(t->TimeQuery1(), quorl::kTime_Invalid);
    EXPECT_EQ(t->TimeQuery2(), quorl::kTime_Invalid);
    EXPECT_EQ(t->TimeQuery3(), quorl::kTime_Invalid);
    EXPECT_EQ(t->RateQuery(), -1.0);
}

// An edit takes effect from its own time on, and shifts add up: frame 10 moves by -1, frame 20 by
// -1 - 3 + 1 = -3, giving 17, and frame 40 by -3 + 2 = -1, giving 39.
TEST(CutPointsTimeTransform, KindsLengthsAndSharedTimes) {
    CutPointListRef list = CutPointListRef::Create();
    list->push_back(Cut(0, 10));     // kind 0 removes
    list->push_back(Cut(3, 20, 3));  // three frames removed
    list->push_back(Cut(4, 20, 1));  // same time: one entry holding both (-4 + 1)
    list->push_back(Cut(2, 40, 2));
    auto t = CreateCutPointsTimeTransform(list);
    EXPECT_EQ(Map(t, 9), 9);
    EXPECT_EQ(Map(t, 10), 9);
    EXPECT_EQ(Map(t, 19), 18);
    EXPECT_EQ(Map(t, 20), 17);
    EXPECT_EQ(Map(t, 39), 36);
    EXPECT_EQ(Map(t, 40), 39);
    // Changing or dropping the list afterwards changes nothing.
    list->clear();
    list = CutPointListRef();
    EXPECT_EQ(Map(t, 40), 39);
    EXPECT_EQ(t->TransformTime(quorl::kTime_Min), quorl::kTime_Min);  // before the first cut: unchanged
}

TEST(CutPointListRef, CountsHandlesAndFreesWithTheLast) {
    CutPointListRef a = CutPointListRef::Create();
    EXPECT_EQ(a.UseCount(), 1u);
    {
        CutPointListRef b = a;
        EXPECT_EQ(a.UseCount(), 2u);
        // Handles share one list, so this edit is seen through the first handle after the second
        // is gone.
        b->push_back(Cut(3, 1));
    }
    EXPECT_EQ(a.UseCount(), 1u);
    EXPECT_EQ(a->size(), 1u);
    CutPointListRef empty;
    EXPECT_THROW(empty->push_back(CutPoint{}), Vesk::NullInterfaceException);
}

}  // namespace
