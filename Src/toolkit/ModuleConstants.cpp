/*
 * Fills one set of names, class ids and times while static objects are initialised, then hands
 * callers that same const instance by reference, so the string conversions and GUID parsing are
 * not repeated on each call.
 */
#include "toolkit/ModuleConstants.h"

#include "api/Tuning.h"

namespace Snugfit {
namespace {

ModuleConstants Build() {
    ModuleConstants c;
    c.crossfadeName = tessel::utility::AsciiToUTF16("Dynamic Fade");
    c.videoTransitionMatchName = tessel::utility::AsciiToUTF16("QF.ZNTH Cross Dissolve New");
    c.videoTransitionClassId = tessel::utility::Guid::FromString("E051DEFB-E6DB-4085-B934-2673A966733C");
    c.renderDriverClassId = tessel::utility::Guid::FromString("6593E8B4-4082-48a4-A816-D02043C80893");
    c.defaultMaxTransitionTime = kDefaultMaxTransitionTime;
    c.selfCheckFrameRate = quorl::kFrameRate_VideoNTSC;
    return c;
}

// Built at load time, destroyed at unload.
const ModuleConstants gConstants = Build();

}  // namespace

const ModuleConstants& Constants() { return gConstants; }

}  // namespace Snugfit
