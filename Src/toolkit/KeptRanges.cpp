/*
 * Answers interval questions about the kept ranges, treated as half-open, so pieces that merely
 * meet at an edge do not touch. The stretches between them come from a single sweep, which needs
 * the list in order of start.
 */
#include "toolkit/KeptRanges.h"

#include <algorithm>

namespace Snugfit {

bool TouchesKept(const std::vector<KeptRange>& keep, quorl::TickTime from, quorl::TickTime to) {
    for (const KeptRange& k : keep)
        if (from < k.end && k.start < to) return true;
    return false;
}

bool EditTouchesKept(const std::vector<KeptRange>& keep, std::uint64_t frame, quorl::FrameRate rate, bool adding, std::uint64_t blendFrames) {
    if (keep.empty() || rate <= 0) return false;
    const std::int64_t f = static_cast<std::int64_t>(frame);
    // The frame edited: [first, first + 1) in frames.
    const std::int64_t first = adding ? f : f - 1;
    // A blend of 5 frames reaches 3 further: a removal at cut point 10 edits frame 9 and tests
    // frames [6, 13).
    const std::int64_t reach = static_cast<std::int64_t>((blendFrames + 1) / 2);
    return TouchesKept(keep, quorl::TickTime(first - reach, rate), quorl::TickTime(first + 1 + reach, rate));
}

std::vector<std::pair<quorl::TickTime, quorl::TickTime>> FreeStretches(const std::vector<KeptRange>& keep, quorl::TickTime start, quorl::TickTime end,
                                                                       quorl::TickTime guard) {
    std::vector<std::pair<quorl::TickTime, quorl::TickTime>> free;
    quorl::TickTime from = start;
    for (const KeptRange& k : keep) {
        const quorl::TickTime to = std::min(end, k.start - guard);
        if (from < to) free.emplace_back(from, to);
        // The max stops a range lying inside an earlier one from pulling the sweep back.
        from = std::max(from, k.end + guard);
    }
    if (from < end) free.emplace_back(from, end);
    return free;
}

}  // namespace Snugfit
