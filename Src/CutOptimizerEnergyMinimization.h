/*
 * Declares a reference-counted planner that callers reach through the identifiers in its interface
 * table and can hand a list of costs.
 */
#pragma once
// A planner that was never finished: it refuses to plan. Nothing in the
// pipeline creates it.

#include <vector>

#include "CutOptimizer.h"
#include "Vesk/Component.h"

namespace Snugfit {

class CutOptimizerEnergyMinimization final : public Vesk::CountedObject<CutOptimizerEnergyMinimization, CutOptimizer> {
public:
    static constexpr Vesk::Guid kClassID{"E59995AC-0F16-4D34-AD45-03E39B2ACA75"};
    static const auto& Interfaces() {
        // The entry under kClassID lets a caller holding only an interface get back to the
        // concrete class, and so to SetExtraCosts.
        static constexpr Vesk::InterfaceEntry<CutOptimizerEnergyMinimization> table[] = {
            Vesk::Entry<CutOptimizerEnergyMinimization, ICutOptimizer>(ICutOptimizer::kIID),
            Vesk::Entry<CutOptimizerEnergyMinimization, CutOptimizer>(CutOptimizer::kClassID),
            Vesk::Entry<CutOptimizerEnergyMinimization, CutOptimizerEnergyMinimization>(kClassID),
            Vesk::Entry<CutOptimizerEnergyMinimization, ICutOptimizer>(Vesk::kIID_VeskUnknown),
        };
        return table;
    }

    // Returns kResultNotImplemented and touches no argument.
    Vesk::Result Optimize(const Vesk::InterfaceRef<IActionData>& actions, const quorl::FrameRate& rate, std::int64_t frameDelta,
                          CutPointList* out) override;

    // Replaces the whole earlier list; passing a temporary or a moved vector avoids copying the
    // elements.
    void SetExtraCosts(std::vector<float> perFrame) { extraCosts = std::move(perFrame); }

private:
    std::vector<float> extraCosts;
    // The destructor is private, so a stack instance or an outside delete does not compile;
    // friendship lets the counted base destroy the object.
    friend class Vesk::CountedObject<CutOptimizerEnergyMinimization, CutOptimizer>;
    ~CutOptimizerEnergyMinimization() override = default;
};

}  // namespace Snugfit
