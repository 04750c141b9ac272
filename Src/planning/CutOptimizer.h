#pragma once
// The defaults every planner shares. A planner derives from CutOptimizer through
// the counting template and overrides what it does differently:
//
//   class CutOptimizerX final : public Vesk::CountedObject<CutOptimizerX, CutOptimizer> {
//   public:
//       static const auto& Interfaces() {
//           static constexpr Vesk::InterfaceEntry<CutOptimizerX> table[] = {
//               Vesk::Entry<CutOptimizerX, ICutOptimizer>(ICutOptimizer::kIID),
//               Vesk::Entry<CutOptimizerX, CutOptimizer>(CutOptimizer::kClassID),
//               Vesk::Entry<CutOptimizerX, CutOptimizerX>(kClassID),
//               Vesk::Entry<CutOptimizerX, ICutOptimizer>(Vesk::kIID_VeskUnknown)};
//           return table;
//       }
//       Vesk::Result Optimize(...) override;
//   };

#include <optional>

#include "api/ICutOptimizer.h"
#include "api/Tuning.h"

namespace Snugfit {

// One candidate frame: its action value and its index.
struct ScoredFrame {
    float action = 0.0f;
    std::uint64_t frame = 0;
};

// A one-frame edit of the given kind at s.
CutPoint MakeCutPoint(const ScoredFrame& s, quorl::FrameRate rate, CutPointType kind, quorl::TickTime transition);

class CutOptimizer : public ICutOptimizer {
public:
    static constexpr Vesk::Guid kClassID{"71BCB192-E22A-444F-933F-63C7AF7101C4"};

    // Plans nothing: returns kResultNotImplemented and touches no argument.
    Vesk::Result Optimize(const Vesk::InterfaceRef<IActionData>& actions, const quorl::FrameRate& rate, std::int64_t frameDelta,
                          CutPointList* out) override;
    void Reserved() override;
    void Cancel() override;

    // Every later plan uses `tuning` instead of reading the host's debug
    // database at its start. Between plans.
    void SetTuning(const Tuning& tuning) { givenTuning = tuning; }

protected:
    CutOptimizer() = default;
    ~CutOptimizer() override = default;
    // The tuning of a plan that starts now: the one given, else the database's.
    Tuning PlanTuning() const;

private:
    std::optional<Tuning> givenTuning;
};

// `planner` set to plan with `tuning` when it is one of these planners; returned.
Vesk::InterfaceRef<ICutOptimizer> WithTuning(Vesk::InterfaceRef<ICutOptimizer> planner, const Tuning& tuning);

// The base planner on its own (it refuses to plan); answers the ICutOptimizer
// id and CutOptimizer::kClassID.
Vesk::InterfaceRef<ICutOptimizer> CreateCutOptimizer();

}  // namespace Snugfit
