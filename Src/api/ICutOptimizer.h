#pragma once
#include <cstdint>

#include "api/CutPoint.h"
#include "api/IActionData.h"

namespace Snugfit {

// A planner: chooses the frames to remove (negative delta) or repeat (positive).
class ICutOptimizer : public Vesk::VeskUnknown {
public:
    static constexpr Vesk::Guid kIID{"BA3029B3-E6E0-4842-A3FF-3AD1132E6CE3"};

    // Fills *out with one one-frame cut point per frame removed or repeated.
    // Returns 0, kResultFailed, or kResultNotImplemented. Caller's thread.
    virtual Vesk::Result Optimize(const Vesk::InterfaceRef<IActionData>& actions, const quorl::FrameRate& rate, std::int64_t frameDelta,
                                  CutPointList* out) = 0;
    virtual void Reserved() = 0;
    // Any thread; only sets a flag.
    virtual void Cancel() = 0;
};

Vesk::InterfaceRef<ICutOptimizer> CreateCutOptimizerGreedy();
Vesk::InterfaceRef<ICutOptimizer> CreateCutOptimizerEquidistant();
Vesk::InterfaceRef<ICutOptimizer> CreateCutOptimizerEnergyMinimization();

}  // namespace Snugfit
