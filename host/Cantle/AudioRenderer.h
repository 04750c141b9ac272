#pragma once
// The host's audio renderer: a render context carries the settings of one
// rendering job; the audio render source of a sequence's audio track group
// creates generators that mix the sequence's audio tracks into AudioBuffers.
//
//   sequence ── audio track group ──QueryInterface(kIID)──▶ IAudioRenderSource
//        CreateAudioGenerator(context) ──▶ IAudioGenerator ──RenderInto──▶ AudioBuffer
//
// A generator renders on the caller's thread. It keeps one reader per clip
// source open across calls, so rendering forward in consecutive requests
// decodes every source sample once; a request that jumps makes the reader seek.

#include <cstdint>
#include <vector>

#include "Cantle/AudioBuffer.h"
#include "Vesk/InterfaceRef.h"
#include "quorl/TickTime.h"
#include "tessel/Strings.h"

namespace Cantle {

// Read-ahead settings of a render context. This renderer decodes on the
// calling thread when a request arrives, so it records them and reads none.
struct Prefetcher {
    Prefetcher() = default;
    void* client = nullptr;  // told of finished read-ahead (none here)
    bool enabled = false;
    std::vector<quorl::TickTime> ranges;  // start times to read ahead of; empty: from the play head
    quorl::TickTime lookAhead = quorl::kTime_Zero;
    quorl::TickTime lookBehind = quorl::kTime_Zero;
    bool loop = false;
    bool sequential = false;  // requests are expected to move forward
};

// Everything CreateAudioRenderContext was given, in its order.
struct AudioRenderSettings {
    std::uint32_t blockSize = 0;  // most samples a generator reads from a source at once
    bool realTime = false;        // pace rendering to the clock (not supported: must be false)
    bool scrubbing = false;
    quorl::TickTime preroll = quorl::kTime_Zero;
    quorl::TickTime postroll = quorl::kTime_Zero;
    std::int32_t bufferCount = 0;
    quorl::TickTime latency = quorl::kTime_Zero;
    Prefetcher prefetcher;
    tessel::ImmutableString name;
    bool mixTracks = true;        // sum the tracks (false is not supported)
    bool convertRate = true;      // sources of another rate are resampled
    bool convertChannels = true;  // sources of another layout are remixed
    bool silenceGaps = true;      // where no clip plays the output is silence
    quorl::RenderQuality quality = 0;
};

class IAudioRenderContext : public Vesk::VeskUnknown {
public:
    static constexpr Vesk::Guid kIID{"0B6C2D7E-3A41-4F8B-9E52-7C1D0A6E4B31"};
    // Readies the context for its generators; once, after creating them.
    virtual Vesk::Result PrepareContext() = 0;
    virtual bool IsPrepared() = 0;
    virtual const AudioRenderSettings& GetSettings() = 0;
};

class IAudioGenerator : public Vesk::VeskUnknown {
public:
    static constexpr Vesk::Guid kIID{"0B6C2D7E-3A41-4F8B-9E52-7C1D0A6E4B32"};
    // Moves the play head (where a RenderInto with kTime_Invalid starts).
    virtual void SetStartTime(const quorl::TickTime& start) = 0;
    // Fills buffer.GetUseSize() samples of each of the buffer's channels with
    // the mix of the sequence's audio tracks, 32-bit float at the sequence's
    // sample rate, from the sample that contains `start` (kTime_Invalid: from
    // the play head); silence where no clip plays. Which source sample a
    // clip plays at which sample is the sequence's rule (Spindle/SampleMap.h),
    // the exporter's too. Moves the play head to the
    // end of what it rendered. `reserved` must be null. Returns 0.
    // Read failures of a source throw std::runtime_error. Caller's thread.
    virtual Vesk::Result RenderInto(const quorl::TickTime& start, AudioBuffer& buffer, const void* reserved) = 0;
};

// Answered by a sequence's audio track group.
class IAudioRenderSource : public Vesk::VeskUnknown {
public:
    static constexpr Vesk::Guid kIID{"E2520795-ED7E-45F4-B5A7-AB94C457E375"};
    // Ticks per audio sample of the sequence.
    virtual Vesk::Result GetAudioSampleRate(quorl::FrameRate* out) = 0;
    virtual std::uint32_t GetChannelCount() = 0;
    // A generator for the sequence, positioned at its start. kResultFailed for
    // an empty context or settings this renderer cannot honour (real time,
    // unmixed tracks); *out is then left empty.
    virtual Vesk::Result CreateAudioGenerator(Vesk::InterfaceRef<IAudioRenderContext> context, Vesk::InterfaceRef<IAudioGenerator>* out) = 0;
};

class AudioRendererFactory {
public:
    // A new render context with these settings in *out. Returns 0, or
    // kResultFailed for a null out pointer.
    static Vesk::Result CreateAudioRenderContext(std::uint32_t blockSize, bool realTime, bool scrubbing, quorl::TickTime preroll,
                                                 quorl::TickTime postroll, std::int32_t bufferCount, quorl::TickTime latency,
                                                 const Prefetcher* prefetcher, const tessel::ImmutableString& name, bool mixTracks, bool convertRate,
                                                 bool convertChannels, bool silenceGaps, quorl::RenderQuality quality,
                                                 Vesk::InterfaceRef<IAudioRenderContext>* out);
};

// How many contexts and generators this process has created and how many
// RenderInto calls generators have served: for tests and diagnostics.
struct AudioRendererCounters {
    std::uint64_t contexts = 0, generators = 0, renders = 0;
};
AudioRendererCounters GetAudioRendererCounters();

// Makes every sequence's audio track group answer IAudioRenderSource. The
// host library does this when it is loaded; calling it again does no harm.
void RegisterAudioRenderSource();

}  // namespace Cantle
