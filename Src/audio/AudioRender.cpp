/*
 * Reads the mixed sound of a sequence in stages that must run in order: the constructor finds the
 * audio group's render source, CreateContext makes the context, CreateGenerator passes that
 * context to the source, and only then can buffers be filled. Render and the function returned by
 * Function share RenderWith, so both size the buffer alike. A missing object throws, while a
 * failed creation comes back as a result.
 */
#include "audio/AudioRender.h"

namespace Snugfit {

namespace {

void RenderWith(const Vesk::InterfaceRef<Cantle::IAudioGenerator>& generator, quorl::FrameRate sampleLength, quorl::TickTime start,
                quorl::TickTime duration, Cantle::AudioBuffer& buffer) {
    // The length is set before rendering because the generator is given no other sample count;
    // sampleLength is a divisor and must not be zero.
    buffer.SetUseSize(duration.GetTicks() / sampleLength);
    generator.Required()->RenderInto(start, buffer, nullptr);
}

}  // namespace

AudioRender::AudioRender(const Vesk::InterfaceRef<Spindle::ISequence>& sequence) {
    group = sequence.Required()->GetTrackGroup(Spindle::kMediaType_Audio);
    group.Required();
    source = group.Query<Cantle::IAudioRenderSource>();
    source.Required();
    source->GetAudioSampleRate(&sampleLength);
    channels = source->GetChannelCount();
}

bool AudioRender::Available(const Vesk::InterfaceRef<Spindle::ISequence>& sequence) {
    const Vesk::InterfaceRef<Spindle::ITrackGroup> audio = sequence.Required()->GetTrackGroup(Spindle::kMediaType_Audio);
    // A missing group or render source gives false here, but a missing sequence still throws.
    return audio && audio.Query<Cantle::IAudioRenderSource>();
}

std::uint32_t AudioRender::MinuteOfSamples(quorl::FrameRate sampleLength) {
    if (sampleLength <= 0) return 0;
    // With sampleLength at a 48000th of a second this is 48000 * 60 = 2880000 samples.
    return static_cast<std::uint32_t>((quorl::kTicksPerSecond / sampleLength) * 60);
}

Vesk::Result AudioRender::Start(std::uint32_t blockSize) {
    const Vesk::Result result = CreateContext(blockSize);
    return Vesk::Failed(result) ? result : CreateGenerator();
}

Vesk::Result AudioRender::CreateContext(std::uint32_t blockSize) {
    Cantle::Prefetcher prefetcher;
    prefetcher.sequential = true;
    return Cantle::AudioRendererFactory::CreateAudioRenderContext(blockSize, false, false, quorl::kTime_Zero, quorl::kTime_Zero, 16,
                                                                  quorl::kTime_Zero, &prefetcher, tessel::ImmutableString(), true, true, true, true,
                                                                  5, &context);
}

Vesk::Result AudioRender::CreateGenerator() {
    const Vesk::Result result = source->CreateAudioGenerator(context, &generator);
    // Prepared once its generators exist, whether or not one was made.
    context.Required()->PrepareContext();
    // Checked only after the context is prepared; on failure the start time is left unset.
    if (Vesk::Failed(result)) return result;
    generator.Required()->SetStartTime(quorl::kTime_Zero);
    return Vesk::kResultSuccess;
}

void AudioRender::Render(quorl::TickTime start, quorl::TickTime duration, Cantle::AudioBuffer& buffer) const {
    RenderWith(generator, sampleLength, start, duration, buffer);
}

IAudioCutAligner::RenderFunction AudioRender::Function() const {
    // Copies, not this, are captured, so the function may outlive the object. It keeps the
    // generator present now, so call this after CreateGenerator.
    const Vesk::InterfaceRef<Cantle::IAudioGenerator> held = generator;
    const quorl::FrameRate length = sampleLength;
    return [held, length](quorl::TickTime start, quorl::TickTime duration, Cantle::AudioBuffer& buffer) {
        RenderWith(held, length, start, duration, buffer);
    };
}

}  // namespace Snugfit
