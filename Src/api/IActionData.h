#pragma once
#include <cstdint>
#include <vector>

#include "Vesk/InterfaceRef.h"

namespace Snugfit {

// The marker of a frame without a measure: the largest finite float (0x7F7FFFFF).
inline constexpr float kUnknownAction = 3.40282346638528859811704183484516925440e+38f;

// One action value per frame of the analysed range, index 0 first, no gaps.
class IActionData : public Vesk::VeskUnknown {
public:
    static constexpr Vesk::Guid kIID{"39DEF921-EE34-F6D6-4301-A23D78ACA243"};

    // Centred convolution with an odd-length kernel; ends repeat the edge values;
    // any kUnknownAction in a window makes that output kUnknownAction.
    virtual void Smooth(const std::vector<float>& kernel) = 0;
    // 0.0 for an empty store; indices past the end read the last value.
    virtual float GetAction(std::uint64_t frame) = 0;
    virtual std::uint64_t GetFrameCount() = 0;
    virtual void AppendAction(float value) = 0;
    // An independent copy; the caller holds its only reference.
    virtual Vesk::InterfaceRef<IActionData> Clone() = 0;
};

// A new store of frameCount zeros.
Vesk::InterfaceRef<IActionData> CreateActionData(std::uint64_t frameCount);

}  // namespace Snugfit
