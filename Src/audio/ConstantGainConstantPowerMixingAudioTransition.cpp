/*
 * Computes the two gains of an audio crossfade by blending a sine and cosine pair with a straight
 * line, weighted by a mix fixed at construction. That mix is the only state, so GetGains depends
 * on nothing but its arguments and the mix, and Clone needs to pass on nothing else.
 */
#include "audio/ConstantGainConstantPowerMixingAudioTransition.h"

#include <cmath>

#include "toolkit/ModuleConstants.h"

namespace Snugfit {

Vesk::InterfaceRef<Cantle::IAudioTransition> ConstantGainConstantPowerMixingAudioTransition::Create(float mix) {
    auto ref = Vesk::CreateCounted<Cantle::IAudioTransition, ConstantGainConstantPowerMixingAudioTransition>(mix);
    ref.Required();
    return ref;
}

void ConstantGainConstantPowerMixingAudioTransition::GetGains(float t, float* fadingOut, float* fadingIn) {
    // Every step in single precision, in this order; sinf/cosf of the
    // single-precision pi/2 leave the fading-out gain at t = 1 a hair above 0.
    const float m = mix;
    const float x = (t * 0.5f) * Brio::kPi;
    const float oneMinusM = 1.0f - m;
    // Half way, at t = 0.5, both gains are about 0.707 for m = 0, 0.604 for m = 0.5 and 0.5 for m
    // = 1.
    const float in = std::sin(x) * oneMinusM + m * t;
    const float out = std::cos(x) * oneMinusM + (1.0f - t) * m;
    *fadingOut = out;
    *fadingIn = in;
}

Brio::MediaType ConstantGainConstantPowerMixingAudioTransition::GetMediaType() { return Brio::kMediaType_Audio; }

std::u16string ConstantGainConstantPowerMixingAudioTransition::GetDisplayName() { return Constants().crossfadeName; }

tessel::ImmutableString ConstantGainConstantPowerMixingAudioTransition::GetIdentifier() {
    return tessel::ImmutableString::CreateDynamic(Constants().crossfadeName);
}

Vesk::InterfaceRef<Spindle::ITransition> ConstantGainConstantPowerMixingAudioTransition::Clone() { return Create(mix).Query<Spindle::ITransition>(); }

}  // namespace Snugfit
