/*
 * Checks how typed times, frame rates and target lengths become integer ticks. Results are
 * compared as exact tick counts with no tolerance, so a rounding slip of one tick fails. Each test
 * walks a table of accepted texts, then one of texts that must throw std::invalid_argument. A
 * frame rate is held as ticks per frame, which lets the timecode test turn frame counts into times
 * by multiplying.
 */
#include <gtest/gtest.h>

#include "common/TimeArgs.h"

namespace {
constexpr std::int64_t kSec = quorl::kTicksPerSecond;

TEST(TimeArgs, ParsesTimesExactly) {
    struct Case {
        const char* text;
        std::int64_t ticks;
    };
    // Fields count from the right: 01:00 is a minute, and 1:02:03.25 is 3600 + 120 + 3 seconds and
    // a quarter.
    for (const Case& c : {Case{"12.5", 12 * kSec + kSec / 2}, Case{"0.1", kSec / 10}, Case{"30s", 30 * kSec}, Case{"-1.5", -(kSec + kSec / 2)},
                          Case{"00:00:12.500", 12 * kSec + kSec / 2}, Case{"01:00", 60 * kSec}, Case{"1:02:03.25", 3723 * kSec + kSec / 4},
                          Case{"ticks:42", 42}, Case{"ticks:-7", -7}, Case{".5", kSec / 2}}) {
        EXPECT_EQ(app::ParseTime(c.text).GetTicks(), c.ticks) << c.text;
    }
    // A minus sign is refused inside a clock time, four fields are refused without a rate, and the
    // last number exceeds 64 bits even before scaling to ticks.
    for (const char* bad : {"", "abc", "1.2.3", "12.5x", "ticks:", "ticks:1.5", "1:2:3:4", "00:-1:00", "00:00:-1", "99999999999999999999"})
        EXPECT_THROW(app::ParseTime(bad), std::invalid_argument) << bad;
}

TEST(TimeArgs, ParsesRatesAndRejectsInexactOnes) {
    EXPECT_EQ(app::ParseRate("25"), kSec / 25);
    EXPECT_EQ(app::ParseRate("30000/1001"), quorl::kFrameRate_VideoNTSC);
    EXPECT_EQ(app::ParseRate("ticks:8475667200"), quorl::kFrameRate_VideoNTSC);
    EXPECT_EQ(app::ParseRate("48000"), 5292000);
    // 48000 giving 5292000 puts a second at 254016000000 ticks, so one frame more per second than
    // that would last less than a tick.
    for (const char* bad : {"0", "-25", "7/0", "abc", "ticks:0", "254016000001", "25.5"})
        EXPECT_THROW(app::ParseRate(bad), std::invalid_argument) << bad;
}

TEST(TimeArgs, ParsesAbsoluteAndRelativeTargets) {
    const quorl::TickTime src(20 * kSec);
    struct Case {
        const char* text;
        std::int64_t ticks;
    };
    // A leading sign makes the value an offset from the 20 s source: -5% takes off 1 s, +12.5%
    // adds 2.5 s.
    for (const Case& c : {Case{"18", 18 * kSec}, Case{"18s", 18 * kSec}, Case{"00:00:30", 30 * kSec}, Case{"-1.5s", 18 * kSec + kSec / 2},
                          Case{"+2s", 22 * kSec}, Case{"-5%", 19 * kSec}, Case{"+12.5%", 22 * kSec + kSec / 2}, Case{"-00:00:01", 19 * kSec}}) {
        EXPECT_EQ(app::ParseTarget(c.text, src).GetTicks(), c.ticks) << c.text;
    }
    // -20s and -100% land exactly on zero, which is refused like a negative length.
    for (const char* bad : {"0", "-20s", "-100%", "-150%", "--1s", "+x%", "-%", "-5%%"})
        EXPECT_THROW(app::ParseTarget(bad, src), std::invalid_argument) << bad;
}

// Timecode as editors type it counts frames of the input's rate; drop-frame
// (;) leaves out the labels of frames 0 and 1 (0 to 3 at 59.94) of every
// minute but each tenth, so its labels stay near the clock.
TEST(TimeArgs, ParsesFrameTimecodeAtTheInputsRate) {
    constexpr quorl::FrameRate k25 = quorl::kFrameRate_25, kNtsc = quorl::kFrameRate_VideoNTSC, kNtscHd = quorl::kFrameRate_VideoNTSC_HD;
    struct Case {
        const char* text;
        quorl::FrameRate rate;
        std::int64_t frames;
    };
    // Labels count at the rounded rate, then lose the skipped ones: 00:10:00;00 is 18000 - 9 * 2 =
    // 17982, as the tenth minute skips none.
    for (const Case& c : {Case{"00:00:01:12", k25, 37}, Case{"01:00:00:00", k25, 90000}, Case{"00:00:01:00", kNtsc, 30},
                          Case{"00:00:01:00", quorl::kFrameRate_23976, 24}, Case{"00:01:00;02", kNtsc, 1800}, Case{"00:00:59;29", kNtsc, 1799},
                          Case{"00:10:00;00", kNtsc, 17982}, Case{"01:00:00;00", kNtsc, 107892}, Case{"00:01:00;04", kNtscHd, 3600},
                          Case{"00:09:59;29", kNtsc, 17981}}) {
        EXPECT_EQ(app::ParseTime(c.text, c.rate).GetTicks(), c.frames * c.rate) << c.text;
    }
    EXPECT_EQ(app::ParseTarget("+00:00:01:12", quorl::TickTime(20 * kSec), k25).GetTicks(), 20 * kSec + 37 * k25);
    struct Bad {
        const char* text;
        quorl::FrameRate rate;
        const char* says;
    };
    // The message is checked too, so a text refused for the wrong reason still fails.
    for (const Bad& b : {Bad{"00:00:01:25", k25, "frames below 25"}, Bad{"00:61:00:00", k25, "below 60"}, Bad{"00:00:60:00", k25, "below 60"},
                         Bad{"00:01:00;01", kNtsc, "leaves out"}, Bad{"00:00:01;00", k25, "29.97 or 59.94"}, Bad{"00:00:01:12", 0, "no frame rate"},
                         Bad{"00:00:00:12.5", k25, "hh:mm:ss:ff"}, Bad{"00:00:60.5", k25, "below 60"}, Bad{"01:75", k25, "below 60"},
                         Bad{"1:60:00", k25, "below 60"}}) {
        try {
            app::ParseTime(b.text, b.rate);
            ADD_FAILURE() << b.text << " was taken";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(b.says), std::string::npos) << e.what();
        }
    }
    // The command line's form check takes any rate's labels.
    EXPECT_NO_THROW(app::ParseTarget("01:00:00;12", quorl::TickTime(kSec), app::kAnyFrameRate));
}

}  // namespace
