#pragma once
// A track's layout as a list of {start, end, kind, source in} in frames, so a
// test can state a whole track after an edit and compare it in one go.

#include <cstdint>
#include <ostream>
#include <vector>

#include "Spindle/Sequence.h"

namespace edit_layout {

struct Piece {
    std::int64_t start = 0, end = 0;  // timeline frames
    char kind = 'C';                  // 'C' clip, 'T' transition
    std::int64_t sourceIn = 0;        // clips: source frame shown at start; transitions: 0
    friend bool operator==(const Piece&, const Piece&) = default;
};

inline void PrintTo(const Piece& p, std::ostream* os) { *os << "{" << p.start << ", " << p.end << ", '" << p.kind << "', " << p.sourceIn << "}"; }
inline std::ostream& operator<<(std::ostream& os, const Piece& p) {
    PrintTo(p, &os);
    return os;
}

// Ticks to frames; -1 marks a time off the frame grid instead of rounding it away.
inline std::int64_t Frames(quorl::TickTime t, quorl::FrameRate rate) { return t.GetTicks() % rate == 0 ? t.GetTicks() / rate : -1; }

inline std::vector<Piece> Layout(const Spindle::Sequence& seq, const Brio::MediaType& type, std::size_t track, quorl::FrameRate rate) {
    std::vector<Piece> out;
    for (const auto& r : seq.Items(type, track)) {
        const bool clip = r.kind == Spindle::kTrackItemKind_Clip;
        out.push_back(Piece{Frames(r.start, rate), Frames(r.end, rate), clip ? 'C' : 'T', clip ? Frames(r.sourceIn, rate) : 0});
    }
    return out;
}

}  // namespace edit_layout
