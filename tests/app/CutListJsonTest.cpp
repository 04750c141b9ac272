/*
 * Checks that a cut list survives being written as JSON and parsed again without losing a bit, and
 * that input which does not fit its fields is refused. Most checks work on text in memory, through
 * WriteCutList and ParseCutList; the name passed to the parser serves to label its errors. The
 * last test goes through the file writer, which has to refuse a target that is not a regular file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cfloat>
#include <cstdlib>

#include "outputs/CutListJson.h"

namespace {

TEST(CutListJson, RoundTripsExactly) {
    app::CutListFile f;
    f.rate = 8475667200;
    // The top bit is set, so the code is written as a signed 32-bit number: 2685337601 -
    // 4294967296 = -1609629695, the text looked for below.
    f.result = static_cast<Vesk::Result>(0xA00F0001u);
    Snugfit::CutPoint c;
    c.type = 1;
    c.transitionDuration = quorl::TickTime(4 * 8475667200LL);
    c.frame = 123456789012ULL;
    // Far above 2^53, where a double no longer holds every integer; a reader that went through
    // double would change it.
    c.time = quorl::TickTime(INT64_MAX);
    // Widened to double, 0.1f is about 0.10000000149. The text has to be the short "0.1", which
    // still reads back to the same float.
    c.action = 0.1f;
    c.duration = quorl::TickTime(8475667200LL);
    c.crossfadeMix = -0.70710677f;
    f.cuts = {c, Snugfit::CutPoint{}};
    f.cuts[1].action = FLT_MAX;  // the unknown-action marker
    std::string text = app::WriteCutList(f);
    app::CutListFile back = app::ParseCutList(text, "test");
    EXPECT_EQ(back.rate, f.rate);
    EXPECT_EQ(back.result, f.result);
    EXPECT_EQ(back.cuts, f.cuts);
    EXPECT_NE(text.find("\"action\": 0.1,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"result\": -1609629695"), std::string::npos) << text;
    EXPECT_FALSE(back.source);
    EXPECT_EQ(text.find("source"), std::string::npos) << "a list that says nothing of its source is as it was";

    // What a fit's lists add: the source's start timecode, what it counts, its length.
    f.source = app::CutListSource{"10:00:00;00", 8475667200, quorl::TickTime(INT64_MAX)};
    back = app::ParseCutList(app::WriteCutList(f), "test");
    ASSERT_TRUE(back.source);
    EXPECT_EQ(back.source->timecode, "10:00:00;00");
    EXPECT_EQ(back.source->frameRate, 8475667200);
    EXPECT_EQ(back.source->duration, quorl::TickTime(INT64_MAX));
    EXPECT_EQ(back.cuts, f.cuts);
    // Sound only: a length and no timecode.
    f.source = app::CutListSource{"", 0, quorl::TickTime(48000)};
    back = app::ParseCutList(app::WriteCutList(f), "test");
    ASSERT_TRUE(back.source);
    EXPECT_EQ(back.source->timecode, "");
    EXPECT_EQ(back.source->duration, quorl::TickTime(48000));
}

TEST(CutListJson, ShortestFloatReadsBackToTheSameFloat) {
    // The values include both ends of the range: the largest finite float and 1e-45f, the smallest
    // above zero. The comparison is exact, with no tolerance.
    for (float v : {0.0f, 1.0f, 0.1f, 12.5f, 3.4028235e38f, 1e-45f, -0.3f, 0.70710677f, 123456.79f}) {
        std::string s = app::ShortestFloat(v);
        EXPECT_EQ(std::strtof(s.c_str(), nullptr), v) << s;
    }
    EXPECT_EQ(app::ShortestFloat(0.1f), "0.1");
    // A whole number keeps its ".0", so it still reads as a floating-point value.
    EXPECT_EQ(app::ShortestFloat(2.0f), "2.0");
}

TEST(CutListJson, RejectsOutOfRangeValues) {
    // 4294967296 is 2^32, one more than 32 bits can hold; it must not wrap round to 0, which is a
    // valid result.
    EXPECT_THROW(app::ParseCutList("{\"rate\": 1, \"result\": 4294967296, \"cuts\": []}", "t"), std::runtime_error);
    EXPECT_THROW(app::ParseCutList("{\"rate\": 0, \"result\": 0, \"cuts\": []}", "t"), std::runtime_error);
    // Only the frame is wrong here: it is unsigned, and -1 would otherwise turn into a huge frame
    // number.
    EXPECT_THROW(app::ParseCutList("{\"rate\": 1, \"result\": 0, \"cuts\": [{\"type\": 3, \"transitionDuration\": 0, \"frame\": -1, \"time\": 0, "
                                   "\"action\": 0, \"duration\": 1, \"crossfadeMix\": 0}]}",
                                   "t"),
                 std::runtime_error);
    // 1e39 is an ordinary double but lies above the largest float, about 3.4e38, so the check has
    // to come before narrowing.
    EXPECT_THROW(app::ParseCutList("{\"rate\": 1, \"result\": 0, \"cuts\": [{\"type\": 3, \"transitionDuration\": 0, \"frame\": 1, \"time\": 0, "
                                   "\"action\": 1e39, \"duration\": 1, \"crossfadeMix\": 0}]}",
                                   "t"),
                 std::runtime_error);
    // A number beyond the double range fails in the JSON reader itself; the error still names the file.
    try {
        app::ParseCutList("{\"rate\" :52e9000, \"result\": 0, \"cuts\": []}", "cuts.json");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("cuts.json"), std::string::npos) << e.what();
    }
}

TEST(CutListJson, RefusesToReplaceWhatIsNotARegularFile) {
    app::CutListFile f;
    // A rate of 0 is refused when parsing, so a valid one is set to leave the path as the only
    // reason to fail.
    f.rate = 1;
    try {
        app::WriteCutListFile("/dev/null", f);
        FAIL() << "wrote over /dev/null";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("/dev/null: exists and is not a regular file"), std::string::npos) << e.what();
    }
    struct stat st;
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));  // still the device
}

}  // namespace
