// The host's video renderer on the media engine.
//
//   RequestFrame ──▶ requests (FIFO) ──decode thread──▶ jobs ──converter threads──▶ client
//                                       PictureAt              Convert, then OnFrameRendered
//
// Decoding is sequential per source and is the slowest step, so it runs on
// one thread with the decoder's own threads; scaling and converting to VUYA
// run on several. The decode thread stays at most a few frames ahead of
// delivery, so frames reach the client close to request order and little is
// held in memory, however many requests are queued.
//
// The threads work on a shared State, never on the driver object: the last
// reference to the client (which owns the driver) may be dropped on a driver
// thread, destroying the driver there; the State then outlives the driver
// until that thread has left.

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "Brio/LumaRenderedFrame.h"
#include "Brio/VuyaRenderedFrame.h"
#include "Glint/FrameWatch.h"
#include "Glint/IRenderDriver.h"
#include "Glint/IVideoCleanStarts.h"
#include "Spindle/Sequence.h"
#include "Vesk/ClassRegistry.h"
#include "Vesk/Component.h"
#include "tessel/Cpus.h"
#include "media/read/Source.h"

namespace Glint {
namespace {

using quorl::TickTime;
using Layers = std::vector<std::vector<Spindle::ClipPlacement>>;  // video tracks, bottom first

// --- the cut list, the renderer and the render source ------------------------------

// The video clips of a sequence as they stand now.
std::shared_ptr<const Layers> VideoLayers(const Spindle::Sequence& seq) {
    auto layers = std::make_shared<Layers>();
    for (std::size_t i = 0, n = seq.TrackCount(Spindle::kMediaType_Video); i < n; ++i) layers->push_back(seq.Clips(Spindle::kMediaType_Video, i));
    return layers;
}

// A sequence's cut list. The sequence keeps this object for its life, so it
// reads the tracks afresh each time a renderer is made from it.
class SequenceCutlist final : public Vesk::CountedObject<SequenceCutlist, Brio::IRenderableCutlistProvider> {
public:
    static constexpr Vesk::Guid kClassID{"4C7E1F20-93B5-4A6D-8E02-7D1A5B3C9F41"};
    static const auto& Interfaces() {
        static constexpr Vesk::InterfaceEntry<SequenceCutlist> table[] = {
            Vesk::Entry<SequenceCutlist, Brio::IRenderableCutlistProvider>(Brio::IRenderableCutlistProvider::kIID),
            Vesk::Entry<SequenceCutlist, Brio::IRenderableCutlistProvider>(kClassID),
            Vesk::Entry<SequenceCutlist, Brio::IRenderableCutlistProvider>(Vesk::kIID_VeskUnknown),
        };
        return table;
    }
    explicit SequenceCutlist(const Spindle::Sequence& seq) : seq_(seq) {}
    const Spindle::Sequence& Sequence() const { return seq_; }
    // The video clips as they stand now.
    std::shared_ptr<const Layers> Snapshot() const { return VideoLayers(seq_); }

private:
    const Spindle::Sequence& seq_;
};

// Renders the cut list as it stood when the renderer was made.
class SequenceRenderer final : public Vesk::CountedObject<SequenceRenderer, IAcceleratedSequenceRenderer> {
public:
    static constexpr Vesk::Guid kClassID{"4C7E1F20-93B5-4A6D-8E02-7D1A5B3C9F42"};
    static const auto& Interfaces() {
        static constexpr Vesk::InterfaceEntry<SequenceRenderer> table[] = {
            Vesk::Entry<SequenceRenderer, IAcceleratedSequenceRenderer>(IAcceleratedSequenceRenderer::kIID),
            Vesk::Entry<SequenceRenderer, IAcceleratedSequenceRenderer>(kClassID),
            Vesk::Entry<SequenceRenderer, IAcceleratedSequenceRenderer>(Vesk::kIID_VeskUnknown),
        };
        return table;
    }
    SequenceRenderer(std::shared_ptr<const Layers> l, const Spindle::Sequence* seq) : layers(std::move(l)), sequence(seq) {}
    std::shared_ptr<const Layers> layers;  // null: nothing to render
    const Spindle::Sequence* sequence;     // whose frames these are, for its watches (never read through)
};

class VideoRenderSource final : public Vesk::CountedObject<VideoRenderSource, Brio::IVideoRenderSource> {
public:
    static const auto& Interfaces() {
        static constexpr Vesk::InterfaceEntry<VideoRenderSource> table[] = {
            Vesk::Entry<VideoRenderSource, Brio::IVideoRenderSource>(Brio::IVideoRenderSource::kIID),
            Vesk::Entry<VideoRenderSource, Brio::IVideoRenderSource>(Vesk::kIID_VeskUnknown),
        };
        return table;
    }
    explicit VideoRenderSource(const Brio::Rect& bounds) : bounds_(bounds) {}
    // The sequence's frame size, width in the high half.
    std::uint64_t GetFrameInfo() override {
        return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(bounds_.right - bounds_.left)) << 32) |
               static_cast<std::uint32_t>(bounds_.bottom - bounds_.top);
    }

private:
    Brio::Rect bounds_;
};

