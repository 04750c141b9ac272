#pragma once
// The planner for sequences without video: spreads the edits evenly, looking
// at the action values only to record them.

#include "planning/CutOptimizer.h"
#include "Vesk/Component.h"

namespace Snugfit {

class CutOptimizerEquidistant final : public Vesk::CountedObject<CutOptimizerEquidistant, CutOptimizer> {
public:
    static constexpr Vesk::Guid kClassID{"3898F533-E062-4E81-8FE8-AB97B6BDD5D9"};
    static const auto& Interfaces() {
        static constexpr Vesk::InterfaceEntry<CutOptimizerEquidistant> table[] = {
            Vesk::Entry<CutOptimizerEquidistant, ICutOptimizer>(ICutOptimizer::kIID),
            Vesk::Entry<CutOptimizerEquidistant, CutOptimizer>(CutOptimizer::kClassID),
            Vesk::Entry<CutOptimizerEquidistant, CutOptimizerEquidistant>(kClassID),
            Vesk::Entry<CutOptimizerEquidistant, ICutOptimizer>(Vesk::kIID_VeskUnknown),
        };
        return table;
    }

    // One one-frame hard edit (cut for a negative delta, duplicate for a
    // positive one) at each of the frames floor(i * N / (|delta| + 1)),
    // i = 1 .. |delta|, computed in single precision; N is the store's frame
    // count. kResultFailed for an empty action reference (*out untouched),
    // else 0.
    Vesk::Result Optimize(const Vesk::InterfaceRef<IActionData>& actions, const quorl::FrameRate& rate, std::int64_t frameDelta,
                          CutPointList* out) override;
    // Planning is a single pass without waits, so there is nothing to stop.
    void Cancel() override {}

private:
    friend class Vesk::CountedObject<CutOptimizerEquidistant, CutOptimizer>;
    ~CutOptimizerEquidistant() override = default;
};

}  // namespace Snugfit
