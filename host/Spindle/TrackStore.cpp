/*
 * Carries out the searches and edits on the two runs. Reads take an index and add shift_ to
 * whatever lies in tail_. Insert and ShiftFrom first bring the gap to their index with Seek, then
 * mark it with Touch, so the changed range keeps growing until ForgetChanges. The binary searches
 * rely on the items being ordered by start.
 */
#include "Spindle/TrackStore.h"

#include <algorithm>
#include <utility>

namespace Spindle {

TrackItemRecord TrackStore::Record(std::size_t i) const {
    TrackItemRecord r = At(i);
    if (i >= head_.size()) {
        r.start += shift_;
        r.end += shift_;
    }
    return r;
}

// The answer stays within [lo, lo + n]. With starts 0, 4, 4, 9 and t = 4 this returns 1, the first
// of the equal starts, and UpperBound returns 3.
std::size_t TrackStore::LowerBound(quorl::TickTime t) const {
    std::size_t lo = 0, n = Size();
    while (n > 0) {
        const std::size_t half = n / 2;
        if (Start(lo + half) < t) {
            lo += half + 1;
            n -= half + 1;
        } else {
            n = half;
        }
    }
    return lo;
}

std::size_t TrackStore::UpperBound(quorl::TickTime t) const {
    std::size_t lo = 0, n = Size();
    while (n > 0) {
        const std::size_t half = n / 2;
        if (!(t < Start(lo + half))) {
            lo += half + 1;
            n -= half + 1;
        } else {
            n = half;
        }
    }
    return lo;
}

std::size_t TrackStore::Find(std::int64_t id) const {
    const std::size_t h = head_.size(), t = tail_.size();
    // Step d looks at indices h - 1 - d and h + d; tail_ is reversed, so its back is the item just
    // after the gap.
    for (std::size_t d = 0; d < h || d < t; ++d) {
        if (d < h && head_[h - 1 - d].id == id) return h - 1 - d;
        if (d < t && tail_[t - 1 - d].id == id) return h + d;
    }
    return npos;
}

std::size_t TrackStore::ClipAtOrBefore(std::size_t i) const {
    // k is one past the index looked at, so the unsigned counter can stop at 0.
    for (std::size_t k = std::min(i + 1, Size()); k > 0; --k)
        if (Kind(k - 1) == kTrackItemKind_Clip) return k - 1;
    return npos;
}

std::size_t TrackStore::ClipAtOrAfter(std::size_t i) const {
    for (std::size_t k = i; k < Size(); ++k)
        if (Kind(k) == kTrackItemKind_Clip) return k;
    return npos;
}

quorl::TickTime TrackStore::LastClipEnd() const {
    const std::size_t last = Empty() ? npos : ClipAtOrBefore(Size() - 1);
    return last == npos ? quorl::kTime_Zero : End(last);
}

std::vector<TrackItemRecord> TrackStore::Copy() const {
    std::vector<TrackItemRecord> out;
    out.reserve(Size());
    ForEach([&](const TrackItemRecord& r, quorl::TickTime start, quorl::TickTime end) {
        out.push_back(r);
        out.back().start = start;
        out.back().end = end;
    });
    return out;
}

// An item crossing the gap trades shift_ for stored time: with shift_ 5, a tail start of 10
// becomes 15 in head_, the same timeline time.
void TrackStore::Seek(std::size_t i) {
    while (head_.size() < i) {
        TrackItemRecord r = std::move(tail_.back());
        tail_.pop_back();
        r.start += shift_;
        r.end += shift_;
        head_.push_back(std::move(r));
    }
    while (head_.size() > i) {
        TrackItemRecord r = std::move(head_.back());
        head_.pop_back();
        r.start -= shift_;
        r.end -= shift_;
        tail_.push_back(std::move(r));
    }
    if (tail_.empty()) shift_ = quorl::kTime_Zero;
}

void TrackStore::Insert(std::size_t i, TrackItemRecord item) {
    Seek(i);
    head_.push_back(std::move(item));
    // Indices noted earlier at or after i now name items one further up: [3, 5] becomes [3, 6] on
    // an insert at 4. An empty range is skipped because npos + 1 would wrap to 0.
    if (lo_ != npos) {
        if (lo_ >= i) ++lo_;
        if (hi_ >= i) ++hi_;
    }
    Touch(i);
}

void TrackStore::SetEnd(std::size_t i, quorl::TickTime end) {
    if (i < head_.size())
        head_[i].end = end;
    else
        Tail(i).end = end - shift_;
    Touch(i);
}

void TrackStore::ShiftFrom(std::size_t i, quorl::TickTime by) {
    if (i >= Size()) return;
    // shift_ applies to the whole tail, so the gap must be at i before it changes.
    Seek(i);
    shift_ += by;
    // Inside the moved run and inside the rest nothing changes place against
    // its neighbours: only the pair at the boundary.
    if (i > 0) Touch(i - 1);
    Touch(i);
}

void TrackStore::SetId(std::size_t i, std::int64_t id) {
    if (i < head_.size())
        head_[i].id = id;
    else
        Tail(i).id = id;
}

std::vector<TrackItemRecord>& TrackStore::Vector() {
    // This empties tail_ and zeroes shift_, so head_ alone holds the track in timeline times.
    Seek(Size());
    all_ = true;
    return head_;
}

}  // namespace Spindle
