#include <gtest/gtest.h>

#include <cmath>

#include "audio/ConstantGainConstantPowerMixingAudioTransition.h"

using Snugfit::ConstantGainConstantPowerMixingAudioTransition;

namespace {

struct GainCase {
    float mix, t;
    float fadingOut, fadingIn;
    float tolerance;
};

// Worked values: m = 0 is the constant-power pair cos/sin(pi t / 2), m = 1 the
// linear pair 1 - t, t; m = 0.5 averages them (0.5 * 0.70710677 + 0.25).
// The ends hold for every m up to single-precision rounding; cosf of the
// single-precision pi/2 is -4.37e-8, so the fading-out gain at t = 1 is only
// within about 1e-7 of 0.
const GainCase kGainCases[] = {
    {0.0f, 0.5f, 0.70710677f, 0.70710677f, 1e-7f},
    {1.0f, 0.25f, 0.75f, 0.25f, 1e-7f},
    {0.5f, 0.5f, 0.60355338f, 0.60355338f, 1e-7f},
    {0.0f, 0.0f, 1.0f, 0.0f, 1e-7f},
    {0.3f, 0.0f, 1.0f, 0.0f, 1e-7f},
    {1.0f, 0.0f, 1.0f, 0.0f, 1e-7f},
    {0.0f, 1.0f, 0.0f, 1.0f, 1e-7f},
    {0.7f, 1.0f, 0.0f, 1.0f, 1e-7f},
    {1.0f, 1.0f, 0.0f, 1.0f, 1e-7f},
};

}  // namespace

TEST(AudioTransitionTest, GainsBlendConstantPowerAndConstantGain) {
    for (const GainCase& c : kGainCases) {
        SCOPED_TRACE(::testing::Message() << "mix " << c.mix << " t " << c.t);
        auto transition = ConstantGainConstantPowerMixingAudioTransition::Create(c.mix);
        float out = -1.0f, in = -1.0f;
        transition->GetGains(c.t, &out, &in);
        EXPECT_NEAR(out, c.fadingOut, c.tolerance);
        EXPECT_NEAR(in, c.fadingIn, c.tolerance);
    }
    // Constant power keeps the squares' sum at one along the whole fade.
    auto power = ConstantGainConstantPowerMixingAudioTransition::Create(0.0f);
    for (float t = 0.0f; t <= 1.0f; t += 0.125f) {
        float out, in;
        power->GetGains(t, &out, &in);
        EXPECT_NEAR(out * out + in * in, 1.0f, 1e-6f) << "t " << t;
    }
}

TEST(AudioTransitionTest, IdentityNamesAndClone) {
    auto audio = ConstantGainConstantPowerMixingAudioTransition::Create(0.3f);
    auto asTransition = audio.Query<Spindle::ITransition>();
    ASSERT_TRUE(asTransition);
    // The two bases are different sub-objects of one object.
    EXPECT_NE(static_cast<void*>(asTransition.get()), static_cast<void*>(audio.get()));
    auto back = asTransition.Query<Cantle::IAudioTransition>();
    EXPECT_EQ(back.get(), audio.get());
    EXPECT_EQ(asTransition.QueryId<Vesk::VeskUnknown>(Vesk::kIID_VeskUnknown).get(), static_cast<Vesk::VeskUnknown*>(audio.get()));
    EXPECT_EQ(audio.QueryId<Vesk::VeskUnknown>(ConstantGainConstantPowerMixingAudioTransition::kClassID).get(),
              static_cast<Vesk::VeskUnknown*>(audio.get()));
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(audio->QueryInterface(Vesk::Guid{"00000000-0000-0000-0000-000000000001"}, &none), Vesk::kResultNoInterface);
    EXPECT_EQ(none, nullptr);

    EXPECT_EQ(asTransition->GetMediaType(), Brio::kMediaType_Audio);
    EXPECT_EQ(asTransition->GetDisplayName(), u"Dynamic Fade");
    EXPECT_EQ(asTransition->GetIdentifier().Get(), u"Dynamic Fade");

    auto clone = asTransition->Clone();
    ASSERT_TRUE(clone);
    EXPECT_NE(clone.get(), asTransition.get());
    auto cloneAudio = clone.Query<Cantle::IAudioTransition>();
    ASSERT_TRUE(cloneAudio);
    for (float t : {0.0f, 0.2f, 0.5f, 0.9f, 1.0f}) {
        float o1, i1, o2, i2;
        audio->GetGains(t, &o1, &i1);
        cloneAudio->GetGains(t, &o2, &i2);
        EXPECT_EQ(o1, o2);
        EXPECT_EQ(i1, i2);
    }
    EXPECT_EQ(static_cast<ConstantGainConstantPowerMixingAudioTransition*>(cloneAudio.get())->GetMix(), 0.3f);
}
