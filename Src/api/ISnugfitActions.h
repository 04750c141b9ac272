#pragma once
// Action values a host already holds (measured by an earlier run, or by many
// analyses of a long programme's pieces joined into one store), handed to
// the processor so that its next runs plan on them instead of measuring the
// sequence's pictures again. Reached from the processor's ISnugfit with a
// query for kIID; a processor without it always measures.

#include "api/IActionData.h"
#include "Vesk/InterfaceRef.h"

namespace Snugfit {

class ISnugfitActions : public Vesk::VeskUnknown {
public:
    static constexpr Vesk::Guid kIID{"92AE4A56-983E-4122-9799-C0278BB7E54D"};

    // Every later run of a sequence with video whose frame count (its length
    // in frames, a part frame counting as one, as the analysis measures it)
    // is the store's skips the video analysis stage and plans on a copy of
    // the store; a run of any other sequence measures as usual. An empty
    // reference goes back to measuring. Between runs, on the Process thread;
    // the processor keeps its own copy.
    virtual void SetActionData(const Vesk::InterfaceRef<IActionData>& actions) = 0;
};

}  // namespace Snugfit
