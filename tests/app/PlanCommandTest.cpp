// snugfit plan, run as a program on action files the tests write, and the
// --set / --settings overrides that every module-running command takes.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <sstream>

#include "../TestSupport.h"
#include "fit/Settings.h"
#include "outputs/CutListJson.h"

namespace {

using testing_support::Quote;

// `frames` lines of the action-data text, every value `value`.
void WriteActions(const std::string& path, int frames, float value) {
    // Each line is the frame index padded to six digits, a tab, and the value with three decimals,
    // so frame 7 at 5.0 becomes "000007", a tab and "5.000". The width must be set again for each
    // line because std::setw applies only to the next item written.
    std::ofstream out(path);
    for (int i = 0; i < frames; ++i) out << std::setw(6) << std::setfill('0') << i << '\t' << std::fixed << std::setprecision(3) << value << '\n';
}

// GoogleTest builds a new fixture object for each test, so calm.txt is written afresh each time:
// 100 frames, all at action 5.0. Edit counts and spacings expected below are worked out from those
// 100 frames.
class PlanCommand : public ::testing::Test {
protected:
    void SetUp() override { WriteActions(dir.File("calm.txt"), 100, 5.0f); }
    testing_support::CommandResult Plan(const std::string& args) {
        // The arguments are pasted in as they are, so a caller has to Quote any path it passes.
        // Tests that need another action file call RunSnugfit directly, because this helper
        // already names calm.txt.
        return testing_support::RunSnugfit("plan --actions " + Quote(dir.File("calm.txt")) + " " + args);
    }
    testing_support::TempDir dir;
};

TEST_F(PlanCommand, EquidistantPlanGoesToStandardOutput) {
    // The command is built by hand so that standard error can be thrown away: what is parsed below
    // can then only have come from standard output, and a message printed there would break the
    // parse.
    auto r = testing_support::RunCommand(Quote(SNUGFIT_APP_PATH) + " plan --actions " + Quote(dir.File("calm.txt")) +
                                         " --rate 25 --delta -4 --planner equidistant 2>/dev/null");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const app::CutListFile file = app::ParseCutList(r.output, "stdout");
    // The rate in a cut list is the length of one frame in ticks, not frames per second:
    // 254016000000 / 25 = 10160640000.
    EXPECT_EQ(file.rate, quorl::kTicksPerSecond / 25);
    EXPECT_EQ(file.result, 0);
    std::vector<std::uint64_t> frames;
    for (const auto& c : file.cuts) {
        frames.push_back(c.frame);
        EXPECT_EQ(c.type, Snugfit::kCutPointType_Cut);
        // An edit's time is its frame index times the frame length, so frame 20 at 25 fps lies at
        // 0.8 s.
        EXPECT_EQ(c.time.GetTicks(), static_cast<std::int64_t>(c.frame) * file.rate);
        EXPECT_EQ(c.action, 5.0f);
    }
    // Four edits divide the 100 frames into five equal stretches of 100 / 5 = 20 frames, so no
    // edit falls on either end.
    EXPECT_EQ(frames, (std::vector<std::uint64_t>{20, 40, 60, 80}));
}

TEST_F(PlanCommand, RateFormsAndBadRates) {
    // The fraction and the "ticks:" form must agree: 254016000000 x 1001 / 30000 = 8475667200
    // ticks per frame. A plain 100 gives 254016000000 / 100 = 2540160000.
    const std::pair<const char*, std::int64_t> good[] = {{"30000/1001", 8475667200}, {"ticks:8475667200", 8475667200}, {"100", 2540160000}};
    for (const auto& [rate, ticks] : good) {
        auto r = Plan(std::string("--rate ") + rate + " --delta 3 --planner equidistant -o " + Quote(dir.File("out.json")));
        ASSERT_EQ(r.exitCode, 0) << rate << ": " << r.output;
        const auto file = app::ReadCutListFile(dir.File("out.json"));
        EXPECT_EQ(file.rate, ticks) << rate;
        ASSERT_EQ(file.cuts.size(), 3u);
        EXPECT_EQ(file.cuts[0].type, Snugfit::kCutPointType_Duplicate);
        // A positive delta lengthens, and each duplicate adds exactly one frame, so its duration
        // equals the rate.
        EXPECT_EQ(file.cuts[0].duration.GetTicks(), ticks);
    }
    for (const char* rate : {"11", "30001/1001", "abc", "0"}) {  // no factor 11 in 254016000000, none of 19 in it times 1001 (30001 = 19 x 1579)
        auto r = Plan(std::string("--rate ") + rate + " --delta 3");
        EXPECT_NE(r.exitCode, 0) << rate;
        // The message has to repeat the rate as it was typed.
        EXPECT_NE(r.output.find(rate), std::string::npos) << r.output;
    }
}

TEST_F(PlanCommand, GreedyIsTheDefaultAndReadsOverridesFromSetAndSettingsFile) {
    // A calm curve (no spikes, no stills) is planned with blended edits, whose
    // transition the overrides change.
    auto plain = Plan("--rate 25 --delta -4 -o " + Quote(dir.File("plain.json")));
    ASSERT_EQ(plain.exitCode, 0) << plain.output;
    // This plan's rate, the ticks in one frame at 25 fps, is the unit in which the transitions of
    // the later runs are measured.
    const auto planned = app::ReadCutListFile(dir.File("plain.json"));
    ASSERT_EQ(planned.cuts.size(), 4u);
    for (const auto& c : planned.cuts) {
        EXPECT_EQ(c.type, Snugfit::kCutPointType_CutBlend);
        EXPECT_EQ(c.transitionDuration.GetTicks(), 4 * planned.rate);  // 4 frames by default
    }

    auto set = Plan("--rate 25 --delta -4 --set Orr.Pacewell.MaxTransitionTime=0 -o " + Quote(dir.File("set.json")));
    ASSERT_EQ(set.exitCode, 0) << set.output;
    // A maximum of zero takes the transition away entirely, overriding the four frames seen above.
    for (const auto& c : app::ReadCutListFile(dir.File("set.json")).cuts) EXPECT_EQ(c.transitionDuration.GetTicks(), 0);

    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the program reads it. The text also covers a comment line, an empty line, and
    // spaces before the key and around the equals sign.
    std::ofstream(dir.File("tuning.txt")) << "# two frames per blend\n\n  Orr.Pacewell.NumTransitionFrames = 2\n";
    auto file = Plan("--rate 25 --delta -4 --settings " + Quote(dir.File("tuning.txt")) + " -o " + Quote(dir.File("file.json")));
    ASSERT_EQ(file.exitCode, 0) << file.output;
    // Two frames at 25 fps are 2 x 10160640000 = 20321280000 ticks, or 80 ms.
    for (const auto& c : app::ReadCutListFile(dir.File("file.json")).cuts) EXPECT_EQ(c.transitionDuration.GetTicks(), 2 * planned.rate);

    // The command line wins over the file.
    auto both = Plan("--rate 25 --delta -4 --settings " + Quote(dir.File("tuning.txt")) + " --set Orr.Pacewell.NumTransitionFrames=3 -o " +
                     Quote(dir.File("both.json")));
    ASSERT_EQ(both.exitCode, 0) << both.output;
    for (const auto& c : app::ReadCutListFile(dir.File("both.json")).cuts) EXPECT_EQ(c.transitionDuration.GetTicks(), 3 * planned.rate);
}

TEST_F(PlanCommand, EnergyPlannerTakesTheDensitySetting) {
    // 100 frames, 4 edits: spacing floor(100 / (D * 4)), 6 at the default 4 and 25 at 1; at
    // least 10 with at most 10 % changed locally.
    const std::pair<const char*, std::uint64_t> runs[] = {
        {"", 6}, {" --set Orr.Pacewell.EditDensity=1", 25}, {" --set Orr.Pacewell.MaxLocalChange=0.1", 10}};
    for (const auto& [set, spacing] : runs) {
        // The override is appended straight after the quoted output path, which is why the
        // non-empty entries of the table begin with a space.
        auto r = Plan(std::string("--rate 25 --delta -4 --planner energy -o ") + Quote(dir.File("energy.json")) + set);
        ASSERT_EQ(r.exitCode, 0) << r.output;
        const auto file = app::ReadCutListFile(dir.File("energy.json"));
        EXPECT_EQ(file.result, 0);
        ASSERT_EQ(file.cuts.size(), 4u);
        // The spacing is a minimum, not an exact distance, and is measured between neighbours, so
        // the list has to be in ascending frame order. At 25, the three gaps between four edits
        // already take up at least 75 of the 100 frames.
        for (std::size_t i = 1; i < file.cuts.size(); ++i) EXPECT_GE(file.cuts[i].frame - file.cuts[i - 1].frame, spacing) << set;
        for (const auto& c : file.cuts) EXPECT_EQ(c.type, Snugfit::kCutPointType_CutBlend);  // 5.0: neither still nor a spike
    }
    // Zero, a negative number, a word and infinity are all turned down with the same message, so
    // the value must be finite as well as above zero.
    for (const char* bad : {"0", "-2", "two", "inf"}) {
        auto r = Plan(std::string("--rate 25 --delta -4 --planner energy --set Orr.Pacewell.EditDensity=") + bad);
        EXPECT_EQ(r.exitCode, 2) << bad;
        EXPECT_NE(r.output.find("expected a positive number"), std::string::npos) << r.output;
    }
}

// A misspelled --set key is refused, naming the nearest; in a settings file it is a warning, and the run goes on.
TEST_F(PlanCommand, UnknownSettingIsRefusedOnTheCommandLineAndWarnedOfInAFile) {
    auto r = Plan("--rate 25 --delta -4 --set Orr.Pacewell.EditChunkSise=0.02 -o " + Quote(dir.File("out.json")));
    EXPECT_EQ(r.exitCode, 2) << r.output;
    EXPECT_NE(r.output.find("unknown setting \"Orr.Pacewell.EditChunkSise\" (did you mean Orr.Pacewell.EditChunkSize? known: "), std::string::npos)
        << r.output;
    // The refusal comes before any output is written. It also means that the out.json read at the
    // end of this test can only come from the second run.
    EXPECT_FALSE(std::filesystem::exists(dir.File("out.json")));
    std::ofstream(dir.File("s.txt")) << "Orr.Pacewell.EditChunkSise=0.02\n";
    r = Plan("--rate 25 --delta -4 --settings " + Quote(dir.File("s.txt")) + " -o " + Quote(dir.File("out.json")));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("snugfit: warning: "), std::string::npos) << r.output;
    EXPECT_NE(
        r.output.find("unknown setting \"Orr.Pacewell.EditChunkSise\" (did you mean Orr.Pacewell.EditChunkSize? known: Orr.Pacewell.EditCutPoints, "),
        std::string::npos)
        << r.output;
    EXPECT_EQ(app::ReadCutListFile(dir.File("out.json")).cuts.size(), 4u);
}

