#pragma once
#include <cstdint>

#include "api/IActionData.h"
#include "api/ISnugfit.h"
#include "Spindle/ISequence.h"
#include "Vesk/InterfaceRef.h"

namespace Snugfit {

// Measures the action of every frame in a sequence's time range through the
// host's video renderer.
class IVideoAnalyzer : public Vesk::VeskUnknown {
public:
    static constexpr Vesk::Guid kIID{"EC717ADE-10C8-4325-B713-5FFA824D82E5"};

    // Renders every frame of [start, end) of the sequence at most maxWidth
    // wide and measures it. Returns 0 and exchanges the filled store (one
    // value per requested frame, the first kUnknownAction) into *out;
    // kResultCancelled when Cancel came during the run; or a failed frame
    // request's code. On failure *out is untouched. Runs on the caller's
    // thread, which waits in 50 ms slices and reports progress between them.
    virtual Vesk::Result Analyze(Vesk::InterfaceRef<Spindle::ISequence> sequence, std::int32_t maxWidth, Vesk::InterfaceRef<IActionData>* out) = 0;
    // Replaces the progress sink (called on the Analyze thread); empty switches it off.
    virtual void SetProgressCallback(const ProgressCallback& callback) = 0;
    // Stops the request loop and the measuring, and cancels the outstanding
    // render requests. Any thread, any time.
    virtual void Cancel() = 0;
};

// The frames Analyze requests for a range of `span` ticks at one frame per
// `frameDuration`: a part of a frame at the end is a frame. 0 when either is
// not positive.
inline std::uint64_t AnalysisFrameCount(const quorl::TickTime& span, quorl::FrameRate frameDuration) {
    if (frameDuration <= 0 || span.GetTicks() <= 0) return 0;
    const auto ticks = static_cast<std::uint64_t>(span.GetTicks()), d = static_cast<std::uint64_t>(frameDuration);
    return ticks / d + (ticks % d != 0);
}

// A new analyzer; the returned reference is its only one.
Vesk::InterfaceRef<IVideoAnalyzer> CreateVideoAnalyzer();

}  // namespace Snugfit
