// fit --sound stretch: the sound stretched whole along the picture's time
// map by the stretch library, read back with ffmpeg. The inputs carry a click
// train (one sample every 250 ms) whose clicks show where each moment of the
// source's sound plays in the output.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "FitJobSupport.h"
#include "TestSupport.h"
#include "outputs/LipSync.h"

namespace {

using testing_support::DecodeSound;
using testing_support::Generate;
using testing_support::Quote;
using testing_support::RunFitInProcess;
using testing_support::TempDir;

constexpr int kRate = 48000;
constexpr std::int64_t kClickEvery = kRate / 4;  // samples
constexpr std::int64_t kFirstClick = kRate / 8;  // 125 ms: off the 25 fps frame grid
// The click train as aevalsrc draws it.
const std::string kClicks = "0.8*eq(mod(n,12000),6000)";

// Where source time `s` (seconds) plays by the stretches the fit reported:
// within a stretch linearly, elsewhere one second for a second from the one before.
double SoundAt(const std::vector<app::SoundStretch>& stretches, double s) {
    double t = s;
    for (const app::SoundStretch& x : stretches) {
        const double a = x.sourceStart.ToSeconds(), b = x.sourceEnd.ToSeconds();
        if (s < a) break;
        if (s < b) return x.start.ToSeconds() + (s - a) * x.Ratio();
        t = x.end.ToSeconds() + (s - b);
    }
    return t;
}

// The sample of channel `channel` (of `channels`) with the largest magnitude
// in [from, to): where a click came out (the stretch smears it over a few ms).
std::int64_t PeakIn(const std::vector<float>& sound, int channels, int channel, std::int64_t from, std::int64_t to) {
    const std::int64_t frames = static_cast<std::int64_t>(sound.size()) / channels;
    std::int64_t best = -1;
    float most = 0.0f;
    for (std::int64_t i = std::max<std::int64_t>(from, 0); i < std::min(to, frames); ++i)
        if (std::abs(sound[i * channels + channel]) > most) most = std::abs(sound[i * channels + channel]), best = i;
    return best;
}

// Clicks on the left of the first stream (the right a tone), clicks alone
// in a second, mono stream; 25 fps pictures that move, fitted 5 % shorter
// (frames removed) and 5 % longer (frames repeated).
// The sound is exactly as long as the pictures; each click comes out where
// the reported stretches put it (to a couple of milliseconds), never before its
// picture and at most a frame after it; the second stream's clicks where
// the first's are.
class FitStretchTarget : public ::testing::TestWithParam<const char*> {};

TEST_P(FitStretchTarget, SoundFollowsThePicturesTimeMapOnEveryStream) {
    const std::string target = GetParam();
    const bool longer = target[0] == '+';
    TempDir dir;
    const std::string in = dir.File("in.mkv"), out = dir.File("out.mkv"), cuts = dir.File("audio.json"), summary = dir.File("summary.json");
    Generate(in, "-f lavfi -i testsrc2=size=320x180:rate=25:duration=8 -f lavfi -i \"aevalsrc='" + kClicks +
                     "|0.2*sin(2*PI*440*t)':s=48000:d=8\" -f lavfi -i \"aevalsrc='" + kClicks +
                     "':s=48000:d=8\" -map 0:v -map 1:a -map 2:a -c:v libx264 -preset ultrafast -c:a pcm_s16le");
    app::fit::FitResult r;
    const auto run = RunFitInProcess(Quote(in) + " -t " + target + " -o " + Quote(out) + " --sound stretch --audio-cuts " + Quote(cuts) +
                                         " --summary " + Quote(summary) + " -q --preset ultrafast",
                                     &r);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    ASSERT_TRUE(r.stretches);
    ASSERT_FALSE(r.stretches->empty());
    EXPECT_TRUE(r.audioCuts.empty());
    for (const app::SoundStretch& s : *r.stretches) {
        EXPECT_NE(s.Ratio() > 1.0, !longer) << "a fit made shorter stretches no span longer, and the other way round";
        EXPECT_GT(s.Ratio(), 0.5);
        EXPECT_LT(s.Ratio(), 2.0);
    }
    // The side files say so too.
    const auto cutList = nlohmann::json::parse(testing_support::ReadAll(cuts));
    EXPECT_EQ(cutList["stretches"].size(), r.stretches->size());
    const auto record = nlohmann::json::parse(testing_support::ReadAll(summary));
    EXPECT_EQ(record["sound"]["placement"], "stretch");
    EXPECT_EQ(record["sound"]["stretches"].size(), r.stretches->size());

    const std::vector<float> stereo = DecodeSound(out, 0, dir), mono = DecodeSound(out, 1, dir);
    const std::int64_t perFrame = kRate / 25;
    EXPECT_EQ(static_cast<std::int64_t>(stereo.size()), 2 * r.frames * perFrame);
    EXPECT_EQ(static_cast<std::int64_t>(mono.size()), r.frames * perFrame);

    // The picture's time map, as the lip sync reads it: source time s shows at s - late(s).
    const std::vector<app::SyncChange> picture = app::LipSyncOverTime(r.videoCuts, {});
    const auto pictureAt = [&](double s) {
        double late = 0.0;
        for (const app::SyncChange& c : picture)
            if (c.time.ToSeconds() <= s) late = c.late.ToSeconds();
        return s - late;
    };
    // To 2 ms: the stretcher's analysis window smooths a ratio that changes
    // at a key frame (seen 1.5 ms in a 160 ms first span stretched 1.25x).
    const double frame = 1.0 / 25.0, slack = 0.002;
    int clicks = 0;
    for (std::int64_t n = kFirstClick; n < 8 * kRate; n += kClickEvery) {
        const double s = static_cast<double>(n) / kRate, want = SoundAt(*r.stretches, s), shown = pictureAt(s);
        if (want > static_cast<double>(r.frames) * frame - 0.03) break;  // the last click may lie past the end
        const auto expected = static_cast<std::int64_t>(std::llround(want * kRate));
        const std::int64_t got = PeakIn(stereo, 2, 0, expected - kRate / 50, expected + kRate / 50);
        SCOPED_TRACE("click at source " + std::to_string(s) + " s, the map's " + std::to_string(want) + " s, its picture's " + std::to_string(shown) +
                     " s, heard at " + std::to_string(static_cast<double>(got) / kRate) + " s");
        ASSERT_GE(got, 0);
        const double heard = static_cast<double>(got) / kRate;
        EXPECT_NEAR(heard, want, slack);
        EXPECT_GE(heard, shown - slack) << "the sound is early";
        EXPECT_LE(heard, shown + frame + slack) << "the sound is more than a frame late";
        EXPECT_NEAR(PeakIn(mono, 1, 0, expected - kRate / 50, expected + kRate / 50), got, kRate / 4000) << "the second stream's click is elsewhere";
        ++clicks;
    }
    EXPECT_GE(clicks, 28);
}

INSTANTIATE_TEST_SUITE_P(FitStretch, FitStretchTarget, ::testing::Values("-5%", "+5%"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return info.param[0] == '+' ? "Longer" : "Shorter"; });

// Loud sound near full scale (noise, as wind gives): the stretch rebuilds
// its peaks higher than the source's, and the writer would cut them off
// flat, a click at each. They come out held below full scale instead: no
// two neighbouring samples at it.
TEST(FitStretch, LoudSoundIsNotCutOffFlat) {
    TempDir dir;
    const std::string in = dir.File("in.mkv"), out = dir.File("out.mkv");
    Generate(in,
             "-f lavfi -i testsrc2=size=320x180:rate=25:duration=4 -f lavfi -i "
             "\"aevalsrc='0.665*(2*random(0)-1)+0.28*sin(2*PI*50*t)|0.665*(2*random(1)-1)+0.28*sin(2*PI*50*t)':s=48000:d=4\" "
             "-c:v libx264 -preset ultrafast -c:a pcm_s16le");
    const auto run = RunFitInProcess(Quote(in) + " -t -5% -o " + Quote(out) + " --sound stretch --audio-codec pcm_f32le -q --preset ultrafast");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::vector<float> sound = DecodeSound(out, 0, dir);
    ASSERT_FALSE(sound.empty());
    int flat = 0;
    for (std::size_t i = 2; i < sound.size(); ++i)
        if (std::abs(sound[i]) >= 0.99999f && std::abs(sound[i - 2]) >= 0.99999f) ++flat;  // interleaved stereo: i - 2 is the sample before
    EXPECT_EQ(flat, 0);
}

// Sound alone: stretched evenly onto the target, exact to the sample, each
// click where the ratio puts it; a kept range is left as it plays. A target
// the stretch cannot reach (a span played in under half its time) fails
// naming the input and the place, and writes nothing.
TEST(FitStretch, SoundOnlyFitIsExactAndRefusesARatioBeyondTheStretch) {
    TempDir dir;
    const std::string in = dir.File("in.wav"), out = dir.File("out.wav");
    Generate(in, "-f lavfi -i \"aevalsrc='" + kClicks + "|0.2*sin(2*PI*440*t)':s=48000:d=8\" -c:a pcm_s16le");
    app::fit::FitResult r;
    const auto run = RunFitInProcess(Quote(in) + " -t 7.6 -o " + Quote(out) + " --sound stretch -q", &r);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::vector<float> sound = DecodeSound(out, 0, dir);
    ASSERT_EQ(static_cast<std::int64_t>(sound.size()), 2 * 364800);  // 7.6 s at 48 kHz
    ASSERT_TRUE(r.stretches);
    ASSERT_EQ(r.stretches->size(), 1u);
    EXPECT_NEAR(r.stretches->front().Ratio(), 0.95, 1e-9);
    for (std::int64_t n = kFirstClick; n + kClickEvery < 8 * kRate; n += kClickEvery) {
        const double want = static_cast<double>(n) / kRate * 0.95;
        const auto expected = static_cast<std::int64_t>(std::llround(want * kRate));
        const std::int64_t got = PeakIn(sound, 2, 0, expected - kRate / 50, expected + kRate / 50);
        EXPECT_NEAR(static_cast<double>(got) / kRate, want, 0.0015) << "click at source " << static_cast<double>(n) / kRate << " s";
    }

    // A kept range plays as recorded, the rest stretched the more to make up the target.
    const std::string kept = dir.File("kept.wav");
    app::fit::FitResult k;
    const auto keep = RunFitInProcess(Quote(in) + " -t 7.6 --keep 2-5 -o " + Quote(kept) + " --sound stretch -q", &k);
    ASSERT_EQ(keep.exitCode, 0) << keep.output;
    EXPECT_EQ(DecodeSound(kept, 0, dir).size(), sound.size());
    ASSERT_TRUE(k.stretches);
    ASSERT_EQ(k.stretches->size(), 2u);
    for (const app::SoundStretch& s : *k.stretches) {
        EXPECT_TRUE(s.sourceEnd.ToSeconds() <= 2.0 || s.sourceStart.ToSeconds() >= 5.0)
            << s.sourceStart.ToSeconds() << " to " << s.sourceEnd.ToSeconds();
        EXPECT_NEAR(s.Ratio(), 4.6 / 5.0, 1e-9);
    }

    const std::string refused = dir.File("refused.wav");
    const auto bad = RunFitInProcess(Quote(in) + " -t -60% -o " + Quote(refused) + " --sound stretch -q");
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_NE(bad.output.find(in + ": the sound from 0.000 s"), std::string::npos) << bad.output;
    EXPECT_NE(bad.output.find("would play 0.400 times as long"), std::string::npos) << bad.output;
    EXPECT_FALSE(std::filesystem::exists(refused));
}

}  // namespace
