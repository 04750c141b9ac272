/*
 * Mixes the audio clips of a sequence into caller-supplied buffers by summing decoded source
 * samples on the calling thread. Loading the library registers a callback that gives an audio
 * track group its render source. That source takes a context, which holds only settings, and makes
 * a generator from it; the generator does the work in RenderInto. Between calls a generator keeps
 * its play head, its open readers and its scratch arrays, so it carries state that belongs to one
 * stream of requests. Process-wide atomic counters record contexts, generators and renders.
 */
#include "Cantle/AudioRenderer.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>

#include "Spindle/SampleMap.h"
#include "Spindle/Sequence.h"
#include "Vesk/Component.h"
#include "media/read/Source.h"

namespace Cantle {
namespace {

// Division rounding towards minus infinity, where C++ rounds towards zero. With 1000 ticks per
// sample, tick 2500 lies in sample 2 and tick -1 in sample -1; plain division would put tick -1 in
// sample 0. The divisor must not be zero.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Reads from a source at most this many samples at a time, so the scratch of
// a generator stays small whatever the context's block size.
constexpr std::int64_t kMaxChunk = 65536;

// Relaxed: plain event counts, read only after the work they count.
std::atomic<std::uint64_t> gContexts{0}, gGenerators{0}, gRenders{0};

class RenderContextImpl final : public Vesk::CountedObject<RenderContextImpl, IAudioRenderContext> {
public:
    // The table is static and returned by reference, so it outlives every object and keeps its
    // array length in the type.
    static const auto& Interfaces() {
        static constexpr Vesk::InterfaceEntry<RenderContextImpl> table[] = {
            Vesk::Entry<RenderContextImpl, IAudioRenderContext>(IAudioRenderContext::kIID),
            Vesk::Entry<RenderContextImpl, IAudioRenderContext>(Vesk::kIID_VeskUnknown),
        };
        return table;
    }
    explicit RenderContextImpl(AudioRenderSettings s) : settings(std::move(s)) {}

    // Only records the call: generators size their own scratch and open readers on demand, so
    // there is nothing to set up here.
    Vesk::Result PrepareContext() override {
        prepared = true;
        return Vesk::kResultSuccess;
    }
    bool IsPrepared() override { return prepared; }
    const AudioRenderSettings& GetSettings() override { return settings; }

private:
    friend class Vesk::CountedObject<RenderContextImpl, IAudioRenderContext>;
    ~RenderContextImpl() override = default;
    // Const, so the reference from GetSettings shows the same values for as long as the context
    // lives.
    const AudioRenderSettings settings;
    bool prepared = false;
};

class RenderSourceImpl;

class GeneratorImpl final : public Vesk::CountedObject<GeneratorImpl, IAudioGenerator> {
public:
    static const auto& Interfaces() {
        static constexpr Vesk::InterfaceEntry<GeneratorImpl> table[] = {
            Vesk::Entry<GeneratorImpl, IAudioGenerator>(IAudioGenerator::kIID),
            Vesk::Entry<GeneratorImpl, IAudioGenerator>(Vesk::kIID_VeskUnknown),
        };
        return table;
    }
    // Reads the block size through this->context because the parameter has already been moved
    // from; this relies on context being declared before chunk. The clamp gives 1 to 65536, and a
    // block size of 0 becomes 1, since a chunk of 0 would keep the read loop from advancing.
    GeneratorImpl(Spindle::Sequence& seq, Vesk::InterfaceRef<IAudioRenderContext> context)
        : seq(seq),
          context(std::move(context)),
          chunk(std::min<std::int64_t>(kMaxChunk, std::max<std::int64_t>(1, this->context->GetSettings().blockSize))) {}

    void SetStartTime(const quorl::TickTime& start) override { playHead = start; }
    Vesk::Result RenderInto(const quorl::TickTime& start, AudioBuffer& buffer, const void* reserved) override;

private:
    friend class Vesk::CountedObject<GeneratorImpl, IAudioGenerator>;
    ~GeneratorImpl() override = default;

    // Members are destroyed in reverse order, so the reader goes before the source it reads from.
    // Holding the source also keeps its address from being reused, which the map's raw pointer key
    // depends on.
    struct OpenReader {
        std::shared_ptr<media::Source> source;  // keeps the source alive with its reader
        std::unique_ptr<media::AudioReader> reader;
    };
    media::AudioReader& ReaderFor(const std::shared_ptr<media::Source>& source, int rate, int channels);

