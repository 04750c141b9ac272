/*
 * Gives planners their shared base: a builder for one-frame edits, a tuning that is either set
 * beforehand or read when a plan starts, and a plain planner that refuses to plan.
 */
#include "planning/CutOptimizer.h"

#include "toolkit/TuningTable.h"
#include "Vesk/Component.h"

namespace Snugfit {

CutPoint MakeCutPoint(const ScoredFrame& s, quorl::FrameRate rate, CutPointType kind, quorl::TickTime transition) {
    CutPoint c;
    c.type = kind;
    c.transitionDuration = transition;
    c.frame = s.frame;
    c.time = quorl::TickTime(static_cast<std::int64_t>(s.frame), rate);
    c.action = s.action;
    // A rate counts the ticks of one frame, so on its own it is one frame's length.
    c.duration = quorl::TickTime(rate);
    c.crossfadeMix = 0.0f;
    return c;
}

Vesk::Result CutOptimizer::Optimize(const Vesk::InterfaceRef<IActionData>&, const quorl::FrameRate&, std::int64_t, CutPointList*) {
    return Vesk::kResultNotImplemented;
}

void CutOptimizer::Reserved() {}

// No plan runs here to be stopped; a planner whose Optimize takes long overrides this.
void CutOptimizer::Cancel() {}

// A given tuning replaces the one read as a whole, not field by field.
Tuning CutOptimizer::PlanTuning() const { return givenTuning ? *givenTuning : ReadTuning(); }

Vesk::InterfaceRef<ICutOptimizer> WithTuning(Vesk::InterfaceRef<ICutOptimizer> planner, const Tuning& tuning) {
    // A null planner, or one that does not answer this class id, comes back unchanged.
    if (const auto own = planner ? planner.QueryId<CutOptimizer>(CutOptimizer::kClassID) : Vesk::InterfaceRef<CutOptimizer>()) own->SetTuning(tuning);
    return planner;
}

namespace {
class PlainCutOptimizer final : public Vesk::CountedObject<PlainCutOptimizer, CutOptimizer> {
public:
    static const auto& Interfaces() {
        // The kClassID entry is what lets WithTuning reach this planner.
        static constexpr Vesk::InterfaceEntry<PlainCutOptimizer> table[] = {
            Vesk::Entry<PlainCutOptimizer, ICutOptimizer>(ICutOptimizer::kIID),
            Vesk::Entry<PlainCutOptimizer, CutOptimizer>(CutOptimizer::kClassID),
            Vesk::Entry<PlainCutOptimizer, ICutOptimizer>(Vesk::kIID_VeskUnknown),
        };
        return table;
    }

private:
    // The destructor is private, so only the counting template can destroy the object.
    friend class Vesk::CountedObject<PlainCutOptimizer, CutOptimizer>;
    ~PlainCutOptimizer() override = default;
};
}  // namespace

Vesk::InterfaceRef<ICutOptimizer> CreateCutOptimizer() { return Vesk::CreateCounted<ICutOptimizer, PlainCutOptimizer>(); }

}  // namespace Snugfit
