// --keep: stretches no picture or sound edit may touch, with both planners,
// shortening and lengthening; the sound back with its picture where each
// starts; a fit that cannot make its edits elsewhere fails and leaves
// nothing; bad ranges refused as bad command lines.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "FitJobSupport.h"

namespace {

using testing_support::Generate;
using testing_support::RunFitInProcess;
using testing_support::TempDir;

// Moving pictures (testsrc2) and a 440 Hz tone, 25 fps, 48 kHz stereo.
std::string MakeClip(const TempDir& dir, int seconds) {
    const std::string path = dir.File("in.mp4");
    const std::string d = std::to_string(seconds);
    Generate(path, "-f lavfi -i testsrc2=size=160x90:rate=25:duration=" + d + " -f lavfi -i \"sine=frequency=440:sample_rate=48000:duration=" + d +
                       "\" -ac 2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest");
    return path;
}

double Seconds(quorl::TickTime t) { return t.ToSeconds(); }

// The source time an edit changes, its crossfade or dissolve included: a
// removal takes out the stretch before its time, a repeat plays the one
// after it again, and the transition reaches half its length either side.
std::pair<double, double> Footprint(const Snugfit::CutPoint& c) {
    const double t = Seconds(c.time), d = Seconds(c.duration), half = Seconds(c.transitionDuration) / 2;
    return Snugfit::IsDuplicateKind(c.type) ? std::pair{t - half, t + d + half} : std::pair{t - d - half, t + half};
}

// The edits' signed total (repeated time positive) at or before t, in seconds.
double ShiftAt(const Snugfit::CutPointList& cuts, double t) {
    double shift = 0;
    for (const auto& c : cuts)
        if (Seconds(c.time) <= t) shift += Snugfit::IsDuplicateKind(c.type) ? Seconds(c.duration) : -Seconds(c.duration);
    return shift;
}

TEST(KeepRanges, NoEditTouchesAKeptRangeAndTheSoundIsInSyncAtItsEdges) {
    TempDir dir;
    const std::string in = MakeClip(dir, 8);
    struct Row {
        const char *planner, *target;
    };
    for (const Row row : {Row{"greedy", "-10%"}, Row{"greedy", "+10%"}, Row{"energy", "-10%"}, Row{"energy", "+10%"}}) {
        SCOPED_TRACE(std::string(row.planner) + " " + row.target);
        const std::string out = dir.File(std::string(row.planner) + row.target + ".mp4");
        app::fit::FitResult r;
        const auto run =
            RunFitInProcess("'" + in + "' -t " + row.target + " --planner " + row.planner + " --keep 2-3.5 --keep 5.2-6 -o '" + out + "'", &r);
        ASSERT_EQ(run.exitCode, 0) << run.output;
        ASSERT_FALSE(r.videoCuts.empty());
        ASSERT_FALSE(r.audioCuts.empty());
        const std::pair<double, double> kept[] = {{2.0, 3.5}, {5.2, 6.0}};
        for (const auto& cuts : {r.videoCuts, r.audioCuts})
            for (const auto& c : cuts)
                for (const auto& [ks, ke] : kept) {
                    const auto [from, to] = Footprint(c);
                    EXPECT_FALSE(from < ke - 1e-9 && ks + 1e-9 < to) << "edit at " << Seconds(c.time) << " s reaches " << ks << "-" << ke;
                }
        // Some of the edits lie on each side of the first range: the fit went on around it.
        EXPECT_LT(Seconds(r.videoCuts.front().time), 2.0);
        EXPECT_GT(Seconds(r.videoCuts.back().time), 3.5);
        // Where each range starts, and so all through it, the sound runs with
        // its picture within the broadcast bound (15 ms early, 45 ms late).
        for (const auto& [ks, ke] : kept) {
            for (double t : {ks, ke - 0.001}) {
                const double soundAhead = ShiftAt(r.videoCuts, t) - ShiftAt(r.audioCuts, t);
                // A removal the sound has not made yet leaves it late, a repeat early.
                const double late =
                    r.videoCuts.front().type == Snugfit::kCutPointType_Cut || r.videoCuts.front().type == Snugfit::kCutPointType_CutBlend
                        ? -soundAhead
                        : soundAhead;
                EXPECT_GE(late, -0.015) << "at " << t << " s";
                EXPECT_LE(late, 0.045) << "at " << t << " s";
            }
        }
    }
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(KeepRanges, TheReportAndTheEditListsMarkEachRangeWhereTheOutputPlaysIt) {
    TempDir dir;
    const std::string in = MakeClip(dir, 8);
    const std::string out = dir.File("out.mp4");
    app::fit::FitResult r;
    const auto run = RunFitInProcess("'" + in + "' -t -10% --planner greedy --keep 2-3.5 -o '" + out + "' --otio '" + dir.File("o.otio") +
                                         "' --mlt '" + dir.File("o.mlt") + "' --kdenlive '" + dir.File("o.kdenlive") + "' --edl '" +
                                         dir.File("o.edl") + "' --report '" + dir.File("o.html") + "'",
                                     &r);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // Where the output plays the range: the source frames removed before it
    // come off its start, and it keeps its 37.5 frames.
    std::int64_t before = 0;
    for (const auto& c : r.videoCuts) before += Seconds(c.time) < 2.0 ? 1 : 0;
    ASSERT_GT(before, 0);
    const std::int64_t in25 = 50 - before;

    const auto otio = nlohmann::json::parse(Slurp(dir.File("o.otio")));
    ASSERT_EQ(otio["tracks"]["markers"].size(), 1u);
    const auto& range = otio["tracks"]["markers"][0]["marked_range"];
    EXPECT_DOUBLE_EQ(range["start_time"]["value"].get<double>(), static_cast<double>(in25));
    EXPECT_DOUBLE_EQ(range["duration"]["value"].get<double>(), 37.5);
    EXPECT_NE(Slurp(dir.File("o.mlt")).find("<property name=\"start\">" + std::to_string(in25) + "</property>"), std::string::npos);
    EXPECT_NE(Slurp(dir.File("o.kdenlive")).find("&quot;pos&quot;:" + std::to_string(in25) + ","), std::string::npos);
    char tc[32];
    std::snprintf(tc, sizeof tc, "01:00:%02lld:%02lld", static_cast<long long>(in25 / 25), static_cast<long long>(in25 % 25));
    EXPECT_NE(Slurp(dir.File("o.edl")).find(std::string("* Kept as it is: ") + tc), std::string::npos) << tc;
    const std::string html = Slurp(dir.File("o.html"));
    EXPECT_NE(html.find("id=\"kept-ranges\">2.000 s"), std::string::npos);
    EXPECT_NE(html.find("\"kept\":[[2.0,3.5]]"), std::string::npos);
}

TEST(KeepRanges, SoundAloneIsEditedOutsideThemToTheSample) {
    TempDir dir;
    const std::string in = dir.File("in.wav");
    Generate(in, "-f lavfi -i \"sine=frequency=440:sample_rate=48000:duration=6\" -ac 2");
    for (const char* target : {"-5%", "+5%"}) {
        SCOPED_TRACE(target);
        const std::string out = dir.File(std::string("out") + target + ".wav");
        app::fit::FitResult r;
        const auto run = RunFitInProcess("'" + in + "' -t " + std::string(target) + " --keep 1-2 --keep 3.5-4 -o '" + out + "'", &r);
        ASSERT_EQ(run.exitCode, 0) << run.output;
        ASSERT_FALSE(r.audioCuts.empty());
        for (const auto& c : r.audioCuts)
            for (const auto& [ks, ke] : {std::pair{1.0, 2.0}, std::pair{3.5, 4.0}}) {
                const auto [from, to] = Footprint(c);
                EXPECT_FALSE(from < ke && ks < to) << "edit at " << Seconds(c.time) << " s reaches " << ks << "-" << ke;
            }
        EXPECT_EQ(r.samples, std::string(target) == "-5%" ? 273600 : 302400);
    }
}

TEST(KeepRanges, AFitWhoseOtherFramesCannotTakeTheEditsFailsAndWritesNothing) {
    TempDir dir;
    const std::string in = MakeClip(dir, 6);
    for (const char* planner : {"greedy", "energy"}) {
        SCOPED_TRACE(planner);
        const std::string out = dir.File(std::string(planner) + ".mp4");
        const std::string cuts = dir.File(std::string(planner) + ".json");
        const auto run = RunFitInProcess("'" + in + "' -t -10% --planner " + planner + " --keep 0.4-5.6 -o '" + out + "' --cuts '" + cuts + "'");
        EXPECT_EQ(run.exitCode, app::kExitFailure);
        EXPECT_NE(run.output.find("kept as they are (--keep)"), std::string::npos) << run.output;
        EXPECT_FALSE(std::filesystem::exists(out));
        EXPECT_FALSE(std::filesystem::exists(cuts));
    }
}

TEST(KeepRanges, BadRangesAreRefusedAsBadCommandLines) {
    TempDir dir;
    const std::string in = MakeClip(dir, 2);
    const std::string out = dir.File("out.mp4");
    for (const char* keep : {"3-2", "1-1", "x", "1-", "-2", "1-2-3", "1.5-9", "00:00:01:00-00:00:09:00"}) {
        SCOPED_TRACE(keep);
        const auto run = RunFitInProcess("'" + in + "' -t -5% --keep " + std::string(keep) + " -o '" + out + "'");
        EXPECT_EQ(run.exitCode, app::kExitUsage) << run.output;
        EXPECT_FALSE(std::filesystem::exists(out));
    }
    // A timecode in the input's frames is taken as other times are.
    EXPECT_EQ(RunFitInProcess("'" + in + "' -t -5% --keep 00:00:00:10-00:00:01:00 -o '" + out + "'").exitCode, 0);
}

}  // namespace
