#pragma once
// One picture in 8-bit VUYA, as renderers hand pictures around: 4 bytes per
// pixel in the order V, U, Y, A, rows rowBytes apart.

#include <cstdint>
#include <vector>

#include "quorl/TickTime.h"

namespace Brio {

struct VuyaPicture {
    int width = 0, height = 0;
    int rowBytes = 0;  // >= 4 * width
    std::vector<std::uint8_t> pixels;
    quorl::TickTime sourceTime;  // presentation time, in its source, of the frame shown
};

}  // namespace Brio
