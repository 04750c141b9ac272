#pragma once
// fit --sound auto: the module's splices kept where they are not heard, the
// sound stretched where they would be.
//
// Each splice of the fitted sound is rendered as it will play (the pieces
// around it and the crossfades between) and judged by its join: where a
// linear predictor of the spliced sound fails at the join far beyond how it
// fails on the sound around (a step, or a smear in continuous sound: a
// click), the splice would be heard. The module's own measures of a splice
// (how quiet its place, how well the two sides correlate) do not tell: in
// continuous sound the quietest place is loud and a good correlation still
// clicks. Runs of such splices are taken out, and the sound they covered is
// put back whole, stretched by the pictures' time map, between two joins
// placed in sound that no splice touched:
//
//   spliced   |piece|x|piece|X|piece|X|piece|x|piece|    X: splices heard
//   auto      |piece|x|pie\  stretched (retimed)  /ce|x|piece|
//                        join                   join       short crossfades
//
// At a join both sides play the same source time at the same moment (the
// stretch starts and ends one for one, from the splices' own place, and
// the stretch is rendered with the sound beyond its ends: RetimedSound.h),
// so the crossfade blends the sound with itself and leaves no step. Inside
// a run the stretch follows the pictures' key frames (PictureKeys.h) that
// lie far enough from the joins (no span stretched by more than a quarter),
// so there the sound is never early and at most a frame late; from a join to
// the first key frame it moves from where the splices held it (within their
// bound) to where the pictures have it; a run is widened until it stays
// within the sync bound at every picture edit, and left spliced if it
// cannot. The splices outside the runs, and the sound between them, stay
// exactly as the module placed them.
//
// Every audio track gets the same runs. Without pictures a run is
// stretched evenly between its joins.

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "Spindle/Sequence.h"
#include "api/Tuning.h"
#include "media/read/Source.h"
#include "outputs/LipSync.h"
#include "outputs/SoundStretches.h"

namespace app::fit {

struct MixedSound {
    std::vector<SoundStretch> stretches;    // the runs' stretches, of the first audio track
    std::vector<quorl::TickTime> replaced;  // the joins (timeline times) of the splices the runs took out
    std::optional<LipSync> lipSync;         // with pictures, once anything is stretched: how far the sound runs from them
};

// Replaces the splices of the fitted sequence's audio tracks that would be
// heard (judged on the first track) by stretched runs, as above. `sources`
// are the inputs in order (for the stretches' input numbers); `kept` the
// --keep ranges, in the inputs' time as `original` (the sound clips as the
// inputs placed them) plays them: no join or stretch reaches into them.
// With pictures the stretched sound stays within `sync` of them at every
// picture edit (a run that cannot is left spliced). When `cancel` turns
// true it stops listening and leaves the sequence as it is.
MixedSound StretchWhereSplicesShow(Spindle::Sequence& sequence, const std::vector<Spindle::TrackItemRecord>& original,
                                   const std::vector<std::shared_ptr<media::Source>>& sources, const std::vector<Snugfit::KeptRange>& kept,
                                   const Snugfit::SyncBound& sync, const std::atomic<bool>& cancel);

}  // namespace app::fit
