#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <map>
#include <cmath>
#include <numeric>
#include <thread>

#include "audio/AudioCutAligner.h"
#include "AudioTestSignals.h"
#include "tessel/DebugDatabase.h"

using namespace audio_test;
using quorl::TickTime;
using Snugfit::AudioCutAligner;
using Snugfit::CutPoint;
using Snugfit::CutPointListRef;

namespace {

constexpr quorl::FrameRate kFrame30 = quorl::kFrameRate_30;
// Default tuning at 48 kHz, in samples.
constexpr std::int64_t kChunk = 480, kTolerance = 288, kMargin = 576, kWin = 768;
constexpr std::int64_t kMinLength = 192, kMaxLength = 767, kMinTransition = 959;
// The refinement moves a join by at most 4 samples.
constexpr std::int64_t kRefine = 4;

class AudioCutAlignerTest : public ::testing::Test {
protected:
    void TearDown() override { tessel::debug::DebugDatabase::Instance().Clear(); }

    static Vesk::InterfaceRef<Snugfit::IAudioCutAligner> Make(std::uint32_t channels = 2) { return AudioCutAligner::Create(kRate48k, channels); }

    static CutPointListRef Align(const CutPointListRef& planned, const Signal& signal, TickTime start, TickTime end, bool reference = false,
                                 std::uint32_t channels = 2) {
        auto aligner = Make(channels);
        static_cast<AudioCutAligner*>(aligner.get())->UseReferenceKernelsForTesting(reference);
        auto aligned = CutPointListRef::Create();
        EXPECT_EQ(aligner->AlignCuts(planned, RenderOf(signal), start, end, aligned), Vesk::kResultSuccess);
        return aligned;
    }

    static std::int64_t Sample(TickTime t) { return t.GetTicks() / kRate48k; }
    static TickTime Seconds(double s) { return TickTime::FromSeconds(s); }
    static TickTime Total(const CutPointListRef& list) {
        TickTime sum;
        for (const CutPoint& c : *list) sum += c.duration;
        return sum;
    }
};

// Removed material of an aligned removal edit: [time - duration, time).
struct Span {
    std::int64_t begin, end;
};
Span RemovedSamples(const CutPoint& c) { return {(c.time - c.duration).GetTicks() / kRate48k, c.time.GetTicks() / kRate48k}; }

}  // namespace

// ---------------------------------------------------------------------------
// Kernels, on samples worked by hand.

TEST_F(AudioCutAlignerTest, AnalysisAndWindowEnergyOnHandWorkedSamples) {
    boost::circular_buffer<float> levels(8), levelSums(8), energySums(8);
    Cantle::AudioBuffer stereo;
    stereo.Init(2, 3);
    const float x0[] = {1.0f, 2.0f, -1.0f}, x1[] = {0.5f, 0.0f, 1.0f};
    std::copy(x0, x0 + 3, stereo.GetChannel(0));
    std::copy(x1, x1 + 3, stereo.GetChannel(1));
    Snugfit::audio_kernels::AppendAnalysis(stereo, levels, levelSums, energySums);
    // level = x0 + x1; energy = x0^2 + x1^2: 1.25, 4, 2.
    EXPECT_EQ(std::vector<float>(levels.begin(), levels.end()), (std::vector<float>{1.5f, 2.0f, 0.0f}));
    EXPECT_EQ(std::vector<float>(levelSums.begin(), levelSums.end()), (std::vector<float>{1.5f, 3.5f, 3.5f}));
    EXPECT_EQ(std::vector<float>(energySums.begin(), energySums.end()), (std::vector<float>{1.25f, 5.25f, 7.25f}));
    // Samples 1 .. 2 after ring index 0: 4 + 2.
    EXPECT_EQ(Snugfit::audio_kernels::WindowEnergy(energySums, 0, 2), 6.0f);

    // A second buffer continues the running sums; one channel counts twice.
    Cantle::AudioBuffer mono;
    mono.Init(1, 2);
    mono.GetChannel(0)[0] = 1.0f;
    mono.GetChannel(0)[1] = -0.5f;
    Snugfit::audio_kernels::AppendAnalysis(mono, levels, levelSums, energySums);
    EXPECT_EQ(levels[3], 2.0f);
    EXPECT_EQ(levels[4], -1.0f);
    EXPECT_EQ(levelSums[4], 4.5f);    // 3.5 + 2 - 1
    EXPECT_EQ(energySums[4], 9.75f);  // 7.25 + 2 + 0.5
    EXPECT_EQ(Snugfit::audio_kernels::WindowEnergy(energySums, 2, 4), 2.5f);

    // A full ring drops its oldest sample; the sums run on from the newest.
    boost::circular_buffer<float> l2(2), s2(2), e2(2);
    Snugfit::audio_kernels::AppendAnalysis(stereo, l2, s2, e2);
    EXPECT_EQ(std::vector<float>(e2.begin(), e2.end()), (std::vector<float>{5.25f, 7.25f}));
}

// Fixed-point sums of samples that single precision holds exactly are the
// single-precision sums in units, in a ring that wraps as well, and give the
// same window energies and mean levels.
TEST_F(AudioCutAlignerTest, ExactSumsOfExactlyHeldSamplesAreTheSingleSumsInUnits) {
    using Snugfit::audio_kernels::kSumUnit;
    using Snugfit::audio_kernels::MeanLevel;
    using Snugfit::audio_kernels::RunningSum;
    using Snugfit::audio_kernels::WindowEnergy;
    Cantle::AudioBuffer b;
    b.Init(2, 5);
    const float x[2][5] = {{1.0f, 2.0f, -1.0f, 0.25f, -3.0f}, {0.5f, 0.0f, 1.0f, -0.75f, 0.125f}};
    for (std::uint32_t c = 0; c < 2; ++c) std::copy(x[c], x[c] + 5, b.GetChannel(c));
    boost::circular_buffer<float> levels(4), floatLevels(4), levelSums(4), energySums(4);
    boost::circular_buffer<RunningSum> exactLevels(4), exactSums(4);
    for (int pass = 0; pass < 2; ++pass) {  // the second pass wraps the rings
        Snugfit::audio_kernels::AppendAnalysis(b, floatLevels, levelSums, energySums);
        Snugfit::audio_kernels::AppendAnalysis(b, levels, exactLevels, exactSums);
    }
    EXPECT_EQ(std::vector<float>(levels.begin(), levels.end()), std::vector<float>(floatLevels.begin(), floatLevels.end()));
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(static_cast<std::int64_t>(exactSums[k]) * kSumUnit, energySums[k]) << k;
        EXPECT_EQ(static_cast<std::int64_t>(exactLevels[k]) * kSumUnit, levelSums[k]) << k;
        if (k == 0) continue;
        EXPECT_EQ(WindowEnergy(exactSums, 0, k) * kSumUnit, WindowEnergy(energySums, 0, k)) << k;
        EXPECT_EQ(MeanLevel(exactLevels, 0, k, static_cast<std::int64_t>(k)), MeanLevel(levelSums, 0, k, static_cast<std::int64_t>(k))) << k;
    }
}

