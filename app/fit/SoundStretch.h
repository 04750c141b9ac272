#pragma once
// fit --sound stretch: the sound follows the picture's time map by a time
// stretch instead of the module's short splices.
//
// Every clip of sound the inputs placed on the sequence is put back whole and
// retimed (Spindle::RetimeMap) so that its sound plays where the fitted
// pictures show the same source time: a key frame at each picture edit, the
// sound stretched evenly between them. At a removed frame the key frame is
// the dropped frame's source time at the time the next picture shows; at a
// repeated one, the repeated frame's source time at its second showing (the
// time the lip sync counts it at, app/outputs/LipSync.h). The sound therefore
// never plays before its picture and at most a frame after it: it falls
// behind by up to a frame towards each removal and catches up at it, and
// runs up to a frame late after each repeat, the repeat's frame drawn out:
//
//   pictures   |0 1 2 3|5 6 7 8|10 ...      frames 4 and 9 removed
//   key frames (4, 4) (9, 8) ...             source frame -> output frame
//   sound      0 ........ 4 ........ 9       plays 5 frames' sound in 4
//
//   pictures   |0 1 2 3|3 4 5 6|             frame 3 repeated
//   key frames (3, 4) ...                    frame 3's sound plays where it shows again
//
// Every audio track gets the same map (the inputs' streams play the same
// edits). Without pictures the sound is stretched evenly onto the target.

#include <memory>
#include <optional>
#include <vector>

#include "Spindle/Sequence.h"
#include "api/Tuning.h"
#include "media/read/Source.h"
#include "outputs/LipSync.h"
#include "outputs/SoundStretches.h"

namespace app::fit {

// The clips of every audio track (TrackItemRecord, clips only), as the
// sequence held them before the module edited it.
using SoundClips = std::vector<std::vector<Spindle::TrackItemRecord>>;

SoundClips TakeSoundClips(const Spindle::Sequence& sequence);

struct StretchedSound {
    std::vector<SoundStretch> stretches;  // of the first audio track (the others have the same)
    std::optional<LipSync> lipSync;       // with pictures: how far the sound runs from them
};

// Replaces the clips (and crossfades) of every audio track of the fitted
// sequence, ended at `end`, by `original`'s, retimed to follow video track
// 0, or without pictures, evenly from `sourceDuration` to `end`; the kept
// ranges (--keep, in the sequence's time) play as recorded. `sources`
// are the inputs, in order (for the stretches' input numbers). Throws
// std::runtime_error naming the input when one has sound but no pictures
// while others have pictures.
StretchedSound StretchSoundToPictures(Spindle::Sequence& sequence, const SoundClips& original,
                                      const std::vector<std::shared_ptr<media::Source>>& sources, quorl::TickTime sourceDuration, quorl::TickTime end,
                                      const std::vector<Snugfit::KeptRange>& kept);

}  // namespace app::fit
