#pragma once
// Values built once when the module is loaded.

#include "quorl/TickTime.h"
#include "tessel/Guid.h"
#include "tessel/Strings.h"

namespace Snugfit {

struct ModuleConstants {
    std::u16string crossfadeName;             // "Dynamic Fade"
    std::u16string videoTransitionMatchName;  // "QF.ZNTH Cross Dissolve New"
    tessel::utility::Guid videoTransitionClassId;
    tessel::utility::Guid renderDriverClassId;
    // 0.2 s: the single-precision 0.2 widened to double (0.20000000298...) times
    // 254016000000, truncated, is 50803200757 ticks, not 50803200000.
    quorl::TickTime defaultMaxTransitionTime;
    quorl::FrameRate selfCheckFrameRate;
};

const ModuleConstants& Constants();

}  // namespace Snugfit
