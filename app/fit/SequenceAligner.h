#pragma once
// The audio aligner on a sequence's mixed sound, as `align` runs it outside
// a fit.

#include <string>

#include "api/IAudioCutAligner.h"
#include "api/Tuning.h"
#include "Spindle/ISequence.h"
#include "quorl/TickTime.h"

namespace app {

// An aligner for the sequence's sound and a render function of the
// sequence's mixed sound through the host's renderer (which it keeps alive).
struct SequenceAligner {
    Vesk::InterfaceRef<Snugfit::IAudioCutAligner> aligner;
    Snugfit::IAudioCutAligner::RenderFunction render;
};
// The aligner is the module's (ModuleStages), with `tuning`. Throws
// std::runtime_error, naming `what`, when the sound cannot be rendered.
SequenceAligner AlignerFor(const Vesk::InterfaceRef<Spindle::ISequence>& sequence, const std::string& what, const Snugfit::Tuning& tuning);

}  // namespace app
