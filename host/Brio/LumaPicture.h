#pragma once
// One picture's luma plane alone, 8 bits: one byte per pixel, rows rowBytes
// apart. What an analysis that measures brightness only asks a renderer for.

#include <cstdint>
#include <vector>

#include "quorl/TickTime.h"

namespace Brio {

struct LumaPicture {
    int width = 0, height = 0;
    int rowBytes = 0;  // >= width
    std::vector<std::uint8_t> pixels;
    quorl::TickTime sourceTime;  // presentation time, in its source, of the frame shown
};

}  // namespace Brio
