// fit with the energy planner and the sound held in sync, end to end: clips
// made here with the ffmpeg program at the frame rates the product meets,
// the real module and exporter; results read from the cut lists and summary.

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "FitJobSupport.h"
#include "SharedMedia.h"
#include "TestSupport.h"
#include "outputs/CutListJson.h"

namespace {

using testing_support::Quote;
using testing_support::ReadAll;
using testing_support::RunCommand;
using testing_support::RunFitInProcess;
using testing_support::RunSnugfit;
using testing_support::TempDir;

// Gated chords: loud for 0.55 s, nearly silent for the next 0.15 s, and so on.
constexpr const char* kGatedSound =
    "aevalsrc='(0.3*sin(2*PI*220*t)+0.2*sin(2*PI*331*t)+0.05*(random(0)-0.5))*if(lt(mod(t\\,0.7)\\,0.55)\\,1\\,0.01)':s=48000:c=stereo";

void Generate(const std::string& path, const std::string& video, double seconds) {
    const std::string d = std::to_string(seconds);
    const auto r = RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i " + video + ":duration=" + d + " -f lavfi -t " + d + " -i \"" + kGatedSound +
                              "\" -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a pcm_s16le " + Quote(path));
    ASSERT_EQ(r.exitCode, 0) << r.output;
}

long long FrameCount(const std::string& path) {
    const auto r = RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 " + Quote(path));
    return r.exitCode == 0 ? std::stoll(r.output) : -1;
}

struct Fitted {
    int exitCode = -1;
    std::string output;
    nlohmann::json summary;
    app::CutListFile video;
};

Fitted Fit(const TempDir& dir, const std::string& in, const std::string& target, const std::string& options) {
    Fitted f;
    const std::string out = dir.File("out.mkv"), summary = dir.File("summary.json"), cuts = dir.File("cuts.json");
    const auto r = RunFitInProcess("-q " + Quote(in) + " --target " + target + " -o " + Quote(out) + " --preset ultrafast --summary " +
                                   Quote(summary) + " --cuts " + Quote(cuts) + " " + options);
    f.exitCode = r.exitCode;
    f.output = r.output;
    if (r.exitCode != 0) return f;
    f.summary = nlohmann::json::parse(ReadAll(summary));
    f.video = app::ReadCutListFile(cuts);
    f.summary["frames"] = FrameCount(out);
    return f;
}

}  // namespace

// The energy planner with the sound held within 15 ms early / 45 ms late
// (its default bound) gives the target to the frame and keeps the bound, at
// every common rate, shortening and lengthening.
TEST(PlacementTest, EnergyPlanIsTheTargetAndInSyncAtEveryRate) {
    struct {
        const char* rate;
        double fps;
    } rates[] = {{"24000/1001", 24000.0 / 1001.0}, {"25", 25.0}, {"30000/1001", 30000.0 / 1001.0}, {"50", 50.0}, {"60000/1001", 60000.0 / 1001.0}};
    TempDir dir;
    for (const auto& rate : rates) {
        const std::string in = dir.File("in.mkv");
        const long long frames = std::llround(6.0 * rate.fps);
        Generate(in, std::string("testsrc2=size=192x108:rate=") + rate.rate, static_cast<double>(frames) / rate.fps);
        for (const auto& [target, delta] : {std::pair<const char*, double>{"-10%", -0.10}, {"+5%", 0.05}}) {
            SCOPED_TRACE(std::string(rate.rate) + " fps, " + target);
            const Fitted f = Fit(dir, in, target, "--planner energy");
            ASSERT_EQ(f.exitCode, 0) << f.output;
            // The target on the frame grid, and one edit for each frame it differs by.
            const long long out = f.summary["frames"].get<long long>();
            EXPECT_LT(std::fabs(static_cast<double>(out) - static_cast<double>(frames) * (1.0 + delta)), 1.0) << out;
            EXPECT_EQ(static_cast<long long>(f.video.cuts.size()), std::llabs(out - frames));
            EXPECT_EQ(f.summary["placement"]["planner"], "energy");
            EXPECT_EQ(f.summary["placement"]["syncLimit"]["earlyMs"], 15.0);
            EXPECT_LE(f.summary["lipSync"]["leadMs"].get<double>(), 15.0);
            EXPECT_LE(f.summary["lipSync"]["lagMs"].get<double>(), 45.0);
        }
    }
}

