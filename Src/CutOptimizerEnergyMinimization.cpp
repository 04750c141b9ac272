/*
 * Implements the planner's planning call as a fixed status and the factory that hands a new
 * instance out as a counted ICutOptimizer.
 */
#include "CutOptimizerEnergyMinimization.h"

namespace Snugfit {

Vesk::Result CutOptimizerEnergyMinimization::Optimize(const Vesk::InterfaceRef<IActionData>&, const quorl::FrameRate&, std::int64_t, CutPointList*) {
    return Vesk::kResultNotImplemented;
}

Vesk::InterfaceRef<ICutOptimizer> CreateCutOptimizerEnergyMinimization() {
    return Vesk::CreateCounted<ICutOptimizer, CutOptimizerEnergyMinimization>();
}

}  // namespace Snugfit
