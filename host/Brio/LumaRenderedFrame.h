#pragma once
// A rendered frame over a luma plane (pixel stride 1).

#include <utility>

#include "Brio/IRenderedFrame.h"
#include "Brio/LumaPicture.h"
#include "Vesk/Component.h"

namespace Brio {

class LumaRenderedFrame final : public Vesk::CountedObject<LumaRenderedFrame, IRenderedFrame, IPixelData, IPixelLayout> {
public:
    static constexpr Vesk::Guid kClassID{"3F8A2D61-7C4B-4E19-9B0D-5A6E1C2F7D33"};
    static const auto& Interfaces() {
        static constexpr Vesk::InterfaceEntry<LumaRenderedFrame> table[] = {
            Vesk::Entry<LumaRenderedFrame, IRenderedFrame>(IRenderedFrame::kIID),   Vesk::Entry<LumaRenderedFrame, IPixelData>(IPixelData::kIID),
            Vesk::Entry<LumaRenderedFrame, IPixelLayout>(IPixelLayout::kIID),       Vesk::Entry<LumaRenderedFrame, IRenderedFrame>(kClassID),
            Vesk::Entry<LumaRenderedFrame, IRenderedFrame>(Vesk::kIID_VeskUnknown),
        };
        return table;
    }

    // Takes the picture over; the frame owns its pixels from then on.
    static Vesk::InterfaceRef<IRenderedFrame> Create(LumaPicture picture) {
        return Vesk::CreateCounted<IRenderedFrame, LumaRenderedFrame>(std::move(picture));
    }

    void GetBounds(Rect* out) override { *out = Rect{0, 0, picture_.width, picture_.height}; }
    const std::uint8_t* GetBaseAddress() override { return picture_.pixels.data(); }
    std::int32_t GetPixelStride() override { return 1; }
    std::int32_t GetRowBytes() override { return picture_.rowBytes; }

    const LumaPicture& Picture() const { return picture_; }

    // Public for CreateCounted; the destructor stays private, so a frame is
    // destroyed only by its last Release.
    explicit LumaRenderedFrame(LumaPicture picture) : picture_(std::move(picture)) {}

private:
    friend class Vesk::CountedObject<LumaRenderedFrame, IRenderedFrame, IPixelData, IPixelLayout>;
    ~LumaRenderedFrame() override = default;

    LumaPicture picture_;
};

}  // namespace Brio
