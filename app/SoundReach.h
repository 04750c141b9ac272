#pragma once
// How far the audio edits of a fit without pictures get: the module's plan
// and placement run again on the unedited sequence, for a failed fit's message.

#include "Spindle/ISequence.h"
#include "quorl/TickTime.h"

namespace app {

struct SoundReach {
    quorl::TickTime asked;   // the planned time to remove or repeat
    quorl::TickTime placed;  // what the audio edits found room for
};

// The planner of a run without video (equidistant, at the no-video planning
// rate) and the audio aligner, with the tuning in force, on `sequence` as it
// was before the fit edited it. Throws std::runtime_error when the sound
// cannot be rendered.
SoundReach ReachOfSoundEdits(const Vesk::InterfaceRef<Spindle::ISequence>& sequence, quorl::TickTime target);

}  // namespace app
