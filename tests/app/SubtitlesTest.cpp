// Subtitles retimed through a real cut-points time transform; files read and
// written by libavformat, and read back with ffprobe.

#include "outputs/Subtitles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "planning/CutPointsTimeTransform.h"
#include "FitJobSupport.h"
#include "TestSupport.h"
#include "common/FileUtil.h"
#include "outputs/CutListJson.h"

namespace {

using quorl::TickTime;
using testing_support::Quote;
using testing_support::RunCommand;
using testing_support::RunFitInProcess;
using testing_support::RunSnugfit;
using testing_support::TempDir;

constexpr quorl::FrameRate kFrame = quorl::kFrameRate_25;  // 40 ms

TickTime Ms(std::int64_t ms) { return TickTime(ms * (quorl::kTicksPerSecond / 1000)); }

// One frame removed with a hard cut at 2 s and one under a dissolve at 4 s:
// before 2 s nothing moves, from 2 s on everything plays 40 ms earlier, from
// 4 s on 80 ms earlier. The 40 ms just before each cut are the removed frame:
// the transform leaves them where they were, so a time there maps later than
// the cut's own time does.
app::TimeMap TwoCuts() {
    auto list = Snugfit::CutPointListRef::Create();
    Snugfit::CutPoint a;
    a.type = Snugfit::kCutPointType_Cut;
    a.frame = 50;
    a.time = Ms(2000);
    a.duration = TickTime(kFrame);
    Snugfit::CutPoint b = a;
    b.type = Snugfit::kCutPointType_CutBlend;
    b.frame = 100;
    b.time = Ms(4000);
    b.transitionDuration = TickTime(4 * kFrame);
    list->push_back(a);
    list->push_back(b);
    auto transform = Snugfit::CreateCutPointsTimeTransform(list);
    return [transform](TickTime t) { return transform->TransformTime(t); };
}

struct Cue {
    std::int64_t startMs, endMs;
    const char* text;
};

// Source cues, and where they must land (ms).
const Cue kSource[] = {
    {500, 1500, "alpha"},     // before any cut: unchanged
    {1980, 2000, "bravo"},    // starts in the removed frame, ends at the cut: would end before it starts
    {2000, 3000, "charlie"},  // maps to 1960, earlier than bravo: held at bravo's start to keep the order
    {3500, 4500, "delta"},    // straddles the second cut: both ends map, 40 and 80 ms earlier
    {5000, 5000, "echo"},     // no length: keeps one frame
};
const Cue kExpected[] = {
    {500, 1500, "alpha"}, {1980, 2020, "bravo"}, {1980, 2960, "charlie"}, {3460, 4420, "delta"}, {4920, 4960, "echo"},
};

TEST(RetimeSpans, KeepsOrderNeverInvertsAndGivesEmptyCuesAFrame) {
    std::vector<app::TimedSpan> in, want;
    for (const Cue& c : kSource) in.push_back({Ms(c.startMs), Ms(c.endMs)});
    for (const Cue& c : kExpected) want.push_back({Ms(c.startMs), Ms(c.endMs)});
    EXPECT_EQ(app::RetimeSpans(in, TwoCuts(), kFrame), want);
}

std::string Srt() {
    auto stamp = [](std::int64_t ms) {
        char b[32];
        std::snprintf(b, sizeof b, "%02lld:%02lld:%02lld,%03lld", static_cast<long long>(ms / 3600000), static_cast<long long>(ms / 60000 % 60),
                      static_cast<long long>(ms / 1000 % 60), static_cast<long long>(ms % 1000));
        return std::string(b);
    };
    std::ostringstream os;
    int n = 1;
    for (const Cue& c : kSource) os << n++ << "\n" << stamp(c.startMs) << " --> " << stamp(c.endMs) << "\n" << c.text << "\n\n";
    return os.str();
}

// Every packet's start and length in ms, as ffprobe reads the file.
std::vector<std::pair<double, double>> ProbeCues(const std::string& path) {
    const auto r = RunCommand("ffprobe -v error -show_entries packet=pts_time,duration_time -of csv=p=0 " + Quote(path));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::vector<std::pair<double, double>> cues;
    std::istringstream is(r.output);
    std::string line;
    while (std::getline(is, line)) {
        const auto comma = line.find(',');
        if (comma == std::string::npos) continue;
        const std::string d = line.substr(comma + 1);
        cues.emplace_back(std::stod(line.substr(0, comma)) * 1000.0, d == "N/A" ? 0.0 : std::stod(d) * 1000.0);
    }
    return cues;
}

class RetimeSubtitleFileTest : public ::testing::TestWithParam<const char*> {};

TEST_P(RetimeSubtitleFileTest, WritesTheSameFormatBesideTheOutputWithEveryCueRetimed) {
    TempDir dir;
    const std::string ext = GetParam();
    const std::string srt = dir.File("source.srt"), in = dir.File(std::string("talk.") + ext);
    { std::ofstream(srt) << Srt(); }
    if (ext != "srt") {
        const auto r = RunCommand("ffmpeg -nostdin -v error -y -i " + Quote(srt) + " " + Quote(in));
        ASSERT_EQ(r.exitCode, 0) << r.output;
    } else {
        std::filesystem::copy_file(srt, in);
    }

    const std::string out = app::RetimedSubtitlePath(dir.File("fitted.mp4"), in);
    EXPECT_EQ(out, dir.File(std::string("fitted.") + ext));
    EXPECT_EQ(app::RetimeSubtitleFile(in, out, TwoCuts(), kFrame), std::size(kSource));

    const auto cues = ProbeCues(out);
    ASSERT_EQ(cues.size(), std::size(kExpected));
    for (std::size_t i = 0; i < cues.size(); ++i) {
        EXPECT_NEAR(cues[i].first, kExpected[i].startMs, 0.5) << kExpected[i].text;
        EXPECT_NEAR(cues[i].second, kExpected[i].endMs - kExpected[i].startMs, 0.5) << kExpected[i].text;
    }
    // The texts survive, in their order, in the same format as the input.
    const std::string text = app::ReadTextFile(out), original = app::ReadTextFile(in);
    EXPECT_EQ(text.substr(0, 6), original.substr(0, 6));
    std::size_t at = 0;
    for (const Cue& c : kExpected) {
        const std::size_t found = text.find(c.text, at);
        ASSERT_NE(found, std::string::npos) << c.text << " missing or out of order in\n" << text;
        at = found;
    }
}

// The output ends at 4 s: echo (at 4.92 s) would show after it and is
// dropped, delta (3.46 to 4.42 s) runs across it and ends there.
TEST_P(RetimeSubtitleFileTest, CuesAfterTheOutputsEndAreDroppedAndThoseAcrossItCut) {
    TempDir dir;
    const std::string ext = GetParam();
    const std::string srt = dir.File("source.srt"), in = dir.File(std::string("talk.") + ext), out = dir.File(std::string("fitted.") + ext);
    { std::ofstream(srt) << Srt(); }
    const auto made = RunCommand("ffmpeg -nostdin -v error -y -i " + Quote(srt) + " " + Quote(in));
    ASSERT_EQ(made.exitCode, 0) << made.output;
    EXPECT_EQ(app::RetimeSubtitleFile(in, out, TwoCuts(), kFrame, Ms(4000)), 4u);
    const auto cues = ProbeCues(out);
    const std::vector<std::pair<double, double>> want = {{500, 1000}, {1980, 40}, {1980, 980}, {3460, 540}};
    ASSERT_EQ(cues.size(), want.size());
    for (std::size_t i = 0; i < cues.size(); ++i) {
        SCOPED_TRACE(kExpected[i].text);
        EXPECT_NEAR(cues[i].first, want[i].first, 0.5);
        EXPECT_NEAR(cues[i].second, want[i].second, 0.5);
    }
    EXPECT_EQ(app::ReadTextFile(out).find("echo"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Formats, RetimeSubtitleFileTest, ::testing::Values("srt", "vtt", "ass"),
                         [](const auto& info) { return std::string(info.param); });

TEST(RetimeSubtitleFile, RefusesToOverwriteItsInputAndReportsFilesWithoutCues) {
    TempDir dir;
    const std::string in = dir.File("talk.srt");
    { std::ofstream(in) << Srt(); }
    // An output named like the subtitles gives the subtitles' own name back.
    const std::string same = app::RetimedSubtitlePath(dir.File("talk.mp4"), in);
    EXPECT_THROW(app::RetimeSubtitleFile(in, same, TwoCuts(), kFrame), std::runtime_error);
    EXPECT_EQ(app::ReadTextFile(in), Srt());

    const std::string notSubtitles = dir.File("tone.wav"), out = dir.File("out.srt");
    const auto r = RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i sine=duration=0.2 " + Quote(notSubtitles));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_THROW(app::RetimeSubtitleFile(notSubtitles, out, TwoCuts(), kFrame), std::runtime_error);
    EXPECT_THROW(app::RetimeSubtitleFile(dir.File("missing.srt"), out, TwoCuts(), kFrame), std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(out));
    // Nothing half-written is left in the folder either.
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename().string().rfind(".", 0), std::string::npos) << e.path();
}

// The fit carries an input's subtitle stream and chapter marks into its
// output, and writes the retimed copy of a subtitle file beside it.
struct CarryCase {
    const char* name;
    const char* container;
    const char* subtitleCodec;
    bool chapterEnds;  // mp4 stores chapter starts only; readers end each at the next
};

class FitCarriesTimedTextTest : public ::testing::TestWithParam<CarryCase> {};

// Cues of 0.4 s every 0.5 s and chapters at 0, 3 and 6 s in an 8 s file, so
// that several cues straddle the fit's edits.
std::vector<app::TimedSpan> EverySecondHalf() {
    std::vector<app::TimedSpan> cues;
    for (int k = 0; k < 15; ++k) cues.push_back({Ms(200 + 500 * k), Ms(600 + 500 * k)});
    return cues;
}
const app::TimedSpan kChapters[] = {{Ms(0), Ms(3000)}, {Ms(3000), Ms(6000)}, {Ms(6000), Ms(8000)}};

struct ProbedCue {
    double startMs, lengthMs;
};

// Packets of the first subtitle stream; mp4 fills the gaps between cues
// with empty two-byte samples, which are not cues.
std::vector<ProbedCue> ProbeSubtitleStream(const std::string& path) {
    const auto r = RunCommand("ffprobe -v error -select_streams s:0 -show_entries packet=pts_time,duration_time,size -of csv=p=0 " + Quote(path));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::vector<ProbedCue> cues;
    std::istringstream is(r.output);
    std::string line;
    while (std::getline(is, line)) {
        double pts = 0, duration = 0;
        long size = 0;
        if (std::sscanf(line.c_str(), "%lf,%lf,%ld", &pts, &duration, &size) == 3 && size > 2) cues.push_back({pts * 1000.0, duration * 1000.0});
    }
    return cues;
}

double VideoStartMs(const std::string& path) {
    const auto r = RunCommand("ffprobe -v error -select_streams v:0 -show_entries stream=start_time -of csv=p=0 " + Quote(path));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return std::atof(r.output.c_str()) * 1000.0;
}

TickTime MsTime(double ms) { return Ms(std::llround(ms)); }

TEST_P(FitCarriesTimedTextTest, CueAndChapterTimesAreTheTransformsAnswers) {
    TempDir dir;
    const std::string ext = GetParam().container;
    const std::string srt = dir.File("talk.srt"), meta = dir.File("chapters.txt"), in = dir.File("in." + ext), out = dir.File("fitted." + ext),
                      cuts = dir.File("cuts.json");
    {
        std::ofstream s(srt);
        int n = 1;
        for (const auto& c : EverySecondHalf()) {
            auto stamp = [](TickTime t) {
                const long long ms = t.GetTicks() / (quorl::kTicksPerSecond / 1000);
                char b[32];
                std::snprintf(b, sizeof b, "00:00:%02lld,%03lld", ms / 1000, ms % 1000);
                return std::string(b);
            };
            s << n << "\n" << stamp(c.start) << " --> " << stamp(c.end) << "\ncue " << n << "\n\n";
            ++n;
        }
        std::ofstream m(meta);
        m << ";FFMETADATA1\n";
        const char* titles[] = {"Opening", "Middle", "End"};
        for (int k = 0; k < 3; ++k)
            m << "[CHAPTER]\nTIMEBASE=1/1000\nSTART=" << kChapters[k].start.GetTicks() / (quorl::kTicksPerSecond / 1000)
              << "\nEND=" << kChapters[k].end.GetTicks() / (quorl::kTicksPerSecond / 1000) << "\ntitle=" << titles[k] << "\n";
    }
    const auto g = RunCommand(
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x180:rate=25:duration=8 -f lavfi -i sine=sample_rate=48000:duration=8 -i " +
        Quote(srt) + " -i " + Quote(meta) +
        " -map 0:v -map 1:a -map 2:s -map_chapters 3 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -c:s " + GetParam().subtitleCodec +
        " " + Quote(in));
    ASSERT_EQ(g.exitCode, 0) << g.output;

    const auto r = RunFitInProcess(Quote(in) + " --target -5% -o " + Quote(out) + " --cuts " + Quote(cuts) + " --subtitles " + Quote(srt) +
                                   " --preset ultrafast");
    ASSERT_EQ(r.exitCode, 0) << r.output;

    // What the transform of the run answers, from the edits the fit reports.
    auto list = Snugfit::CutPointListRef::Create();
    *list = app::ReadCutListFile(cuts).cuts;
    ASSERT_FALSE(list->empty());
    auto transform = Snugfit::CreateCutPointsTimeTransform(list);
    const app::TimeMap map = [transform](TickTime t) { return transform->TransformTime(t); };
    auto check = [&](const std::string& file, const std::vector<app::TimedSpan>& source, double originMs) {
        SCOPED_TRACE(file);
        const auto want = app::RetimeSpans(source, map, kFrame);
        const auto got = ProbeSubtitleStream(file);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i].startMs - originMs, want[i].start.ToSeconds() * 1000.0, 1.0) << "cue " << i + 1;
            EXPECT_NEAR(got[i].lengthMs, (want[i].end - want[i].start).ToSeconds() * 1000.0, 1.0) << "cue " << i + 1;
        }
    };
    // The sidecar: the subtitle file's own times, mapped.
    check(dir.File("fitted.srt"), EverySecondHalf(), 0.0);
    // The stream in the file: its times in the input, mapped. Matroska moves
    // every packet later by the sound encoder's start-up delay (so that none
    // is negative), the pictures as much as the cues: they are compared from
    // where the pictures start.
    std::vector<app::TimedSpan> carried;
    for (const auto& c : ProbeSubtitleStream(in)) carried.push_back({MsTime(c.startMs), MsTime(c.startMs + c.lengthMs)});
    check(out, carried, VideoStartMs(out));

    const auto c = RunCommand("ffprobe -v error -show_entries chapter=start_time,end_time -of csv=p=0 " + Quote(out));
    ASSERT_EQ(c.exitCode, 0) << c.output;
    std::istringstream is(c.output);
    std::string line;
    std::size_t k = 0;
    const auto chapters = app::RetimeSpans({std::begin(kChapters), std::end(kChapters)}, map, kFrame);
    while (std::getline(is, line)) {
        double start = 0, end = 0;
        if (std::sscanf(line.c_str(), "%lf,%lf", &start, &end) != 2) continue;
        ASSERT_LT(k, chapters.size());
        EXPECT_NEAR(start * 1000.0, chapters[k].start.ToSeconds() * 1000.0, 1.0) << "chapter " << k + 1;
        if (GetParam().chapterEnds) {
            EXPECT_NEAR(end * 1000.0, std::min(chapters[k].end, Ms(7600)).ToSeconds() * 1000.0, 1.0) << "chapter " << k + 1;
        }
        ++k;
    }
    EXPECT_EQ(k, chapters.size());
}

INSTANTIATE_TEST_SUITE_P(Containers, FitCarriesTimedTextTest,
                         ::testing::Values(CarryCase{"Mkv", "mkv", "srt", true}, CarryCase{"Mp4", "mp4", "mov_text", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
