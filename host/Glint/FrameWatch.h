#pragma once
// Lets the host see the frames its render drivers deliver for one sequence,
// whoever asked for them. A tool that drives a plug-in's analysis can measure
// or draw the very pictures the plug-in measured, without decoding the video
// a second time.

#include <functional>
#include <memory>

#include "Brio/IRenderedFrame.h"
#include "Vesk/InterfaceRef.h"
#include "quorl/TickTime.h"

namespace Spindle {
class Sequence;
}

namespace Glint {

// Called on a driver's converter threads, in no particular order, one call at
// a time per watch, with the request's time and the frame delivered for it
// (empty when it failed); before the requester gets the same frame.
// Requests a cancel answered are not reported. Must not call into the driver.
using FrameObserver = std::function<void(const quorl::TickTime& time, const Vesk::InterfaceRef<Brio::IRenderedFrame>& frame)>;

// Watches every frame rendered from `sequence` while it lives. Once the
// destructor has returned the observer is neither running nor called again.
class FrameWatch {
public:
    FrameWatch(const Spindle::Sequence& sequence, FrameObserver observer);
    ~FrameWatch();
    FrameWatch(const FrameWatch&) = delete;
    FrameWatch& operator=(const FrameWatch&) = delete;

    struct Entry;

private:
    std::shared_ptr<Entry> entry_;
};

// The drivers' side: hands a delivered frame to the watches of its sequence.
void NotifyFrameWatches(const Spindle::Sequence* sequence, const quorl::TickTime& time, const Vesk::InterfaceRef<Brio::IRenderedFrame>& frame);

}  // namespace Glint