// However much sound came before, a stretch measures the same: the running
// sums of a long programme keep the energy of a quiet sample after an hour of
// loud ones, where single-precision sums have long stopped growing, and a
// sample that is not a number spoils only its own stretch.
TEST_F(AudioCutAlignerTest, RunningSumsMeasureAQuietStretchTheSameAfterAnHourOfSound) {
    using Snugfit::audio_kernels::kSumUnit;
    using Snugfit::audio_kernels::MeanLevel;
    using Snugfit::audio_kernels::RunningSum;
    using Snugfit::audio_kernels::WindowEnergy;
    auto quietAfter = [](float loud, std::int64_t loudSamples, float nanAt) {
        boost::circular_buffer<float> levels(loudSamples + 16);
        boost::circular_buffer<RunningSum> levelSums(loudSamples + 16), energySums(loudSamples + 16);
        Cantle::AudioBuffer b;
        b.Init(2, loudSamples);
        std::fill_n(b.GetChannel(0), loudSamples, loud);
        std::fill_n(b.GetChannel(1), loudSamples, -0.5f * loud);
        if (nanAt >= 0) b.GetChannel(0)[static_cast<std::size_t>(nanAt)] = std::numeric_limits<float>::quiet_NaN();
        Snugfit::audio_kernels::AppendAnalysis(b, levels, levelSums, energySums);
        b.SetUseSize(10);
        std::fill_n(b.GetChannel(0), 10, 0.001f);
        std::fill_n(b.GetChannel(1), 10, 0.003f);
        Snugfit::audio_kernels::AppendAnalysis(b, levels, levelSums, energySums);
        const std::size_t end = levels.size() - 1;
        return std::pair{WindowEnergy(energySums, end - 10, end) * kSumUnit, MeanLevel(levelSums, end - 10, end, 10)};
    };
    // Ten quiet samples: energy 10 * (1e-6 + 9e-6), level 0.004 each.
    const auto alone = quietAfter(0.0f, 1, -1);
    EXPECT_NEAR(alone.first, 1e-4, 1e-8);  // each sample within one unit, 2^-32
    EXPECT_NEAR(alone.second, 0.004f, 1e-7f);
    // As much sound as an hour of stereo at 48 kHz holds (energy 0.3125 a
    // sample), in 300000 samples of energy 180 and level 6: single-precision
    // sums would stand at 5.4e7 and 1.8e6, where their steps are 4 and 0.125.
    for (float nanAt : {-1.0f, 1000.0f}) {
        const auto late = quietAfter(12.0f, 300000, nanAt);
        EXPECT_EQ(late.first, alone.first) << "NaN at " << nanAt;
        EXPECT_EQ(late.second, alone.second) << "NaN at " << nanAt;
    }
}

TEST_F(AudioCutAlignerTest, CorrelationAtALagOnHandWorkedSamples) {
    using Snugfit::audio_kernels::CorrelationFromSums;
    using Snugfit::audio_kernels::CorrelationSumsAt;
    const float x[] = {1.0f, 2.0f, 3.0f};
    const float falling[] = {3.0f, 2.0f, 1.0f};
    // Centred on the mean 2: x = (-1, 0, 1), y = (1, 0, -1): sxy -2, sxx 2, syy 2.
    auto s = CorrelationSumsAt(x, falling, 3, 2.0f, 2.0f);
    EXPECT_EQ(s.sxy, -2.0f);
    EXPECT_EQ(s.sxx, 2.0f);
    EXPECT_EQ(s.syy, 2.0f);
    EXPECT_EQ(CorrelationFromSums(s), -1.0f);
    // A scaled copy with an offset correlates perfectly: y = (1, 3, 5) about 3.
    const float scaled[] = {1.0f, 3.0f, 5.0f};
    EXPECT_EQ(CorrelationFromSums(CorrelationSumsAt(x, scaled, 3, 2.0f, 3.0f)), 1.0f);
    // x = (-1, 0, 1) against y = (0, 1, 0) about 0: sxy 0, so r is 0.
    const float bump[] = {0.0f, 1.0f, 0.0f};
    EXPECT_EQ(CorrelationFromSums(CorrelationSumsAt(x, bump, 3, 2.0f, 0.0f)), 0.0f);
    // A window without variation leaves 0 / 0.
    const float flat[] = {0.5f, 0.5f, 0.5f};
    EXPECT_TRUE(std::isnan(CorrelationFromSums(CorrelationSumsAt(x, flat, 3, 2.0f, 0.5f))));
}

