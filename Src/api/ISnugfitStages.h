#pragma once
// The module's stages one at a time, for a host that runs one on its own
// (the program's analyze, plan, align and map): each object is the one a run
// of the processor would use, with the tuning given. Reached from the
// processor's ISnugfit with a query for kIID.

#include <cstdint>

#include "api/CutPoint.h"
#include "api/IAudioCutAligner.h"
#include "api/ICutOptimizer.h"
#include "api/IVideoAnalyzer.h"
#include "api/Tuning.h"
#include "Brio/ITimeTransform.h"
#include "Spindle/ISequence.h"
#include "Vesk/InterfaceRef.h"

namespace Snugfit {

// The planners a host may ask for: the two of the tuning's Planner, and the
// one a sequence without video is planned with.
enum class PlannerChoice { kGreedy, kEnergy, kEquidistant };

class ISnugfitStages : public Vesk::VeskUnknown {
public:
    static constexpr Vesk::Guid kIID{"C4A7E913-2B6D-4F08-8E15-9D3B72A6F041"};

    // Each returns a new object holding its only reference, or an empty one.
    virtual Vesk::InterfaceRef<IVideoAnalyzer> CreateVideoAnalyzer(const Tuning& tuning) = 0;
    virtual Vesk::InterfaceRef<ICutOptimizer> CreatePlanner(PlannerChoice choice, const Tuning& tuning) = 0;
    // An aligner for sound of `channels` channels, one sample every `sampleLength` ticks.
    virtual Vesk::InterfaceRef<IAudioCutAligner> CreateAudioCutAligner(quorl::FrameRate sampleLength, std::uint32_t channels,
                                                                       const Tuning& tuning) = 0;
    // An aligner for the sequence's mixed sound (its rate and channels) in
    // *aligner, and in *render that sound through the host's audio renderer
    // as the aligner reads it (the function keeps the renderer alive). 0;
    // kResultNoInterface when the sequence's audio track group does not
    // answer the renderer; or the renderer's failure (then *aligner and
    // *render are left).
    virtual Vesk::Result CreateSequenceAligner(const Vesk::InterfaceRef<Spindle::ISequence>& sequence, const Tuning& tuning,
                                               Vesk::InterfaceRef<IAudioCutAligner>* aligner, IAudioCutAligner::RenderFunction* render) = 0;
    // The source-to-output time transform of a cut list (the one Process hands back).
    virtual Vesk::InterfaceRef<Brio::ITimeTransform> CreateTimeTransform(const CutPointListRef& cuts) = 0;
};

}  // namespace Snugfit
