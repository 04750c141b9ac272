#pragma once
// The planned and aligned edits made on the sequence's tracks: each cut point
// a split, a trim and a ripple move, with a dissolve (pictures) or the
// module's mixing crossfade (sound) over the join.

#include <atomic>

#include "api/CutPoint.h"
#include "Brio/MediaType.h"
#include "Spindle/ISequence.h"
#include "Vesk/Component.h"
#include "quorl/TickTime.h"

namespace Snugfit {

// Every track of one media type's group in turn, until one fails; a group
// without tracks leaves the result as it was. `applied` receives the edits
// made on the first track: at the source time of the edge each was made at,
// with the applied length, and a blend kind only where the transition was
// laid. Positions are rounded to `rate`; a cancel stops between edits.
void ApplyCutsToGroup(const CutPointList& list, const Vesk::InterfaceRef<Spindle::ISequence>& sequence, const Brio::MediaType& mediaType,
                      quorl::FrameRate rate, const std::atomic<bool>& cancelled, Vesk::Result* result, CutPointList* applied);

}  // namespace Snugfit
