/*
 * Runs a suite of one passing, one failing and one throwing case through the registry and checks
 * that each gives one report, in the order added. The registry is static, so the test clears it
 * before registering and again when done.
 */
#include <gtest/gtest.h>

#include "Vesk/TestRegistry.h"

namespace {

class Fixture {
public:
    void Passes() {}
    void Fails() { Vesk::ThrowTestFailure("1 == 2", "FixtureFile", 42, "Fails"); }
    void Throws() { throw std::runtime_error("boom"); }
};

std::unique_ptr<Vesk::TestSuite> MakeSuite() {
    auto s = std::make_unique<Vesk::TestSuite>(u"Demo.Suite");
    s->AddTest(std::make_unique<Vesk::TestCase<Fixture>>(u"Passes", &Fixture::Passes));
    s->AddTest(std::make_unique<Vesk::TestCase<Fixture>>(u"Fails", &Fixture::Fails));
    s->AddTest(std::make_unique<Vesk::TestCase<Fixture>>(u"Throws", &Fixture::Throws));
    return s;
}

TEST(TestRegistry, ReportsEachCaseAndFailuresAsFailures) {
    Vesk::TestRegistry::ClearForTesting();
    Vesk::TestRegistry::RegisterTest(u"Demo.Suite", &MakeSuite);
    int seen = 0;
    // The callback is told of each case, and the same results come back together as a vector.
    auto reports = Vesk::TestRegistry::RunAll([&](const Vesk::TestCaseReport&) { ++seen; });
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(seen, 3);
    EXPECT_EQ(reports[0].suite, "Demo.Suite");
    EXPECT_EQ(reports[0].name, "Passes");
    EXPECT_TRUE(reports[0].passed);
    EXPECT_FALSE(reports[1].passed);
    EXPECT_NE(reports[1].message.find("1 == 2"), std::string::npos);
    EXPECT_NE(reports[1].message.find("FixtureFile:42"), std::string::npos);
    EXPECT_FALSE(reports[2].passed);
    // An ordinary exception's text becomes the whole message, while a test failure also carries
    // its expression and file:line.
    EXPECT_EQ(reports[2].message, "boom");
    Vesk::TestRegistry::ClearForTesting();
}

}  // namespace
