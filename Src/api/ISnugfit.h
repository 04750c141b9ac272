#pragma once
#include <boost/function.hpp>

#include "Brio/ITimeTransform.h"
#include "Spindle/ISequence.h"
#include "Vesk/InterfaceRef.h"

namespace Snugfit {

using ProgressCallback = boost::function<void(float)>;

// The processor the host drives: fits one sequence to a target duration per Process call.
class ISnugfit : public Vesk::VeskUnknown {
public:
    static constexpr Vesk::Guid kIID{"EAB9254B-F35A-4615-B87B-A30BB6258D14"};

    // Fits `sequence` to `target`, editing its tracks, and on success puts the
    // source-to-output time transform into *out (releasing what it held).
    // Returns 0, kResultCancelled when Cancel was called during the run (even if
    // every stage succeeded), or the first failing stage's result; on failure
    // *out is untouched. Runs on the caller's thread, one run at a time.
    virtual Vesk::Result Process(const quorl::TickTime& target, const Vesk::InterfaceRef<Spindle::ISequence>& sequence,
                                 Vesk::InterfaceRef<Brio::ITimeTransform>* out) = 0;
    // Asks the running Process to stop. Any thread, any time; a Cancel before
    // Process starts is forgotten.
    virtual void Cancel() = 0;
    // Replaces the progress sink (values 0 to 1, called on the Process thread); empty switches it off.
    virtual void SetProgressCallback(const ProgressCallback& callback) = 0;
};

// The module's exported entries, as the host resolves them.
using InitializeFunction = void (*)();
using TerminateFunction = void (*)();
// Returns a processor carrying the one reference the caller now owns, or null.
using CreateSnugfitFunction = ISnugfit* (*)();

}  // namespace Snugfit
