#pragma once
// The stretches a run keeps as they are (Tuning::keep), as the stages ask
// about them: does an edit's footprint reach one, and which stretches of the
// sequence lie between them.

#include <utility>
#include <vector>

#include "api/Tuning.h"

namespace Snugfit {

// True when [from, to) shares any time with a kept range.
bool TouchesKept(const std::vector<KeptRange>& keep, quorl::TickTime from, quorl::TickTime to);

// True when an edit of the planning frame at cut point `frame` (one frame
// each `rate` ticks) would touch a kept range: a removal takes out the frame
// before the cut point, a repeat shows the one at it twice, and a dissolve of
// `blendFrames` reaches half of them (rounded up) further on either side.
bool EditTouchesKept(const std::vector<KeptRange>& keep, std::uint64_t frame, quorl::FrameRate rate, bool adding, std::uint64_t blendFrames);

// The stretches of [start, end) outside every kept range, in time order;
// each kept range's edges moved `guard` further out. Empty stretches are
// left out.
std::vector<std::pair<quorl::TickTime, quorl::TickTime>> FreeStretches(const std::vector<KeptRange>& keep, quorl::TickTime start, quorl::TickTime end,
                                                                       quorl::TickTime guard);

}  // namespace Snugfit
