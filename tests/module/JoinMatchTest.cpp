// "Orr.Pacewell.JoinMatch": audio joins that stay crossfaded and whose
// crossfade never lifts the sound above its own peak. The edits are made by
// the real aligner on synthetic sound; each crossfade is then laid as the
// edit application lays it (centred on the join, the side before the join
// running on past it, the side after it starting early) with the gains of
// the real Dynamic Fade transition.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "audio/AudioCutAligner.h"
#include "AudioTestSignals.h"
#include "audio/ConstantGainConstantPowerMixingAudioTransition.h"
#include "tessel/DebugDatabase.h"

using namespace audio_test;
using quorl::TickTime;
using Snugfit::AudioCutAligner;
using Snugfit::CutPoint;
using Snugfit::CutPointListRef;

namespace {

constexpr quorl::FrameRate kHundredth = quorl::kTicksPerSecond / 100;

class JoinMatchTest : public ::testing::Test {
protected:
    void TearDown() override { tessel::debug::DebugDatabase::Instance().Clear(); }

    static CutPointListRef Align(const CutPointListRef& planned, const Signal& signal, double seconds, bool joinMatch) {
        auto& db = tessel::debug::DebugDatabase::Instance();
        db.Clear();
        if (joinMatch) db.SetEntry("Orr.Pacewell.JoinMatch", "true");
        auto aligner = AudioCutAligner::Create(kRate48k, 2);
        auto aligned = CutPointListRef::Create();
        EXPECT_EQ(aligner->AlignCuts(planned, RenderOf(signal), TickTime(), TickTime::FromSeconds(seconds), aligned), Vesk::kResultSuccess);
        return aligned;
    }
};

std::int64_t Samples(TickTime t) { return t.GetTicks() / kRate48k; }
bool Duplicate(const CutPoint& c) { return c.type == Snugfit::kCutPointType_DuplicateBlend; }
// Samples before the join in the crossfade the edit application lays: half
// of it, the half sample going before the join.
std::int64_t Lead(const CutPoint& c) { return (Samples(c.transitionDuration) + 1) / 2; }

// The largest magnitude of one channel over the crossfade of edit `c`, and
// the largest magnitude either side reaches in that span without the fade.
struct FadePeak {
    float faded = 0.0f, sides = 0.0f;
};
FadePeak PeakOfCrossfade(const CutPoint& c, const Signal& signal) {
    auto fade = Snugfit::ConstantGainConstantPowerMixingAudioTransition::Create(c.crossfadeMix);
    const std::int64_t n = Samples(c.transitionDuration), P = static_cast<std::int64_t>(c.frame), L = Samples(c.duration);
    const std::int64_t outFrom = (Duplicate(c) ? P + L : P - L) - Lead(c), inFrom = P - Lead(c);
    FadePeak p;
    for (std::int64_t k = 0; k < n; ++k) {
        float gOut = 0.0f, gIn = 0.0f;
        fade->GetGains(static_cast<float>(k) / static_cast<float>(n), &gOut, &gIn);
        const float a = signal(outFrom + k, 0), b = signal(inFrom + k, 0);
        p.faded = std::max(p.faded, std::fabs(gOut * a + gIn * b));
        p.sides = std::max({p.sides, std::fabs(a), std::fabs(b)});
    }
    return p;
}

// Two loud tones a minor sixth apart over noise, the same on both channels
// (peak about 0.95): the two sides of a join correlate only in part, and a
// fade that is partly constant-power adds their matching parts with gains
// that sum to more than 1.
float TwoTones(std::int64_t k, std::uint32_t) {
    const double t = static_cast<double>(k) / 48000.0;
    return static_cast<float>(0.4 * std::sin(2.0 * M_PI * 440.0 * t) + 0.4 * std::sin(2.0 * M_PI * 617.0 * t) + 0.15 * Noise(k, 0));
}

}  // namespace