// Where a render of the sequence can start afresh: each clip's start and its
// source's keyframes inside it, where that clip is the one shown.
class VideoCleanStarts final : public Vesk::CountedObject<VideoCleanStarts, IVideoCleanStarts> {
public:
    static const auto& Interfaces() {
        static constexpr Vesk::InterfaceEntry<VideoCleanStarts> table[] = {
            Vesk::Entry<VideoCleanStarts, IVideoCleanStarts>(IVideoCleanStarts::kIID),
            Vesk::Entry<VideoCleanStarts, IVideoCleanStarts>(Vesk::kIID_VeskUnknown),
        };
        return table;
    }
    explicit VideoCleanStarts(const Spindle::Sequence& seq) : seq_(seq) {}
    std::vector<TickTime> GetCleanStartTimes() override;
    std::uint64_t GetReaderBytes() override;

private:
    const Spindle::Sequence& seq_;
};

constexpr Vesk::Guid kRendererKind_Software{"4C7E1F20-93B5-4A6D-8E02-7D1A5B3C9F43"};

// --- the driver ----------------------------------------------------------------------

using tessel::threads::UsableCpus;

struct Request {
    TickTime time;
    std::uint64_t id;
    void* context;
    bool luma;  // the luma plane alone (kPixelFormat_Y_8u), not VUYA
};

struct Job {
    Request request;
    bool failed = false;
    std::shared_ptr<const media::Picture> picture;  // null and not failed: black
    media::VideoReader* reader = nullptr;
};

struct State {
    std::mutex mutex;
    std::condition_variable decodeWake;   // requests, room ahead, a cancel, stop
    std::condition_variable convertWake;  // jobs, stop
    std::deque<Request> requests;
    std::deque<Job> jobs;
    std::size_t inFlight = 0;   // decoded (or failed) but not yet answered
    std::size_t lookAhead = 8;  // most frames in flight at once
    unsigned threadShare = 0;   // threads of each decoder and converters at most; 0: by the usable CPUs
    std::uint64_t nextId = 0;
    std::uint64_t cancelBelow = 0;  // requests with a smaller id are to be failed
    bool stop = false;
    int width = 0, height = 0;
    std::shared_ptr<const Layers> layers;
    const Spindle::Sequence* sequence = nullptr;
    Vesk::WeakReference<IRenderFrameClient> client;

    // Decode thread only: one reader per source and size. The reader keeps
    // its source alive, so a key is never reused for another source.
    struct OpenReader {
        std::shared_ptr<media::Source> source;
        std::unique_ptr<media::VideoReader> reader;
    };
    std::map<std::tuple<const media::Source*, int, int>, OpenReader> readers;
};