// Where the sound is quietest just before a picture edit's deadline, its edits
// still find room in bound for the edits after them: on an animated short
// whose opening frames the energy planner removes within the first half
// second, the sound once ran 56.6 ms behind its picture there; in close
// speech at 59.94 fps, whose splices are a pitch period (4-5 ms) long, three
// of them, each a crossfade's room from the next, must be made before the
// next picture edit, and the last once landed a few samples past its
// deadline (47.5 ms behind).
TEST(PlacementTest, TheSyncBoundHoldsWhereTheSoundLeavesLittleRoom) {
    const struct {
        const char* clip;
        std::vector<const char*> targets;
    } cases[] = {
        {"/video/bbb-0-30s_720p24_vp8-vorbis.webm", {"-3%", "-5%"}},
        {"/video/mdn-talking-head-greenscreen_192p5994_h264-aac.mp4", {"-3%"}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const std::string clip = testing_support::SharedMediaDir() + c.clip;
        SNUGFIT_NEED_SHARED_MEDIA(clip);
        for (const char* target : c.targets) {
            SCOPED_TRACE(std::string(c.clip) + " " + target);
            const Fitted f = Fit(dir, clip, target, "--planner energy --crf 40");
            ASSERT_EQ(f.exitCode, 0) << f.output;
            EXPECT_LE(f.summary["lipSync"]["leadMs"].get<double>(), 15.0);
            EXPECT_LE(f.summary["lipSync"]["lagMs"].get<double>(), 45.0);
        }
    }
}

// A white frame every second (a flash, as a sync pop or a strobe gives) is
// kept whole by the energy planner, shortening and lengthening: every flash
// is in the output once, at full white, and no dissolve leaves a ghost of it.
TEST(PlacementTest, TheEnergyPlannerKeepsFlashFramesWhole) {
    TempDir dir;
    const std::string in = dir.File("flashes.mkv");
    const auto made = RunCommand(
        "ffmpeg -nostdin -v error -y -f lavfi -i \"testsrc2=size=192x108:rate=25:duration=4,drawbox=x=0:y=0:w=iw:h=ih:"
        "color=white:t=fill:enable='eq(mod(n\\,25)\\,12)'\" -f lavfi -t 4 -i \"" +
        std::string(kGatedSound) + "\" -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a pcm_s16le " + Quote(in));
    ASSERT_EQ(made.exitCode, 0) << made.output;
    const auto lumaMeans = [&](const std::string& file) {
        const std::string raw = dir.File("luma.raw");
        const auto r = RunCommand("ffmpeg -nostdin -v error -y -i " + Quote(file) + " -vf format=gray -f rawvideo " + Quote(raw));
        EXPECT_EQ(r.exitCode, 0) << r.output;
        const std::string bytes = ReadAll(raw);
        std::vector<double> means;
        for (std::size_t at = 0; at + 192 * 108 <= bytes.size(); at += 192 * 108) {
            double sum = 0.0;
            for (std::size_t k = at; k < at + 192 * 108; ++k) sum += static_cast<unsigned char>(bytes[k]);
            means.push_back(sum / (192.0 * 108.0));
        }
        return means;
    };
    const std::vector<double> source = lumaMeans(in);
    ASSERT_EQ(source.size(), 100u);
    double brightest = 0.0;  // of the frames without a flash
    for (std::size_t k = 0; k < source.size(); ++k)
        if (k % 25 != 12) brightest = std::max(brightest, source[k]);
    ASSERT_LT(brightest, 200.0);
    for (const char* target : {"-10%", "+10%"}) {
        SCOPED_TRACE(target);
        const Fitted f = Fit(dir, in, target, "--planner energy --crf 10");
        ASSERT_EQ(f.exitCode, 0) << f.output;
        int white = 0, ghosts = 0;
        for (double m : lumaMeans(dir.File("out.mkv"))) {
            white += m > 235.0;
            ghosts += m > brightest + 10.0 && m <= 235.0;
        }
        EXPECT_EQ(white, 4);
        EXPECT_EQ(ghosts, 0);
    }
}

// A bound the user names is kept to the millisecond, with either planner.
TEST(PlacementTest, TheUsersSyncLimitIsKept) {
    TempDir dir;
    const std::string in = dir.File("in.mkv");
    Generate(in, "testsrc2=size=192x108:rate=25", 8.0);
    for (const char* options : {"--planner energy --sync-limit 10/40", "--planner greedy --sync-limit 10/40", "--sync-limit r37"}) {
        SCOPED_TRACE(options);
        const Fitted f = Fit(dir, in, "-6%", options);
        ASSERT_EQ(f.exitCode, 0) << f.output;
        const bool r37 = std::string(options) == "--sync-limit r37";
        EXPECT_LE(f.summary["lipSync"]["leadMs"].get<double>(), r37 ? 40.0 : 10.0);
        EXPECT_LE(f.summary["lipSync"]["lagMs"].get<double>(), r37 ? 60.0 : 40.0);
        EXPECT_EQ(f.summary["placement"]["syncLimit"]["lateMs"], r37 ? 60.0 : 40.0);
    }
}

// On a still picture every frame is as cheap to drop as any other: the sound
// decides, and the energy planner puts the edits where it is quiet; without
// the sound's weight they fall anywhere.
TEST(PlacementTest, TheEnergyPlannerHearsTheSound) {
    TempDir dir;
    const std::string in = dir.File("in.mkv");
    Generate(in, "color=c=gray:size=192x108:rate=25", 14.0);
    const auto quietShare = [](const app::CutListFile& list) {
        int quiet = 0;
        for (const auto& c : list.cuts) {
            // The edited frame is the one before the cut point.
            const double t = std::fmod((static_cast<double>(c.frame) - 0.5) / 25.0, 0.7);
            quiet += t > 0.55 && t < 0.7;
        }
        return list.cuts.empty() ? 0.0 : static_cast<double>(quiet) / static_cast<double>(list.cuts.size());
    };
    const Fitted heard = Fit(dir, in, "-5%", "--planner energy");
    ASSERT_EQ(heard.exitCode, 0) << heard.output;
    const Fitted deaf = Fit(dir, in, "-5%", "--planner energy --sound-weight 0");
    ASSERT_EQ(deaf.exitCode, 0) << deaf.output;
    EXPECT_GE(quietShare(heard.video), 0.9);
    EXPECT_LE(quietShare(deaf.video), 0.5);
    EXPECT_EQ(heard.video.cuts.size(), deaf.video.cuts.size());
}

// Without options a fit takes the energy placement with the sound held
// within atsc; --planner greedy gives the placement of earlier versions,
// which --sync-limit none leaves as it was (no bound), and a fit without
// pictures holds no lip sync unless told to.
TEST(PlacementTest, WithoutOptionsTheEnergyPlacementHoldsTheSoundWithinAtsc) {
    TempDir dir;
    const std::string in = dir.File("in.mkv");
    Generate(in, "testsrc2=size=192x108:rate=25", 6.0);
    const Fitted plain = Fit(dir, in, "-5%", "");
    ASSERT_EQ(plain.exitCode, 0) << plain.output;
    const Fitted energy = Fit(dir, in, "-5%", "--planner energy --sync-limit atsc");
    ASSERT_EQ(energy.exitCode, 0) << energy.output;
    EXPECT_EQ(plain.summary["placement"]["planner"], "energy");
    EXPECT_EQ(plain.summary["placement"]["syncLimit"]["earlyMs"], 15.0);
    EXPECT_EQ(plain.summary["placement"]["syncLimit"]["lateMs"], 45.0);
    EXPECT_LE(plain.summary["lipSync"]["leadMs"].get<double>(), 15.0 + 0.0005);
    EXPECT_LE(plain.summary["lipSync"]["lagMs"].get<double>(), 45.0 + 0.0005);
    ASSERT_EQ(plain.video.cuts.size(), energy.video.cuts.size());
    for (std::size_t i = 0; i < plain.video.cuts.size(); ++i) EXPECT_EQ(plain.video.cuts[i].frame, energy.video.cuts[i].frame) << i;

    const Fitted greedy = Fit(dir, in, "-5%", "--planner greedy");
    ASSERT_EQ(greedy.exitCode, 0) << greedy.output;
    const Fitted unbound = Fit(dir, in, "-5%", "--planner greedy --sync-limit none");
    ASSERT_EQ(unbound.exitCode, 0) << unbound.output;
    EXPECT_EQ(greedy.summary["placement"]["planner"], "greedy");
    EXPECT_TRUE(greedy.summary["placement"]["syncLimit"].is_null());
    ASSERT_EQ(greedy.video.cuts.size(), unbound.video.cuts.size());
    for (std::size_t i = 0; i < greedy.video.cuts.size(); ++i) EXPECT_EQ(greedy.video.cuts[i].frame, unbound.video.cuts[i].frame) << i;
    EXPECT_EQ(greedy.summary["lipSync"], unbound.summary["lipSync"]);
    // The placements differ on this clip, so the comparisons above are not empty.
    bool differ = plain.video.cuts.size() != greedy.video.cuts.size();
    for (std::size_t i = 0; !differ && i < plain.video.cuts.size(); ++i) differ = plain.video.cuts[i].frame != greedy.video.cuts[i].frame;
    EXPECT_TRUE(differ);

    const std::string sound = dir.File("sound.wav"), fitted = dir.File("fitted.wav"), summary = dir.File("sound.json");
    const auto g = RunCommand("ffmpeg -nostdin -v error -y -f lavfi -t 6 -i \"" + std::string(kGatedSound) + "\" " + Quote(sound));
    ASSERT_EQ(g.exitCode, 0) << g.output;
    const auto s = RunFitInProcess("-q " + Quote(sound) + " --target -5% -o " + Quote(fitted) + " --summary " + Quote(summary));
    ASSERT_EQ(s.exitCode, 0) << s.output;
    EXPECT_TRUE(nlohmann::json::parse(ReadAll(summary))["placement"]["syncLimit"].is_null());
}

// A fit measures the sound with exact running sums unless told otherwise:
// its sound edits are those of ExactLevels=true, and the single-precision
// sums of the specified aligner, one setting away, place them elsewhere on
// this clip (so the comparison is not empty).
TEST(PlacementTest, FitMeasuresTheSoundExactlyByDefault) {
    TempDir dir;
    const std::string in = dir.File("in.mkv");
    Generate(in, "testsrc2=size=192x108:rate=25", 6.0);
    const auto soundEdits = [&](const std::string& options) {
        const std::string audioCuts = dir.File("audio.json");
        const Fitted f = Fit(dir, in, "-5%", options + " --audio-cuts " + Quote(audioCuts));
        EXPECT_EQ(f.exitCode, 0) << f.output;
        return ReadAll(audioCuts);
    };
    const std::string plain = soundEdits("");
    EXPECT_EQ(plain, soundEdits("--set Orr.Pacewell.ExactLevels=true"));
    EXPECT_NE(plain, soundEdits("--set Orr.Pacewell.ExactLevels=false"));
}

// Every audio edit the placement held in sync makes is made: where the sound
// ends before the picture (here 80 ms, at 44.1 kHz) none is placed in the
// silence after it, and the audio edits add up to the picture's to within
// one 10 ms chunk. Where the bound cannot hold (a bound shorter than a frame)
// the edits are still all made, and the fit's notes say the bound gave way.
TEST(PlacementTest, HeldInSyncEverySoundEditIsMade) {
    TempDir dir;
    const std::string in = dir.File("in.mkv");
    const auto r = RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=192x108:rate=25:duration=8 -f lavfi -t 7.92 -i \"" +
                              std::string(kGatedSound) + "\" -ar 44100 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a pcm_s16le " + Quote(in));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    struct {
        const char* target;
        const char* options;
        bool inBound;
    } cases[] = {
        {"-10%", "--planner energy", true},
        {"-5%", "--planner energy", true},
        {"-5%", "--planner energy --sync-limit 5/10", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + c.options);
        const std::string audioCuts = dir.File("audio.json");
        const Fitted f = Fit(dir, in, c.target, std::string(c.options) + " --audio-cuts " + Quote(audioCuts));
        ASSERT_EQ(f.exitCode, 0) << f.output;
        quorl::TickTime picture, sound;
        for (const auto& cut : f.video.cuts) picture += cut.duration;
        for (const auto& cut : app::ReadCutListFile(audioCuts).cuts) sound += cut.duration;
        EXPECT_LE(std::fabs((picture - sound).ToSeconds()), 0.010);
        const bool gaveWay = f.summary["notes"].dump().find("gave way") != std::string::npos;
        EXPECT_EQ(gaveWay, !c.inBound) << f.summary["notes"].dump();
        if (c.inBound) {
            EXPECT_LE(f.summary["lipSync"]["leadMs"].get<double>(), 15.0);
            EXPECT_LE(f.summary["lipSync"]["lagMs"].get<double>(), 45.0);
        }
    }
}
