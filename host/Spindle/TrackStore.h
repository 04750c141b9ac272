#pragma once
// How a track keeps its items: in timeline order, as two runs around a gap
// that sits where the track was last edited.
//
//   index:   0 ........ gap-1 | gap ........ n-1
//   head_:   items as they are |
//   tail_:                     | items in reverse order, each stored shift_ short
//
// A ripple at the gap (every item from index i on moves by d) is a move of
// the gap to i and shift_ += d: no item after the gap is touched. Moving the
// gap by k items costs k, inserting at the gap costs 1. Edits that walk along
// the track in time order (a fit's edit list) therefore cost about the number
// of items once in all, plus a binary search each; an edit far from the last
// one pays for the walk there.
//
// The store also notes which indices an edit changed, so that the sequence
// can check the neighbourhood of the change instead of the whole track.
// Times handed out and taken are always timeline times.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Spindle/Sequence.h"

namespace Spindle {

class TrackStore {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    std::size_t Size() const { return head_.size() + tail_.size(); }
    bool Empty() const { return Size() == 0; }

    // Reading item i (i < Size()).
    quorl::TickTime Start(std::size_t i) const { return i < head_.size() ? head_[i].start : Tail(i).start + shift_; }
    quorl::TickTime End(std::size_t i) const { return i < head_.size() ? head_[i].end : Tail(i).end + shift_; }
    TrackItemKind Kind(std::size_t i) const { return At(i).kind; }
    std::int64_t Id(std::size_t i) const { return At(i).id; }
    std::uint64_t Link(std::size_t i) const { return At(i).link; }
    // A copy of item i with its timeline times.
    TrackItemRecord Record(std::size_t i) const;

    // The first index whose item starts at or after t (LowerBound) or after t
    // (UpperBound); Size() when there is none.
    std::size_t LowerBound(quorl::TickTime t) const;
    std::size_t UpperBound(quorl::TickTime t) const;
    // The index of the item with this id, or npos; searched outwards from the
    // gap, where the items of the latest edits lie.
    std::size_t Find(std::int64_t id) const;
    // The nearest clip at or before i / at or after i, or npos.
    std::size_t ClipAtOrBefore(std::size_t i) const;
    std::size_t ClipAtOrAfter(std::size_t i) const;
    // Where the last clip ends (0 without clips): in a valid track the last
    // clip ends latest.
    quorl::TickTime LastClipEnd() const;

    // Every item in order, with timeline times.
    template <class F>
    void ForEach(const F& f) const {
        for (const auto& r : head_) f(r, r.start, r.end);
        for (auto it = tail_.rbegin(); it != tail_.rend(); ++it) f(*it, it->start + shift_, it->end + shift_);
    }
    std::vector<TrackItemRecord> Copy() const;

    // Edits. Each notes what it changed (see Changed*).
    // Puts `item` at index i (i <= Size()); the items from i on move up one.
    void Insert(std::size_t i, TrackItemRecord item);
    // Sets the end of item i.
    void SetEnd(std::size_t i, quorl::TickTime end);
    // Moves every item from index i on by `by`.
    void ShiftFrom(std::size_t i, quorl::TickTime by);
    // Sets the id of item i (for giving new items their ids).
    void SetId(std::size_t i, std::int64_t id);
    // The items as one vector to edit freely: the gap goes to the end. The
    // whole track counts as changed.
    std::vector<TrackItemRecord>& Vector();

    // What the edits since the last ForgetChanges touched: nothing, the
    // indices [ChangedFirst(), ChangedLast()] (their neighbours may have
    // moved towards them), or everything.
    bool Changed() const { return all_ || lo_ <= hi_; }
    bool ChangedAll() const { return all_; }
    std::size_t ChangedFirst() const { return lo_; }
    std::size_t ChangedLast() const { return hi_; }
    void ForgetChanges() {
        all_ = false;
        lo_ = npos;
        hi_ = 0;
    }

private:
    const TrackItemRecord& At(std::size_t i) const { return i < head_.size() ? head_[i] : Tail(i); }
    const TrackItemRecord& Tail(std::size_t i) const { return tail_[tail_.size() - 1 - (i - head_.size())]; }
    TrackItemRecord& Tail(std::size_t i) { return tail_[tail_.size() - 1 - (i - head_.size())]; }
    // Moves the gap to index i (i <= Size()).
    void Seek(std::size_t i);
    void Touch(std::size_t i) {
        if (lo_ == npos || i < lo_) lo_ = i;
        if (i > hi_) hi_ = i;
    }

    std::vector<TrackItemRecord> head_, tail_;
    quorl::TickTime shift_ = quorl::kTime_Zero;
    bool all_ = false;
    std::size_t lo_ = npos, hi_ = 0;
};

}  // namespace Spindle
