#include "fit/SequenceAligner.h"

#include <stdexcept>

#include "audio/AudioCutAligner.h"
#include "audio/AudioRender.h"

namespace app {

SequenceAligner AlignerFor(const Vesk::InterfaceRef<Spindle::ISequence>& sequence, const std::string& what) {
    if (!Snugfit::AudioRender::Available(sequence)) throw std::runtime_error("the host's audio renderer is not available");
    Snugfit::AudioRender audio(sequence);
    SequenceAligner a;
    a.aligner = Snugfit::AudioCutAligner::Create(audio.SampleLength(), audio.Channels());
    const Vesk::Result r = audio.Start(a.aligner->GetRenderBlockSize());
    if (Vesk::Failed(r)) throw std::runtime_error("the audio renderer refused to render " + what + ": " + Vesk::ResultName(r));
    a.render = audio.Function();
    return a;
}

}  // namespace app
