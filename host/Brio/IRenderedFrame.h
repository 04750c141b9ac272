#pragma once
// Rendered frames as the renderers hand them out. A frame answers three
// interfaces: its bounds (IRenderedFrame, the reference the renderer passes),
// where its pixels are (IPixelData) and how they are laid out (IPixelLayout).
// Rendered frames always start at (0, 0), so right and bottom are the size.

#include <cstdint>

#include "Brio/MediaType.h"
#include "Vesk/InterfaceRef.h"
#include "quorl/TickTime.h"

namespace Brio {

// 8-bit VUYA: four bytes per pixel, V, U, Y, A; byte 2 is the luma.
inline constexpr quorl::PixelFormat kPixelFormat_VUYA_4444_8u = quorl::PixelFormat::VUYA_4444_8u;
// 8-bit luma alone: one byte per pixel (a pixel stride of 1), the same codes
// as the VUYA picture's byte 2.
inline constexpr quorl::PixelFormat kPixelFormat_Y_8u = quorl::PixelFormat::Y_8u;

class IRenderedFrame : public Vesk::VeskUnknown {
public:
    static constexpr Vesk::Guid kIID{"7B0E6A3C-5D21-4C8F-A1E4-2F9D3B6C8E10"};
    virtual void GetBounds(Rect* out) = 0;
};

class IPixelData : public Vesk::VeskUnknown {
public:
    static constexpr Vesk::Guid kIID{"58D1D4D6-E9FB-4FE0-A8BC-3A3C7634EB3B"};
    // First byte of the top-left pixel.
    virtual const std::uint8_t* GetBaseAddress() = 0;
};

class IPixelLayout : public Vesk::VeskUnknown {
public:
    static constexpr Vesk::Guid kIID{"282D21CF-D8DA-4E4F-82BE-6E9C176CA796"};
    // Signed: a bottom-up plane has a negative row distance.
    virtual std::int32_t GetPixelStride() = 0;
    virtual std::int32_t GetRowBytes() = 0;
};

}  // namespace Brio
