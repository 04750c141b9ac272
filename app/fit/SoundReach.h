#pragma once
// The audio aligner on a sequence's mixed sound, as the app runs it outside
// a fit: for `align`, and for how far the audio edits of a failed fit without
// pictures got.

#include <string>

#include "IAudioCutAligner.h"
#include "Spindle/ISequence.h"
#include "quorl/TickTime.h"

namespace app {

// An aligner for the sequence's sound and a render function of the
// sequence's mixed sound through the host's renderer (which it keeps alive).
struct SequenceAligner {
    Vesk::InterfaceRef<Snugfit::IAudioCutAligner> aligner;
    Snugfit::IAudioCutAligner::RenderFunction render;
};
// Throws std::runtime_error, naming `what`, when the sound cannot be rendered.
SequenceAligner AlignerFor(const Vesk::InterfaceRef<Spindle::ISequence>& sequence, const std::string& what);

struct SoundReach {
    quorl::TickTime asked;   // the planned time to remove or repeat
    quorl::TickTime placed;  // what the audio edits found room for
};

// The planner of a run without video (equidistant, at the no-video planning
// rate) and the audio aligner, with the tuning in force, on `sequence` as it
// was before the fit edited it.
SoundReach ReachOfSoundEdits(const Vesk::InterfaceRef<Spindle::ISequence>& sequence, quorl::TickTime target);

}  // namespace app
