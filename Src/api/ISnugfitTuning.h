#pragma once
// A run's tuning handed over typed by a host that holds it so (the program
// checks what its user types against the keys' table and converts it once),
// in place of the debug database the processor reads at the start of every
// run otherwise. Reached from the processor's ISnugfit with a query for kIID.

#include "api/Tuning.h"
#include "Vesk/InterfaceRef.h"

namespace Snugfit {

class ISnugfitTuning : public Vesk::VeskUnknown {
public:
    static constexpr Vesk::Guid kIID{"6B1F0D52-8C3A-4E71-9A2D-5F47C1E83B90"};

    // Every later run uses a copy of `tuning` (null: the database again) and
    // hands it to each stage. Between runs, on the Process thread.
    virtual void SetTuning(const Tuning* tuning) = 0;
};

}  // namespace Snugfit
