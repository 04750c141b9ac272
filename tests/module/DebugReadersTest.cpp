/*
 * Checks how text entries of the debug database are read as booleans, numbers and tick times. Each
 * test stores text under one key with Set and reads it back. The bool, unsigned and seconds
 * readers take the database as an argument, while the tick readers take only the key and return
 * whether they wrote their outputs.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "toolkit/DebugReaders.h"

namespace {

using namespace Snugfit;
using tessel::debug::DebugDatabase;

constexpr const char* kKey = "Orr.Pacewell.NumTransitionFrames";

class DebugReaders : public ::testing::Test {
protected:
    // The database is one instance shared by the whole process, so it is emptied on both sides of
    // a test: entries left by others cannot get in, and these cannot get out.
    void SetUp() override { DebugDatabase::Instance().Clear(); }
    void TearDown() override { DebugDatabase::Instance().Clear(); }
    const DebugDatabase& Set(const std::string& entry) {
        DebugDatabase::Instance().SetEntry(kKey, entry);
        return DebugDatabase::Instance();
    }
};

TEST_F(DebugReaders, BoolIsTrueOnlyForTheExactWord) {
    EXPECT_TRUE(ReadDebugBool(Set("true"), kKey));
    // Unlike the number readers, this one skips no leading blanks and ignores no trailing text.
    for (const char* other : {"True", "TRUE", "1", "yes", "", " true", "true ", "truex"}) {
        EXPECT_FALSE(ReadDebugBool(Set(other), kKey)) << '"' << other << '"';
    }
}

TEST_F(DebugReaders, UnsignedReadsTheLeadingDigits) {
    const std::pair<const char*, std::uint64_t> cases[] = {
        {"12abc", 12},
        {"  7", 7},
        {"\t\n42 13", 42},
        {"abc", 0},
        {"", 0},
        {"4.9", 4},
        {"18446744073709551615", UINT64_MAX},
        {"99999999999999999999", UINT64_MAX},  // beyond the range: the largest value
    };
    for (const auto& [entry, expected] : cases) EXPECT_EQ(ReadDebugUnsigned(Set(entry), kKey), expected) << '"' << entry << '"';
}

TEST_F(DebugReaders, SecondsReadTheLongestNumberPrefix) {
    // The expected values are all exact in binary, so plain equality is enough.
    const std::pair<const char*, double> cases[] = {{"0.5", 0.5}, {"  0.25s", 0.25}, {"1.5e1x", 15.0}, {"abc", 0.0}, {"", 0.0}, {"-0.125", -0.125}};
    for (const auto& [entry, expected] : cases) EXPECT_EQ(ReadDebugSeconds(Set(entry), kKey), expected) << '"' << entry << '"';
}

TEST_F(DebugReaders, TicksTruncateClampAndLeaveAbsentKeysAlone) {
    quorl::TickTime t(777);
    // The return value tells whether the key exists, not whether its text is a number: "abc" below
    // still returns true and writes 0.
    EXPECT_FALSE(ReadDebugTicks(kKey, &t));
    EXPECT_EQ(t, quorl::TickTime(777));

    const std::pair<const char*, std::int64_t> cases[] = {
        {"0.5", 127008000000},     {"0.01", 2540160000}, {"0", 0}, {"abc", 0},  // no number reads as 0.0
        {"-0.5", -127008000000},   {"1e300", INT64_MAX},                        // too large for 64 bits: the largest tick count, not a wrapped one
        {"-1e300", INT64_MIN + 1},                                              // the smallest valid tick count
    };
    // One second is 254016000000 ticks, so "0.5" gives 127008000000.
    for (const auto& [entry, expected] : cases) {
        Set(entry);
        EXPECT_TRUE(ReadDebugTicks(kKey, &t));
        EXPECT_EQ(t.GetTicks(), expected) << '"' << entry << '"';
    }
}

// Guards against caching: a reader that kept its first result would fail here.
TEST_F(DebugReaders, AnEntryChangedBetweenTwoReadsIsSeenByTheSecond) {
    EXPECT_EQ(ReadDebugUnsigned(Set("4"), kKey), 4u);
    EXPECT_EQ(ReadDebugUnsigned(Set("9"), kKey), 9u);
    quorl::TickTime t;
    Set("0.5");
    ReadDebugTicks(kKey, &t);
    Set("0.01");
    ReadDebugTicks(kKey, &t);
    EXPECT_EQ(t.GetTicks(), 2540160000);
}

}  // namespace

// Both halves must be accepted before either output is written: "0.015/" has a good first number,
// yet the first output keeps its value. The fixture and key are still visible here because names
// in an unnamed namespace reach the rest of the source file.
TEST_F(DebugReaders, TickPairsTakeTwoNonNegativeSecondsOrLeaveBoth) {
    quorl::TickTime a(1), b(2);
    EXPECT_FALSE(ReadDebugTickPair(kKey, &a, &b));
    const std::tuple<const char*, bool, std::int64_t, std::int64_t> cases[] = {
        {"0.015/0.045", true, 3810240000, 11430720000},
        {" 0.04 / 0.06 ", true, 10160640000, 15240960000},
        {"0/0", true, 0, 0},
        {"0.015", false, 1, 2},
        {"0.015/", false, 1, 2},
        {"/0.045", false, 1, 2},
        {"-0.01/0.045", false, 1, 2},
        {"0.015/0.045/1", false, 1, 2},
        {"15ms/45ms", false, 1, 2},
        {"nan/1", false, 1, 2},
        {"inf/1", false, 1, 2},
    };
    for (const auto& [entry, read, first, second] : cases) {
        SCOPED_TRACE(entry);
        // Reset for each case, since an accepted pair overwrites both; the values 1 and 2 then
        // show that a rejected entry wrote nothing.
        a = quorl::TickTime(1);
        b = quorl::TickTime(2);
        Set(entry);
        EXPECT_EQ(ReadDebugTickPair(kKey, &a, &b), read);
        EXPECT_EQ(a.GetTicks(), first);
        EXPECT_EQ(b.GetTicks(), second);
    }
}
