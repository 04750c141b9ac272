#pragma once
// Where the host says a decode of the sequence's video can start afresh (its
// clips' starts and their sources' keyframes), as frame indices at `rate`.

#include <cstdint>
#include <vector>

#include "Spindle/ISequence.h"
#include "Vesk/InterfaceRef.h"

namespace Snugfit {

// The first frame at or after each clean start after the sequence's start,
// ascending and distinct, each below `frames`; empty where the video track
// group does not say (no Glint::IVideoCleanStarts) or `rate` is not positive.
std::vector<std::uint64_t> CleanStartFrames(const Vesk::InterfaceRef<Spindle::ISequence>& sequence, quorl::FrameRate rate, std::uint64_t frames);

}  // namespace Snugfit
