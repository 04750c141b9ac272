#pragma once
#include <map>

#include "Brio/ITimeTransform.h"
#include "api/CutPoint.h"
#include "Vesk/Component.h"

namespace Snugfit {

// Source-to-output time map built from a list of cut points: each cut point's
// time starts a stretch in which every source time is shifted by the sum of the
// lengths removed (negative) or repeated (positive) so far.
class CutPointsTimeTransform final : public Vesk::CountedObject<CutPointsTimeTransform, Brio::ITimeTransform> {
public:
    static const auto& Interfaces() {
        static constexpr Vesk::InterfaceEntry<CutPointsTimeTransform> table[] = {
            Vesk::Entry<CutPointsTimeTransform, Brio::ITimeTransform>(Brio::ITimeTransform::kIID),
            Vesk::Entry<CutPointsTimeTransform, Brio::ITimeTransform>(Vesk::kIID_VeskUnknown),
        };
        return table;
    }

    quorl::TickTime TransformTime(const quorl::TickTime& t) override;
    quorl::TickTime TimeQuery1() override { return quorl::kTime_Invalid; }
    quorl::TickTime TimeQuery2() override { return quorl::kTime_Invalid; }
    quorl::TickTime TimeQuery3() override { return quorl::kTime_Invalid; }
    double RateQuery() override { return -1.0; }

private:
    friend class Vesk::CountedObject<CutPointsTimeTransform, Brio::ITimeTransform>;
    template <class I, class Self, class... Args>
    friend Vesk::InterfaceRef<I> Vesk::CreateCounted(Args&&...);
    explicit CutPointsTimeTransform(const CutPointList& cuts);
    ~CutPointsTimeTransform() override = default;

    std::map<quorl::TickTime, quorl::TickTime> offsets;
};

// Builds the table from the list as it is now; the transform keeps no handle on it.
Vesk::InterfaceRef<Brio::ITimeTransform> CreateCutPointsTimeTransform(CutPointListRef cuts);

}  // namespace Snugfit
