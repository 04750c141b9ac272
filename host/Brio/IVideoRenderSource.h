#pragma once
// The video track group's render source: what a render request renders from.

#include <cstdint>

#include "Vesk/InterfaceRef.h"

namespace Brio {

class IVideoRenderSource : public Vesk::VeskUnknown {
public:
    static constexpr Vesk::Guid kIID{"DD0D9EEA-2665-4332-AF1B-8C9E56ECE56D"};
    // An opaque value describing the source's frames, handed back to the render
    // driver's SetOutputFrame unchanged.
    virtual std::uint64_t GetFrameInfo() = 0;
};

}  // namespace Brio
