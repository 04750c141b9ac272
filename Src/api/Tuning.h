#pragma once
// A run's tuning, typed: what the host's debug database overrides (read by
// ReadTuning, toolkit/TuningTable.h, where every key is declared with its
// type, range and meaning) or what a host hands over as it is (ISnugfitTuning,
// ISnugfitStages). A field is empty where nothing was set: the stage that
// uses it keeps its default, given here where it is one value.

#include <cstdint>
#include <optional>
#include <vector>

#include "quorl/TickTime.h"

namespace Snugfit {

enum class PlannerKind { kGreedy, kEnergy };

// How far the sound may run from the picture: this much early, this much late.
struct SyncBound {
    quorl::TickTime early, late;
    bool operator==(const SyncBound&) const = default;
};

// A stretch of the sequence that no edit may touch, picture or sound:
// [start, end) in the sequence's time.
struct KeptRange {
    quorl::TickTime start, end;
    bool operator==(const KeptRange&) const = default;
};

struct Tuning {
    // The planners (greedy and energy).
    std::optional<bool> editCutPoints;                 // the spike pass; empty: on when frames are removed
    std::optional<quorl::TickTime> maxTransitionTime;  // planners: kDefaultMaxTransitionTime; aligner: no limit
    std::optional<std::uint64_t> numTransitionFrames;  // kDefaultTransitionFrames
    // The energy planner.
    std::optional<double> editDensity;     // kDefaultEditDensity
    std::optional<double> maxLocalChange;  // kDefaultMaxLocalChange
    std::optional<bool> pictureChange;     // empty: off (the action alone)
    // The audio cut aligner.
    std::optional<quorl::TickTime> editChunkSize;                  // kDefaultEditChunkSize
    std::optional<quorl::TickTime> editChunkTolerance;             // kDefaultEditChunkTolerance
    std::optional<quorl::TickTime> audioChunkMargin;               // kDefaultAudioChunkMargin
    std::optional<quorl::TickTime> minTransitionTime;              // kDefaultMinTransitionTime
    std::optional<SyncBound> syncLimit;                            // empty: the sound is placed without a bound
    std::optional<bool> joinMatch, exactAudioLength, exactLevels;  // empty: off
    // The processor.
    std::optional<PlannerKind> planner;  // empty: greedy
    std::optional<double> soundWeight;   // kDefaultSoundWeight
    std::optional<double> groupCost;     // empty or 0: groups of pictures cost nothing
    // The video analysis.
    std::optional<std::uint64_t> analysisSegments;  // empty: one pass; 0: as many as the cores and the length suit
    // Every stage: stretches no edit may touch (a logo, an end card, a
    // music sting), in time order and apart. No key: a host hands them over
    // with the rest of the tuning; the debug database leaves them empty.
    std::vector<KeptRange> keep;

    bool operator==(const Tuning&) const = default;
};

// The defaults of the keys that have one value.
inline constexpr std::uint64_t kDefaultTransitionFrames = 4;
// No second holds more than three times the mean edits a second (within the
// local bound below): denser runs of edits read as a stutter.
inline constexpr double kDefaultEditDensity = 3.0;
// No stretch of frames plays more than 20 % faster or slower than the source,
// so that the sound's edits, about 10 ms each, can follow the picture's within
// the broadcast bound.
inline constexpr double kDefaultMaxLocalChange = 0.2;
inline constexpr double kDefaultSoundWeight = 1.0;
// In ticks, as the seconds are converted: 0.01 s, 0.006 s, 0.012 s.
inline constexpr quorl::TickTime kDefaultEditChunkSize{2540160000};
inline constexpr quorl::TickTime kDefaultEditChunkTolerance{1524096000};
inline constexpr quorl::TickTime kDefaultAudioChunkMargin{3048192000};
// 0.02 s in single precision widened to double.
inline constexpr quorl::TickTime kDefaultMinTransitionTime{5080319886};
// 0.2 s likewise (0.20000000298... s).
inline constexpr quorl::TickTime kDefaultMaxTransitionTime{50803200757};
// The broadcast bound (15 ms early, 45 ms late): what --sync-limit atsc names,
// what the energy planner holds the sound to unless told otherwise, and where
// its sound cost looks for the sound's edits when no bound is set.
inline constexpr SyncBound kBroadcastSyncBound{quorl::TickTime{3810240000}, quorl::TickTime{11430720000}};

}  // namespace Snugfit
