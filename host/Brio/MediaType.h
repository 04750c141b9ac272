#pragma once
#include <cstdint>

#include "tessel/Guid.h"

namespace Brio {

// 16-byte media-type identifiers.
using MediaType = tessel::utility::Guid;
inline constexpr MediaType kMediaType_Video{"6E2B0C51-7D3A-4F0E-9B1C-3A5D8E7F0011"};
inline constexpr MediaType kMediaType_Audio{"6E2B0C51-7D3A-4F0E-9B1C-3A5D8E7F0022"};

// Single-precision pi, the constant the module's gain curves use.
inline constexpr float kPi = 3.14159265358979323846f;

struct Rect {
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

}  // namespace Brio
