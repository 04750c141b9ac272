/*
 * Null-checked access to a shared cut list, and one text form for printing its entries.
 */
#include "api/CutPoint.h"

#include "Vesk/Exception.h"

namespace Snugfit {

CutPointList* CutPointListRef::operator->() const {
    // operator* comes through here too; only get() hands out the null.
    if (!list_) Vesk::ThrowNullInterface();
    return list_;
}

void PrintTo(const CutPoint& c, std::ostream* os) { *os << c; }

std::ostream& operator<<(std::ostream& os, const CutPoint& c) {
    // Times print as raw ticks, the type as its number.
    return os << "{type " << c.type << ", frame " << c.frame << ", time " << c.time.GetTicks() << ", duration " << c.duration.GetTicks()
              << ", transition " << c.transitionDuration.GetTicks() << ", action " << c.action << ", mix " << c.crossfadeMix << "}";
}

}  // namespace Snugfit