// The clip on the topmost video track covering t (clips of a track are in
// timeline order and do not overlap), or null.
const Spindle::ClipPlacement* ClipAt(const Layers& layers, TickTime t) {
    for (auto layer = layers.rbegin(); layer != layers.rend(); ++layer) {
        auto it = std::upper_bound(layer->begin(), layer->end(), t, [](TickTime v, const Spindle::ClipPlacement& c) { return v < c.start; });
        if (it == layer->begin()) continue;
        --it;
        if (t >= it->start && t < it->end && it->source) return &*it;
    }
    return nullptr;
}

void DecodeLoop(std::shared_ptr<State> s) {
    std::unique_lock lock(s->mutex);
    for (;;) {
        s->decodeWake.wait(
            lock, [&] { return s->stop || (!s->requests.empty() && (s->requests.front().id < s->cancelBelow || s->inFlight < s->lookAhead)); });
        if (s->stop) return;
        if (s->requests.front().id < s->cancelBelow) {
            std::vector<Request> cancelled;
            while (!s->requests.empty() && s->requests.front().id < s->cancelBelow) {
                cancelled.push_back(s->requests.front());
                s->requests.pop_front();
            }
            Vesk::InterfaceRef<IRenderFrameClient> client = s->client.Lock();
            lock.unlock();
            if (client) {
                try {
                    for (const Request& r : cancelled) client->OnFrameFailed(r.id, r.context, r.time);
                    client->OnRenderEvent(kRenderEvent_RequestsCancelled);
                } catch (const std::exception&) {
                }
            }
            client.Reset();
            lock.lock();
            continue;
        }
        Job job;
        job.request = s->requests.front();
        s->requests.pop_front();
        ++s->inFlight;
        const std::shared_ptr<const Layers> layers = s->layers;
        const int w = s->width, h = s->height;
        const int decoderThreads = static_cast<int>(s->threadShare);
        lock.unlock();

        try {
            const Spindle::ClipPlacement* clip = layers ? ClipAt(*layers, job.request.time) : nullptr;
            // An output frame of no pixels needs no decoding: it is an empty black frame.
            if (clip && w > 0 && h > 0) {
                auto& open = s->readers[{clip->source.get(), w, h}];
                if (!open.reader) {
                    open.reader = decoderThreads > 0 ? clip->source->OpenVideoThreads(w, h, decoderThreads) : clip->source->OpenVideo(w, h);
                    // Requests are decoded in the order made, and clients make
                    // them in time order: frames kept behind would only hold
                    // decoder buffers (a step back still lands, by a seek).
                    open.reader->KeepFramesBehind(0);
                    open.source = clip->source;
                }
                job.reader = open.reader.get();
                job.picture = open.reader->PictureAt(clip->sourceIn + (job.request.time - clip->start));
                // A frame that did not decode cleanly is not one to measure:
                // its request fails (its picture still shows in an export).
                job.failed = job.picture == nullptr || job.picture->damaged;
            } else {
                job.failed = layers == nullptr;
            }
        } catch (const std::exception&) {
            // A source that cannot be opened or decoded fails its frames; the
            // client decides what a missing frame means.
            job.failed = true;
        }

        lock.lock();
        s->jobs.push_back(std::move(job));
        s->convertWake.notify_one();
    }
}

media::VuyaFrame Black(int w, int h) {
    media::VuyaFrame f;
    f.width = w;
    f.height = h;
    f.rowBytes = 4 * w;
    f.pixels.resize(static_cast<std::size_t>(f.rowBytes) * h);
    // Video-range black: V and U at the midpoint, Y 16, opaque.
    for (std::size_t i = 0; i < f.pixels.size(); i += 4) f.pixels[i] = 128, f.pixels[i + 1] = 128, f.pixels[i + 2] = 16, f.pixels[i + 3] = 255;
    return f;
}

media::LumaFrame BlackLuma(int w, int h) {
    media::LumaFrame f;
    f.width = w;
    f.height = h;
    f.rowBytes = w;
    f.pixels.assign(static_cast<std::size_t>(w) * h, 16);
    return f;
}

