#pragma once
// The receiver of a render driver's answers. Called on the driver's threads,
// possibly several at once; every request the driver reported as pending is
// answered exactly once, through OnFrameRendered or OnFrameFailed, with the
// exact time that was requested.

#include <cstdint>

#include "Brio/IRenderedFrame.h"
#include "Vesk/InterfaceRef.h"
#include "quorl/TickTime.h"

namespace Glint {

class IRenderFrameClient : public Vesk::VeskUnknown {
public:
    static constexpr Vesk::Guid kIID{"2ACAACC3-000F-4E80-9949-B7F58E3ACC32"};

    // requestId: the driver's serial number of the request; context: the
    // value passed with it.
    virtual void OnFrameRendered(std::uint64_t requestId, void* context, const quorl::TickTime& time,
                                 Vesk::InterfaceRef<Brio::IRenderedFrame> frame) = 0;
    // Driver-wide events (kRenderEvent_*).
    virtual void OnRenderEvent(std::int32_t event) = 0;
    virtual void OnFrameFailed(std::uint64_t requestId, void* context, const quorl::TickTime& time) = 0;
};

// The driver has answered every request made before CancelRequests.
inline constexpr std::int32_t kRenderEvent_RequestsCancelled = 1;

}  // namespace Glint
