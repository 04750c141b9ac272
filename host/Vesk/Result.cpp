/*
 * Turns a result code into text: the constant's name where the switch knows it, otherwise its bits
 * as eight hexadecimal digits.
 */
#include "Vesk/Result.h"

#include <cstdio>

namespace Vesk {

std::string ResultName(Result r) {
    switch (r) {
        case kResultSuccess:
            return "kResultSuccess";
        case kResultNoInterface:
            return "kResultNoInterface";
        case kResultFailed:
            return "kResultFailed";
        case kResultCancelled:
            return "kResultCancelled";
        case kResultNotImplemented:
            return "kResultNotImplemented";
        case kResultTimeout:
            return "kResultTimeout";
        case kRenderResultFrameReady:
            return "kRenderResultFrameReady";
        case kRenderResultPending:
            return "kRenderResultPending";
        default:
            break;
    }
    // "0x", eight digits and the terminator take 11 bytes. The unsigned cast prints a negative
    // code by its bits, so -1 gives 0xFFFFFFFF.
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(r));
    return buf;
}

}  // namespace Vesk