TEST_F(AudioCutAlignerTest, LagLanesAreBitIdenticalToScalarSums) {
    // 96 lags from 150 over windows of 959 and 37 samples, on noise whose mean
    // is not zero, so that rounding differs from lag to lag.
    std::vector<float> data(4000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = 0.3f + Noise(static_cast<std::int64_t>(i), 0);
    const float* p = data.data() + 1200;
    for (std::int64_t n : {959, 37}) {
        const float m1 = 0.31f, m2 = 0.29f;
        std::vector<float> xc(static_cast<std::size_t>(n));
        for (std::int64_t k = 0; k < n; ++k) xc[static_cast<std::size_t>(k)] = p[k] - m1;
        const int lanes = 3 * Snugfit::audio_kernels::kLagBlock;
        std::vector<float> sxy(lanes), syy(lanes);
        Snugfit::audio_kernels::CorrelateLagBlock(xc.data(), p, 150, lanes, n, m2, sxy.data(), syy.data());
        for (int j = 0; j < lanes; ++j) {
            auto s = Snugfit::audio_kernels::CorrelationSumsAt(p, p - (150 + j), n, m1, m2);
            ASSERT_EQ(std::bit_cast<std::uint32_t>(sxy[j]), std::bit_cast<std::uint32_t>(s.sxy)) << "lag " << 150 + j << " n " << n;
            ASSERT_EQ(std::bit_cast<std::uint32_t>(syy[j]), std::bit_cast<std::uint32_t>(s.syy)) << "lag " << 150 + j << " n " << n;
        }
    }
}

TEST_F(AudioCutAlignerTest, EarliestSmallestEnergySkipsNegativeAndNaN) {
    using Snugfit::audio_kernels::EarliestSmallestDifference;
    // Differences q - p: 3, -1, NaN, 2, 5, 2, 0.5, 7, 0.5, 9, 4 (ties at 2
    // and at 0.5: the earlier wins; the negative and the NaN never count).
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float q[] = {3, -1, nan, 2, 5, 2, 0.5f, 7, 0.5f, 9, 4};
    const float p[11] = {};
    float e = -1;
    EXPECT_EQ(EarliestSmallestDifference(q, p, 11, &e), 6);
    EXPECT_EQ(e, 0.5f);
    EXPECT_EQ(EarliestSmallestDifference(q, p, 6, &e), 3);  // within the first eight
    EXPECT_EQ(e, 2.0f);
    const float bad[] = {-1, nan, -2, std::numeric_limits<float>::infinity()};
    EXPECT_EQ(EarliestSmallestDifference(bad, p, 4, &e), -1);
}

TEST_F(AudioCutAlignerTest, ExactEarliestSmallestEnergySkipsNegative) {
    using Snugfit::audio_kernels::EarliestSmallestDifference;
    using Snugfit::audio_kernels::RunningSum;
    // Differences q - p: 3, -1, 2, 5, 2, 1, 7, 1, 9, 4, 8 (ties at 2 and at
    // 1: the earlier wins; the negative never counts), from sums that wrap.
    const std::int64_t d[] = {3, -1, 2, 5, 2, 1, 7, 1, 9, 4, 8};
    RunningSum q[11], p[11];
    for (int i = 0; i < 11; ++i) {
        p[i] = UINT64_MAX - 5 + static_cast<RunningSum>(i);
        q[i] = p[i] + static_cast<RunningSum>(d[i]);
    }
    std::int64_t e = -1;
    EXPECT_EQ(EarliestSmallestDifference(q, p, 11, &e), 5);
    EXPECT_EQ(e, 1);
    EXPECT_EQ(EarliestSmallestDifference(q, p, 5, &e), 2);  // within the first four and the rest
    EXPECT_EQ(e, 2);
    EXPECT_EQ(EarliestSmallestDifference(q + 1, p + 1, 1, &e), -1);
    EXPECT_EQ(EarliestSmallestDifference(q, p, 0, &e), -1);
}

TEST_F(AudioCutAlignerTest, RenderBlockSizeIsSixtySecondsOfSamples) {
    EXPECT_EQ(Make()->GetRenderBlockSize(), 2880000u);
    EXPECT_EQ(AudioCutAligner::Create(quorl::kTicksPerSecond / 44100, 2)->GetRenderBlockSize(), 2646000u);
}

TEST_F(AudioCutAlignerTest, EmptyPlanRendersNothingAndKeepsTheList) {
    auto aligner = Make();
    RenderLog log;
    auto aligned = CutPointListRef::Create();
    CutPoint existing;
    existing.time = Seconds(3);
    aligned->push_back(existing);
    EXPECT_EQ(aligner->AlignCuts(CutPointListRef::Create(), RenderOf(SpeechLike, kRate48k, &log), TickTime(), Seconds(10), aligned),
              Vesk::kResultSuccess);
    EXPECT_TRUE(log.requests.empty());
    ASSERT_EQ(aligned->size(), 1u);
    EXPECT_EQ((*aligned)[0], existing);
}

// ---------------------------------------------------------------------------
// Placement.

TEST_F(AudioCutAlignerTest, EditsLandAtTheStartOfEachSilence) {
    // Loud noise (every sample at least 0.25 in both channels) over 10 s,
    // silent for 400 ms from 0.3 s + k seconds. Edits of one frame at 30 fps
    // every second. The energy of the W samples after a candidate join is 0
    // first at the sample before a silence; in single precision the sample
    // before that still counts (0.125 or more against running sums below
    // 10^5), so that is the quietest place exactly, and the refinement then
    // moves the join by -4 ... +3 samples.
    constexpr std::int64_t kFirstSilence = 14400, kSilence = 19200;
    auto silent = [](std::int64_t k) { return k >= kFirstSilence && (k - kFirstSilence) % 48000 < kSilence; };
    Signal loud = [&](std::int64_t k, std::uint32_t c) {
        if (silent(k)) return 0.0f;
        const float n = Noise(k, c);
        return (n < 0.0f ? -1.0f : 1.0f) * (0.25f + 0.25f * std::fabs(n));
    };
    auto planned = PlannedAt({30, 60, 90, 120, 150, 180, 210, 240}, kFrame30);
    auto aligned = Align(planned, loud, TickTime(), Seconds(10));
    ASSERT_FALSE(aligned->empty());
    std::map<std::int64_t, std::int64_t> firstJoin;  // silence start -> earliest join in it
    for (const CutPoint& c : *aligned) {
        SCOPED_TRACE(::testing::PrintToString(c));
        const std::int64_t P = Sample(c.time);
        // The candidate c = P - offset lies in [P - 3, P + 4]; its W samples
        // c+1 .. c+W are silent.
        for (std::int64_t k = P + kRefine + 1; k <= P + kWin - (kRefine - 1); ++k) ASSERT_TRUE(silent(k)) << "sample " << k;
        const std::int64_t silenceStart = kFirstSilence + ((P + kRefine + 1 - kFirstSilence) / 48000) * 48000;
        auto [at, added] = firstJoin.emplace(silenceStart, P);
        if (!added) at->second = std::min(at->second, P);
    }
    EXPECT_GE(firstJoin.size(), 7u);
    for (const auto& [silenceStart, P] : firstJoin) {
        SCOPED_TRACE(testing::Message() << "silence from sample " << silenceStart);
        EXPECT_GE(P, silenceStart - 1 - kRefine);
        EXPECT_LE(P, silenceStart - 1 + (kRefine - 1));
    }
}

TEST_F(AudioCutAlignerTest, APeriodicToneIsJoinedOneWholePeriodBack) {
    // A tone of exactly 400 samples' period (120 Hz at 48 kHz). Of the lags
    // 192 ... 767 only 400 makes the sound after the join the same as the
    // sound one lag before it (r = 1); 200 and 600 (half a period out of
    // step) are the worst (r = -1). Every edit is one period long, with the
    // mix of identical sides. The correlation window is made two whole
    // periods long (800 samples, from the shortest crossfade of 1/60 s), so
    // that the means taken over it and over the window before the join are
    // both 0; with the default 959 samples they differ, and the best lag
    // moves a sample off the period.
    constexpr std::int64_t kPeriod = 400;
    tessel::debug::DebugDatabase::Instance().SetEntry("Orr.Pacewell.MinTransitionTime", "0.0166667");
    Signal tone = [](std::int64_t k, std::uint32_t) {
        const std::int64_t phase = k - FloorDiv(k, kPeriod) * kPeriod;
        return 0.5f * static_cast<float>(std::sin(2.0 * M_PI * static_cast<double>(phase) / static_cast<double>(kPeriod)));
    };
    for (std::uint32_t type : {Snugfit::kCutPointType_Cut, Snugfit::kCutPointType_Duplicate})
        for (bool reference : {false, true}) {
            SCOPED_TRACE(testing::Message() << "type " << type << (reference ? ", reference kernels" : ", fast kernels"));
            auto aligned = Align(PlannedAt(EvenFrames(300, 10), kFrame30, type), tone, TickTime(), Seconds(10), reference);
            ASSERT_GE(aligned->size(), 10u);
            for (const CutPoint& c : *aligned) {
                SCOPED_TRACE(::testing::PrintToString(c));
                EXPECT_EQ(Sample(c.duration), kPeriod);
                EXPECT_EQ(c.duration.GetTicks() % kRate48k, 0);
                EXPECT_GT(c.crossfadeMix, 0.999f);
                EXPECT_LE(c.crossfadeMix, 1.0f);
            }
        }
}

TEST_F(AudioCutAlignerTest, DefaultsGiveChunkSizedSpacedEditsWithinTheRange) {
    // 20 s of speech-like sound shortened by 10 % at 30 fps: 60 one-frame edits.
    const TickTime start = Seconds(0), end = Seconds(20);
    auto planned = PlannedAt(EvenFrames(600, 60), kFrame30);
    auto aligned = Align(planned, SpeechLike, start, end);
    ASSERT_GT(aligned->size(), 100u);

    std::vector<Span> removed;
    for (const CutPoint& c : *aligned) {
        SCOPED_TRACE(::testing::PrintToString(c));
        EXPECT_EQ(c.type, Snugfit::kCutPointType_CutBlend);
        EXPECT_EQ(c.duration.GetTicks() % kRate48k, 0);
        EXPECT_GE(Sample(c.duration), kMinLength);
        EXPECT_LE(Sample(c.duration), kMaxLength);
        EXPECT_EQ(Sample(c.transitionDuration), kMinTransition);  // every length is below 20 ms
        EXPECT_EQ(c.frame, static_cast<std::uint64_t>(Sample(c.time)));
        EXPECT_EQ(c.action, 0.0f);
        EXPECT_TRUE(c.crossfadeMix >= -1.0f && c.crossfadeMix <= 1.0f);
        removed.push_back(RemovedSamples(c));
    }
    // None within the margin of the range's ends.
    EXPECT_GE(removed.front().begin, Sample(start) + kMargin - kRefine);
    EXPECT_LE(removed.back().end, Sample(end) - kMargin + kRefine);
    // Sorted by time, and consecutive edits keep the margin between them.
    for (std::size_t i = 1; i < removed.size(); ++i) {
        EXPECT_LE((*aligned)[i - 1].time, (*aligned)[i].time);
        EXPECT_GE(removed[i].begin - removed[i - 1].end, kMargin - 2 * kRefine) << "edits " << i - 1 << " and " << i;
    }
    // The pending time left below one chunk after the last planned edit is
    // dropped; a last edit may also overshoot by less than one edit.
    const TickTime planned_total = Total(planned), aligned_total = Total(aligned);
    EXPECT_LE((planned_total - aligned_total).GetTicks(), TickTime(kChunk, kRate48k).GetTicks());
    EXPECT_LT((aligned_total - planned_total).GetTicks(), TickTime(kMaxLength, kRate48k).GetTicks());
}

// A stretch of sound gets the same edits wherever it lies in a programme:
// here after half a second of very loud sound that the range starts behind
// (energy 180 and level 6 a sample, as much as an hour of ordinary sound
// brings), which only the analysis window sees. Running sums that lose the
// quiet samples once they have grown place the edits elsewhere: with
// ExactLevels they do not.
TEST_F(AudioCutAlignerTest, ExactLevelsGiveAStretchTheSameEditsAfterLoudSoundBeforeIt) {
    tessel::debug::DebugDatabase::Instance().SetEntry("Orr.Pacewell.ExactLevels", "true");
    const std::int64_t before = 24000;  // 0.5 s: 15 frames at 30 fps
    const Signal after = [&](std::int64_t k, std::uint32_t c) { return k < before ? (c == 0 ? 12.0f : -6.0f) : SpeechLike(k - before, c); };
    std::vector<std::uint64_t> frames = EvenFrames(600, 60), later;
    for (std::uint64_t f : frames) later.push_back(f + 15);
    const TickTime shift(before, kRate48k);
    for (std::uint32_t type : {Snugfit::kCutPointType_Cut, Snugfit::kCutPointType_Duplicate}) {
        SCOPED_TRACE(type);
        auto alone = Align(PlannedAt(frames, kFrame30, type), SpeechLike, Seconds(0), Seconds(20));
        auto placed = Align(PlannedAt(later, kFrame30, type), after, shift, shift + Seconds(20));
        ASSERT_GT(alone->size(), 100u);
        ASSERT_EQ(placed->size(), alone->size());
        for (std::size_t i = 0; i < alone->size(); ++i) {
            CutPoint moved = (*placed)[i];
            moved.time -= shift;
            moved.frame -= static_cast<std::uint64_t>(before);
            ASSERT_EQ(moved, (*alone)[i]) << "edit " << i;
        }
    }
}

// With ExactLevels a sample that is not a number spoils the measure of the
// stretches around it, not of all the sound after it: the edits after it are
// placed, and all the planned time with them.
TEST_F(AudioCutAlignerTest, WithExactLevelsASampleThatIsNotANumberLeavesTheLaterEditsInPlace) {
    tessel::debug::DebugDatabase::Instance().SetEntry("Orr.Pacewell.ExactLevels", "true");
    const std::int64_t bad = 3 * 48000;
    const Signal spoilt = [&](std::int64_t k, std::uint32_t c) { return k == bad ? std::numeric_limits<float>::quiet_NaN() : SpeechLike(k, c); };
    auto planned = PlannedAt(EvenFrames(300, 30), kFrame30);
    auto aligned = Align(planned, spoilt, Seconds(0), Seconds(10));
    const auto later = std::count_if(aligned->begin(), aligned->end(), [&](const CutPoint& c) { return Sample(c.time) > bad + 48000; });
    EXPECT_GT(later, 50);
    EXPECT_LE((Total(planned) - Total(aligned)).GetTicks(), TickTime(kChunk, kRate48k).GetTicks());
}

// One aligner whose sums change kind between calls analyses afresh: each
// call gives what a new aligner gives with the same key.
TEST_F(AudioCutAlignerTest, ExactLevelsTakeEffectFromTheNextCallOfTheSameAligner) {
    auto& db = tessel::debug::DebugDatabase::Instance();
    auto planned = PlannedAt(EvenFrames(300, 30), kFrame30);
    auto fresh = [&](const char* exact) {
        db.SetEntry("Orr.Pacewell.ExactLevels", exact);
        return Align(planned, SpeechLike, Seconds(0), Seconds(10));
    };
    const auto exactAlone = fresh("true"), floatAlone = fresh("false");
    ASSERT_NE(*exactAlone, *floatAlone);
    auto aligner = Make();
    for (const char* exact : {"false", "true", "false"}) {
        SCOPED_TRACE(exact);
        db.SetEntry("Orr.Pacewell.ExactLevels", exact);
        auto aligned = CutPointListRef::Create();
        ASSERT_EQ(aligner->AlignCuts(planned, RenderOf(SpeechLike), Seconds(0), Seconds(10), aligned), Vesk::kResultSuccess);
        EXPECT_EQ(*aligned, std::string(exact) == "true" ? *exactAlone : *floatAlone);
    }
}

// With ExactLevels the lags the SIMD lanes leave over (at 44.1 kHz the lags
// are not whole blocks of lanes) and the lag-by-lag reference read the mean
// levels from the sums in use: the same edits either way, at every rate.
TEST_F(AudioCutAlignerTest, WithExactLevelsEveryLagIsMeasuredFromTheExactSums) {
    tessel::debug::DebugDatabase::Instance().SetEntry("Orr.Pacewell.ExactLevels", "true");
    for (std::int64_t perSecond : {48000, 44100, 8000}) {
        SCOPED_TRACE(perSecond);
        const quorl::FrameRate rate = quorl::kTicksPerSecond / perSecond;
        auto planned = PlannedAt(EvenFrames(300, 30), kFrame30);
        Snugfit::CutPointList results[2];
        for (bool reference : {false, true}) {
            auto aligner = AudioCutAligner::Create(rate, 2);
            static_cast<AudioCutAligner*>(aligner.get())->UseReferenceKernelsForTesting(reference);
            auto aligned = CutPointListRef::Create();
            ASSERT_EQ(aligner->AlignCuts(planned, RenderOf(SpeechLike, rate), Seconds(0), Seconds(10), aligned), Vesk::kResultSuccess);
            results[reference] = *aligned;
        }
        EXPECT_GT(results[0].size(), 50u);
        EXPECT_EQ(results[0], results[1]);
    }
}

// How far the sound is behind its picture's edits, V(t) - A(t) in ms (the
// picture's edited time less the sound's by source time t), over [from, to):
// its time-weighted mean and its largest magnitude.
struct Drift {
    double meanMs = 0.0, worstMs = 0.0;
};
Drift DriftOver(const Snugfit::CutPointList& planned, const Snugfit::CutPointList& aligned, TickTime from, TickTime to) {
    std::vector<std::pair<TickTime, TickTime>> steps;  // (time, change of V - A)
    for (const CutPoint& c : planned) steps.emplace_back(c.time, c.duration);
    for (const CutPoint& c : aligned) steps.emplace_back(c.time, TickTime() - c.duration);
    std::sort(steps.begin(), steps.end());
    Drift d;
    double weighted = 0.0, total = 0.0, gap = 0.0;
    TickTime at = from;
    for (std::size_t i = 0; i <= steps.size(); ++i) {
        const TickTime next = i < steps.size() ? std::min(std::max(steps[i].first, from), to) : to;
        if (next > at) {
            const double w = (next - at).ToSeconds();
            weighted += w * gap;
            total += w;
            d.worstMs = std::max(d.worstMs, std::fabs(gap));
            at = next;
        }
        if (i < steps.size()) gap += steps[i].second.ToSeconds() * 1000.0;
    }
    d.meanMs = total > 0.0 ? weighted / total : 0.0;
    return d;
}

// With exact sums the sound keeps to its picture as well late in a
// programme as early on: half a minute of speech, half a second of sound as
// loud as an hour of ordinary sound brings to the running sums, and the same
// half minute again, fitted 3 % shorter and longer. Neither half runs
// steadily behind or ahead (the quietest place of a window centred on the
// planned edit, and what is carried to the next edit as often ahead as
// behind: it ran 35 ms behind), and the second is no worse than the first.
TEST_F(AudioCutAlignerTest, WithExactLevelsTheSoundKeepsToItsPictureLateInAProgramme) {
    const std::int64_t half = 30 * 48000, loud = 24000;
    const Signal programme = [&](std::int64_t k, std::uint32_t c) {
        if (k < half) return SpeechLike(k, c);
        if (k < half + loud) return c == 0 ? 12.0f : -6.0f;
        return SpeechLike(k - half - loud, c);
    };
    const TickTime end(2 * half + loud, kRate48k), secondHalf(half + loud, kRate48k);
    const std::uint64_t frames = static_cast<std::uint64_t>(end.ToFrame64(kFrame30));
    struct {
        const char* name;
        const char* syncLimit;
    } placements[] = {{"main pass", nullptr}, {"held in sync", "0.015/0.045"}};
    for (const auto& placement : placements)
        for (std::uint32_t type : {Snugfit::kCutPointType_Cut, Snugfit::kCutPointType_Duplicate}) {
            SCOPED_TRACE(std::string(placement.name) + (type == Snugfit::kCutPointType_Cut ? ", shortening" : ", lengthening"));
            auto& db = tessel::debug::DebugDatabase::Instance();
            db.SetEntry("Orr.Pacewell.ExactLevels", "true");
            if (placement.syncLimit) db.SetEntry("Orr.Pacewell.SyncLimit", placement.syncLimit);
            auto planned = PlannedAt(EvenFrames(frames, frames * 3 / 100), kFrame30, type);
            auto aligned = Align(planned, programme, TickTime(), end);
            db.Clear();
            const Drift first = DriftOver(*planned, *aligned, TickTime(), Seconds(30));
            const Drift second = DriftOver(*planned, *aligned, secondHalf, end);
            EXPECT_NEAR(second.meanMs, first.meanMs, 5.0);
            EXPECT_LE(second.worstMs, first.worstMs + 5.0);
            // Held in sync the sound keeps within its bound by construction;
            // the main pass has none, and runs behind by less than two chunks.
            if (!placement.syncLimit) {
                EXPECT_LE(std::fabs(first.meanMs), 20.0);
                EXPECT_LE(std::fabs(second.meanMs), 20.0);
            }
        }
}

TEST_F(AudioCutAlignerTest, DuplicateEditsRepeatMaterialAfterTheJoin) {
    auto planned = PlannedAt(EvenFrames(300, 20), kFrame30, Snugfit::kCutPointType_Duplicate);
    auto aligned = Align(planned, SpeechLike, TickTime(), Seconds(10));
    ASSERT_FALSE(aligned->empty());
    for (const CutPoint& c : *aligned) EXPECT_EQ(c.type, Snugfit::kCutPointType_DuplicateBlend) << ::testing::PrintToString(c);
    EXPECT_LE((Total(planned) - Total(aligned)).GetTicks(), TickTime(kChunk, kRate48k).GetTicks());
}

TEST_F(AudioCutAlignerTest, LongPendingTimeIsSpreadByOneSecondWindows) {
    // Loudness rising steadily over 10 s: without the limit every edit would
    // crowd towards the quiet start. One planned edit of 0.4 s (over 0.2 s,
    // and the limits 9.976 s apart) makes the window slide towards the end.
    Signal rising = [](std::int64_t k, std::uint32_t c) { return (0.01f + static_cast<float>(k) / 480000.0f) * Noise(k, c); };
    auto planned = CutPointListRef::Create();
    CutPoint p;
    p.type = Snugfit::kCutPointType_Cut;
    p.time = Seconds(5);
    p.duration = Seconds(0.4);
    planned->push_back(p);
    auto aligned = Align(planned, rising, TickTime(), Seconds(10));
    ASSERT_GE(aligned->size(), 25u);
    // Placed in order, the edits follow the window as it slides: the last lie
    // within the last second of the range, and each lies in the range.
    EXPECT_GT(aligned->back().time, Seconds(8.5));
    EXPECT_LT(aligned->front().time, Seconds(1.5));
    std::int64_t gaps = 0;
    for (std::size_t i = 1; i < aligned->size(); ++i) gaps += ((*aligned)[i].time - (*aligned)[i - 1].time) > Seconds(0.1);
    EXPECT_GT(gaps, 10) << "the edits should spread over the range, not crowd";

    // Just under 0.2 s pending is placed by the plain pass, all near the start.
    (*planned)[0].duration = Seconds(0.19);
    auto plain = Align(planned, rising, TickTime(), Seconds(10));
    ASSERT_FALSE(plain->empty());
    EXPECT_LT(plain->back().time, Seconds(1.5));
}

TEST_F(AudioCutAlignerTest, DigitalSilenceGivesFiniteMixes) {
    auto planned = PlannedAt(EvenFrames(300, 30), kFrame30);
    auto aligned = Align(
        planned, [](std::int64_t, std::uint32_t) { return 0.0f; }, TickTime(), Seconds(10));
    ASSERT_FALSE(aligned->empty());
    for (const CutPoint& c : *aligned) {
        // Without variation the correlation is 0 / 0: the crossfade gets 0 (constant power).
        EXPECT_EQ(c.crossfadeMix, 0.0f) << ::testing::PrintToString(c);
        // The first lag tried stays when every r is NaN.
        EXPECT_EQ(Sample(c.duration), kMinLength);
    }
}

TEST_F(AudioCutAlignerTest, FastKernelsGiveTheSameEditsAsTheReference) {
    struct Case {
        const char* name;
        std::uint32_t type;
        std::vector<std::uint64_t> frames;
        double duration;  // seconds per planned edit; 0 = one frame
        std::uint32_t channels;
    };
    const Case cases[] = {
        {"removals", Snugfit::kCutPointType_Cut, EvenFrames(450, 45), 0.0, 2},
        {"duplicates", Snugfit::kCutPointType_Duplicate, EvenFrames(450, 30), 0.0, 2},
        {"limited pass", Snugfit::kCutPointType_CutBlend, {100, 300}, 0.5, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto planned = PlannedAt(c.frames, kFrame30, c.type);
        if (c.duration > 0)
            for (CutPoint& p : *planned) p.duration = Seconds(c.duration);
        auto fast = Align(planned, SpeechLike, TickTime(), Seconds(15), false, c.channels);
        auto reference = Align(planned, SpeechLike, TickTime(), Seconds(15), true, c.channels);
        ASSERT_FALSE(fast->empty());
        EXPECT_EQ(*fast, *reference);
    }
}

TEST_F(AudioCutAlignerTest, CancelStopsAfterTheCurrentEditAndEarlierCancelIsForgotten) {
    auto aligner = Make();
    aligner->Cancel();  // cleared when AlignCuts starts
    int reports = 0;
    aligner->SetProgressCallback([&](float p) {
        EXPECT_GE(p, 0.0f);
        EXPECT_LT(p, 1.0f);
        if (++reports == 1) aligner->Cancel();
    });
    auto aligned = CutPointListRef::Create();
    EXPECT_EQ(aligner->AlignCuts(PlannedAt(EvenFrames(300, 30), kFrame30), RenderOf(SpeechLike), TickTime(), Seconds(10), aligned),
              Vesk::kResultSuccess);
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(aligned->size(), 1u);

    // The next run starts afresh and reports progress rising towards 1.
    std::vector<float> progress;
    aligner->SetProgressCallback([&](float p) { progress.push_back(p); });
    auto second = CutPointListRef::Create();
    aligner->AlignCuts(PlannedAt(EvenFrames(300, 30), kFrame30), RenderOf(SpeechLike), TickTime(), Seconds(10), second);
    EXPECT_GT(second->size(), 30u);
    EXPECT_EQ(progress.size(), second->size());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_GT(progress.back(), 0.9f);
}

TEST_F(AudioCutAlignerTest, EmptyRenderFunctionThrowsOnceAudioIsNeeded) {
    auto aligner = Make();
    auto aligned = CutPointListRef::Create();
    EXPECT_THROW(aligner->AlignCuts(PlannedAt({30}, kFrame30), {}, TickTime(), Seconds(5), aligned), boost::bad_function_call);
}

// Inputs whose arithmetic would read outside the analysed window: such
// candidates, lags and offsets are not tried. Each case must still align
// (and, under AddressSanitizer, read nothing outside the ring buffers).
TEST_F(AudioCutAlignerTest, OverridesAndRangesThatReachPastTheWindowAreNotTried) {
    struct Case {
        const char* name;
        const char* key;  // an override, or null
        const char* value;
        std::vector<std::uint64_t> frames;
        std::uint32_t type;
        double start, end;
    };
    const Case cases[] = {
        // A 1 s correlation window reaches before the half second kept before lo.
        {"long MinTransitionTime", "Orr.Pacewell.MinTransitionTime", "1.0", {30, 60, 90}, Snugfit::kCutPointType_Cut, 0, 5},
        // A 0.6 s test window reaches past the half second analysed after hi.
        {"large EditChunkTolerance", "Orr.Pacewell.EditChunkTolerance", "0.6", {30, 60, 90}, Snugfit::kCutPointType_Cut, 0, 5},
        // The first candidates lie before sample 0.
        {"range starting before 0", nullptr, nullptr, {3, 30, 60}, Snugfit::kCutPointType_Cut, -1, 5},
        {"duplicate at the very start", nullptr, nullptr, {0, 1, 2}, Snugfit::kCutPointType_Duplicate, 0, 5},
        // Limits in reverse order make a window of negative length.
        {"planned edits in reverse order", nullptr, nullptr, {300, 200, 100, 50, 20}, Snugfit::kCutPointType_Cut, 0, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto& db = tessel::debug::DebugDatabase::Instance();
        db.Clear();
        if (c.key) db.SetEntry(c.key, c.value);
        auto planned = PlannedAt(c.frames, kFrame30, c.type);
        auto aligned = Align(planned, SpeechLike, Seconds(c.start), Seconds(c.end));
        auto reference = Align(planned, SpeechLike, Seconds(c.start), Seconds(c.end), true);
        ASSERT_FALSE(aligned->empty());
        EXPECT_EQ(*aligned, *reference);
        for (const CutPoint& e : *aligned) {
            SCOPED_TRACE(::testing::PrintToString(e));
            EXPECT_TRUE(e.crossfadeMix >= -1.0f && e.crossfadeMix <= 1.0f);
            EXPECT_GT(e.duration, TickTime());
            EXPECT_GE(e.time - (Snugfit::IsDuplicateKind(e.type) ? TickTime() : e.duration), TickTime());
            EXPECT_LE(e.time + (Snugfit::IsDuplicateKind(e.type) ? e.duration : TickTime()), Seconds(c.end));
        }
    }
    // With the 1 s window no lag fits near most joins: those edits take the
    // first lag (192 samples) and the mix 0.
    tessel::debug::DebugDatabase::Instance().SetEntry("Orr.Pacewell.MinTransitionTime", "1.0");
    auto aligned = Align(PlannedAt({30, 60, 90}, kFrame30), SpeechLike, TickTime(), Seconds(5));
    const auto firstLag =
        std::count_if(aligned->begin(), aligned->end(), [](const CutPoint& e) { return Sample(e.duration) == kMinLength && e.crossfadeMix == 0.0f; });
    EXPECT_GT(firstLag, 0);
    for (const CutPoint& e : *aligned) EXPECT_EQ(e.transitionDuration, Seconds(1.0));
}

TEST_F(AudioCutAlignerTest, PlannedTimeThatFindsNoRoomFailsWithTheEditsPlacedSoFar) {
    // Half a second to remove at each of two frames 0.17 s before the end
    // of 5 s: the last stretch holds a few edits, not a second of them.
    auto planned = PlannedAt({145, 146}, kFrame30);
    for (CutPoint& c : *planned) c.duration = Seconds(0.5);
    auto aligner = Make();
    auto aligned = CutPointListRef::Create();
    EXPECT_EQ(aligner->AlignCuts(planned, RenderOf(SpeechLike), TickTime(), Seconds(5), aligned), Vesk::kResultFailed);
    ASSERT_FALSE(aligned->empty());
    EXPECT_LT(Total(aligned), Seconds(1.0) - TickTime(kChunk, kRate48k));
    // A chunk shorter than a sample places nothing, and says so.
    tessel::debug::DebugDatabase::Instance().SetEntry("Orr.Pacewell.EditChunkSize", "0.00001");
    auto none = CutPointListRef::Create();
    EXPECT_EQ(aligner->AlignCuts(PlannedAt(EvenFrames(150, 5), kFrame30), RenderOf(SpeechLike), TickTime(), Seconds(5), none), Vesk::kResultFailed);
    EXPECT_TRUE(none->empty());
}

TEST_F(AudioCutAlignerTest, ExactLengthAddsOneEditThatMakesUpThePlanToTheSample) {
    struct Case {
        const char* name;
        std::uint64_t frames, edits;  // at 30 fps: 1600 samples an edit
        std::uint32_t type;
        std::int64_t extraOnLast;  // samples added to the last planned edit
    };
    const Case cases[] = {
        {"removals", 300, 12, Snugfit::kCutPointType_Cut, 0},
        {"repetitions", 300, 12, Snugfit::kCutPointType_Duplicate, 0},
        {"removals with an odd remainder", 450, 9, Snugfit::kCutPointType_Cut, 37},
        {"repetitions with a remainder below the shortest splice", 450, 9, Snugfit::kCutPointType_Duplicate, 61},
        {"one planned edit of a few samples", 150, 1, Snugfit::kCutPointType_Cut, 5 - 1600},
        // The splice chosen for the last 500 samples is longer: the pass
        // removes too much, and a repetition gives the difference back.
        {"removals whose last splice is longer than what is left", 300, 3, Snugfit::kCutPointType_Cut, 500 - 1600},
    };
    const auto signedSamples = [](const CutPointListRef& list) {
        std::int64_t n = 0;
        for (const CutPoint& c : *list) n += (Snugfit::IsDuplicateKind(c.type) ? 1 : -1) * Sample(c.duration);
        return n;
    };
    auto& db = tessel::debug::DebugDatabase::Instance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto planned = PlannedAt(EvenFrames(c.frames, c.edits), kFrame30, c.type);
        planned->back().duration += TickTime(c.extraOnLast, kRate48k);
        const TickTime end(static_cast<std::int64_t>(c.frames), kFrame30);
        db.Clear();
        const CutPointListRef plain = Align(planned, SpeechLike, TickTime(), end);
        db.SetEntry("Orr.Pacewell.ExactAudioLength", "true");
        const CutPointListRef exact = Align(planned, SpeechLike, TickTime(), end);
        EXPECT_EQ(signedSamples(exact), signedSamples(planned));
        // The edits of the pass stay as they were; one more makes up the rest.
        ASSERT_LE(exact->size(), plain->size() + 1);
        std::vector<CutPoint> extra;
        std::set_difference(exact->begin(), exact->end(), plain->begin(), plain->end(), std::back_inserter(extra),
                            [](const CutPoint& a, const CutPoint& b) { return a.time < b.time; });
        std::vector<CutPoint> kept;
        std::set_difference(exact->begin(), exact->end(), extra.begin(), extra.end(), std::back_inserter(kept),
                            [](const CutPoint& a, const CutPoint& b) { return a.time < b.time; });
        EXPECT_EQ(kept, std::vector<CutPoint>(plain->begin(), plain->end()));
        EXPECT_EQ(extra.empty(), signedSamples(plain) == signedSamples(planned));
        for (const CutPoint& e : extra) {
            SCOPED_TRACE(::testing::PrintToString(e));
            // In the last stretch searched: after the second-last planned edit.
            if (planned->size() >= 2) {
                EXPECT_GE(e.time, (*planned)[planned->size() - 2].time);
            }
            EXPECT_LE(e.time + e.duration, end);
            EXPECT_TRUE(e.crossfadeMix >= -1.0f && e.crossfadeMix <= 1.0f);
            EXPECT_EQ(Sample(e.transitionDuration), kMinTransition);
            const bool short_ = std::llabs(signedSamples(plain)) < std::llabs(signedSamples(planned));
            EXPECT_EQ(Snugfit::IsDuplicateKind(e.type) == Snugfit::IsDuplicateKind(c.type), short_);
        }
    }
}

TEST_F(AudioCutAlignerTest, TuningIsReadAtEveryRun) {
    auto aligner = Make();
    auto planned = PlannedAt(EvenFrames(150, 5), kFrame30);
    auto first = CutPointListRef::Create();
    aligner->AlignCuts(planned, RenderOf(SpeechLike), TickTime(), Seconds(5), first);
    // A chunk of 20 ms with no tolerance leaves the lag range empty: every
    // edit is exactly one chunk, with the mix 0. A chunk shorter than one
    // sample yields no edit at all.
    auto& db = tessel::debug::DebugDatabase::Instance();
    db.SetEntry("Orr.Pacewell.EditChunkSize", "0.02");
    db.SetEntry("Orr.Pacewell.EditChunkTolerance", "0");
    auto second = CutPointListRef::Create();
    aligner->AlignCuts(planned, RenderOf(SpeechLike), TickTime(), Seconds(5), second);
    ASSERT_FALSE(second->empty());
    for (const CutPoint& e : *second) {
        EXPECT_EQ(Sample(e.duration), 960);
        EXPECT_EQ(e.crossfadeMix, 0.0f);
    }
    db.SetEntry("Orr.Pacewell.EditChunkSize", "0.00001");
    auto third = CutPointListRef::Create();
    aligner->AlignCuts(planned, RenderOf(SpeechLike), TickTime(), Seconds(5), third);
    EXPECT_TRUE(third->empty());
    EXPECT_GT(first->size(), second->size());
}

TEST_F(AudioCutAlignerTest, CancelFromAnotherThreadEndsTheRun) {
    // The first progress report (after the first edit) waits for a cancel
    // made on another thread: the run then ends after that one edit.
    auto aligner = Make();
    int reports = 0;
    aligner->SetProgressCallback([&](float) {
        if (++reports == 1) std::thread([&aligner] { aligner->Cancel(); }).join();
    });
    auto planned = PlannedAt(EvenFrames(1800, 180), kFrame30);  // 60 s, 10 % shorter
    auto aligned = CutPointListRef::Create();
    EXPECT_EQ(aligner->AlignCuts(planned, RenderOf(SpeechLike), TickTime(), Seconds(60), aligned), Vesk::kResultSuccess);
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(aligned->size(), 1u);
}
