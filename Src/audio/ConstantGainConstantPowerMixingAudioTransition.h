#pragma once
// The audio crossfade laid over the join of an audio edit ("Dynamic Fade").
// Its mix factor blends a constant-power fade (cos/sin gains, squares sum to
// one) with a constant-gain fade (linear gains, sum to one): 0 is constant
// power, 1 constant gain. The aligner hands it the waveform correlation at
// the join, so the better the two sides match, the closer the fade is to linear.

#include "Cantle/IAudioTransition.h"
#include "Spindle/ITransition.h"
#include "Vesk/Component.h"

namespace Snugfit {

class ConstantGainConstantPowerMixingAudioTransition final
    : public Vesk::CountedObject<ConstantGainConstantPowerMixingAudioTransition, Cantle::IAudioTransition, Spindle::ITransition> {
    using Self = ConstantGainConstantPowerMixingAudioTransition;

public:
    static constexpr Vesk::Guid kClassID{"A820A132-1357-40BA-8322-883EC9BC03B1"};
    static const auto& Interfaces() {
        static constexpr Vesk::InterfaceEntry<Self> table[] = {
            Vesk::Entry<Self, Cantle::IAudioTransition>(Cantle::IAudioTransition::kIID),
            Vesk::Entry<Self, Cantle::IAudioTransition>(kClassID),
            Vesk::Entry<Self, Spindle::ITransition>(Spindle::ITransition::kIID),
            Vesk::Entry<Self, Cantle::IAudioTransition>(Vesk::kIID_VeskUnknown),
        };
        return table;
    }

    // Throws Vesk::NullInterfaceException if the object cannot be made.
    static Vesk::InterfaceRef<Cantle::IAudioTransition> Create(float mix);

    // Cantle::IAudioTransition. Any thread.
    void GetGains(float t, float* fadingOut, float* fadingIn) override;

    // Spindle::ITransition. Any thread.
    Brio::MediaType GetMediaType() override;
    std::u16string GetDisplayName() override;
    tessel::ImmutableString GetIdentifier() override;
    // A new transition with the same mix; empty if it does not answer ITransition.
    Vesk::InterfaceRef<Spindle::ITransition> Clone() override;

    float GetMix() const { return mix; }

private:
    template <class I, class S, class... A>
    friend Vesk::InterfaceRef<I> Vesk::CreateCounted(A&&...);
    explicit ConstantGainConstantPowerMixingAudioTransition(float m) : mix(m) {}
    ~ConstantGainConstantPowerMixingAudioTransition() override = default;
    friend class Vesk::CountedObject<Self, Cantle::IAudioTransition, Spindle::ITransition>;

    float mix = 0.0f;
};

}  // namespace Snugfit
