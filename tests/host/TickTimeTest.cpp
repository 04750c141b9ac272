/*
 * Checks time kept as a whole number of ticks: frame rates as tick counts, arithmetic, saturation
 * at the ends of the range, and alignment to frames. The first three tests compare fixed values.
 * Alignment is driven by a table, where one parameterised test runs each row through both ways of
 * aligning and both widths of frame count.
 */
#include <gtest/gtest.h>

#include "quorl/TickTime.h"

using quorl::TickTime;

namespace {

constexpr std::int64_t kSec = quorl::kTicksPerSecond;

TEST(TickTime, FractionalRatesAreOneFrameInTicks) {
    EXPECT_EQ(quorl::kFrameRate_VideoNTSC, kSec * 1001 / 30000);
    EXPECT_EQ(quorl::kFrameRate_VideoNTSC_HD, kSec * 1001 / 60000);
    EXPECT_EQ(quorl::kFrameRate_23976, kSec * 1001 / 24000);
    // Every common rate divides the tick rate exactly.
    for (auto [num, den] :
         {std::pair{24, 1}, {25, 1}, {30, 1}, {50, 1}, {60, 1}, {24000, 1001}, {30000, 1001}, {60000, 1001}, {48000, 1}, {44100, 1}})
        EXPECT_EQ(kSec * den % num, 0) << num << "/" << den;
    EXPECT_EQ(quorl::FrameRateFromFraction(30000, 1001), quorl::kFrameRate_VideoNTSC);
}

TEST(TickTime, Arithmetic) {
    TickTime a(10), b(3);
    EXPECT_EQ((a + b).GetTicks(), 13);
    EXPECT_EQ((a - b).GetTicks(), 7);
    EXPECT_EQ((-a).GetTicks(), -10);
    TickTime c = a;
    c += b;
    c -= TickTime(1);
    EXPECT_EQ(c.GetTicks(), 12);
    EXPECT_EQ((TickTime(kSec) / 2).GetTicks(), kSec / 2);
    // Dividing a time by a time gives a plain ratio as a double, while dividing by an integer
    // above gives a time.
    EXPECT_DOUBLE_EQ(TickTime(kSec) / TickTime(kSec / 4), 4.0);
    // * double truncates towards zero, on both sides of zero.
    EXPECT_EQ((TickTime(10) * 0.55).GetTicks(), 5);
    EXPECT_EQ((TickTime(-10) * 0.55).GetTicks(), -5);
    // Seconds from a single-precision constant: 0.2f widened, then truncated.
    EXPECT_EQ(TickTime::FromSeconds(static_cast<double>(0.2f)).GetTicks(), 50803200757);
    // 0.02f lies slightly below 0.02, so the result is 114 ticks short of the exact 5080320000.
    EXPECT_EQ(TickTime::FromSeconds(static_cast<double>(0.02f)).GetTicks(), 5080319886);
    EXPECT_EQ(TickTime::FromSeconds(0.5).GetTicks(), 127008000000);
}

TEST(TickTime, SaturatesInsteadOfWrapping) {
    EXPECT_EQ(quorl::kTime_Max + TickTime(1), quorl::kTime_Max);
    EXPECT_EQ(quorl::kTime_Min - TickTime(1), quorl::kTime_Min);
    EXPECT_EQ(TickTime::FromSeconds(1e300), quorl::kTime_Max);
    EXPECT_EQ(TickTime::FromSeconds(-1e300), quorl::kTime_Min);
    // The two-argument form multiplies a count by a rate, and that product is clamped as well.
    EXPECT_EQ(TickTime(INT64_MAX / 2, 4), quorl::kTime_Max);
    EXPECT_LT(quorl::kTime_Min, TickTime(INT64_MIN / 2));
    EXPECT_GT(quorl::kTime_Max, TickTime(INT64_MAX - 1));
    // Were the two equal, a subtraction clamped at the minimum would read as an invalid time.
    EXPECT_NE(quorl::kTime_Invalid, quorl::kTime_Min);
}

struct AlignCase {
    std::int64_t ticks, rate, down, nearest, frames;
};

// Found by GoogleTest through argument-dependent lookup; without it a failing row would be printed
// as raw bytes.
void PrintTo(const AlignCase& c, std::ostream* os) { *os << "{ticks " << c.ticks << ", rate " << c.rate << "}"; }

class TickTimeAlign : public ::testing::TestWithParam<AlignCase> {};

TEST_P(TickTimeAlign, AlignsAndCounts) {
    const AlignCase& c = GetParam();
    // Two copies, because both align calls change the object in place.
    TickTime d(c.ticks), n(c.ticks);
    d.AlignToFrame(c.rate);
    n.AlignToNearestFrame(c.rate);
    EXPECT_EQ(d.GetTicks(), c.down);
    EXPECT_EQ(n.GetTicks(), c.nearest);
    EXPECT_EQ(TickTime(c.ticks).ToFrame64(c.rate), c.frames);
    EXPECT_EQ(TickTime(c.ticks).ToFrame32(c.rate), static_cast<std::int32_t>(c.frames));
}

// For negative times the frame count is not the aligned time divided by the rate. At -15 with rate
// 10, down gives -20, nearest rounds the half up to -10, and the count truncates -1.5 to -1. The
// last row repeats the check with a real rate: two ticks short of frame 3 is still frame 2, yet
// nearest gives 3.
INSTANTIATE_TEST_SUITE_P(Cases, TickTimeAlign,
                         ::testing::Values(AlignCase{100, 10, 100, 100, 10},  // on a boundary: unchanged
                                           AlignCase{104, 10, 100, 100, 10},  // just past
                                           AlignCase{105, 10, 100, 110, 10},  // half way: nearest rounds up
                                           AlignCase{109, 10, 100, 110, 10},
                                           AlignCase{-1, 10, -10, 0, 0},  // negative: down goes to the boundary before
                                           AlignCase{-5, 10, -10, 0, 0}, AlignCase{-6, 10, -10, -10, 0},  // frame counts truncate towards zero
                                           AlignCase{-15, 10, -20, -10, -1},
                                           AlignCase{quorl::kFrameRate_VideoNTSC * 3 - 2, quorl::kFrameRate_VideoNTSC,
                                                     quorl::kFrameRate_VideoNTSC * 2, quorl::kFrameRate_VideoNTSC * 3, 2}));

}  // namespace
