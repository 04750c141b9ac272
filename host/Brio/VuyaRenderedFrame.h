#pragma once
// A rendered frame over a VUYA picture.

#include <utility>

#include "Brio/IRenderedFrame.h"
#include "Vesk/Component.h"
#include "Brio/VuyaPicture.h"

namespace Brio {

class VuyaRenderedFrame final : public Vesk::CountedObject<VuyaRenderedFrame, IRenderedFrame, IPixelData, IPixelLayout> {
public:
    static constexpr Vesk::Guid kClassID{"7B0E6A3C-5D21-4C8F-A1E4-2F9D3B6C8E11"};
    static const auto& Interfaces() {
        static constexpr Vesk::InterfaceEntry<VuyaRenderedFrame> table[] = {
            Vesk::Entry<VuyaRenderedFrame, IRenderedFrame>(IRenderedFrame::kIID),   Vesk::Entry<VuyaRenderedFrame, IPixelData>(IPixelData::kIID),
            Vesk::Entry<VuyaRenderedFrame, IPixelLayout>(IPixelLayout::kIID),       Vesk::Entry<VuyaRenderedFrame, IRenderedFrame>(kClassID),
            Vesk::Entry<VuyaRenderedFrame, IRenderedFrame>(Vesk::kIID_VeskUnknown),
        };
        return table;
    }

    // Takes the picture over; the frame owns its pixels from then on.
    static Vesk::InterfaceRef<IRenderedFrame> Create(VuyaPicture picture) {
        return Vesk::CreateCounted<IRenderedFrame, VuyaRenderedFrame>(std::move(picture));
    }

    void GetBounds(Rect* out) override { *out = Rect{0, 0, picture_.width, picture_.height}; }
    const std::uint8_t* GetBaseAddress() override { return picture_.pixels.data(); }
    std::int32_t GetPixelStride() override { return 4; }
    std::int32_t GetRowBytes() override { return picture_.rowBytes; }

    const VuyaPicture& Picture() const { return picture_; }

    // Public for CreateCounted; the destructor stays private, so a frame is
    // destroyed only by its last Release.
    explicit VuyaRenderedFrame(VuyaPicture picture) : picture_(std::move(picture)) {}

private:
    friend class Vesk::CountedObject<VuyaRenderedFrame, IRenderedFrame, IPixelData, IPixelLayout>;
    ~VuyaRenderedFrame() override = default;

    VuyaPicture picture_;
};

}  // namespace Brio
