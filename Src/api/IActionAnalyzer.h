#pragma once
#include <cstdint>

#include "Brio/IRenderedFrame.h"
#include "Vesk/InterfaceRef.h"

namespace Snugfit {

// Turns one rendered frame into one action value: how strongly the picture
// changed since the frame passed before. Not safe for concurrent use.
class IActionAnalyzer : public Vesk::VeskUnknown {
public:
    static constexpr Vesk::Guid kIID{"BF4F22A8-D201-4EC6-9406-18F632BB4157"};

    // kUnknownAction for the first frame seen (nothing to compare with), and
    // for a frame whose size is not the analyzer's or too small to measure.
    // An empty frame, or one without pixel data or layout, raises
    // Vesk::NullInterfaceException before anything changes. A frame of pixel
    // stride 1 is a luma plane (Brio::kPixelFormat_Y_8u); any other stride is
    // taken as VUYA, luma in byte 2.
    virtual float AnalyzeFrame(const Vesk::InterfaceRef<Brio::IRenderedFrame>& frame) = 0;
};

// An analyzer for width x height frames whose inner area (margin x size left
// out, half at each edge) is cut into divisions x divisions blocks.
Vesk::InterfaceRef<IActionAnalyzer> CreateActionAnalyzer(std::uint32_t width, std::uint32_t height, std::uint32_t divisions, float margin);

}  // namespace Snugfit
