// The fit end to end, run in this process through the fit job (the command
// line's own behaviour, Ctrl-C, is run as the program): real files made here
// with the ffmpeg program, the real module, the real exporter; results read
// back with ffprobe.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <sstream>
#include <thread>
#include <vector>

#include "FitJobSupport.h"
#include "TestSupport.h"
#include "common/FileUtil.h"
#include "outputs/CutListJson.h"

namespace {

using app::fit::FitStatus;
using testing_support::Quote;
using testing_support::RunCommand;
using testing_support::RunFitJob;
using testing_support::RunSnugfit;
using testing_support::TempDir;

// Makes `path` with ffmpeg; `sources` are lavfi inputs and codec options.
using testing_support::Generate;

// 8 s of 320x180 test pattern at 25 fps with a moving box (so that frames
// differ by different amounts) and a 440 Hz tone over noise, 48 kHz stereo,
// H.264 + AAC in mp4.
void MakeClip(const std::string& path, int seconds = 8, const std::string& size = "320x180") {
    const std::string d = std::to_string(seconds);
    Generate(path, "-f lavfi -i testsrc2=size=" + size + ":rate=25:duration=" + d + " -f lavfi -i \"sine=frequency=440:sample_rate=48000:duration=" +
                       d + "\" -ac 2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest");
}

struct Probe {
    long long videoFrames = -1;
    double videoDuration = -1, audioDuration = -1;
};

// Frame count by decoding every frame (not the container's claim); stream
// durations as the container states them.
Probe ProbeFile(const std::string& path) {
    Probe p;
    auto v =
        RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames,duration -of default=nw=1 " + Quote(path));
    auto a = RunCommand("ffprobe -v error -select_streams a:0 -show_entries stream=duration -of default=nw=1 " + Quote(path));
    std::istringstream vs(v.output), as(a.output);
    std::string line;
    while (std::getline(vs, line)) {
        if (line.rfind("nb_read_frames=", 0) == 0) p.videoFrames = std::stoll(line.substr(15));
        if (line.rfind("duration=", 0) == 0 && line != "duration=N/A") p.videoDuration = std::stod(line.substr(9));
    }
    while (std::getline(as, line))
        if (line.rfind("duration=", 0) == 0 && line != "duration=N/A") p.audioDuration = std::stod(line.substr(9));
    return p;
}

struct FitCase {
    const char* name;
    const char* target;
    long long frames;  // 25 fps
};

class FitCommandTest : public ::testing::TestWithParam<FitCase> {};

TEST_P(FitCommandTest, OutputIsTheTargetToTheFrame) {
    TempDir dir;
    const std::string in = dir.File("in.mp4"), out = dir.File("out.mp4"), cuts = dir.File("cuts.json");
    MakeClip(in);
    const auto r = RunFitJob({in}, GetParam().target, out, [&](app::fit::FitRequest& q) { q.side.cuts = cuts; });
    ASSERT_EQ(r.status, FitStatus::kOk) << r.error;
    EXPECT_EQ(r.frames, GetParam().frames);
    EXPECT_EQ(r.files, (std::vector<std::string>{out, cuts}));
    const Probe p = ProbeFile(out);
    EXPECT_EQ(p.videoFrames, GetParam().frames);
    EXPECT_NEAR(p.videoDuration, GetParam().frames / 25.0, 1e-6);
    // AAC frames are 1024 samples: the sound may end up to one of them late,
    // far less than the 40 ms of a video frame.
    EXPECT_LT(std::abs(p.audioDuration - p.videoDuration), 1.0 / 25.0) << p.audioDuration << " vs " << p.videoDuration;

    // The cut list says what was done to the video: one frame per edit, as
    // many edits as frames removed or added.
    const app::CutListFile list = app::ReadCutListFile(cuts);
    EXPECT_EQ(list.result, Vesk::kResultSuccess);
    EXPECT_EQ(list.cuts, r.videoCuts);
    EXPECT_EQ(static_cast<long long>(list.cuts.size()), std::llabs(GetParam().frames - 200));
    for (const auto& c : list.cuts) {
        SCOPED_TRACE(::testing::PrintToString(c));
        EXPECT_EQ(c.duration, quorl::TickTime(1, list.rate));
        EXPECT_EQ(Snugfit::IsDuplicateKind(c.type), GetParam().frames > 200);
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, FitCommandTest,
                         ::testing::Values(FitCase{"ShortenToSeconds", "7", 175}, FitCase{"ShortenByPercent", "-5%", 190},
                                           FitCase{"LengthenRelative", "+1s", 225}),
                         [](const ::testing::TestParamInfo<FitCase>& info) { return std::string(info.param.name); });

// Video that starts 3 ms into the file (as web video often does) makes the
// input 8.003 s long, not whole frames; the output is still the target to the frame.
TEST(FitCommandOffsetTest, InputOfNoWholeFramesStillFitsToTheFrame) {
    TempDir dir;
    const std::string in = dir.File("in.mkv"), out = dir.File("out.mp4");
    Generate(in,
             "-itsoffset 0.003 -f lavfi -i testsrc2=size=320x180:rate=25:duration=8 -f lavfi -i \"sine=frequency=440:sample_rate=48000:duration=8\" "
             "-ac 2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac");
    const auto r = RunFitJob({in}, "7", out);
    ASSERT_EQ(r.status, FitStatus::kOk) << r.error;
    const Probe p = ProbeFile(out);
    EXPECT_EQ(p.videoFrames, 175);
    EXPECT_NEAR(p.videoDuration, 7.0, 1e-6);
}

// Every frame of a video file as 32x18 grey pictures, decoded by ffmpeg.
std::vector<std::vector<std::uint8_t>> GreyFrames(const TempDir& dir, const std::string& path) {
    const std::string raw = dir.File("frames.gray");
    const auto r = RunCommand("ffmpeg -nostdin -v error -y -i " + Quote(path) +
                              " -map 0:v:0 -fps_mode passthrough -vf scale=32:18,format=gray -f rawvideo " + Quote(raw));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const std::string bytes = testing_support::ReadAll(raw);
    std::vector<std::vector<std::uint8_t>> frames;
    for (std::size_t at = 0; at + 32 * 18 <= bytes.size(); at += 32 * 18) frames.emplace_back(bytes.begin() + at, bytes.begin() + at + 32 * 18);
    return frames;
}

double MeanOf(const std::vector<std::uint8_t>& f) { return std::accumulate(f.begin(), f.end(), 0.0) / static_cast<double>(f.size()); }

double MeanDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    double sum = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i]));
    return sum / static_cast<double>(a.size());
}

