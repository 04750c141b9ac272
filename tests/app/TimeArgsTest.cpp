#include <gtest/gtest.h>

#include "TimeArgs.h"

namespace {
constexpr std::int64_t kSec = quorl::kTicksPerSecond;

TEST(TimeArgs, ParsesTimesExactly) {
    struct Case {
        const char* text;
        std::int64_t ticks;
    };
    for (const Case& c : {Case{"12.5", 12 * kSec + kSec / 2}, Case{"0.1", kSec / 10}, Case{"30s", 30 * kSec}, Case{"-1.5", -(kSec + kSec / 2)},
                          Case{"00:00:12.500", 12 * kSec + kSec / 2}, Case{"01:00", 60 * kSec}, Case{"1:02:03.25", 3723 * kSec + kSec / 4},
                          Case{"ticks:42", 42}, Case{"ticks:-7", -7}, Case{".5", kSec / 2}}) {
        EXPECT_EQ(app::ParseTime(c.text).GetTicks(), c.ticks) << c.text;
    }
    for (const char* bad : {"", "abc", "1.2.3", "12.5x", "ticks:", "ticks:1.5", "1:2:3:4", "00:-1:00", "00:00:-1", "99999999999999999999"})
        EXPECT_THROW(app::ParseTime(bad), std::invalid_argument) << bad;
}

TEST(TimeArgs, ParsesRatesAndRejectsInexactOnes) {
    EXPECT_EQ(app::ParseRate("25"), kSec / 25);
    EXPECT_EQ(app::ParseRate("30000/1001"), quorl::kFrameRate_VideoNTSC);
    EXPECT_EQ(app::ParseRate("ticks:8475667200"), quorl::kFrameRate_VideoNTSC);
    EXPECT_EQ(app::ParseRate("48000"), 5292000);
    for (const char* bad : {"0", "-25", "7/0", "abc", "ticks:0", "254016000001", "25.5"}) EXPECT_THROW(app::ParseRate(bad), std::invalid_argument) << bad;
}

TEST(TimeArgs, ParsesAbsoluteAndRelativeTargets) {
    const quorl::TickTime src(20 * kSec);
    struct Case {
        const char* text;
        std::int64_t ticks;
    };
    for (const Case& c : {Case{"18", 18 * kSec}, Case{"18s", 18 * kSec}, Case{"00:00:30", 30 * kSec}, Case{"-1.5s", 18 * kSec + kSec / 2},
                          Case{"+2s", 22 * kSec}, Case{"-5%", 19 * kSec}, Case{"+12.5%", 22 * kSec + kSec / 2}, Case{"-00:00:01", 19 * kSec}}) {
        EXPECT_EQ(app::ParseTarget(c.text, src).GetTicks(), c.ticks) << c.text;
    }
    for (const char* bad : {"0", "-20s", "-100%", "-150%", "--1s", "+x%", "-%", "-5%%"}) EXPECT_THROW(app::ParseTarget(bad, src), std::invalid_argument) << bad;
}

}  // namespace
