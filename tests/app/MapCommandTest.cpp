/*
 * Runs the map command as a separate process and checks what it prints and how it exits. Each test
 * puts a cut list in a temporary directory, written by hand or produced by a real fit, then asks
 * where given source times land in the edited result. Successful runs are compared with exact
 * text: for each time, the ticks, a tab, and the seconds to six places. Failing runs are checked
 * by exit code and a fragment of the message, so the rest of the wording can change freely.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "../TestSupport.h"

namespace {
using testing_support::Quote;

// The stream is a temporary, so the file is flushed and closed when the statement ends, before the
// command under test opens it. An existing file is replaced.
void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(MapCommand, ReproducesTheWorkedRemovalExample) {
    testing_support::TempDir dir;
    // Ticks run at 254016000000 per second, so one frame of 1001/30000 s is 8475667200, already
    // too large for 32 bits.
    const std::int64_t f = 8475667200;  // one NTSC frame
    // Cut at frame 10, blended cuts at 20 and 30, one frame each.
    std::string json = "{\"rate\": 8475667200, \"result\": 0, \"cuts\": [";
    const int types[] = {3, 1, 1};
    for (int i = 0; i < 3; ++i) {
        // Frames 10, 20 and 30 are positions in the source: a later cut is not moved up by the
        // frames removed before it.
        int frame = 10 * (i + 1);
        json += (i ? "," : "") + std::string("{\"type\": ") + std::to_string(types[i]) +
                ", \"transitionDuration\": 0, \"frame\": " + std::to_string(frame) + ", \"time\": " + std::to_string(frame * f) +
                ", \"action\": 0.0, \"duration\": " + std::to_string(f) + ", \"crossfadeMix\": 0.0}";
    }
    json += "]}";
    Write(dir.File("cuts.json"), json);
    // The times are deliberately out of order, as answers must come back in argument order. Frame
    // 11 has one removed frame before it and lands on 10, frame 31 has three and lands on 28, and
    // frame 5 precedes every cut and stays put.
    auto r = testing_support::RunSnugfit("map --cuts " + Quote(dir.File("cuts.json")) + " ticks:" + std::to_string(11 * f) +
                                         " ticks:" + std::to_string(31 * f) + " ticks:" + std::to_string(5 * f));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const std::string expected =
        std::to_string(10 * f) + "\t" + "0.333667\n" + std::to_string(28 * f) + "\t0.934267\n" + std::to_string(5 * f) + "\t0.166833\n";
    EXPECT_EQ(r.output, expected);
}

TEST(MapCommand, AcceptsSecondsAndTimecode) {
    testing_support::TempDir dir;
    // One edit at frame 25 (1 s) that adds a 40 ms frame. So 12.5 s maps to 12.54 and one minute
    // to 60.04, while 0.5 s lies before the edit and is unchanged.
    Write(dir.File("cuts.json"),
          "{\"rate\": 10160640000, \"result\": 0, \"cuts\": [{\"type\": 4, \"transitionDuration\": 0, \"frame\": 25, \"time\": 254016000000, "
          "\"action\": 0.5, \"duration\": 10160640000, \"crossfadeMix\": 0.0}]}");
    auto r = testing_support::RunSnugfit("map --cuts " + Quote(dir.File("cuts.json")) + " 12.5 00:00:00.500 00:01:00");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output, "3185360640000\t12.540000\n127008000000\t0.500000\n15251120640000\t60.040000\n");
    // A timecode with frames counts frames of the list's rate (25 fps):
    // 00:00:12:13 is frame 313, 12.52 s. Drop-frame labels belong to 29.97
    // and 59.94 fps only.
    r = testing_support::RunSnugfit("map --cuts " + Quote(dir.File("cuts.json")) + " 00:00:12:13 12.52");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output, "3190440960000\t12.560000\n3190440960000\t12.560000\n");
    // Quoted because a shell would take a bare semicolon as the end of the command.
    r = testing_support::RunSnugfit("map --cuts " + Quote(dir.File("cuts.json")) + " " + Quote("00:00:12;13"));
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.output.find("29.97 or 59.94"), std::string::npos) << r.output;
}

// The name becomes part of the test's name, so it must be unique and use only letters and digits.
// The message is a fragment to find in the output.
struct BadCase {
    const char* name;
    const char* content;
    const char* message;
};

// GoogleTest finds this by overload and prints the case's name; without it, a failure would show
// the struct's raw bytes.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class MapCommandBadInput : public ::testing::TestWithParam<BadCase> {};

TEST_P(MapCommandBadInput, FailsWithAClearMessage) {
    testing_support::TempDir dir;
    Write(dir.File("cuts.json"), GetParam().content);
    // The time itself is valid, so the failure has to come from the file.
    auto r = testing_support::RunSnugfit("map --cuts " + Quote(dir.File("cuts.json")) + " 1.0");
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.output.find(GetParam().message), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("cuts.json"), std::string::npos) << r.output;
}

// The values that parse as JSON are each wrong in one respect, so the expected fragment can only
// come from that check. A fractional time is refused, not rounded to a tick.
INSTANTIATE_TEST_SUITE_P(
    Cases, MapCommandBadInput,
    ::testing::Values(BadCase{"NotJson", "{\"rate\": ", "not valid JSON"}, BadCase{"NotObject", "[1, 2]", "must be a JSON object"},
                      BadCase{"MissingRate", "{\"result\": 0, \"cuts\": []}", "has no \"rate\""},
                      BadCase{"StringFrame",
                              "{\"rate\": 1, \"result\": 0, \"cuts\": [{\"type\": 3, \"transitionDuration\": 0, \"frame\": \"ten\", \"time\": 0, "
                              "\"action\": 0, \"duration\": 1, \"crossfadeMix\": 0}]}",
                              "cut 0 \"frame\" must be an integer, not string"},
                      BadCase{"FloatTime",
                              "{\"rate\": 1, \"result\": 0, \"cuts\": [{\"type\": 3, \"transitionDuration\": 0, \"frame\": 1, \"time\": 0.5, "
                              "\"action\": 0, \"duration\": 1, \"crossfadeMix\": 0}]}",
                              "\"time\" must be an integer"},
                      BadCase{"CutsNotArray", "{\"rate\": 1, \"result\": 0, \"cuts\": {}}", "\"cuts\" must be an array"},
                      BadCase{"SourceNotObject", "{\"rate\": 1, \"result\": 0, \"cuts\": [], \"source\": 5}", "\"source\" must be an object"},
                      BadCase{"TimecodeWithoutItsRate", "{\"rate\": 1, \"result\": 0, \"cuts\": [], \"source\": {\"timecode\": \"10:00:00:00\"}}",
                              "needs its \"frameRate\""},
                      BadCase{"SourceLengthBelowZero", "{\"rate\": 1, \"result\": 0, \"cuts\": [], \"source\": {\"duration\": -1}}",
                              "\"duration\" must not be negative"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MapCommand, MissingFileAndBadTimeAreErrors) {
    testing_support::TempDir dir;
    auto r = testing_support::RunSnugfit("map --cuts " + Quote(dir.File("absent.json")) + " 1.0");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.output.find("absent.json: cannot open"), std::string::npos) << r.output;
    // The list is valid and has no edits, leaving only the time to refuse. "1.0x" starts with a
    // good number, so this also shows that trailing text is not ignored. A bad argument exits with
    // 2, an unreadable file with 1.
    Write(dir.File("cuts.json"), "{\"rate\": 1, \"result\": 0, \"cuts\": []}");
    r = testing_support::RunSnugfit("map --cuts " + Quote(dir.File("cuts.json")) + " 1.0x");
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.output.find("\"1.0x\""), std::string::npos) << r.output;
}

// A fit's cut list says where the source's timecode starts and how long it
// is: map reads a timecode as the source's own (10:00:02:00 of a source that
// starts at 10:00:00:00 is 2 s in) and refuses a time outside the source,
// naming it; a list without what it says of its source maps every time as it did.
TEST(MapCommand, TimecodeIsTheSourcesOwnAndTimesOutsideItAreRefused) {
    testing_support::TempDir dir;
    const std::string in = dir.File("tc.mp4"), cuts = dir.File("cuts.json");
    testing_support::Generate(in, "-f lavfi -i testsrc2=size=160x90:rate=25:duration=4 -c:v libx264 -preset ultrafast -timecode 10:00:00:00");
    auto r =
        testing_support::RunSnugfit("fit " + Quote(in) + " -t -5% -q --preset ultrafast -o " + Quote(dir.File("out.mp4")) + " --cuts " + Quote(cuts));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const auto map = [&](const std::string& list, const std::string& time) {
        return testing_support::RunSnugfit("map --cuts " + Quote(list) + " " + time);
    };
    // Plain seconds give the reference answer. It has its own variable because the rows below
    // point into its text, while r is overwritten on each pass.
    const auto seconds = map(cuts, "2");
    ASSERT_EQ(seconds.exitCode, 0) << seconds.output;
    // Both ends of the 4 s source count as inside: 4 s is accepted, but one frame more (4.04) is
    // refused, as is 09:59:59:24, one frame before the start. An empty text means that only the
    // exit code is checked.
    const struct {
        const char* time;
        int exitCode;
        const char* said;  // the output (exit 0) or in the message
    } rows[] = {
        {"10:00:02:00", 0, seconds.output.c_str()},
        {"10:00:02.000", 0, seconds.output.c_str()},
        {"4", 0, ""},
        {"10:00:04:00", 0, ""},
        {"09:59:59:24", 2, "before the source's start at timecode 10:00:00:00"},
        {"00:00:02:00", 2, "before the source's start at timecode 10:00:00:00"},
        {"10:00:06:00", 2, "6.000000 s is outside the source (0 to 4.000000 s)"},
        {"4.04", 2, "is outside the source"},
        {"-1", 2, "is outside the source"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.time);
        r = map(cuts, row.time);
        EXPECT_EQ(r.exitCode, row.exitCode) << r.output;
        if (row.exitCode == 0 && *row.said) {
            EXPECT_EQ(r.output, row.said);
        } else if (row.exitCode != 0) {
            EXPECT_NE(r.output.find(row.said), std::string::npos) << r.output;
        }
    }
    // The same list without its "source": ten hours in, as before.
    std::string text = testing_support::ReadAll(cuts);
    // Cutting here and closing the brace gives valid JSON only while "source" is the list's last
    // key.
    ASSERT_NE(text.find(", \"source\""), std::string::npos) << text;
    Write(dir.File("old.json"), text.substr(0, text.find(", \"source\"")) + "}\n");
    r = map(dir.File("old.json"), "10:00:02:00");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // Needed before the parse below: with no tab, npos + 1 wraps to 0 and the tick count would be
    // read as seconds, passing easily.
    ASSERT_NE(r.output.find('\t'), std::string::npos) << r.output;
    // 10:00:02:00 is now 36002 s from zero, and the fit removes only about 0.2 s, so the answer
    // stays above ten hours.
    EXPECT_GT(std::stod(r.output.substr(r.output.find('\t') + 1)), 36000.0) << r.output;
}

}  // namespace
