#pragma once
// Where a run puts its edits: which planner chooses the frames, how far the
// sound may run from the picture, and how much the planner weighs the sound.
//
// The options stand for fields of the run's tuning and are laid over what
// --set and --settings gave, so that an option given on the command line wins:
//   --planner greedy|energy    Planner
//   --sync-limit BOUND         SyncLimit (none leaves it unset)
//   --sound-weight W           SoundWeight
// BOUND is none, r37 (40 ms early, 60 ms late), atsc (15 ms early, 45 ms
// late) or EARLY/LATE in milliseconds, such as 10/30.

#include <optional>
#include <string>

#include "api/Tuning.h"
#include "outputs/LipSync.h"

namespace app {

// The bound a --sync-limit value names; nullopt for none. Throws
// std::invalid_argument with a message for anything else.
std::optional<Snugfit::SyncBound> ParseSyncLimit(const std::string& text);

struct PlacementOptions {
    std::string planner;      // empty: the command's default
    std::string syncLimit;    // empty: the planner's default
    std::string soundWeight;  // empty: the module's default
};

// What `fit` does without --planner: the energy placement, which keeps the
// sound within atsc and shows its edits least (--planner greedy gives the
// placement of earlier versions).
inline constexpr Snugfit::PlannerKind kDefaultFitPlanner = Snugfit::PlannerKind::kEnergy;

// Lays the options over *tuning. With the energy planner and no
// --sync-limit, the sound is held within atsc and its joins matched
// (JoinMatch), each unless set otherwise; with the greedy planner, it is
// placed as the aligner places it by default unless --sync-limit says
// otherwise. `defaultPlanner` is used when neither --planner nor the tuning
// names one (empty, as for align: leave it unset).
void ApplyPlacement(const PlacementOptions& options, std::optional<Snugfit::PlannerKind> defaultPlanner, Snugfit::Tuning* tuning);

// A fit's placement (fit and each film step): ApplyPlacement with
// kDefaultFitPlanner, the sound's quiet measured with exact sums
// (ExactLevels) and, with the energy planner and pictures, the picture
// change weighed (PictureChange), each unless set otherwise. Without pictures there is no lip sync
// to hold: the energy placement's bound then applies only where --sync-limit
// or the tuning names one.
void ApplyFitPlacement(const PlacementOptions& options, bool pictures, Snugfit::Tuning* tuning);

// The planner a tuning chooses, by name: "energy" or "greedy".
std::string PlannerName(const Snugfit::Tuning& tuning);

// Whether the sound ran beyond the bound it was held to. Half a microsecond
// is allowed: the rounding of the bound to ticks and back.
bool BeyondSyncLimit(const LipSync& lipSync, const Snugfit::SyncBound& limit);

// A line for the fit's notes when the sound runs beyond the bound it was held
// to: the placement lets the bound give way only where the edits could not
// otherwise all be made (near the end, or a stretch edited more densely than
// the sound can follow), saying so too when the bound is shorter than a
// `frame` (zero: no pictures). Empty within the bound.
std::string SyncLimitNote(const LipSync& lipSync, const Snugfit::SyncBound& limit, quorl::TickTime frame = quorl::kTime_Zero);

}  // namespace app