    // Not owned: the sequence must outlive the generator.
    Spindle::Sequence& seq;
    const Vesk::InterfaceRef<IAudioRenderContext> context;
    const std::int64_t chunk;
    quorl::TickTime playHead = quorl::kTime_Zero;
    std::map<const media::Source*, OpenReader> readers;
    std::vector<std::vector<float>> scratch;
    std::vector<float*> scratchPointers;
};

// Opens a reader on the first request for a source and returns the same one afterwards, so clips
// cut from one source share a reader. If OpenAudio throws, no entry is added and a later call
// tries again.
media::AudioReader& GeneratorImpl::ReaderFor(const std::shared_ptr<media::Source>& source, int rate, int channels) {
    auto it = readers.find(source.get());
    if (it == readers.end()) it = readers.emplace(source.get(), OpenReader{source, source->OpenAudio(rate, channels)}).first;
    return *it->second.reader;
}

Vesk::Result GeneratorImpl::RenderInto(const quorl::TickTime& start, AudioBuffer& buffer, const void*) {
    gRenders.fetch_add(1, std::memory_order_relaxed);
    // Clearing first is what makes gaps silent, and the mix below adds to what the buffer holds.
    // It also leaves silence behind when the rate check fails.
    buffer.Clear();
    const Spindle::SequenceSettings& settings = seq.Settings();
    const quorl::FrameRate rate = settings.audioSampleRate;
    if (rate <= 0) return Vesk::kResultFailed;
    const quorl::TickTime from = start == quorl::kTime_Invalid ? playHead : start;
    // The sample containing `from`: floor, also for times before zero.
    const std::int64_t first = FloorDiv(from.GetTicks(), rate);
    const std::int64_t count = buffer.GetUseSize();
    const int sourceChannels = static_cast<int>(std::max<std::uint32_t>(settings.audioChannels, 1));
    // Buffer channels beyond the sequence's stay silent, and sequence channels beyond the buffer's
    // are decoded but not mixed.
    const std::uint32_t mixChannels = std::min<std::uint32_t>(buffer.GetChannelCount(), static_cast<std::uint32_t>(sourceChannels));
    // The rate is in ticks per sample, so dividing the ticks of a second by it gives samples per
    // second, the form OpenAudio takes.
    const int perSecond = static_cast<int>(quorl::kTicksPerSecond / rate);

    // Allocated on the first call and again only if the channel count changes. The pointers are
    // collected after the assignment, as it replaces the arrays they point into.
    if (scratch.size() != static_cast<std::size_t>(sourceChannels)) {
        scratch.assign(static_cast<std::size_t>(sourceChannels), std::vector<float>(static_cast<std::size_t>(chunk)));
        scratchPointers.clear();
        for (auto& s : scratch) scratchPointers.push_back(s.data());
    }

    const std::size_t tracks = seq.TrackCount(Spindle::kMediaType_Audio);
    for (std::size_t track = 0; track < tracks; ++track) {
        for (const Spindle::ClipPlacement& clip : seq.Clips(Spindle::kMediaType_Audio, track)) {
            if (!clip.source || !clip.source->Info().hasAudio) continue;
            const Spindle::ClipSamples samples = Spindle::ClipSamplesAt(clip.start, clip.end, clip.sourceIn, rate);
            // Intersects the clip with the request, both half-open ranges of sequence samples. A
            // clip over 100 to 200 and a request for 100 samples from 150 give 150 to 200, which
            // fills output positions 0 to 49.
            const std::int64_t kBegin = std::max(samples.first, first);
            const std::int64_t kEnd = std::min(samples.end, first + count);
            if (kBegin >= kEnd) continue;
            const std::int64_t sourceOffset = samples.sourceOffset;
            media::AudioReader& reader = ReaderFor(clip.source, perSecond, sourceChannels);
            // Advances chunk by chunk: 50 samples with a chunk of 32 are read as 32 and then 18.
            // The source offset turns a sequence sample into a source sample, while subtracting
            // first gives the position in the buffer.
            for (std::int64_t k = kBegin; k < kEnd;) {
                const std::int64_t m = std::min(chunk, kEnd - k);
                reader.Read(k + sourceOffset, m, scratchPointers.data());
                for (std::uint32_t c = 0; c < mixChannels; ++c) {
                    float* out = buffer.GetChannel(c) + (k - first);
                    const float* in = scratch[c].data();
                    for (std::int64_t j = 0; j < m; ++j) out[j] += in[j];
                }
                k += m;
            }
        }
    }
    // Set to a sample boundary, so the next request with kTime_Invalid continues without gap or
    // overlap. A failed rate check or a throwing read leaves the play head where it was.
    playHead = quorl::TickTime(first + count, rate);
    return Vesk::kResultSuccess;
}

class RenderSourceImpl final : public Vesk::CountedObject<RenderSourceImpl, IAudioRenderSource> {
public:
    static const auto& Interfaces() {
        static constexpr Vesk::InterfaceEntry<RenderSourceImpl> table[] = {
            Vesk::Entry<RenderSourceImpl, IAudioRenderSource>(IAudioRenderSource::kIID),
            Vesk::Entry<RenderSourceImpl, IAudioRenderSource>(Vesk::kIID_VeskUnknown),
        };
        return table;
    }
    // The sequence owns this object (through its extension cache) and outlives it.
    explicit RenderSourceImpl(Spindle::Sequence& seq) : seq(seq) {}