void ConvertLoop(std::shared_ptr<State> s) {
    std::map<media::VideoReader*, std::unique_ptr<media::FrameConverter>> converters;
    std::unique_lock lock(s->mutex);
    for (;;) {
        s->convertWake.wait(lock, [&] { return s->stop || !s->jobs.empty(); });
        if (s->stop) return;
        Job job = std::move(s->jobs.front());
        s->jobs.pop_front();
        const int w = s->width, h = s->height;
        const Spindle::Sequence* sequence = s->sequence;
        Vesk::InterfaceRef<IRenderFrameClient> client = s->client.Lock();
        lock.unlock();

        Vesk::InterfaceRef<Brio::IRenderedFrame> frame;
        if (!job.failed) {
            try {
                media::FrameConverter* converter = nullptr;
                if (job.picture) {
                    auto& made = converters[job.reader];
                    if (!made) made = job.reader->CreateConverter();
                    converter = made.get();
                }
                if (job.request.luma) {
                    media::LumaFrame picture;
                    if (converter)
                        converter->ConvertLuma(*job.picture, picture);
                    else
                        picture = BlackLuma(w, h);
                    frame = Brio::LumaRenderedFrame::Create(std::move(picture));
                } else {
                    media::VuyaFrame picture;
                    if (converter)
                        converter->Convert(*job.picture, picture);
                    else
                        picture = Black(w, h);
                    frame = Brio::VuyaRenderedFrame::Create(std::move(picture));
                }
            } catch (const std::exception&) {
                frame.Reset();
            }
        }
        job.picture.reset();
        NotifyFrameWatches(sequence, job.request.time, frame);
        if (client) {
            // The client's faults stay with the client: an exception must not
            // end this thread (and the process with it).
            try {
                if (frame)
                    client->OnFrameRendered(job.request.id, job.request.context, job.request.time, std::move(frame));
                else
                    client->OnFrameFailed(job.request.id, job.request.context, job.request.time);
            } catch (const std::exception&) {
            }
        }
        // May destroy the client and with it the driver; only State is used below.
        client.Reset();

        lock.lock();
        --s->inFlight;
        s->decodeWake.notify_one();
    }
}

class RenderDriver final : public Vesk::CountedObject<RenderDriver, IRenderDriver, IRenderDriverThreads> {
public:
    static const auto& Interfaces() {
        static constexpr Vesk::InterfaceEntry<RenderDriver> table[] = {
            Vesk::Entry<RenderDriver, IRenderDriver>(IRenderDriver::kIID),
            Vesk::Entry<RenderDriver, IRenderDriverThreads>(IRenderDriverThreads::kIID),
            Vesk::Entry<RenderDriver, IRenderDriver>(kClassID_RenderDriver),
            Vesk::Entry<RenderDriver, IRenderDriver>(Vesk::kIID_VeskUnknown),
        };
        return table;
    }

    RenderDriver() : state_(std::make_shared<State>()) {}

    void SetOutputFrame(const Brio::Rect& frame, std::uint64_t) override {
        std::lock_guard lock(state_->mutex);
        state_->width = std::max(0, frame.right - frame.left);
        state_->height = std::max(0, frame.bottom - frame.top);
    }

    Vesk::InterfaceRef<IAcceleratedSequenceRenderer> SetRenderer(const Vesk::InterfaceRef<IAcceleratedSequenceRenderer>& renderer) override {
        std::shared_ptr<const Layers> layers;
        const Spindle::Sequence* sequence = nullptr;
        void* concrete = nullptr;
        if (renderer && renderer->QueryInterfaceUncounted(SequenceRenderer::kClassID, &concrete) == Vesk::kResultSuccess) {
            auto* r = static_cast<SequenceRenderer*>(static_cast<IAcceleratedSequenceRenderer*>(concrete));
            layers = r->layers;
            sequence = r->sequence;
        }
        std::lock_guard lock(state_->mutex);
        state_->layers = std::move(layers);
        state_->sequence = sequence;
        return std::exchange(renderer_, renderer);
    }

