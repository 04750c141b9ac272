#pragma once
#include <boost/function.hpp>
#include <cstdint>

#include "Cantle/AudioBuffer.h"
#include "api/CutPoint.h"
#include "Vesk/InterfaceRef.h"

namespace Snugfit {

// Turns planned frame edits into short audio edits at quiet, well-matched places.
class IAudioCutAligner : public Vesk::VeskUnknown {
public:
    static constexpr Vesk::Guid kIID{"5CC19245-1F7A-491C-BFDF-01A2A1300EE1"};

    // render(start, duration, buffer): sets the buffer's used size to the number
    // of samples in `duration` and fills that many samples from `start`.
    using RenderFunction = boost::function<void(quorl::TickTime, quorl::TickTime, Cantle::AudioBuffer&)>;
    using ProgressFunction = boost::function<void(float)>;

    // Appends the audio edits for `plannedCuts` (read only; may be empty) to
    // `alignedCuts` (not cleared first), keeping that list sorted by time.
    // Returns 0, also when cancelled (the edits placed so far stay), unless
    // more than one edit chunk of the planned time found no room: then
    // kResultFailed, with the edits that were placed in `alignedCuts`.
    // An empty render function throws boost::bad_function_call once audio is needed.
    // Caller's thread; render and progress are called on it.
    virtual Vesk::Result AlignCuts(const CutPointListRef& plannedCuts, const RenderFunction& render, const quorl::TickTime& rangeStart,
                                   const quorl::TickTime& rangeEnd, const CutPointListRef& alignedCuts) = 0;
    // Samples in 60 seconds at the aligner's sample rate.
    virtual std::uint32_t GetRenderBlockSize() = 0;
    virtual void SetProgressCallback(const ProgressFunction& callback) = 0;
    // Any thread; only sets a flag that the running AlignCuts polls.
    virtual void Cancel() = 0;
};

}  // namespace Snugfit
