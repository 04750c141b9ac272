/*
 * Asks the module's stages for an aligner and render function over one sequence's sound, and turns
 * a refusal into an exception worded for the user.
 */
#include "fit/SequenceAligner.h"

#include <stdexcept>

#include "fit/ModuleLoader.h"

namespace app {

SequenceAligner AlignerFor(const Vesk::InterfaceRef<Spindle::ISequence>& sequence, const std::string& what, const Snugfit::Tuning& tuning) {
    SequenceAligner a;
    const Vesk::Result r = ModuleStages()->CreateSequenceAligner(sequence, tuning, &a.aligner, &a.render);
    if (r == Vesk::kResultNoInterface) throw std::runtime_error("the host's audio renderer is not available");
    // A success code with a null aligner is refused too, so callers never receive an empty one.
    if (Vesk::Failed(r) || !a.aligner) throw std::runtime_error("the audio renderer refused to render " + what + ": " + Vesk::ResultName(r));
    return a;
}

}  // namespace app
