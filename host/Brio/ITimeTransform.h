#pragma once
#include "Vesk/VeskUnknown.h"
#include "quorl/TickTime.h"

namespace Brio {

// Maps source times of a sequence to the times at which they play after an edit.
class ITimeTransform : public Vesk::VeskUnknown {
public:
    static constexpr Vesk::Guid kIID{"496085F8-F604-4546-98FE-0F1BFC698A92"};
    // The output time at which source time t plays. Any thread.
    virtual quorl::TickTime TransformTime(const quorl::TickTime& t) = 0;
    // Further host time queries; kTime_Invalid when the transform has no answer.
    virtual quorl::TickTime TimeQuery1() = 0;
    virtual quorl::TickTime TimeQuery2() = 0;
    virtual quorl::TickTime TimeQuery3() = 0;
    // Host rate query; negative when the transform has no single rate.
    virtual double RateQuery() = 0;
};

}  // namespace Brio