    void SetOptionA(bool) override {}
    void SetOptionB(std::int32_t) override {}
    void SetOptionC(bool) override {}
    // Request order is always kept as far as the converter threads allow.
    void SetOptionD(bool) override {}
    void SetOptionE(bool) override {}

    void SetFrameClient(Vesk::InterfaceRef<IRenderFrameClient> client) override {
        Vesk::WeakReference<IRenderFrameClient> weak(client);
        client.Reset();
        std::lock_guard lock(state_->mutex);
        state_->client = std::move(weak);
    }

    Vesk::Result RequestFrame(const TickTime& time, quorl::FrameRate, Vesk::InterfaceRef<Brio::IVideoRenderSource>,
                              const std::vector<quorl::PixelFormat>& formats, bool, std::int32_t, void* context,
                              Vesk::InterfaceRef<Brio::IRenderedFrame>*, std::int32_t*) override {
        // The first of the formats asked for that this driver renders.
        const auto format = std::find_if(formats.begin(), formats.end(),
                                         [](quorl::PixelFormat f) { return f == Brio::kPixelFormat_VUYA_4444_8u || f == Brio::kPixelFormat_Y_8u; });
        if (format == formats.end()) return Vesk::kResultFailed;
        std::lock_guard lock(state_->mutex);
        if (!renderer_ || !state_->layers || state_->width <= 0 || state_->height <= 0) return Vesk::kResultFailed;
        StartThreads();
        state_->requests.push_back(Request{time, state_->nextId++, context, *format == Brio::kPixelFormat_Y_8u});
        if (state_->requests.size() == 1) state_->decodeWake.notify_one();
        return Vesk::kRenderResultPending;
    }

    void CancelRequests() override {
        std::lock_guard lock(state_->mutex);
        state_->cancelBelow = state_->nextId;
        state_->decodeWake.notify_one();
    }

    void SetThreadShare(std::uint32_t threads) override {
        std::lock_guard lock(state_->mutex);
        state_->threadShare = threads;
    }

private:
    friend class Vesk::CountedObject<RenderDriver, IRenderDriver, IRenderDriverThreads>;
    ~RenderDriver() override {
        {
            std::lock_guard lock(state_->mutex);
            state_->stop = true;
        }
        state_->decodeWake.notify_all();
        state_->convertWake.notify_all();
        for (auto& t : threads_) {
            // The driver may die on one of its own threads (see the top of
            // the file): that thread leaves by itself once it returns here.
            if (t.get_id() == std::this_thread::get_id())
                t.detach();
            else
                t.join();
        }
    }

    // Under the state's mutex.
    void StartThreads() {
        if (!threads_.empty()) return;
        const unsigned cpus = state_->threadShare > 0 ? std::min(state_->threadShare, UsableCpus()) : UsableCpus();
        // With a share, half of it rounded up: a driver with 3 decoder
        // threads keeps 2 converters busy (scaling a 1080p picture down costs
        // about half of decoding it), where 1 would hold the decoder back.
        const unsigned converters = state_->threadShare > 0 ? std::clamp((cpus + 1) / 2, 1u, 8u) : std::clamp(cpus / 2, 1u, 8u);
        // A driver with a share is one of several at once: fewer pictures
        // decoded ahead of its converters, each a full-size decoder buffer.
        state_->lookAhead = state_->threadShare > 0 ? 2 * converters + 1 : 2 * converters + 4;
        threads_.emplace_back(DecodeLoop, state_);
        for (unsigned i = 0; i < converters; ++i) threads_.emplace_back(ConvertLoop, state_);
    }

    std::shared_ptr<State> state_;
    Vesk::InterfaceRef<IAcceleratedSequenceRenderer> renderer_;
    std::vector<std::thread> threads_;
};

std::uint64_t VideoCleanStarts::GetReaderBytes() {
    const std::shared_ptr<const Layers> layers = VideoLayers(seq_);
    std::uint64_t most = 0;
    for (const auto& layer : *layers)
        for (const Spindle::ClipPlacement& clip : layer)
            if (clip.source) most = std::max(most, clip.source->ReaderIndexBytes());
    return most;
}

