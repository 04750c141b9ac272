#pragma once
// Where a run puts its edits: which planner chooses the frames, how far the
// sound may run from the picture, and how much the planner weighs the sound.
//
// The options are a front to the module's tuning keys, set after --set and
// --settings so that an option given on the command line wins:
//   --planner greedy|energy    "Orr.Pacewell.Planner"
//   --sync-limit BOUND         "Orr.Pacewell.SyncLimit" (none leaves it unset)
//   --sound-weight W           "Orr.Pacewell.SoundWeight"
// BOUND is none, r37 (40 ms early, 60 ms late), atsc (15 ms early, 45 ms
// late) or EARLY/LATE in milliseconds, such as 10/30.

#include <optional>
#include <utility>
#include <string>

#include "outputs/LipSync.h"
#include "quorl/TickTime.h"

namespace app {

struct SyncBound {
    double earlyMs = 0.0, lateMs = 0.0;
};

// The bound a --sync-limit value names; nullopt for none. Throws
// std::invalid_argument with a message for anything else.
std::optional<SyncBound> ParseSyncLimit(const std::string& text);

struct PlacementOptions {
    std::string planner;      // empty: the command's default
    std::string syncLimit;    // empty: the planner's default
    std::string soundWeight;  // empty: the module's default
};

// What `fit` does without --planner.
inline constexpr const char* kDefaultFitPlanner = "greedy";

// Sets the keys the options stand for. With the energy planner and no
// --sync-limit, the sound is held within atsc and its joins matched
// ("Orr.Pacewell.JoinMatch"), each unless set otherwise; with the greedy
// planner, it is placed as the specified aligner places it unless
// --sync-limit says otherwise. `defaultPlanner` is used when --planner is
// not given (empty, as for align: leave the key).
void ApplyPlacement(const PlacementOptions& options, const std::string& defaultPlanner);

// A fit's placement (fit and each film step): ApplyPlacement with
// kDefaultFitPlanner, and the sound's quiet measured with exact sums
// ("Orr.Pacewell.ExactLevels") unless set otherwise.
void ApplyFitPlacement(const PlacementOptions& options);

// The planner a run uses after ApplyPlacement: "energy" or "greedy".
std::string ChosenPlanner();
// The bound the sound is held to after ApplyPlacement ("Orr.Pacewell.SyncLimit"), if any.
std::optional<std::pair<quorl::TickTime, quorl::TickTime>> ChosenSyncLimit();

// A line for the fit's notes when the sound runs beyond the bound it was held
// to: the placement lets the bound give way only where the edits could not
// otherwise all be made (near the end, or a stretch edited more densely than
// the sound can follow). Empty within the bound.
std::string SyncLimitNote(const LipSync& lipSync, const std::pair<quorl::TickTime, quorl::TickTime>& limit);

}  // namespace app