// The exit codes tell two kinds of failure apart. A command line that is wrong in itself (a
// malformed --set, an unknown planner) gives 2; a run that fails on its files, its plan or its
// output gives 1.
TEST_F(PlanCommand, FailuresNameTheirCause) {
    // More frames to remove than the greedy planner can place in 100 frames:
    // the list is still written, the exit code and message name the result.
    auto failed = Plan("--rate 25 --delta -90 -o " + Quote(dir.File("failed.json")));
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_NE(failed.output.find("kResultFailed"), std::string::npos) << failed.output;
    const auto partial = app::ReadCutListFile(dir.File("failed.json"));
    // The result is stored in the list too, so a reader of the file alone can tell that the plan
    // is incomplete.
    EXPECT_EQ(partial.result, Vesk::kResultFailed);
    EXPECT_LT(partial.cuts.size(), 90u);

    auto missing = testing_support::RunSnugfit("plan --actions " + Quote(dir.File("missing.txt")) + " --rate 25 --delta 1");
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.output.find("missing.txt"), std::string::npos) << missing.output;

    std::ofstream(dir.File("bad.txt")) << "# fine\nOrr.Pacewell.NumTransitionFrames=2\nNumTransitionFrames 3\n";
    auto badFile = Plan("--rate 25 --delta -4 --settings " + Quote(dir.File("bad.txt")));
    EXPECT_EQ(badFile.exitCode, 1);
    EXPECT_NE(badFile.output.find("bad.txt:3: expected KEY=VALUE"), std::string::npos) << badFile.output;

    auto badSet = Plan("--rate 25 --delta -4 --set NumTransitionFrames");
    EXPECT_EQ(badSet.exitCode, 2);
    EXPECT_NE(badSet.output.find("expected KEY=VALUE"), std::string::npos) << badSet.output;

    auto badPlanner = Plan("--rate 25 --delta -4 --planner annealing");
    EXPECT_EQ(badPlanner.exitCode, 2);

    // Standard output that takes nothing: a failure, not a silent success.
    auto full = testing_support::RunCommand("{ " + Quote(SNUGFIT_APP_PATH) + " plan --actions " + Quote(dir.File("calm.txt")) +
                                            " --rate 25 --delta -4 > /dev/full; }");
    // /dev/full opens normally but fails every write for lack of space, so the error appears only
    // when the output is written or flushed, not when it is opened.
    EXPECT_EQ(full.exitCode, 1);
    EXPECT_NE(full.output.find("standard output"), std::string::npos) << full.output;
}

