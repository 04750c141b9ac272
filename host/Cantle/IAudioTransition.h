#pragma once
#include "Vesk/VeskUnknown.h"

namespace Cantle {

// An audio transition over a join: the renderer asks it for the two gains at
// each point of the transition.
class IAudioTransition : public Vesk::VeskUnknown {
public:
    static constexpr Vesk::Guid kIID{"444E399C-B07C-4A52-9E24-ABE7C3AE113E"};
    // t: progress through the transition, 0 at its start, 1 at its end.
    // Writes the gain of the material fading out and of the material fading in.
    virtual void GetGains(float t, float* fadingOut, float* fadingIn) = 0;
};

}  // namespace Cantle