std::vector<TickTime> VideoCleanStarts::GetCleanStartTimes() {
    const std::shared_ptr<const Layers> layers = VideoLayers(seq_);
    std::vector<TickTime> times;
    for (const auto& layer : *layers) {
        for (const Spindle::ClipPlacement& clip : layer) {
            if (!clip.source) continue;
            const auto shown = [&](TickTime t) { return ClipAt(*layers, t) == &clip; };
            if (shown(clip.start)) times.push_back(clip.start);
            for (const TickTime& key : clip.source->CleanStartTimes()) {
                const TickTime t = clip.start + (key - clip.sourceIn);
                if (key > clip.sourceIn && t < clip.end && shown(t)) times.push_back(t);
            }
        }
    }
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());
    return times;
}

}  // namespace

Vesk::InterfaceRef<IRenderDriver> CreateRenderDriver() { return Vesk::CreateCounted<IRenderDriver, RenderDriver>(); }

tessel::utility::Guid GetCurrentAcceleratedSequenceRendererID() { return kRendererKind_Software; }

Vesk::InterfaceRef<IAcceleratedSequenceRenderer> CreateAcceleratedRenderer(const tessel::utility::Guid& rendererId,
                                                                           const Vesk::InterfaceRef<Brio::IRenderableCutlistProvider>& provider, bool,
                                                                           const tessel::ImmutableString&) {
    if (rendererId != kRendererKind_Software) return {};
    std::shared_ptr<const Layers> layers;
    const Spindle::Sequence* sequence = nullptr;
    void* concrete = nullptr;
    if (provider && provider->QueryInterfaceUncounted(SequenceCutlist::kClassID, &concrete) == Vesk::kResultSuccess) {
        const auto* cutlist = static_cast<SequenceCutlist*>(static_cast<Brio::IRenderableCutlistProvider*>(concrete));
        layers = cutlist->Snapshot();
        sequence = &cutlist->Sequence();
    }
    return Vesk::CreateCounted<IAcceleratedSequenceRenderer, SequenceRenderer>(std::move(layers), sequence);
}

void RegisterRenderComponents() {
    static std::once_flag once;
    std::call_once(once, [] {
        Vesk::RegisterClassFactory(kClassID_RenderDriver, [] { return Vesk::InterfaceRef<Vesk::VeskUnknown>(CreateRenderDriver()); });
        Spindle::RegisterSequenceExtension(Brio::IRenderableCutlistProvider::kIID, [](Spindle::Sequence& seq) {
            return Vesk::InterfaceRef<Vesk::VeskUnknown>(Vesk::CreateCounted<Brio::IRenderableCutlistProvider, SequenceCutlist>(std::as_const(seq)));
        });
        Spindle::RegisterTrackGroupExtension(IVideoCleanStarts::kIID, [](Spindle::Sequence& seq, const Brio::MediaType& type) {
            if (type != Spindle::kMediaType_Video) return Vesk::InterfaceRef<Vesk::VeskUnknown>();
            return Vesk::InterfaceRef<Vesk::VeskUnknown>(Vesk::CreateCounted<IVideoCleanStarts, VideoCleanStarts>(std::as_const(seq)));
        });
        Spindle::RegisterTrackGroupExtension(Brio::IVideoRenderSource::kIID, [](Spindle::Sequence& seq, const Brio::MediaType& type) {
            if (type != Spindle::kMediaType_Video) return Vesk::InterfaceRef<Vesk::VeskUnknown>();
            return Vesk::InterfaceRef<Vesk::VeskUnknown>(
                Vesk::CreateCounted<Brio::IVideoRenderSource, VideoRenderSource>(seq.Settings().frameBounds));
        });
    });
}

namespace {
// The host registers its components when its library is loaded.
const bool kRegistered = (RegisterRenderComponents(), true);
}  // namespace

}  // namespace Glint