// Builds the options a command line would give: the --set texts in order and the path of a
// settings file, where an empty path means there is none.
app::SettingsOptions Sets(std::vector<std::string> sets, std::string file = {}) {
    app::SettingsOptions options;
    options.sets = std::move(sets);
    options.file = std::move(file);
    return options;
}

TEST(Settings, ParsedPairsAndWarningsInProcess) {
    // Lines may end in CRLF, and the last needs no line end. Only the first equals sign splits, so
    // D keeps "x=y"; spaces are trimmed at the ends but kept inside "two words"; an empty value is
    // allowed.
    const auto pairs = app::ParseSettingsText("# c\r\n\r\nA=1\r\n  B = two words  \nC=\nD=x=y", "f.txt");
    const std::vector<std::pair<std::string, std::string>> expected = {{"A", "1"}, {"B", "two words"}, {"C", ""}, {"D", "x=y"}};
    EXPECT_EQ(pairs, expected);
    // Unlike an empty value, an empty key is an error.
    EXPECT_THROW(app::ParseSettingsText("A=1\n=2\n", "f.txt"), std::runtime_error);

    // A file's unknown key is a warning naming the nearest key and every
    // key the module reads; the run goes on.
    testing_support::TempDir dir;
    std::ofstream(dir.File("s.txt")) << "Orr.Pacewell.EditChunkSize=0.02\nOrr.Pacewell.EditChunkSise=1\n";
    std::ostringstream warnings;
    const Snugfit::Tuning tuning = app::TuningFromSettings(Sets({}, dir.File("s.txt")), warnings);
    // 0.02 s x 254016000000 ticks per second = 5080320000, so the valid line takes effect although
    // the one after it is unknown.
    EXPECT_EQ(tuning.editChunkSize, quorl::TickTime(5080320000));
    EXPECT_EQ(warnings.str().find("unknown setting \"Orr.Pacewell.EditChunkSize\""), std::string::npos);
    EXPECT_NE(warnings.str().find("unknown setting \"Orr.Pacewell.EditChunkSise\" (did you mean Orr.Pacewell.EditChunkSize?"), std::string::npos)
        << warnings.str();
    // This key appears in neither line of the file, so it can only come from the list of known
    // keys in the warning.
    EXPECT_NE(warnings.str().find("Orr.Pacewell.AnalysisSegments"), std::string::npos) << warnings.str();
    // One typed on the command line is refused.
    std::ostringstream none;
    EXPECT_THROW(app::TuningFromSettings(Sets({"Orr.Pacewell.Typo=1"}), none), std::runtime_error);
    // The refusal travels in the exception alone; nothing is written to the warning stream.
    EXPECT_EQ(none.str(), "");
}