// With pictures, the picture gives the length: sound past the last frame is
// left out (and said so), sound ending early is followed by silence, and no
// black frame ever appears, at the end or between inputs. A fit to the
// input's own length gives its frames back.
TEST(FitCommandLengthTest, ThePictureGivesTheLengthAndNoBlackFrameIsAdded) {
    struct Row {
        const char* what;
        double picture, sound;  // seconds, 25 fps
        int copies;             // the input given this many times
        const char* target;
        long long frames;
        bool ownFrames;  // the output is the input's frames, one for one
        const char* container = "mp4";
    };
    const std::vector<Row> rows = {
        {"sound 56 ms longer, fitted to the picture's length", 5, 5.056, 1, "5s", 125, true},
        {"sound 56 ms longer, fitted to its own length", 5, 5.056, 1, "+0s", 125, true},
        {"sound 0.2 s longer, lengthened", 10, 10.2, 1, "+1s", 275, false},
        {"sound 0.2 s longer, shortened", 5, 5.2, 1, "-10%", 112, false},
        {"sound 0.5 s shorter, own length", 5, 4.5, 1, "+0s", 125, true},
        {"two inputs, each with sound 56 ms longer", 5, 5.056, 2, "+0s", 250, false},
        // Matroska keeps the sound's lead: the pictures start 21 ms into the file.
        {"pictures starting after the sound, own length", 5, 5.056, 1, "+0s", 125, true, "mkv"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        const std::string in = dir.File(std::string("in.") + row.container), out = dir.File("out.mp4");
        Generate(in, "-f lavfi -i testsrc2=size=160x90:rate=25:duration=" + std::to_string(row.picture) +
                         " -f lavfi -i \"sine=frequency=440:sample_rate=48000:duration=" + std::to_string(row.sound) +
                         "\" -ac 2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac");
        const auto r = RunFitJob(std::vector<std::string>(static_cast<std::size_t>(row.copies), in), row.target, out);
        ASSERT_EQ(r.status, FitStatus::kOk) << r.error;
        ASSERT_TRUE(r.source);
        EXPECT_NEAR(r.source->ToSeconds(), row.picture * row.copies, 1e-3) << "the source is the picture's length";
        ASSERT_EQ(r.soundLeftOut.size(), static_cast<std::size_t>(row.copies));
        for (const auto& leftOut : r.soundLeftOut)
            EXPECT_NEAR(leftOut.ToSeconds(), std::max(row.sound - row.picture, 0.0), 0.0011) << "the sound past the last frame is left out";

        const Probe p = ProbeFile(out);
        EXPECT_EQ(p.videoFrames, row.frames);
        // Sound that ends early is followed by silence to the end.
        EXPECT_LT(std::abs(p.audioDuration - p.videoDuration), 1.0 / 25.0) << p.audioDuration << " vs " << p.videoDuration;
        const auto frames = GreyFrames(dir, out);
        ASSERT_EQ(static_cast<long long>(frames.size()), row.frames);
        // The test pattern is about 108 grey on average throughout; black is 16 or less.
        for (std::size_t k = 0; k < frames.size(); ++k) EXPECT_GT(MeanOf(frames[k]), 60.0) << "frame " << k << " is black";
        if (row.ownFrames) {
            const auto source = GreyFrames(dir, in);
            ASSERT_EQ(source.size(), frames.size());
            // Each output frame is the input's frame of its index: nearer it
            // than the input's neighbouring frames are to it.
            for (std::size_t k = 1; k + 1 < frames.size(); ++k) {
                SCOPED_TRACE(k);
                const double own = MeanDifference(frames[k], source[k]);
                EXPECT_LT(own, MeanDifference(frames[k], source[k - 1]));
                EXPECT_LT(own, MeanDifference(frames[k], source[k + 1]));
            }
        }
    }
}

// The rate a fit plans and writes at, and what it says of it: an even stream
// with B-frames is even; a recording that dropped frames keeps its 30 fps
// grid (the frame before fills each gap, no frame is lost or shown twice
// elsewhere); a variable stream is conformed to its most common step, not to
// its average (which here is near 23.976 fps).
TEST(FitCommandFrameRateTest, TheRateIsTheFrameGridOrTheMostCommonStep) {
    struct Row {
        const char* what;
        std::string sources;
        long long frames;
        bool variable;          // not even (the frames are placed on a grid)
        long long missing;      // frames missing from that grid
        quorl::FrameRate rate;  // the grid's
        bool numbered;          // frame k has luma 16 + 5k, every fifth from frame 2 dropped
    };
    const std::vector<Row> rows = {
        {"even with B-frames", "-f lavfi -i testsrc2=size=160x90:rate=25:duration=12 -c:v libx264 -preset ultrafast -bf 3 -g 300", 300, false, 0,
         quorl::kFrameRate_25, false},
        {"dropped frames",
         "-f lavfi -i \"color=black:s=160x90:r=30:d=1.5,format=yuv420p,geq=lum='16+5*N':cb=128:cr=128\" -vf \"select='not(eq(mod(n,5),2))'\" "
         "-fps_mode passthrough -c:v libx264 -qp 0 -bf 2",
         45, true, 9, quorl::kFrameRate_30, true},
        {"variable",
         "-f lavfi -i testsrc2=size=160x90:rate=25 -frames:v 400 -vf \"settb=1/1000,setpts='(N*0.04+0.03*floor(N/5))/TB'\" -enc_time_base 1/1000 "
         "-video_track_timescale 1000 -fps_mode passthrough -c:v libx264 -preset ultrafast -bf 0",
         459, true, 0, quorl::kFrameRate_25, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        const std::string in = dir.File("in.mp4"), out = dir.File("out.mp4");
        Generate(in, row.sources);
        const auto r = RunFitJob({in}, "+0s", out);
        ASSERT_EQ(r.status, FitStatus::kOk) << r.error;
        ASSERT_EQ(r.inputs.size(), 1u);
        const media::SourceInfo& info = r.inputs[0];
        EXPECT_EQ(info.variableFrameRate, row.variable);
        EXPECT_EQ(info.missingFrames, row.missing);
        EXPECT_EQ(info.frameRate, row.rate);
        EXPECT_EQ(ProbeFile(out).videoFrames, row.frames);
        if (!row.numbered) continue;
        const auto frames = GreyFrames(dir, out);
        ASSERT_EQ(static_cast<long long>(frames.size()), row.frames);
        for (std::size_t k = 0; k < frames.size(); ++k) {
            // Grey pictures are full range: luma 16 + 5n reads as 5n x 255 / 219.
            const long shown = std::lround(MeanOf(frames[k]) * 219.0 / 255.0 / 5.0);
            EXPECT_EQ(shown, static_cast<long>(k % 5 == 2 ? k - 1 : k)) << "output frame " << k;
        }
    }
}

// The action values a fit reports are those the module planned on: the same
// as a separate analysis of the input, and planning on them again gives the
// edits the fit applied, each with its action value (with the greedy
// placement, which plans on the pictures alone, as `plan` does).
TEST(FitCommandActionsTest, ActionValuesMatchAnAnalysisAndTheAppliedPlan) {
    TempDir dir;
    const std::string in = dir.File("in.mp4");
    MakeClip(in);
    const auto r = RunFitJob({in}, "-8%", dir.File("out.mp4"), [&](app::fit::FitRequest& q) {
        q.side.actions = dir.File("fit.txt");
        q.side.cuts = dir.File("cuts.json");
        q.placement.planner = "greedy";
    });
    ASSERT_EQ(r.status, FitStatus::kOk) << r.error;
    ASSERT_TRUE(r.actions);
    EXPECT_EQ(r.actions->GetFrameCount(), 200u);
    const auto a = RunSnugfit("analyze -q " + Quote(in) + " -o " + Quote(dir.File("analyze.txt")));
    ASSERT_EQ(a.exitCode, 0) << a.output;
    const std::string fitText = testing_support::ReadAll(dir.File("fit.txt"));
    EXPECT_EQ(std::count(fitText.begin(), fitText.end(), '\n'), 200);
    EXPECT_EQ(fitText, testing_support::ReadAll(dir.File("analyze.txt")));

    const auto p = RunSnugfit("plan --actions " + Quote(dir.File("fit.txt")) + " --rate 25 --delta -16 -o " + Quote(dir.File("plan.json")));
    ASSERT_EQ(p.exitCode, 0) << p.output;
    const auto applied = app::ReadCutListFile(dir.File("cuts.json")).cuts;
    const auto planned = app::ReadCutListFile(dir.File("plan.json")).cuts;
    ASSERT_EQ(applied.size(), 16u);
    ASSERT_EQ(planned.size(), applied.size());
    bool anyAction = false;
    for (std::size_t i = 0; i < applied.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(applied[i].frame, planned[i].frame);
        EXPECT_EQ(applied[i].type, planned[i].type);
        EXPECT_EQ(applied[i].duration, planned[i].duration);
        EXPECT_EQ(applied[i].transitionDuration, planned[i].transitionDuration);
        // The text keeps three decimals; the fit's values are the unrounded ones.
        EXPECT_NEAR(applied[i].action, planned[i].action, 1e-3);
        anyAction = anyAction || applied[i].action > 0.0f;
    }
    EXPECT_TRUE(anyAction);
}

// Ranges of frames analysed on their own give the values one pass over the
// whole video gives them, in three decimals and exactly: their files, put one
// after another, are the whole one's, byte for byte. The ranges start at a
// keyframe (50), just after one (51), mid-group and at frame 0, and one holds
// a single frame.
TEST(FitCommandActionsTest, RangesOfAnAnalysisPutTogetherAreTheWholeAnalysis) {
    TempDir dir;
    const std::string in = dir.File("in.mp4");
    Generate(in, "-f lavfi -i testsrc2=size=320x180:rate=25:duration=8 -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p");
    for (const std::string exact : {"", " --exact"}) {
        SCOPED_TRACE(exact);
        const auto whole = RunSnugfit("analyze -q" + exact + " " + Quote(in) + " -o " + Quote(dir.File("whole.txt")));
        ASSERT_EQ(whole.exitCode, 0) << whole.output;
        std::string joined;
        for (const char* range : {"0:37", "37:50", "50:51", "51:130", "130:200"}) {
            const auto part = RunSnugfit("analyze -q" + exact + " --frames " + range + " " + Quote(in) + " -o " + Quote(dir.File("part.txt")));
            ASSERT_EQ(part.exitCode, 0) << part.output;
            joined += testing_support::ReadAll(dir.File("part.txt"));
        }
        const std::string expected = testing_support::ReadAll(dir.File("whole.txt"));
        EXPECT_EQ(std::count(expected.begin(), expected.end(), '\n'), 200);
        EXPECT_EQ(joined, expected);
    }
    for (const char* range : {"0:201", "50:50", "7", "a:b"}) {
        const auto r = RunSnugfit("analyze -q --frames " + std::string(range) + " " + Quote(in) + " -o " + Quote(dir.File("bad.txt")));
        EXPECT_NE(r.exitCode, 0) << range;
        EXPECT_NE(r.output.find("--frames"), std::string::npos) << r.output;
        EXPECT_FALSE(std::filesystem::exists(dir.File("bad.txt"))) << range;
    }
}

// A fit planning on its own exact --actions (no analysis) is the same fit:
// the same cut lists and the same file, byte for byte (the picture changes
// travel after the values, as analyze --picture-change writes them). The values given are the ones planned on: with
// every value 7, every edit's action is 7, and a note says no picture change
// came with them. A file of another frame count, a damaged one, one whose
// changes are cut short, and sound-only inputs are refused.
TEST(FitCommandActionsTest, AFitOnItsOwnExactActionsIsTheSameFit) {
    TempDir dir;
    const std::string in = dir.File("in.mp4");
    MakeClip(in, 4);
    const std::string fit = "fit -q --preset ultrafast -t -10% " + Quote(in);
    const auto plain = RunSnugfit(fit + " -o " + Quote(dir.File("plain.mp4")) + " --cuts " + Quote(dir.File("plain.json")) + " --audio-cuts " +
                                  Quote(dir.File("plain-audio.json")) + " --actions " + Quote(dir.File("actions.txt")) + " --exact-actions");
    ASSERT_EQ(plain.exitCode, 0) << plain.output;
    const auto again = RunSnugfit(fit + " -o " + Quote(dir.File("again.mp4")) + " --cuts " + Quote(dir.File("again.json")) + " --audio-cuts " +
                                  Quote(dir.File("again-audio.json")) + " --use-actions " + Quote(dir.File("actions.txt")));
    ASSERT_EQ(again.exitCode, 0) << again.output;
    const std::string cuts = testing_support::ReadAll(dir.File("plain.json"));
    ASSERT_NE(cuts.find("\"frame\""), std::string::npos) << cuts;
    const std::string measured = testing_support::ReadAll(dir.File("actions.txt"));
    const std::size_t heading = measured.find(std::string("\n") + app::kPictureChangeHeading + "\n");
    ASSERT_NE(heading, std::string::npos);
    EXPECT_EQ(std::count(measured.begin(), measured.end(), '\n'), 201);
    // analyze measures the same when asked for the changes.
    ASSERT_EQ(RunSnugfit("analyze -q --exact --picture-change " + Quote(in) + " -o " + Quote(dir.File("analyzed.txt"))).exitCode, 0);
    EXPECT_EQ(testing_support::ReadAll(dir.File("analyzed.txt")), measured);
    EXPECT_EQ(testing_support::ReadAll(dir.File("again.json")), cuts);
    EXPECT_EQ(testing_support::ReadAll(dir.File("again-audio.json")), testing_support::ReadAll(dir.File("plain-audio.json")));
    EXPECT_EQ(testing_support::ReadAll(dir.File("again.mp4")), testing_support::ReadAll(dir.File("plain.mp4")));

    std::string sevens = "000000\t340282346638528859811704183484516925440.000\n";
    for (int k = 1; k < 100; ++k) sevens += (k < 10 ? "00000" : "0000") + std::to_string(k) + "\t7.000\n";
    std::ofstream(dir.File("sevens.txt"), std::ios::binary) << sevens;
    const auto given = RunSnugfit(fit + " -o " + Quote(dir.File("sevens.mp4")) + " --cuts " + Quote(dir.File("sevens.json")) + " --use-actions " +
                                  Quote(dir.File("sevens.txt")) + " --summary " + Quote(dir.File("sevens-summary.json")));
    ASSERT_EQ(given.exitCode, 0) << given.output;
    const auto planned = app::ReadCutListFile(dir.File("sevens.json")).cuts;
    ASSERT_FALSE(planned.empty());
    for (const auto& c : planned) EXPECT_NEAR(c.action, 7.0, 1e-4);
    const std::string notes = nlohmann::json::parse(testing_support::ReadAll(dir.File("sevens-summary.json")))["notes"].dump();
    EXPECT_NE(notes.find("holds no picture change beside its action values"), std::string::npos) << notes;

    const std::string sound = dir.File("sound.wav");
    Generate(sound, "-f lavfi -i sine=frequency=440:sample_rate=8000:duration=4");
    std::ofstream(dir.File("short.txt"), std::ios::binary) << sevens.substr(0, sevens.rfind("000099"));
    std::ofstream(dir.File("damaged.txt"), std::ios::binary) << sevens.substr(0, sevens.size() - 1);
    std::ofstream(dir.File("changes-short.txt"), std::ios::binary) << measured.substr(0, measured.rfind("000099"));
    const struct {
        std::string arguments, message;
    } refused[] = {
        {fit + " --use-actions " + Quote(dir.File("short.txt")), "holds 99 action value(s), and the inputs have 100 frame(s)"},
        {fit + " --use-actions " + Quote(dir.File("damaged.txt")), "line 100: the file ends without a line break"},
        {fit + " --use-actions " + Quote(dir.File("changes-short.txt")), "holds 99 picture change(s) for its 100 value(s)"},
        {"fit -q -t -10% " + Quote(sound) + " --use-actions " + Quote(dir.File("sevens.txt")), "the inputs have no video"},
    };
    for (const auto& c : refused) {
        const auto r = RunSnugfit(c.arguments + " -o " + Quote(dir.File("refused.mp4")));
        EXPECT_EQ(r.exitCode, 1) << c.arguments;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        EXPECT_FALSE(std::filesystem::exists(dir.File("refused.mp4")));
    }
}

TEST(FitCommandAudioTest, AudioOnlyInputFitsToTheTarget) {
    TempDir dir;
    const std::string in = dir.File("in.wav"), out = dir.File("out.wav");
    // 6 s of a 300 Hz tone with 0.2 s pauses every second (places the
    // aligner can cut), 48 kHz mono PCM.
    Generate(in, "-f lavfi -i \"sine=frequency=300:sample_rate=48000:duration=6,volume='if(lt(mod(t,1),0.8),1,0)':eval=frame\" -c:a pcm_s16le");
    const auto r = RunFitJob({in}, "5.5", out);
    ASSERT_EQ(r.status, FitStatus::kOk) << r.error;
    EXPECT_FALSE(r.video);
    EXPECT_TRUE(r.videoCuts.empty());
    EXPECT_FALSE(r.audioCuts.empty());
    EXPECT_FALSE(r.lipSync) << "no picture to be in sync with";
    const Probe p = ProbeFile(out);
    EXPECT_EQ(p.videoFrames, -1) << "an audio-only input gives an audio-only output";
    EXPECT_NEAR(p.audioDuration, 5.5, 1e-6);
    // Nothing to measure: asking for the action values is refused up front.
    const auto refused = RunFitJob({in}, "5.5", dir.File("again.wav"), [&](app::fit::FitRequest& q) { q.side.actions = dir.File("a.txt"); });
    EXPECT_EQ(refused.status, FitStatus::kFailed);
    EXPECT_NE(refused.error.find("no video"), std::string::npos) << refused.error;
    EXPECT_FALSE(std::filesystem::exists(dir.File("again.wav")));
}

// Without pictures the sound is the output, and it is the target to the
// sample: relative targets count from the sound's own length, an absolute
// one need not lie on any grid, and .m4a's edit list trims the encoder's
// priming and padding to the sample, as MP3's LAME header, Ogg's granule
// positions and Opus's pre-skip and end trimming do.
struct SoundLengthCase {
    const char* name;
    const char* recipe;    // lavfi source and codec, sound only
    const char* input;     // file name, by its type
    int rate;              // samples per second of the recipe
    std::int64_t samples;  // of the recipe
    const char* target;
    const char* output;
};

void PrintTo(const SoundLengthCase& c, std::ostream* os) { *os << c.name; }

class FitSoundLengthTest : public ::testing::TestWithParam<SoundLengthCase> {};

// duration_ts of the first sound stream: the samples a player plays (for
// .m4a, the edit list's length in the track's sample time scale).
std::int64_t SamplesOf(const std::string& path) {
    const auto r = RunCommand("ffprobe -v error -select_streams a:0 -show_entries stream=duration_ts -of csv=p=0 " + Quote(path));
    return std::stoll(r.output);
}

// The samples a player plays of `path`: for .mp3, .ogg and .opus, whose
// containers state no exact length, the decoded sound's (a player trims the
// encoder's priming and padding as the file says), else SamplesOf.
std::int64_t Played(const std::string& path, const TempDir& dir) {
    const std::string type = std::filesystem::path(path).extension().string();
    if (type != ".mp3" && type != ".ogg" && type != ".opus") return SamplesOf(path);
    const std::string raw = dir.File("decoded.raw");
    const auto r = RunCommand("ffmpeg -nostdin -v error -y -i " + Quote(path) + " -f s16le -ac 1 " + Quote(raw));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return static_cast<std::int64_t>(std::filesystem::file_size(raw) / 2);
}

TEST_P(FitSoundLengthTest, OutputIsTheTargetToTheSample) {
    const SoundLengthCase& c = GetParam();
    TempDir dir;
    const std::string in = dir.File(c.input), out = dir.File(c.output);
    Generate(in, c.recipe);
    ASSERT_EQ(SamplesOf(in), c.samples);
    const auto r = RunSnugfit("fit " + Quote(in) + " --target " + c.target + " -o " + Quote(out) + " -q");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // What the target asks for, in samples, the way a user counts it: a
    // percentage of the sound's samples, or seconds times the rate, rounded down.
    const std::string t = c.target;
    std::int64_t wanted;
    if (t.back() == '%') {
        const std::int64_t percent = std::stoll(t.substr(0, t.size() - 1));
        wanted = c.samples * (100 + percent) / 100;
    } else {
        wanted = static_cast<std::int64_t>(std::floor(std::stod(t) * c.rate + 1e-9));
    }
    EXPECT_EQ(Played(out, dir), wanted) << "from " << c.samples << " samples";
}

// Sound with pauses and without: a tone broken every 0.8 s (stereo, 48 kHz),
// noise (mono, 44.1 kHz FLAC) and a steady tone (mono, 16 kHz).
constexpr const char* kBrokenTone =
    "-f lavfi -i \"sine=frequency=300:sample_rate=48000:duration=6.25,volume='if(lt(mod(t,1),0.8),1,0)':eval=frame\" -ac 2 -c:a pcm_s16le";
constexpr const char* kNoise = "-f lavfi -i \"anoisesrc=color=pink:sample_rate=44100:amplitude=0.3:duration=5.3:seed=7\" -c:a flac";
constexpr const char* kSteadyTone = "-f lavfi -i \"sine=frequency=523:sample_rate=16000:duration=4.1\" -c:a pcm_s16le";

INSTANTIATE_TEST_SUITE_P(Cases, FitSoundLengthTest,
                         ::testing::Values(SoundLengthCase{"BrokenToneLonger", kBrokenTone, "in.wav", 48000, 300000, "+3%", "out.wav"},
                                           SoundLengthCase{"BrokenToneShorter", kBrokenTone, "in.wav", 48000, 300000, "-5%", "out.wav"},
                                           SoundLengthCase{"BrokenToneToSecondsOffTheGrid", kBrokenTone, "in.wav", 48000, 300000, "6.4567",
                                                           "out.wav"},
                                           SoundLengthCase{"NoiseLonger", kNoise, "in.flac", 44100, 233730, "+3%", "out.flac"},
                                           SoundLengthCase{"NoiseShorter", kNoise, "in.flac", 44100, 233730, "-5%", "out.wav"},
                                           SoundLengthCase{"NoiseToSeconds", kNoise, "in.flac", 44100, 233730, "5.05", "out.wav"},
                                           SoundLengthCase{"SteadyToneLonger", kSteadyTone, "in.wav", 16000, 65600, "+3%", "out.wav"},
                                           SoundLengthCase{"SteadyToneShorter", kSteadyTone, "in.wav", 16000, 65600, "-5%", "out.wav"},
                                           SoundLengthCase{"BrokenToneLongerAsAac", kBrokenTone, "in.wav", 48000, 300000, "+3%", "out.m4a"},
                                           SoundLengthCase{"NoiseShorterAsAac", kNoise, "in.flac", 44100, 233730, "-5%", "out.m4a"},
                                           SoundLengthCase{"NoiseShorterAsMp3", kNoise, "in.flac", 44100, 233730, "-5%", "out.mp3"},
                                           SoundLengthCase{"BrokenToneLongerAsVorbis", kBrokenTone, "in.wav", 48000, 300000, "+3%", "out.ogg"},
                                           SoundLengthCase{"BrokenToneShorterAsOpus", kBrokenTone, "in.wav", 48000, 300000, "-5%", "out.opus"}),
                         [](const ::testing::TestParamInfo<SoundLengthCase>& info) { return std::string(info.param.name); });

// A target the sound cannot reach fails, says how far the edits got, and leaves no file.
TEST(FitSoundLengthTest, TargetOutOfTheSoundsReachFailsSayingHowFarItGot) {
    TempDir dir;
    const std::string in = dir.File("in.wav"), out = dir.File("out.wav");
    Generate(in, kBrokenTone);
    const auto r = RunSnugfit("fit " + Quote(in) + " --target 12 -o " + Quote(out) + " -q");
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find("fitting failed (kResultFailed)"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("the audio edits found room for "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(" s of the 5.750000 s"), std::string::npos) << r.output;
    EXPECT_FALSE(std::filesystem::exists(out));
}

TEST(FitCommandRefusalTest, OutputNamingAnInputIsRefusedAndTheInputKept) {
    TempDir dir;
    const std::string in = dir.File("in.mp4");
    MakeClip(in, 2);
    const auto size = std::filesystem::file_size(in);
    // Another spelling of the same path.
    const auto r = RunFitJob({in}, "1.5", dir.path() + "/./in.mp4");
    EXPECT_EQ(r.status, FitStatus::kFailed);
    EXPECT_NE(r.error.find("one of the inputs"), std::string::npos) << r.error;
    EXPECT_EQ(std::filesystem::file_size(in), size);
}

// An input that is a pipe (mkfifo), alone or after a file, is refused at
// once, naming it: its bytes could be read only once, and opening it would
// wait for a writer that may never come. So are the files read beside the
// inputs (subtitles to retime, action values, settings). Nothing is written,
// the FIFO is left as it was. (The kill after 30 s only keeps a hang from
// stalling the suite.)
TEST(FitCommandRefusalTest, APipeInputIsRefusedWithoutWaitingOnIt) {
    TempDir dir;
    const std::string in = dir.File("in.mp4"), fifo = dir.File("f.mp4"), out = dir.File("out.mp4");
    MakeClip(in, 2);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    struct Case {
        std::string arguments;
        int exitCode;
        std::string said;
    };
    const Case cases[] = {
        {Quote(fifo), 1, "'" + fifo + "': is a pipe, not a file"},
        {Quote(in) + " " + Quote(fifo), 1, "'" + fifo + "': is a pipe, not a file"},
        {Quote(in) + " --subtitles " + Quote(fifo), 2, "--subtitles '" + fifo + "': is a pipe, not a file"},
        {Quote(in) + " --use-actions " + Quote(fifo), 2, "--use-actions '" + fifo + "': is a pipe, not a file"},
        {Quote(in) + " --settings " + Quote(fifo), 1, fifo + ": is a pipe, not a file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const auto start = std::chrono::steady_clock::now();
        const auto r = RunCommand("timeout -s KILL 30 " + Quote(SNUGFIT_APP_PATH) + " fit " + c.arguments + " --target -5% -o " + Quote(out) +
                                  " -q --preset ultrafast");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        EXPECT_EQ(r.exitCode, c.exitCode) << r.output;
        EXPECT_NE(r.output.find(c.said), std::string::npos) << r.output;
        EXPECT_FALSE(std::filesystem::exists(out));
        EXPECT_TRUE(std::filesystem::is_fifo(fifo));
    }
}

// A file that cannot be written late in a run (a FIFO stands for any path
// that is not a regular file) fails the run: the FIFO stays what it was and
// every file the run had written already is taken back. Likewise a write that
// fails part way through analyze leaves no action file.
TEST(FitCommandRefusalTest, ALateWriteThatFailsTakesBackEverythingWritten) {
    TempDir dir;
    const std::string in = dir.File("in.mp4");
    MakeClip(in, 2);
    const std::string fifo = dir.File("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const auto isFifo = [&] { return std::filesystem::is_fifo(fifo); };
    const std::vector<std::string> lateFiles = {"--actions", "--report"};
    for (const auto& option : lateFiles) {
        SCOPED_TRACE(option);
        const auto r = RunFitJob({in}, "1.8", dir.File("out.mp4"), [&](app::fit::FitRequest& q) {
            q.side.cuts = dir.File("v.json");
            q.side.audioCuts = dir.File("a.json");
            (option == "--actions" ? q.side.actions : q.side.report) = fifo;
        });
        EXPECT_EQ(r.status, FitStatus::kFailed);
        EXPECT_NE(r.error.find("not a regular file"), std::string::npos) << r.error;
        EXPECT_TRUE(r.files.empty());
        EXPECT_TRUE(isFifo());
        for (const char* name : {"out.mp4", "v.json", "a.json"}) EXPECT_FALSE(std::filesystem::exists(dir.File(name))) << name;
    }
    const auto a =
        RunCommand("trap '' XFSZ; ulimit -f 1; exec " + Quote(SNUGFIT_APP_PATH) + " analyze -q demo:duration=8 -o " + Quote(dir.File("a.txt")));
    EXPECT_EQ(a.exitCode, 1) << a.output;
    EXPECT_FALSE(std::filesystem::exists(dir.File("a.txt")));
}

// Starts snugfit fit in a child; `when` decides the moment of the SIGINT.
// Returns the exit code (or -1 when it did not end within 20 s of the signal).
int InterruptFit(const std::string& in, const std::string& out, const std::function<bool()>& when, double* secondsAfterSignal) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(SNUGFIT_APP_PATH, SNUGFIT_APP_PATH, "fit", in.c_str(), "--target", "-10%", "-o", out.c_str(), "--quiet", "--preset", "ultrafast",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const auto start = std::chrono::steady_clock::now();
    while (!when() && std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::kill(pid, SIGINT);
    const auto signalled = std::chrono::steady_clock::now();
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() - signalled > std::chrono::seconds(20)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    *secondsAfterSignal = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::size_t FilesIn(const std::string& folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
    return n;
}

// Ctrl-C during the analysis (a fifth of a second in) and during the export (as
// soon as the exporter's temporary file appears beside the output): the
// process ends promptly with the interrupted exit code and leaves no file.
TEST(FitCommandInterruptTest, CtrlCEndsPromptlyAndLeavesNoOutput) {
    TempDir inputs;
    const std::string in = inputs.File("in.mp4");
    // Large enough that the fit is still analysing a fifth of a second in,
    // on a loaded machine too (at 320 x 180 it could be done in half a second).
    MakeClip(in, 20, "960x540");
    for (const bool duringExport : {false, true}) {
        SCOPED_TRACE(duringExport ? "during the export" : "during the analysis");
        TempDir dir;
        const std::string out = dir.File("out.mp4");
        const auto start = std::chrono::steady_clock::now();
        auto when = [&] {
            if (duringExport) return FilesIn(dir.path()) > 0;
            return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(200);
        };
        double seconds = 0;
        EXPECT_EQ(InterruptFit(in, out, when, &seconds), 130);
        // Promptly: the analysis and the export look at the cancel flag
        // between frames.
        EXPECT_LT(seconds, 5.0);
        EXPECT_EQ(FilesIn(dir.path()), 0u) << "no output and no temporary file";
    }
}

}  // namespace
