// ISnugfitStages: the stage objects a run uses, made one at a time with the tuning given.

#include "SnugfitProcessor.h"
#include "analysis/VideoAnalyzer.h"
#include "audio/AudioCutAligner.h"
#include "audio/AudioRender.h"
#include "planning/CutOptimizer.h"
#include "planning/CutPointsTimeTransform.h"

namespace Snugfit {

// Builds the stages as interface references, mostly by passing straight through to a factory. The
// analyzer, planners and audio aligner receive the given tuning, while the time transform depends
// on the cut list alone. CreateSequenceAligner is the one with an order to keep: the audio's
// sample length and channel count shape the aligner, and the aligner's block size is then needed
// to start the render.
Vesk::InterfaceRef<IVideoAnalyzer> SnugfitProcessor::CreateVideoAnalyzer(const Tuning& given) { return VideoAnalyzer::Create(given); }

Vesk::InterfaceRef<ICutOptimizer> SnugfitProcessor::CreatePlanner(PlannerChoice choice, const Tuning& given) {
    switch (choice) {
        case PlannerChoice::kEquidistant:
            return WithTuning(CreateCutOptimizerEquidistant(), given);
        case PlannerChoice::kEnergy:
            return WithTuning(CreateCutOptimizerEnergyMinimization(), given);
        case PlannerChoice::kGreedy:
            break;
    }
    // Reached by kGreedy and by a value that matches no case, so the greedy planner is also the
    // fallback.
    return WithTuning(CreateCutOptimizerGreedy(), given);
}

Vesk::InterfaceRef<IAudioCutAligner> SnugfitProcessor::CreateAudioCutAligner(quorl::FrameRate sampleLength, std::uint32_t channels,
                                                                             const Tuning& given) {
    return AudioCutAligner::Create(sampleLength, channels, given);
}

Vesk::Result SnugfitProcessor::CreateSequenceAligner(const Vesk::InterfaceRef<Spindle::ISequence>& sequence, const Tuning& given,
                                                     Vesk::InterfaceRef<IAudioCutAligner>* alignerOut, IAudioCutAligner::RenderFunction* render) {
    if (!alignerOut || !render) Vesk::ThrowNullInterface();
    // Has its own result code, so a caller can tell a sequence without usable audio from an
    // aligner that could not be made.
    if (!AudioRender::Available(sequence)) return Vesk::kResultNoInterface;
    AudioRender audio(sequence);
    auto made = CreateAudioCutAligner(audio.SampleLength(), audio.Channels(), given);
    if (!made) return Vesk::kResultFailed;
    const Vesk::Result result = audio.Start(made->GetRenderBlockSize());
    // The outputs are written only past this point, as a pair: a failed result leaves both of the
    // caller's variables as they were.
    if (Vesk::Failed(result)) return result;
    *alignerOut = made;
    *render = audio.Function();
    return Vesk::kResultSuccess;
}

Vesk::InterfaceRef<Brio::ITimeTransform> SnugfitProcessor::CreateTimeTransform(const CutPointListRef& cuts) {
    return CreateCutPointsTimeTransform(cuts);
}

}  // namespace Snugfit
