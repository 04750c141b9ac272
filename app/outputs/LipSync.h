#pragma once
// How far the sound of a fitted sequence runs ahead of or behind its picture.
//
// The picture is edited at the planned cuts and the sound at the aligned
// audio edits, which sit where they suit the waveform, near but rarely on the
// planned cuts. Material from source time t plays in the picture shifted by
// the sum of the planned edits at or before t (removals negative, repeats
// positive), in the sound by the sum of the audio edits at or before t; the
// difference is how far the sound is off. It only changes at an edit, so the
// extremes over the whole programme are found at the edit times of both lists.

#include <vector>

#include "api/CutPoint.h"

namespace app {

// The broadcast limits for sound against picture: at most 40 ms early and
// 60 ms late (people notice early sound sooner, as it never happens in life).
inline constexpr double kMaxSoundLeadMs = 40.0;
inline constexpr double kMaxSoundLagMs = 60.0;

struct LipSync {
    double leadMs = 0.0;  // largest amount the sound plays before its picture (>= 0)
    double lagMs = 0.0;   // largest amount the sound plays after its picture (>= 0)
    bool WithinLimits() const { return leadMs <= kMaxSoundLeadMs && lagMs <= kMaxSoundLagMs; }
};

// How late the sound is from each edit on: `late` (negative: early) holds
// from `time` (source time) to the next change; before the first, 0.
struct SyncChange {
    quorl::TickTime time, late;
};

// `planned`: the picture's edits; `aligned`: the sound's. Neither needs to be sorted.
std::vector<SyncChange> LipSyncOverTime(const Snugfit::CutPointList& planned, const Snugfit::CutPointList& aligned);
LipSync MeasureLipSync(const Snugfit::CutPointList& planned, const Snugfit::CutPointList& aligned);

}  // namespace app
