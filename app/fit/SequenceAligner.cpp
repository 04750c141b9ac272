#include "fit/SequenceAligner.h"

#include <stdexcept>

#include "fit/ModuleLoader.h"
#include "Cantle/AudioRenderer.h"

namespace app {

SequenceAligner AlignerFor(const Vesk::InterfaceRef<Spindle::ISequence>& sequence, const std::string& what, const Snugfit::Tuning& tuning) {
    auto source = sequence->GetTrackGroup(Spindle::kMediaType_Audio).Query<Cantle::IAudioRenderSource>();
    if (!source) throw std::runtime_error("the host's audio renderer is not available");
    quorl::FrameRate sampleLength = 0;
    source->GetAudioSampleRate(&sampleLength);
    SequenceAligner a;
    a.aligner = ModuleStages()->CreateAudioCutAligner(sampleLength, source->GetChannelCount(), tuning);
    if (!a.aligner) throw std::runtime_error("the module made no audio aligner for " + what);

    Cantle::Prefetcher prefetcher;
    prefetcher.sequential = true;
    Vesk::InterfaceRef<Cantle::IAudioRenderContext> context;
    Vesk::Result r = Cantle::AudioRendererFactory::CreateAudioRenderContext(a.aligner->GetRenderBlockSize(), false, false, quorl::kTime_Zero,
                                                                            quorl::kTime_Zero, 16, quorl::kTime_Zero, &prefetcher,
                                                                            tessel::ImmutableString(), true, true, true, true, 5, &context);
    Vesk::InterfaceRef<Cantle::IAudioGenerator> generator;
    if (!Vesk::Failed(r)) r = source->CreateAudioGenerator(context, &generator);
    if (Vesk::Failed(r) || !generator) throw std::runtime_error("the audio renderer refused to render " + what + ": " + Vesk::ResultName(r));
    context->PrepareContext();
    generator->SetStartTime(quorl::kTime_Zero);
    a.render = [context, generator, sampleLength](quorl::TickTime start, quorl::TickTime duration, Cantle::AudioBuffer& buffer) {
        buffer.SetUseSize(duration.GetTicks() / sampleLength);
        generator->RenderInto(start, buffer, nullptr);
    };
    return a;
}

}  // namespace app
