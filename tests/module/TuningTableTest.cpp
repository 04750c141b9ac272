// The table of tuning keys: what each key takes and refuses at the edges of
// its range, and that a value the program takes converts exactly as the
// module reads the same text from the debug database.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "tessel/DebugDatabase.h"
#include "toolkit/DebugReaders.h"
#include "toolkit/TuningTable.h"

namespace Snugfit {
namespace {

// Seventeen significant digits are enough for any double to survive the trip through text and back
// unchanged. With fewer, a limit and its nextafter neighbour could print alike, and the edge
// checks built on them would no longer tell taken from refused.
std::string Text(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// Values the key takes and values it refuses, from its type and range.
void EdgeCases(const TuningKey& key, std::vector<std::string>* taken, std::vector<std::string>* refused) {
    *refused = {"", "x"};
    // The type held in key.field picks the branch. Anything not named here falls to the last
    // branch and is treated as a number with low and high, so a field of a new type needs its own
    // branch.
    if (std::holds_alternative<std::optional<bool> Tuning::*>(key.field)) {
        *taken = {"true", "false"};
        // Only the exact lower-case words count, so other spellings of a truth value belong here.
        refused->insert(refused->end(), {"True", "TRUE", "1", "yes"});
    } else if (std::holds_alternative<std::optional<std::uint64_t> Tuning::*>(key.field)) {
        // The limit is stored as a floating value and becomes an integer here, so that high + 1 is
        // exactly the first count past the range. It has to stay below the largest 64-bit value,
        // or the sum would wrap to 0, which is a taken value.
        const auto high = static_cast<std::uint64_t>(key.high);
        *taken = {"0", std::to_string(high)};
        // "12ab" is refused here although ReadTuning takes the leading 12 from the same text, so
        // the two agree only on values the program accepts.
        refused->insert(refused->end(), {"-1", "1.5", "12ab", std::to_string(high + 1)});
    } else if (std::holds_alternative<std::optional<SyncBound> Tuning::*>(key.field)) {
        *taken = {"0/0", "0.015/0.045", " 0.04 / 0.06 "};
        // These break the form one at a time: a missing half, a negative on either side, letters,
        // a third part, and a bound that is not finite. Blanks around the numbers are fine, as the
        // last taken value shows.
        refused->insert(refused->end(), {"0.015", "-0.01/0.02", "0.01/-0.02", "a/b", "0.01/0.02/0.03", "inf/0.1"});
    } else if (std::holds_alternative<std::optional<PlannerKind> Tuning::*>(key.field)) {
        *taken = {"greedy", "energy"};
        refused->insert(refused->end(), {"Greedy", "equidistant", "fast"});
    } else {
        // Seconds and numbers: each end of the range, and the value just beyond it.
        const double below = std::nextafter(key.low, -INFINITY), above = std::nextafter(key.low, INFINITY);
        // With an excluded low of 0, "0" itself is refused and the smallest positive double is the
        // first value taken.
        if (key.lowExcluded) {
            taken->push_back(Text(above));
            refused->push_back(Text(key.low));
        } else {
            // With an included low of 0, the value just below is the smallest negative double,
            // about -4.9e-324, which must still be refused.
            taken->push_back(Text(key.low));
            refused->push_back(Text(below));
        }
        // An infinite high has no neighbour beyond it, so a huge finite number shows that the
        // range is open, while "inf" is refused below for both kinds.
        if (std::isfinite(key.high)) {
            taken->push_back(Text(key.high));
            refused->push_back(Text(std::nextafter(key.high, INFINITY)));
        } else {
            taken->push_back("1e300");
        }
        refused->insert(refused->end(), {"inf", "nan", "-inf", "0.01s"});
    }
}

TEST(TuningTable, EveryKeyTakesItsRangeAndRefusesBeyondIt) {
    auto& db = tessel::debug::DebugDatabase::Instance();
    std::set<std::string> names;
    for (const TuningKey& key : TuningKeys()) {
        SCOPED_TRACE(key.name);
        EXPECT_TRUE(names.insert(key.name).second) << "declared twice";
        // Comparing addresses requires both lookups to return the table's own entry, not a copy of
        // it.
        EXPECT_EQ(&TuningKeyOf(key.field), &key);
        EXPECT_EQ(FindTuningKey(key.name), &key);
        std::vector<std::string> taken, refused;
        EdgeCases(key, &taken, &refused);
        for (const std::string& value : taken) {
            SCOPED_TRACE("taken: \"" + value + "\"");
            Tuning typed;
            EXPECT_EQ(ParseTuningValue(key, value, &typed), "");
            // Even "0" and "false" must differ from a default Tuning, because a field that is set
            // to zero is not the same as an empty one.
            EXPECT_NE(typed, Tuning());
            // What the module reads from the same text is what the program handed over.
            db.Clear();
            db.SetEntry(key.name, value);
            // Only this key is in the database, so comparing the whole struct also shows that no
            // other field was filled.
            EXPECT_EQ(ReadTuning(db), typed);
        }
        for (const std::string& value : refused) {
            SCOPED_TRACE("refused: \"" + value + "\"");
            Tuning typed;
            const std::string problem = ParseTuningValue(key, value, &typed);
            // Searching backwards from position 0 can match only at the start, so this tests for a
            // prefix.
            EXPECT_EQ(problem.rfind("expected ", 0), 0u) << problem;
            EXPECT_EQ(typed, Tuning());
        }
    }
    // The database is a single shared instance, and entries left in it would reach later tests in
    // the same process.
    db.Clear();
}

// The ranges a user meets in messages, as they were before the table.
TEST(TuningTable, RangesAndNamesAsUsersMeetThem) {
    struct Row {
        TuningField field;
        const char* name;
        const char* refused;
        const char* message;
    };
    const Row rows[] = {
        {&Tuning::editChunkSize, "Orr.Pacewell.EditChunkSize", "0.001", "expected seconds from 0.002 to 0.2, such as 0.01"},
        {&Tuning::editChunkTolerance, "Orr.Pacewell.EditChunkTolerance", "0.2", "expected seconds from 0 to 0.1, such as 0.006"},
        {&Tuning::audioChunkMargin, "Orr.Pacewell.AudioChunkMargin", "-0.01", "expected seconds from 0 to 0.5, such as 0.012"},
        {&Tuning::minTransitionTime, "Orr.Pacewell.MinTransitionTime", "1", "expected seconds from 0 to 0.5, such as 0.02"},
        {&Tuning::maxTransitionTime, "Orr.Pacewell.MaxTransitionTime", "1e9", "expected seconds from 0 to 3600, such as 0.2"},
        {&Tuning::maxLocalChange, "Orr.Pacewell.MaxLocalChange", "1.01", "expected a fraction above 0 and at most 1, such as 0.2"},
        {&Tuning::maxLocalChange, "Orr.Pacewell.MaxLocalChange", "0", "expected a fraction above 0 and at most 1, such as 0.2"},
        {&Tuning::editDensity, "Orr.Pacewell.EditDensity", "0", "expected a positive number, such as 2"},
        {&Tuning::soundWeight, "Orr.Pacewell.SoundWeight", "-1", "expected a weight of 0 or more, such as 1"},
        {&Tuning::numTransitionFrames, "Orr.Pacewell.NumTransitionFrames", "six", "expected a whole number of frames"},
        {&Tuning::syncLimit, "Orr.Pacewell.SyncLimit", "0.015", "expected EARLY/LATE in seconds, such as 0.015/0.045"},
        {&Tuning::planner, "Orr.Pacewell.Planner", "fast", "expected greedy or energy"},
        {&Tuning::joinMatch, "Orr.Pacewell.JoinMatch", "yes", "expected true or false"},
    };
    for (const Row& row : rows) {
        const TuningKey& key = TuningKeyOf(row.field);
        // This compares the characters, since the two names may be separate literals at different
        // addresses.
        EXPECT_STREQ(key.name, row.name);
        Tuning typed;
        EXPECT_EQ(ParseTuningValue(key, row.refused, &typed), row.message) << row.name << "=" << row.refused;
    }
    EXPECT_EQ(FindTuningKey("Orr.Pacewell.Typo"), nullptr);
    EXPECT_EQ(FindTuningKey("orr.pacewell.planner"), nullptr);
}

// The defaults in ticks are the seconds converted as the module converts them.
TEST(TuningTable, DefaultsAreTheirSecondsInTicks) {
    EXPECT_EQ(kDefaultEditChunkSize, SecondsToTicks(0.01));
    EXPECT_EQ(kDefaultEditChunkTolerance, SecondsToTicks(0.006));
    EXPECT_EQ(kDefaultAudioChunkMargin, SecondsToTicks(0.012));
    // The float literal matters: 0.02f widens to about 0.01999999955, not 0.02, so converting the
    // double literal could land on another tick.
    EXPECT_EQ(kDefaultMinTransitionTime, SecondsToTicks(static_cast<double>(0.02f)));
    EXPECT_EQ(kDefaultMaxTransitionTime, SecondsToTicks(static_cast<double>(0.2f)));
    EXPECT_EQ(kBroadcastSyncBound, (SyncBound{SecondsToTicks(0.015), SecondsToTicks(0.045)}));
    // Help names every key with its default.
    const std::string help = TuningHelp();
    for (const TuningKey& key : TuningKeys()) EXPECT_NE(help.find(std::string(key.name) + " (default " + key.defaultText + ")"), std::string::npos);
    // The loop builds its expected text from the table itself, so one entry is also pinned as a
    // literal.
    EXPECT_NE(help.find("Orr.Pacewell.EditChunkSize (default 0.01)"), std::string::npos) << help;
}

// An unset database leaves every field empty; a sync limit of another form reads as none.
TEST(TuningTable, AbsentKeysAndUnreadableBoundsLeaveFieldsEmpty) {
    auto& db = tessel::debug::DebugDatabase::Instance();
    db.Clear();
    EXPECT_EQ(ReadTuning(db), Tuning());
    db.SetEntry("Orr.Pacewell.SyncLimit", "0.015");
    db.SetEntry("Orr.Pacewell.NumTransitionFrames", "12ab");
    db.SetEntry("Orr.Pacewell.Planner", "Energy");
    // Reading is more lenient than ParseTuningValue: a bound without its slash leaves the field
    // empty, a count keeps its leading digits, and an unknown planner word becomes greedy.
    const Tuning read = ReadTuning(db);
    EXPECT_FALSE(read.syncLimit);
    EXPECT_EQ(read.numTransitionFrames, 12u);
    EXPECT_EQ(read.planner, PlannerKind::kGreedy);
    db.Clear();
}

}  // namespace
}  // namespace Snugfit
