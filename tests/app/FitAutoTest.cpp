// fit --sound auto: the splices kept where they are not heard, the sound
// stretched where they would be. The inputs are quiet noise for 4 s (where
// a splice is not heard) and then a gliding harmonic tone (where a splice
// of 10 ms cannot match both sides and would click), read back with ffmpeg.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "FitJobSupport.h"
#include "TestSupport.h"

namespace {

using testing_support::DecodeSound;
using testing_support::Generate;
using testing_support::Quote;
using testing_support::RunFitInProcess;
using testing_support::TempDir;

constexpr int kRate = 48000;
constexpr double kToneFrom = 4.0;  // seconds
const std::string kTone = "0.3*sin(2*PI*(300*t+150*t*t))+0.2*sin(4*PI*(300*t+150*t*t))+0.15*sin(6*PI*(300*t+150*t*t))";
const std::string kSound = "if(lt(t,4),0.003*(random(0)-0.5)," + kTone + ")";

// How far apart two neighbouring samples of channel 0 lie at most in [from, to).
float LargestStep(const std::vector<float>& sound, int channels, std::int64_t from, std::int64_t to) {
    float most = 0.0f;
    const std::int64_t frames = static_cast<std::int64_t>(sound.size()) / channels;
    for (std::int64_t i = std::max<std::int64_t>(from, 1); i < std::min(to, frames); ++i)
        most = std::max(most, std::abs(sound[i * channels] - sound[(i - 1) * channels]));
    return most;
}

// Whether output sample i (seconds i / kRate) lies within `margin` of a stretch.
bool NearAStretch(const std::vector<app::SoundStretch>& stretches, std::int64_t i, double margin) {
    const double t = static_cast<double>(i) / kRate;
    for (const app::SoundStretch& s : stretches)
        if (t >= s.start.ToSeconds() - margin && t < s.end.ToSeconds() + margin) return true;
    return false;
}

// Pictures and two streams of the sound (stereo, and the same sound mono),
// fitted shorter (removals) and longer (repeats) with the edits spread over
// the whole (the greedy planner: the default would gather them in the
// noise). The stretches lie in the tone, the splices in the noise stay, the
// lip sync no worse than the splices' or the bound; the
// sound away from the stretches is bit for bit what --sound splice writes;
// the joins leave no step larger than the tone's own; the second stream
// plays the same edits; the side files say which parts were stretched.
class FitAutoTarget : public ::testing::TestWithParam<const char*> {};

TEST_P(FitAutoTarget, StretchesWhereSplicesWouldBeHeardOnEveryStream) {
    const std::string target = GetParam();
    TempDir dir;
    const std::string in = dir.File("in.mkv"), out = dir.File("auto.mkv"), spliced = dir.File("splice.mkv"), cuts = dir.File("audio.json"),
                      summary = dir.File("summary.json");
    Generate(in, "-f lavfi -i testsrc2=size=320x180:rate=25:duration=8 -f lavfi -i \"aevalsrc='" + kSound + "|" + kSound +
                     "':s=48000:d=8\" -map 0:v -map 1:a -map 1:a -ac:a:1 1 -c:v libx264 -preset ultrafast -c:a pcm_s16le");
    const std::string common = Quote(in) + " -t " + target + " --planner greedy -q --preset ultrafast --audio-codec pcm_f32le -o ";
    app::fit::FitResult r;
    const auto run = RunFitInProcess(common + Quote(out) + " --sound auto --audio-cuts " + Quote(cuts) + " --summary " + Quote(summary), &r);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    app::fit::FitResult ref;
    const auto reference = RunFitInProcess(common + Quote(spliced), &ref);
    ASSERT_EQ(reference.exitCode, 0) << reference.output;

    ASSERT_TRUE(r.stretches);
    ASSERT_FALSE(r.stretches->empty());
    for (const app::SoundStretch& s : *r.stretches) EXPECT_GE(s.sourceStart.ToSeconds(), kToneFrom - 0.1) << "a stretch in the noise";
    const auto inNoise = std::count_if(r.audioCuts.begin(), r.audioCuts.end(), [](const Snugfit::CutPoint& c) { return c.time.ToSeconds() < 3.5; });
    EXPECT_GT(inNoise, 5) << "the splices in the noise are kept";
    // The stretches keep to the broadcast bound (15 ms early, 45 late); the
    // greedy planner's splices to none, and stay as they were.
    ASSERT_TRUE(r.lipSync && ref.lipSync);
    EXPECT_LE(r.lipSync->leadMs, std::max(ref.lipSync->leadMs, 15.0) + 0.5);
    EXPECT_LE(r.lipSync->lagMs, std::max(ref.lipSync->lagMs, 45.0) + 0.5);
    const auto record = nlohmann::json::parse(testing_support::ReadAll(summary));
    EXPECT_EQ(record["sound"]["placement"], "auto");
    EXPECT_EQ(record["sound"]["stretches"].size(), r.stretches->size());
    const auto cutList = nlohmann::json::parse(testing_support::ReadAll(cuts));
    EXPECT_EQ(cutList["stretches"].size(), r.stretches->size());
    EXPECT_EQ(cutList["cuts"].size(), r.audioCuts.size());

    const std::vector<float> stereo = DecodeSound(out, 0, dir), mono = DecodeSound(out, 1, dir), reference2 = DecodeSound(spliced, 0, dir);
    const std::vector<float> source = DecodeSound(in, 0, dir);
    ASSERT_EQ(stereo.size(), reference2.size());
    ASSERT_EQ(mono.size() * 2, stereo.size());
    // Away from the stretches (and their joins), the splices' output sample for sample.
    std::int64_t compared = 0, differ = 0;
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(stereo.size()) / 2; ++i) {
        if (NearAStretch(*r.stretches, i, 0.03)) continue;
        ++compared;
        if (stereo[2 * i] != reference2[2 * i] || stereo[2 * i + 1] != reference2[2 * i + 1]) ++differ;
    }
    EXPECT_GT(compared, static_cast<std::int64_t>(stereo.size()) / 4);
    EXPECT_EQ(differ, 0) << "of " << compared << " samples away from the stretches";
    // No step at a join: the sound around each stretch's ends changes no faster than the tone does.
    const float own = LargestStep(source, 2, static_cast<std::int64_t>(kToneFrom * kRate) + 100, 8 * kRate);
    for (const app::SoundStretch& s : *r.stretches)
        for (const double edge : {s.start.ToSeconds(), s.end.ToSeconds()}) {
            const auto at = static_cast<std::int64_t>(edge * kRate);
            EXPECT_LE(LargestStep(stereo, 2, at - kRate / 20, at + kRate / 20), own * 1.25f) << "a step near " << edge << " s";
        }
    // The second stream: the same sound, the same edits.
    double worst = 0.0;
    for (std::size_t i = 0; i < mono.size(); ++i) worst = std::max(worst, static_cast<double>(std::abs(mono[i] - stereo[2 * i])));
    EXPECT_LT(worst, 0.02);
}