// --set KEY=VALUE is checked as it is read: what is wrong with it, and for a
// key the module does not read, the known key nearest to it.
TEST(Settings, ASetOptionIsCheckedAsItIsRead) {
    // The misspelled keys differ in more than one letter: one is all lower case, and two lack the
    // "Orr.Pacewell." prefix. The suggestion is still the full key in its proper case.
    const struct {
        const char* text;
        const char* problem;  // empty: taken
    } rows[] = {
        {"Orr.Pacewell.NumTransitionFrames=6", ""},
        {"Orr.Pacewell.NumTransitionFrame=6", "did you mean Orr.Pacewell.NumTransitionFrames?"},
        {"orr.pacewell.syncllimit=atsc", "did you mean Orr.Pacewell.SyncLimit?"},
        {"EditChunkSise=0.02", "did you mean Orr.Pacewell.EditChunkSize?"},
        {"Planer=energy", "did you mean Orr.Pacewell.Planner?"},
        {"Orr.Pacewell.NumTransitionFrames=six", "Orr.Pacewell.NumTransitionFrames=\"six\": expected"},
        {"NoEquals", "expected KEY=VALUE"},
    };
    for (const auto& row : rows) {
        const std::string problem = app::SetOptionProblem(row.text);
        // An empty expectation demands an exactly empty answer; otherwise the text only has to
        // occur somewhere in the message.
        if (!*row.problem)
            EXPECT_EQ(problem, "") << row.text;
        else
            EXPECT_NE(problem.find(row.problem), std::string::npos) << row.text << ": " << problem;
    }
}