TEST(PeakSafeMixTest, RaisesTheMixOnlyAsFarAsTheSidesPeakAllows) {
    constexpr std::int64_t n = 960;
    std::vector<float> sine(n), cosine(n), quiet(n), opposite(n);
    for (std::int64_t k = 0; k < n; ++k) {
        const double w = 2.0 * M_PI * 440.0 * static_cast<double>(k) / 48000.0;
        sine[static_cast<std::size_t>(k)] = static_cast<float>(0.9 * std::sin(w));
        opposite[static_cast<std::size_t>(k)] = static_cast<float>(-0.9 * std::sin(w));
        cosine[static_cast<std::size_t>(k)] = static_cast<float>(0.9 * std::cos(w));
        quiet[static_cast<std::size_t>(k)] = static_cast<float>(0.1 * std::sin(w));
    }
    using Snugfit::audio_kernels::PeakSafeMix;
    struct Case {
        const char* name;
        const std::vector<float>& out;
        const std::vector<float>& in;
        float start, expected;
    };
    const Case cases[] = {
        // The same material on both sides: any gains summing above 1 lift it,
        // so only constant gain keeps it at its peak.
        {"identical sides", sine, sine, 0.3f, 1.0f},
        // In quadrature, constant power turns one into the other at constant amplitude.
        {"quadrature sides", sine, cosine, 0.0f, 0.0f},
        {"quadrature, correlation kept", sine, cosine, 0.4f, 0.4f},
        {"negative correlation starts at constant power", sine, cosine, -0.6f, 0.0f},
        {"no correlation (NaN) starts at constant power", sine, cosine, std::numeric_limits<float>::quiet_NaN(), 0.0f},
        // Sides of opposite sign: the blend is the difference of the gains
        // times one side, which no mix lifts above it, so a negative mix
        // would pass the peak test and be kept.
        {"opposite sides, negative correlation starts at constant power", sine, opposite, -0.6f, 0.0f},
    };
    for (const Case& c : cases) EXPECT_EQ(PeakSafeMix(c.out.data(), c.in.data(), n, c.start), c.expected) << c.name;

    // A loud side fading into a quiet copy of itself: the sum of the gains
    // may exceed 1 as long as the blend stays below the loud side's peak;
    // the mix found is the first step of 1/16 that does.
    const float m = PeakSafeMix(sine.data(), quiet.data(), n, 0.0f);
    EXPECT_GE(m, 0.0f);
    EXPECT_LT(m, 1.0f);
    EXPECT_EQ(m * 16.0f, std::floor(m * 16.0f));
    EXPECT_EQ(PeakSafeMix(sine.data(), sine.data(), 0, 0.7f), 0.7f) << "nothing to blend keeps the correlation";
}

TEST_F(JoinMatchTest, CrossfadesOfLoudMaterialStayWithinItsPeak) {
    // 6 s shortened by 10 %, as an audio-only sequence is planned: 60
    // edits of one hundredth of a second, evenly spread.
    auto planned = PlannedAt(EvenFrames(600, 60), kHundredth);
    auto before = Align(planned, TwoTones, 6.0, false);
    auto after = Align(planned, TwoTones, 6.0, true);
    ASSERT_GT(before->size(), 30u);
    ASSERT_EQ(before->size(), after->size());

    // The default fade lifts some joins above the sound's peak: near full
    // scale those samples clip, and a clipped sample is a click.
    float worstBefore = 0.0f;
    for (const CutPoint& c : *before) {
        const FadePeak p = PeakOfCrossfade(c, TwoTones);
        worstBefore = std::max(worstBefore, p.faded / p.sides);
    }
    EXPECT_GT(worstBefore, 1.01f) << "worst lift " << worstBefore;

    for (std::size_t i = 0; i < after->size(); ++i) {
        const CutPoint &a = (*after)[i], &b = (*before)[i];
        SCOPED_TRACE(::testing::PrintToString(a));
        // Only the fade's shape changes: the edits are the same.
        EXPECT_EQ(a.time, b.time);
        EXPECT_EQ(a.duration, b.duration);
        EXPECT_EQ(a.transitionDuration, b.transitionDuration);
        EXPECT_GE(a.crossfadeMix, std::max(b.crossfadeMix, 0.0f));
        EXPECT_LE(a.crossfadeMix, 1.0f);
        const FadePeak p = PeakOfCrossfade(a, TwoTones);
        EXPECT_LE(p.faded, p.sides * 1.01f);
    }
}