INSTANTIATE_TEST_SUITE_P(FitAuto, FitAutoTarget, ::testing::Values("-5%", "+5%"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return info.param[0] == '+' ? "Longer" : "Shorter"; });

// Sound alone: the splices of the noise kept, the tone's stretched evenly
// between their joins, the whole exact to the sample; a kept range as
// recorded.
TEST(FitAuto, SoundOnlyFitIsExact) {
    TempDir dir;
    const std::string in = dir.File("in.wav"), out = dir.File("out.wav");
    Generate(in, "-f lavfi -i \"aevalsrc='" + kSound + "|" + kSound + "':s=48000:d=8\" -c:a pcm_s16le");
    app::fit::FitResult r;
    const auto run = RunFitInProcess(Quote(in) + " -t 7.6 -o " + Quote(out) + " --sound auto -q", &r);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(DecodeSound(out, 0, dir).size(), 2u * 364800u);  // 7.6 s at 48 kHz
    ASSERT_TRUE(r.stretches);
    EXPECT_FALSE(r.stretches->empty());
    EXPECT_FALSE(r.audioCuts.empty());
    EXPECT_FALSE(r.lipSync);

    // A kept range inside the tone: no stretch reaches into it either.
    app::fit::FitResult k;
    const auto keep = RunFitInProcess(Quote(in) + " -t 7.6 --keep 5.4-5.7 -o " + Quote(dir.File("kept.wav")) + " --sound auto -q", &k);
    ASSERT_EQ(keep.exitCode, 0) << keep.output;
    ASSERT_TRUE(k.stretches);
    EXPECT_FALSE(k.stretches->empty());
    for (const app::SoundStretch& s : *k.stretches)
        EXPECT_TRUE(s.sourceEnd.ToSeconds() <= 5.4 || s.sourceStart.ToSeconds() >= 5.7)
            << s.sourceStart.ToSeconds() << " to " << s.sourceEnd.ToSeconds();
}

}  // namespace
