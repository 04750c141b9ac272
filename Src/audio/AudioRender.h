#pragma once
// A sequence's mixed sound through the host's audio renderer, as the
// aligner and the sound measurement read it: the render source of the audio
// track group, a render context and one generator, and a render function of
// the aligner's form.

#include <cstdint>

#include "api/IAudioCutAligner.h"
#include "Cantle/AudioRenderer.h"
#include "Spindle/ISequence.h"
#include "Vesk/InterfaceRef.h"
#include "quorl/TickTime.h"

namespace Snugfit {

class AudioRender {
public:
    // The sequence's audio track group and its render source, with their
    // sample length and channel count. Throws Vesk::NullInterfaceException
    // when the sequence, its audio group or the group's render source is
    // missing (Available says whether they are there).
    explicit AudioRender(const Vesk::InterfaceRef<Spindle::ISequence>& sequence);

    // Whether the sequence's audio track group answers the host's renderer.
    static bool Available(const Vesk::InterfaceRef<Spindle::ISequence>& sequence);
    // The samples of one minute at `sampleLength` ticks a sample (0 without
    // a positive length): the render block the aligner asks for.
    static std::uint32_t MinuteOfSamples(quorl::FrameRate sampleLength);

    // Ticks per sample (as the source says; not checked) and channels.
    quorl::FrameRate SampleLength() const { return sampleLength; }
    std::uint32_t Channels() const { return channels; }
    const Vesk::InterfaceRef<Spindle::ITrackGroup>& Group() const { return group; }

    // Creates the render context, reading at most `blockSize` samples of a
    // source at once and expecting requests to move forward, and the
    // generator, its play head at zero. 0, or the renderer's failure (then
    // nothing may be rendered).
    Vesk::Result Start(std::uint32_t blockSize);
    // Start in its two steps, for a caller that may stop between them: the
    // context, then the generator (which prepares the context).
    Vesk::Result CreateContext(std::uint32_t blockSize);
    Vesk::Result CreateGenerator();
    // After Start: the mix over [start, start + duration) into `buffer`, its
    // used size set to the samples of `duration`.
    void Render(quorl::TickTime start, quorl::TickTime duration, Cantle::AudioBuffer& buffer) const;
    // Render as a function that holds the generator (and through it the
    // context) for as long as it lives.
    IAudioCutAligner::RenderFunction Function() const;

private:
    // Released in the reverse order: generator, context, render source, group.
    Vesk::InterfaceRef<Spindle::ITrackGroup> group;
    Vesk::InterfaceRef<Cantle::IAudioRenderSource> source;
    Vesk::InterfaceRef<Cantle::IAudioRenderContext> context;
    Vesk::InterfaceRef<Cantle::IAudioGenerator> generator;
    quorl::FrameRate sampleLength = 0;
    std::uint32_t channels = 0;
};

}  // namespace Snugfit
