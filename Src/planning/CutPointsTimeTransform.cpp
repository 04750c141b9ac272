#include "planning/CutPointsTimeTransform.h"

namespace Snugfit {

CutPointsTimeTransform::CutPointsTimeTransform(const CutPointList& cuts) {
    quorl::TickTime running = quorl::kTime_Zero;
    for (const CutPoint& c : cuts) {
        running += IsDuplicateKind(c.type) ? c.duration : -c.duration;
        // A second cut point at the same time overwrites the entry; the running
        // offset already holds both.
        offsets[c.time] = running;
    }
}

quorl::TickTime CutPointsTimeTransform::TransformTime(const quorl::TickTime& t) {
    auto next = offsets.upper_bound(t);
    if (next == offsets.begin()) return t;
    return t + std::prev(next)->second;
}

Vesk::InterfaceRef<Brio::ITimeTransform> CreateCutPointsTimeTransform(CutPointListRef cuts) {
    return Vesk::CreateCounted<Brio::ITimeTransform, CutPointsTimeTransform>(*cuts);
}

}  // namespace Snugfit