    Vesk::Result GetAudioSampleRate(quorl::FrameRate* out) override {
        if (!out) return Vesk::kResultFailed;
        *out = seq.Settings().audioSampleRate;
        return Vesk::kResultSuccess;
    }
    std::uint32_t GetChannelCount() override { return seq.Settings().audioChannels; }
    Vesk::Result CreateAudioGenerator(Vesk::InterfaceRef<IAudioRenderContext> context, Vesk::InterfaceRef<IAudioGenerator>* out) override {
        if (!out || !context) return Vesk::kResultFailed;
        const AudioRenderSettings& s = context->GetSettings();
        // Refused before anything is created, so *out keeps its previous value.
        if (s.realTime || !s.mixTracks) return Vesk::kResultFailed;
        *out = Vesk::CreateCounted<IAudioGenerator, GeneratorImpl>(seq, std::move(context));
        gGenerators.fetch_add(1, std::memory_order_relaxed);
        return *out ? Vesk::kResultSuccess : Vesk::kResultFailed;
    }

private:
    friend class Vesk::CountedObject<RenderSourceImpl, IAudioRenderSource>;
    ~RenderSourceImpl() override = default;
    Spindle::Sequence& seq;
};

// Registered when the host library is loaded, before any sequence exists.
[[maybe_unused]] const bool gRegistered = (RegisterAudioRenderSource(), true);

}  // namespace

Vesk::Result AudioRendererFactory::CreateAudioRenderContext(std::uint32_t blockSize, bool realTime, bool scrubbing, quorl::TickTime preroll,
                                                            quorl::TickTime postroll, std::int32_t bufferCount, quorl::TickTime latency,
                                                            const Prefetcher* prefetcher, const tessel::ImmutableString& name, bool mixTracks,
                                                            bool convertRate, bool convertChannels, bool silenceGaps, quorl::RenderQuality quality,
                                                            Vesk::InterfaceRef<IAudioRenderContext>* out) {
    if (!out) return Vesk::kResultFailed;
    AudioRenderSettings s;
    s.blockSize = blockSize;
    s.realTime = realTime;
    s.scrubbing = scrubbing;
    s.preroll = preroll;
    s.postroll = postroll;
    s.bufferCount = bufferCount;
    s.latency = latency;
    // A null prefetcher leaves the default settings, with read-ahead disabled.
    if (prefetcher) s.prefetcher = *prefetcher;
    s.name = name;
    s.mixTracks = mixTracks;
    s.convertRate = convertRate;
    s.convertChannels = convertChannels;
    s.silenceGaps = silenceGaps;
    s.quality = quality;
    *out = Vesk::CreateCounted<IAudioRenderContext, RenderContextImpl>(std::move(s));
    gContexts.fetch_add(1, std::memory_order_relaxed);
    return *out ? Vesk::kResultSuccess : Vesk::kResultFailed;
}

// Three separate loads, so the values need not belong to one instant while other threads are
// rendering.
AudioRendererCounters GetAudioRendererCounters() {
    return {gContexts.load(std::memory_order_relaxed), gGenerators.load(std::memory_order_relaxed), gRenders.load(std::memory_order_relaxed)};
}

void RegisterAudioRenderSource() {
    // The callback answers for audio groups only; for another media type it returns an empty
    // reference.
    Spindle::RegisterTrackGroupExtension(IAudioRenderSource::kIID, [](Spindle::Sequence& seq, const Brio::MediaType& type) {
        if (type != Spindle::kMediaType_Audio) return Vesk::InterfaceRef<Vesk::VeskUnknown>();
        return Vesk::CreateCounted<Vesk::VeskUnknown, RenderSourceImpl>(seq);
    });
}

}  // namespace Cantle
