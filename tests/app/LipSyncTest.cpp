// Sound against picture from the planned and aligned edit lists.

#include "outputs/LipSync.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "common/FileUtil.h"
#include "outputs/CutListJson.h"
#include "fit/Placement.h"

namespace {

using quorl::TickTime;
using testing_support::Quote;
using testing_support::RunSnugfit;
using testing_support::TempDir;

TickTime Ms(std::int64_t ms) { return TickTime(ms * (quorl::kTicksPerSecond / 1000)); }

Snugfit::CutPoint Edit(std::uint32_t type, std::int64_t atMs, std::int64_t lengthMs) {
    Snugfit::CutPoint c;
    c.type = type;
    c.time = Ms(atMs);
    c.duration = Ms(lengthMs);
    return c;
}

constexpr std::uint32_t kRemove = Snugfit::kCutPointType_Cut, kBlendRemove = Snugfit::kCutPointType_CutBlend,
                        kRepeat = Snugfit::kCutPointType_Duplicate, kBlendRepeat = Snugfit::kCutPointType_DuplicateBlend;

struct LipSyncCase {
    const char* name;
    Snugfit::CutPointList planned, aligned;
    double leadMs, lagMs;
};

class LipSyncTest : public ::testing::TestWithParam<LipSyncCase> {};

TEST_P(LipSyncTest, LargestLeadAndLag) {
    const app::LipSync s = app::MeasureLipSync(GetParam().planned, GetParam().aligned);
    EXPECT_NEAR(s.leadMs, GetParam().leadMs, 1e-9);
    EXPECT_NEAR(s.lagMs, GetParam().lagMs, 1e-9);
}

// The report's lane: the offset after each edit, edits at one time read
// together, in time order whatever order the lists come in.
TEST(LipSyncOverTime, OneChangePerEditTime) {
    const auto changes = app::LipSyncOverTime({Edit(kRemove, 2000, 40), Edit(kRemove, 1000, 40)},
                                              {Edit(kBlendRemove, 1020, 25), Edit(kBlendRemove, 980, 15), Edit(kBlendRemove, 2000, 40)});
    const std::vector<std::pair<TickTime, TickTime>> expected = {
        {Ms(980), -Ms(15)}, {Ms(1000), Ms(25)}, {Ms(1020), quorl::kTime_Zero}, {Ms(2000), quorl::kTime_Zero}};
    ASSERT_EQ(changes.size(), expected.size());
    for (std::size_t i = 0; i < changes.size(); ++i) {
        EXPECT_EQ(changes[i].time, expected[i].first) << i;
        EXPECT_EQ(changes[i].late, expected[i].second) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LipSyncTest,
    ::testing::Values(
        LipSyncCase{"NoEdits", {}, {}, 0, 0},
        // Both at the same time apply together: never off, whichever list is read first.
        LipSyncCase{"SameEditInBoth", {Edit(kRemove, 1000, 40)}, {Edit(kBlendRemove, 1000, 40)}, 0, 0},
        // Sound cut 100 ms before the picture: until the picture's cut, the sound runs 40 ms ahead.
        LipSyncCase{"SoundCutEarly", {Edit(kRemove, 1000, 40)}, {Edit(kBlendRemove, 900, 40)}, 40, 0},
        LipSyncCase{"SoundCutLate", {Edit(kRemove, 1000, 40)}, {Edit(kBlendRemove, 1050, 40)}, 0, 40},
        // One planned frame taken out of the sound in two pieces either side of it.
        LipSyncCase{
            "SoundSplitAroundThePicture", {Edit(kBlendRemove, 1000, 40)}, {Edit(kBlendRemove, 980, 15), Edit(kBlendRemove, 1020, 25)}, 15, 25},
        // Repeats move material later: sound repeated after the picture is early in between.
        LipSyncCase{"RepeatsMoveTheOtherWay", {Edit(kRepeat, 1000, 40)}, {Edit(kBlendRepeat, 1100, 40)}, 40, 0},
        // Sound removing more than the picture stays ahead from there on.
        LipSyncCase{
            "UnequalTotals", {Edit(kRemove, 1000, 40), Edit(kRemove, 2000, 40)}, {Edit(kBlendRemove, 1000, 45), Edit(kBlendRemove, 2000, 45)}, 10, 0},
        // Lists in any order give the same figures.
        LipSyncCase{"UnsortedLists",
                    {Edit(kRemove, 2000, 40), Edit(kRemove, 1000, 40)},
                    {Edit(kBlendRemove, 2100, 40), Edit(kBlendRemove, 900, 40)},
                    40,
                    40}),
    [](const auto& info) { return std::string(info.param.name); });

// The note and the warning that the bound gave way: the sound may run past
// the bound by no more than the rounding of the bound to ticks.
TEST(LipSync, TheSyncLimitGivesWayOnlyPastItsRounding) {
    struct Row {
        const char* limit;
        double leadMs, lagMs;
        bool beyond;
    };
    const Row rows[] = {
        {"atsc", 15.0, 45.0, false},  {"atsc", 15.0004, 45.0004, false}, {"atsc", 15.001, 0.0, true}, {"atsc", 0.0, 45.001, true},
        {"10/30", 10.0, 30.0, false}, {"10/30", 10.002, 30.0, true},     {"r37", 40.0, 60.0, false},  {"r37", 39.0, 60.01, true},
        {"0/0", 0.0, 0.0, false},     {"0/0", 0.001, 0.0, true},
    };
    for (const Row& row : rows) {
        const auto limit = app::ParseSyncLimit(row.limit);
        ASSERT_TRUE(limit);
        const app::LipSync lipSync{row.leadMs, row.lagMs};
        EXPECT_EQ(app::BeyondSyncLimit(lipSync, *limit), row.beyond) << row.limit << " " << row.leadMs << "/" << row.lagMs;
        EXPECT_EQ(app::SyncLimitNote(lipSync, *limit).empty(), !row.beyond) << row.limit;
    }
    EXPECT_NE(app::SyncLimitNote({15.5, 2.0}, *app::ParseSyncLimit("atsc")).find("15.0 ms early / 45.0 ms late"), std::string::npos);
    EXPECT_FALSE(app::ParseSyncLimit("none"));
    EXPECT_THROW(app::ParseSyncLimit("15"), std::invalid_argument);
}

TEST(LipSync, LimitsAreFortyMsEarlyAndSixtyLate) {
    EXPECT_TRUE((app::LipSync{40, 60}).WithinLimits());
    EXPECT_FALSE((app::LipSync{40.5, 0}).WithinLimits());
    EXPECT_FALSE((app::LipSync{0, 60.5}).WithinLimits());
}

// A fit of the demo at 24 fps with 8 % removed by the greedy placement
// (which holds the sound to no bound): its cuts land a frame or two from
// where the sound's edits can go, which puts the sound out by more than the
// limits allow somewhere in the programme.
TEST(FitLipSync, FiguresAgreeWithTheWrittenEditListsAndAreWarnedAbout) {
    TempDir dir;
    const std::string out = dir.File("fitted.mp4"), cuts = dir.File("cuts.json"), audio = dir.File("audio.json"), summary = dir.File("summary.json");
    const auto r = RunSnugfit("fit demo:fps=24 --target -8% -o " + Quote(out) + " --cuts " + Quote(cuts) + " --audio-cuts " + Quote(audio) +
                              " --summary " + Quote(summary) + " --preset ultrafast --quiet --planner greedy");
    ASSERT_EQ(r.exitCode, 0) << r.output;

    // Straight from the definition: at each edit time of either list, the
    // sound's total shift minus the picture's, both counting the edits at or before it.
    const auto planned = app::ReadCutListFile(cuts).cuts, aligned = app::ReadCutListFile(audio).cuts;
    ASSERT_FALSE(planned.empty());
    ASSERT_FALSE(aligned.empty());
    auto shiftAt = [](const Snugfit::CutPointList& list, TickTime t) {
        std::int64_t s = 0;
        for (const auto& c : list)
            if (c.time <= t) s += Snugfit::IsDuplicateKind(c.type) ? c.duration.GetTicks() : -c.duration.GetTicks();
        return s;
    };
    std::int64_t late = 0, early = 0;
    for (const auto* list : {&planned, &aligned})
        for (const auto& c : *list) {
            const std::int64_t d = shiftAt(aligned, c.time) - shiftAt(planned, c.time);
            late = std::max(late, d);
            early = std::max(early, -d);
        }
    const double lagMs = late * 1000.0 / quorl::kTicksPerSecond, leadMs = early * 1000.0 / quorl::kTicksPerSecond;

    const auto doc = nlohmann::json::parse(app::ReadTextFile(summary));
    EXPECT_NEAR(doc.at("lipSync").at("leadMs").get<double>(), leadMs, 1e-6);
    EXPECT_NEAR(doc.at("lipSync").at("lagMs").get<double>(), lagMs, 1e-6);
    ASSERT_TRUE(leadMs > app::kMaxSoundLeadMs || lagMs > app::kMaxSoundLagMs) << leadMs << " ms early, " << lagMs << " ms late";
    EXPECT_NE(r.output.find("EBU R37"), std::string::npos) << r.output;
    EXPECT_EQ(doc.at("output").get<std::string>(), out);
    EXPECT_EQ(doc.at("edits").at("video").at("removed").get<int>(), static_cast<int>(planned.size()));
}

}  // namespace