// The app analyses in segments (count chosen by the module) unless the
// settings name the key; what they name is kept, a value that is no count refused.
TEST(Settings, TheAnalysisIsSegmentedUnlessTheSettingsNameTheKey) {
    const std::string key = "Orr.Pacewell.AnalysisSegments";
    testing_support::TempDir dir;
    std::ofstream(dir.File("s.txt")) << key << " = 3\n";
    struct Row {
        std::vector<std::string> sets;
        std::string file;
        std::uint64_t want;
    };
    // A wanted count of 0 leaves the choice to the module. The second row shows that naming some
    // other key does not change that, and the last that --set wins over the file, 7 against 3.
    const Row rows[] = {{{}, "", 0},
                        {{"Orr.Pacewell.EditChunkSize=0.02"}, "", 0},
                        {{key + "=1"}, "", 1},
                        {{}, dir.File("s.txt"), 3},
                        {{key + "=7"}, dir.File("s.txt"), 7}};
    for (const Row& row : rows) {
        std::ostringstream warnings;
        EXPECT_EQ(app::TuningFromSettings(Sets(row.sets, row.file), warnings).analysisSegments, row.want) << row.file;
        EXPECT_EQ(warnings.str(), "");
    }
    // An empty value passes the KEY=VALUE parser but is no count. 1000000 is a whole number and
    // still refused, so the count has an upper limit too.
    for (const char* bad : {"", "-1", "two", "1.5", "1000000"}) {
        std::ostringstream warnings;
        EXPECT_THROW(app::TuningFromSettings(Sets({key + "=" + bad}), warnings), std::runtime_error) << bad;
    }
}

// A value refused names where it came from, the key and what the key takes.
TEST(Settings, ARefusedValueNamesItsOriginKeyAndRange) {
    testing_support::TempDir dir;
    // The first setting is valid and the second is above the 0.2 limit, so the message has to
    // single out the key at fault.
    std::ofstream(dir.File("s.txt")) << "Orr.Pacewell.NumTransitionFrames = 6\nOrr.Pacewell.EditChunkSize = 0.3\n";
    for (const auto& [options, origin] : {std::pair{Sets({"Orr.Pacewell.NumTransitionFrames=6", "Orr.Pacewell.EditChunkSize=0.3"}), "--set"},
                                          std::pair{Sets({}, dir.File("s.txt")), "s.txt"}}) {
        std::ostringstream warnings;
        try {
            app::TuningFromSettings(options, warnings);
            // Reached only if the call did not throw; without it, a value wrongly accepted would
            // let the test pass unnoticed.
            ADD_FAILURE() << "taken";
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            for (const char* part : {origin, "Orr.Pacewell.EditChunkSize=\"0.3\"", "from 0.002 to 0.2"})
                EXPECT_NE(what.find(part), std::string::npos) << what;
        }
    }
}

}  // namespace

// The fixture's unnamed namespace is closed by now, but its names stay visible to the end of this
// source file.
TEST_F(PlanCommand, AFileThatIsNotActionDataIsNamed) {
    std::ofstream(dir.File("notes.txt")) << "these are notes\nnot frame values\n";
    auto r = testing_support::RunSnugfit("plan --actions " + Quote(dir.File("notes.txt")) + " --rate 25 --delta -2");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.output.find("notes.txt holds no action data"), std::string::npos) << r.output;
}

// Running without arguments counts as a request for help, not as a usage error, hence exit code 0.
TEST(Program, WithoutArgumentsItPrintsItsHelp) {
    auto r = testing_support::RunSnugfit("");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.output.find("Usage: snugfit"), std::string::npos) << r.output;
    for (const char* command : {"fit", "plan", "align", "analyze", "map", "selftest"})
        EXPECT_NE(r.output.find(command), std::string::npos) << command;
}
