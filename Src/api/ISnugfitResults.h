#pragma once
// What a processor computed in its last run, for a host that shows or keeps
// it (cut lists, reports, action files) instead of measuring and planning a
// second time. Reached from the processor's ISnugfit with a query for kIID.

#include <cstdint>

#include "api/CutPoint.h"
#include "Brio/MediaType.h"
#include "api/IActionData.h"
#include "Vesk/InterfaceRef.h"
#include "quorl/TickTime.h"

namespace Snugfit {

class ISnugfitResults : public Vesk::VeskUnknown {
public:
    static constexpr Vesk::Guid kIID{"6443557E-083B-4AF8-9A52-12CFB82A0F77"};

    // All operations: call them between runs, on the thread that calls
    // Process, never while Process runs. Each describes the last run; a stage
    // that did not run in it (a run that failed or was cancelled earlier)
    // leaves what the run before it left, or the empty start value.

    // A copy of the action store the plan was made on: one value per frame
    // at the planning rate (measured with video; all zeros without). Empty
    // before the first run. The copy is the caller's; later runs leave it be.
    virtual Vesk::InterfaceRef<IActionData> GetActionData() = 0;
    // The same store smoothed as the planners smooth it to find calm
    // stretches (the curve they weigh edits on). Empty before the first run.
    virtual Vesk::InterfaceRef<IActionData> GetSmoothedActionData() = 0;
    // The planned list (the picture's edits, in frame order); after a plan
    // that failed, as far as the planner got.
    virtual void GetPlannedCuts(CutPointList* out) = 0;
    // The aligned list (the sound's edits, in time order).
    virtual void GetAlignedCuts(CutPointList* out) = 0;
    // The edits the edit application made on the first track of `type`
    // (Spindle::kMediaType_Video or kMediaType_Audio), in the order made:
    // each cut point of its list that the track took, with the source time
    // of the edge it was made at (where the piece before the split ended),
    // the frame (or sample) boundary nearest to it, the length applied on
    // the track's grid, and a blend kind only where the transition was laid
    // (a hard kind, with no transition length and no mix, where it was not).
    // Edits past the track's end, and edits the track refused, are not in it.
    virtual void GetAppliedCuts(const Brio::MediaType& type, CutPointList* out) = 0;
    // The frame length the last run planned at: the sequence's frame rate
    // with video, 100 frames per second without; before the first run the
    // largest 64-bit value, the processor's start value.
    virtual quorl::FrameRate GetPlanningRate() = 0;
    // The target as the planning stage aligned it to the planning rate, and
    // the frames it asked the planner to add (positive) or remove
    // (negative). kTime_Invalid and 0 until a planning stage has run.
    virtual quorl::TickTime GetPlannedTarget() = 0;
    virtual std::int64_t GetPlannedFrameDelta() = 0;
};

}  // namespace Snugfit
