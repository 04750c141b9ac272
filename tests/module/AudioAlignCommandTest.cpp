// snugfit align, run as a user would, on a file made here by the ffmpeg program.
#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

#include "../TestSupport.h"
#include "outputs/CutListJson.h"
#include "outputs/LipSync.h"

using testing_support::Quote;
using testing_support::RunCommand;
using testing_support::RunSnugfit;

namespace {

constexpr std::int64_t kTicksPerSample = 254016000000LL / 48000;

class AudioAlignCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        // 6 s, 48 kHz stereo AAC: a 330 Hz tone switched off for the first
        // 0.3 s of every second.
        audio = dir.File("tone.m4a");
        auto r =
            RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i \"aevalsrc='0.4*sin(2*PI*330*t)*gt(mod(t,1),0.3)':s=48000:c=stereo:d=6\" -c:a aac " +
                       Quote(audio));
        ASSERT_EQ(r.exitCode, 0) << r.output;
    }
    // One-frame removals at 30 fps at the given frames.
    std::string Planned(const std::vector<int>& frames) {
        app::CutListFile f;
        f.rate = 8467200000;
        for (int frame : frames) {
            Snugfit::CutPoint c;
            c.type = 3;
            c.frame = static_cast<std::uint64_t>(frame);
            c.time = quorl::TickTime(frame, f.rate);
            c.duration = quorl::TickTime(f.rate);
            f.cuts.push_back(c);
        }
        const std::string path = dir.File("planned" + std::to_string(frames.size()) + ".json");
        app::WriteCutListFile(path, f);
        return path;
    }
    testing_support::TempDir dir;
    std::string audio;
};

}  // namespace

TEST_F(AudioAlignCommandTest, WritesAudioEditsInSamplesWithinTheRange) {
    const std::string out = dir.File("aligned.json");
    auto r = RunSnugfit("align -q --planned " + Quote(Planned({30, 60, 90, 120, 150})) + " --audio " + Quote(audio) + " --start 0.5 --end 5.5 -o " +
                        Quote(out));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const app::CutListFile aligned = app::ReadCutListFile(out);
    EXPECT_EQ(aligned.rate, kTicksPerSample);
    EXPECT_EQ(aligned.result, 0);
    ASSERT_GT(aligned.cuts.size(), 15u);
    for (const Snugfit::CutPoint& c : aligned.cuts) {
        SCOPED_TRACE(::testing::PrintToString(c));
        EXPECT_EQ(c.type, 1u);
        EXPECT_EQ(c.frame * kTicksPerSample, static_cast<std::uint64_t>(c.time.GetTicks()));
        EXPECT_GE(c.duration.GetTicks() / kTicksPerSample, 192);
        EXPECT_LE(c.duration.GetTicks() / kTicksPerSample, 767);
        EXPECT_GE((c.time - c.duration).GetTicks(), quorl::TickTime::FromSeconds(0.5).GetTicks());
        EXPECT_LE(c.time.GetTicks(), quorl::TickTime::FromSeconds(5.5).GetTicks());
        // The tone is off for 0.3 s each second: the joins lie in those gaps,
        // where the quiet stretch after a join begins (a join may sit a few
        // samples before a gap: the AAC codec smears its edge).
        const double inSecond = std::fmod(c.time.ToSeconds(), 1.0);
        EXPECT_TRUE(inSecond < 0.3 || inSecond > 0.995) << "at " << c.time.ToSeconds() << " s";
    }
}

TEST_F(AudioAlignCommandTest, EmptyPlanGivesAnEmptyListAndBadInputsFail) {
    auto r = RunSnugfit("align -q --planned " + Quote(Planned({})) + " --audio " + Quote(audio));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_TRUE(app::ParseCutList(r.output, "stdout").cuts.empty()) << r.output;

    r = RunSnugfit("align -q --planned " + Quote(Planned({30})) + " --audio " + Quote(dir.File("missing.wav")));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.output.find("missing.wav"), std::string::npos) << r.output;

    r = RunSnugfit("align -q --planned " + Quote(Planned({30})) + " --audio " + Quote(audio) + " --start 4 --end 2");
    EXPECT_EQ(r.exitCode, 2) << r.output;
}

// With a sync limit the edits of each planned frame stay within it, where
// without one the sound falls far behind: the tone's gaps lie up to 0.7 s
// after a planned edit and the aligner waits for them.
TEST_F(AudioAlignCommandTest, SyncLimitHoldsTheSoundToThePicture) {
    const std::string planned = Planned({25, 40, 55, 70, 85, 100, 115, 130, 145});
    const app::CutListFile plan = app::ReadCutListFile(planned);
    int run = 0;
    for (const auto& [limit, early, late] : {std::tuple<const char*, double, double>{"atsc", 15, 45}, {"8/40", 8, 40}, {"r37", 40, 60}}) {
        SCOPED_TRACE(limit);
        const std::string out = dir.File("aligned-" + std::to_string(++run) + ".json");
        auto r = RunSnugfit("align -q --planned " + Quote(planned) + " --audio " + Quote(audio) + " --sync-limit " + limit + " -o " + Quote(out));
        ASSERT_EQ(r.exitCode, 0) << r.output;
        const app::LipSync sync = app::MeasureLipSync(plan.cuts, app::ReadCutListFile(out).cuts);
        EXPECT_LE(sync.leadMs, early);
        EXPECT_LE(sync.lagMs, late);
    }
    const std::string out = dir.File("aligned-free.json");
    auto r = RunSnugfit("align -q --planned " + Quote(planned) + " --audio " + Quote(audio) + " -o " + Quote(out));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_GT(app::MeasureLipSync(plan.cuts, app::ReadCutListFile(out).cuts).lagMs, 60.0);

    r = RunSnugfit("align -q --planned " + Quote(planned) + " --audio " + Quote(audio) + " --sync-limit 15");
    EXPECT_EQ(r.exitCode, 2) << r.output;
    EXPECT_NE(r.output.find("EARLY/LATE"), std::string::npos) << r.output;
}
