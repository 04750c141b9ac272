#include "media/Exporter.h"

#include <algorithm>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "Cantle/IAudioTransition.h"
#include "tessel/Cpus.h"

namespace media {

namespace {

using quorl::TickTime;

// The nearest index, halves going up: floor(ticks / unit + 1/2), with floor
// division also for negative times, so a time before 0 maps to a negative
// index rather than to 0.
std::int64_t NearestIndex(std::int64_t ticks, std::int64_t unit) {
    std::int64_t x = ticks + unit / 2;
    std::int64_t q = x / unit;
    if (x % unit != 0 && x < 0) --q;
    return q;
}

std::int64_t CeilIndex(std::int64_t ticks, std::int64_t unit) { return ticks <= 0 ? 0 : (ticks + unit - 1) / unit; }

// One clip as rendered: its own range and, where a transition lies over one of
// its joins, the range stretched over the transition and the transition
// weighting it there.
struct Segment {
    Source* source = nullptr;
    TickTime sourceIn, start, end;
    TickTime from, to;                          // rendered range: [start, end) widened by the transitions
    const Spindle::TransitionPlacement* fadeIn = nullptr;   // over the join at `start`
    const Spindle::TransitionPlacement* fadeOut = nullptr;  // over the join at `end`
};

struct TrackPlan {
    std::vector<Spindle::TransitionPlacement> transitions;  // owned here; segments point in
    std::vector<Segment> segments;
    // Bounds of the rendered ranges in ticks, for finding the segments that
    // reach a time without visiting all: reach[i] is the latest `to` of
    // segments [0, i], floor[i] the earliest `from` of segments [i, n).
    std::vector<std::int64_t> reach, floor;
};

// The segments of a plan that may render anything in [a, b), as an index
// range in timeline order: those before it end (`to`) at or before a, those
// after it begin (`from`) at or after b. `units` turns ticks into the units
// of a and b (it must not decrease as the ticks grow).
template <class Units>
std::pair<std::size_t, std::size_t> Window(const TrackPlan& plan, std::int64_t a, std::int64_t b, const Units& units) {
    const auto first = std::partition_point(plan.reach.begin(), plan.reach.end(), [&](std::int64_t to) { return units(to) <= a; });
    const auto last = std::partition_point(plan.floor.begin(), plan.floor.end(), [&](std::int64_t from) { return units(from) < b; });
    const std::size_t i = static_cast<std::size_t>(first - plan.reach.begin()), j = static_cast<std::size_t>(last - plan.floor.begin());
    return {i, std::max(i, j)};
}

// The window of the segments that cover the time t.
std::pair<std::size_t, std::size_t> WindowAt(const TrackPlan& plan, TickTime t) {
    return Window(plan, t.GetTicks(), t.GetTicks() + 1, [](std::int64_t ticks) { return ticks; });
}

// A transition belongs to the join of two abutting clips that lies within it
// (the one nearest its middle, should several). A transition with no such
// join has nothing to blend and is left out.
// The segments point into `transitions`; moving a TrackPlan moves that
// vector's storage with it, so the pointers stay valid.
TrackPlan PlanTrack(const std::vector<Spindle::ClipPlacement>& clips, std::vector<Spindle::TransitionPlacement> transitions) {
    TrackPlan plan;
    plan.transitions = std::move(transitions);
    for (const auto& c : clips) {
        if (!c.source || !(c.end > c.start)) continue;
        Segment s;
        s.source = c.source.get();
        s.sourceIn = c.sourceIn;
        s.start = s.from = c.start;
        s.end = s.to = c.end;
        plan.segments.push_back(s);
    }
    // Clips come in timeline order without overlapping, so their ends are in
    // order too and the joins within a transition are found by a search.
    const bool endsInOrder = std::is_sorted(plan.segments.begin(), plan.segments.end(), [](const Segment& a, const Segment& b) { return a.end < b.end; });
    for (const auto& t : plan.transitions) {
        if (!(t.end > t.start)) continue;
        const std::int64_t middle2 = t.start.GetTicks() + t.end.GetTicks();
        std::size_t best = plan.segments.size();
        std::int64_t bestDistance = INT64_MAX;
        std::size_t i = 0;
        if (endsInOrder)
            i = static_cast<std::size_t>(std::partition_point(plan.segments.begin(), plan.segments.end(), [&](const Segment& a) { return a.end < t.start; }) -
                                         plan.segments.begin());
        for (; i + 1 < plan.segments.size(); ++i) {
            if (endsInOrder && plan.segments[i].end > t.end) break;
            const Segment& a = plan.segments[i];
            const Segment& b = plan.segments[i + 1];
            if (a.end != b.start || a.end < t.start || a.end > t.end || a.fadeOut || b.fadeIn) continue;
            const std::int64_t d = std::abs(2 * a.end.GetTicks() - middle2);
            if (d < bestDistance) {
                bestDistance = d;
                best = i;
            }
        }
        if (best == plan.segments.size()) continue;
        Segment& a = plan.segments[best];
        Segment& b = plan.segments[best + 1];
        a.fadeOut = &t;
        a.to = std::max(a.end, t.end);
        b.fadeIn = &t;
        b.from = std::min(b.start, t.start);
    }
    const std::size_t n = plan.segments.size();
    plan.reach.resize(n);
    plan.floor.resize(n);
    for (std::size_t i = 0; i < n; ++i) plan.reach[i] = std::max(i > 0 ? plan.reach[i - 1] : INT64_MIN, plan.segments[i].to.GetTicks());
    for (std::size_t i = n; i-- > 0;) plan.floor[i] = std::min(i + 1 < n ? plan.floor[i + 1] : INT64_MAX, plan.segments[i].from.GetTicks());
    return plan;
}

// Progress through a transition, 0 at its start and 1 at its end.
float Progress(const Spindle::TransitionPlacement& t, TickTime at) {
    return static_cast<float>((at - t.start) / (t.end - t.start));
}

// One source's pictures for the export: its reader, its converter and the
// few pictures last decoded, so that a request just behind the reader (the
// other side of a join) is answered without sending the reader back.
class VideoTap {
public:
    VideoTap(Source& source, int width, int height, std::size_t keep)
        : reader_(source.OpenVideo(width, height)), keep_(keep) {
        const SourceInfo& info = source.Info();
        if (!info.variableFrameRate) frameTicks_ = info.frameRate;
    }

    std::shared_ptr<const Picture> At(TickTime t) {
        for (auto it = kept_.rbegin(); it != kept_.rend(); ++it)
            if (Covers(*it, t)) return it->picture;
        Entry e{t, reader_->PictureAt(t)};
        kept_.push_back(e);
        if (kept_.size() > keep_) kept_.pop_front();
        return e.picture;
    }

    // A converter for one composing thread.
    std::unique_ptr<FrameConverter> CreateConverter() const { return reader_->CreateConverter(); }

private:
    struct Entry {
        TickTime request;
        std::shared_ptr<const Picture> picture;
    };
    // The frame shown at `request` has no successor up to `request`, so it is
    // also the frame shown at any time between its own start and `request`;
    // with a constant rate it is shown for one whole frame duration. A request
    // before the first frame got the first frame, as does any earlier one.
    bool Covers(const Entry& e, TickTime t) const {
        if (!e.picture) return t == e.request;
        const TickTime p = e.picture->sourceTime;
        if (p > e.request) return t <= e.request;
        if (t >= p && t <= e.request) return true;
        return frameTicks_ > 0 && t >= p && t < p + TickTime(frameTicks_);
    }

    std::unique_ptr<VideoReader> reader_;
    std::size_t keep_;
    quorl::FrameRate frameTicks_ = 0;
    std::deque<Entry> kept_;
};

// One source's sound for the export: a window of the samples last read, so
// that the two sides of a join (often the same file, a few samples apart)
// read from memory and the reader only ever moves forward.
class AudioTap {
public:
    AudioTap(Source& source, int rate, int channels, std::int64_t history)
        : reader_(source.OpenAudio(rate, channels)), channels_(channels), history_(history), window_(channels) {}

    // count samples from index `start` (may be negative: silence) into out[c][0..count).
    void Read(std::int64_t start, std::int64_t count, float* const* out) {
        if (count <= 0) return;
        if (start < 0) {
            const std::int64_t silent = std::min(count, -start);
            for (int c = 0; c < channels_; ++c) std::fill(out[c], out[c] + silent, 0.0f);
            if (silent == count) return;
            std::vector<float*> rest(channels_);
            for (int c = 0; c < channels_; ++c) rest[c] = out[c] + silent;
            Read(0, count - silent, rest.data());
            return;
        }
        const std::int64_t end = start + count;
        const std::int64_t windowEnd = first_ + length_;
        if (start < first_ || start > windowEnd + history_) {
            // Behind the window or far ahead: the reader has to jump.
            first_ = start;
            length_ = 0;
        }
        if (end > first_ + length_) Extend(end - (first_ + length_));
        for (int c = 0; c < channels_; ++c)
            std::memcpy(out[c], window_[c].data() + (start - first_), static_cast<std::size_t>(count) * sizeof(float));
        Trim();
    }

private:
    void Extend(std::int64_t n) {
        std::vector<float*> ptrs(channels_);
        for (int c = 0; c < channels_; ++c) {
            window_[c].resize(static_cast<std::size_t>(length_ + n));
            ptrs[c] = window_[c].data() + length_;
        }
        reader_->Read(first_ + length_, n, ptrs.data());
        length_ += n;
    }
    // Keeps `history_` samples behind the window's end; drops the rest only
    // once twice that has gathered, so the moves cost little per sample.
    void Trim() {
        if (length_ <= 2 * history_) return;
        const std::int64_t drop = length_ - history_;
        for (int c = 0; c < channels_; ++c) window_[c].erase(window_[c].begin(), window_[c].begin() + drop);
        first_ += drop;
        length_ -= drop;
    }

    std::unique_ptr<AudioReader> reader_;
    int channels_;
    std::int64_t history_;
    std::vector<std::vector<float>> window_;
    std::int64_t first_ = 0, length_ = 0;
};

// a = a x (1 - p) + b x p, in 8.8 fixed point with rounding: an even blend of
// 10 and 21 gives 16 (15.5 rounded up), never a drift towards either side.
void Blend(VuyaFrame& a, const VuyaFrame& b, float p) {
    const int wb = std::clamp(static_cast<int>(p * 256.0f + 0.5f), 0, 256);
    const int wa = 256 - wb;
    const std::size_t n = std::min(a.pixels.size(), b.pixels.size());
    std::uint8_t* x = a.pixels.data();
    const std::uint8_t* y = b.pixels.data();
    for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<std::uint8_t>((x[i] * wa + y[i] * wb + 128) >> 8);
}

// What one output picture is made of, decided on the exporting thread (which
// alone talks to the readers) and composed on a worker.
struct FrameJob {
    std::int64_t index = 0;
    int count = 0;                               // 0: black
    std::shared_ptr<const Picture> pictures[2];
    Source* sources[2] = {nullptr, nullptr};
    float blend = 0;                             // weight of the second picture
    std::vector<std::uint8_t> yuv;               // the composed 4:2:0 picture
    std::exception_ptr error;
    enum class State { Waiting, Composing, Done } state = State::Waiting;
};

// Converting decoded pictures to VUYA, blending dissolves and packing 4:2:0
// costs a few milliseconds a frame at 1080p; done on workers, it overlaps
// decoding and encoding instead of adding to them. Jobs are taken in order
// and handed back in order, so the file gets its frames in sequence.
class ComposePool {
public:
    ComposePool(int workers, int width, int height, const std::map<Source*, std::unique_ptr<VideoTap>>& taps)
        : width_(width), height_(height) {
        states_.resize(static_cast<std::size_t>(workers));
        for (Worker& w : states_)
            for (const auto& [source, tap] : taps) w.converters[source] = tap->CreateConverter();
        for (int i = 0; i < workers; ++i) threads_.emplace_back([this, i] { Work(states_[static_cast<std::size_t>(i)]); });
    }
    ~ComposePool() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        for (auto& t : threads_) t.join();
    }

    std::size_t Size() const {
        std::lock_guard lock(mutex_);
        return jobs_.size();
    }
    std::unique_ptr<FrameJob> Recycled() {
        std::lock_guard lock(mutex_);
        if (spare_.empty()) return std::make_unique<FrameJob>();
        auto job = std::move(spare_.back());
        spare_.pop_back();
        return job;
    }
    void Submit(std::unique_ptr<FrameJob> job) {
        job->state = FrameJob::State::Waiting;
        job->error = nullptr;
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        changed_.notify_all();
    }
    // The oldest job once composed.
    std::unique_ptr<FrameJob> TakeOldest() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !jobs_.empty() && jobs_.front()->state == FrameJob::State::Done; });
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        return job;
    }
    void GiveBack(std::unique_ptr<FrameJob> job) {
        job->pictures[0].reset();
        job->pictures[1].reset();
        std::lock_guard lock(mutex_);
        spare_.push_back(std::move(job));
    }

private:
    struct Worker {
        std::map<Source*, std::unique_ptr<FrameConverter>> converters;
        VuyaFrame a, b;
    };

    void Work(Worker& w) {
        std::unique_lock lock(mutex_);
        for (;;) {
            FrameJob* job = nullptr;
            changed_.wait(lock, [&] {
                if (stop_) return true;
                for (auto& j : jobs_)
                    if (j->state == FrameJob::State::Waiting) return (job = j.get()) != nullptr;
                return false;
            });
            if (stop_) return;
            job->state = FrameJob::State::Composing;
            lock.unlock();
            try {
                Compose(*job, w);
            } catch (...) {
                job->error = std::current_exception();
            }
            lock.lock();
            job->state = FrameJob::State::Done;
            changed_.notify_all();
        }
    }

    void Compose(FrameJob& job, Worker& w) {
        const std::size_t luma = static_cast<std::size_t>(width_) * height_;
        const std::size_t chroma = static_cast<std::size_t>(width_ / 2) * (height_ / 2);
        job.yuv.resize(luma + 2 * chroma);
        auto convert = [&](int i, VuyaFrame& dst) {
            if (!job.pictures[i]) return false;
            w.converters.at(job.sources[i])->Convert(*job.pictures[i], dst);
            return dst.width == width_ && dst.height == height_;
        };
        bool ok = job.count > 0 && convert(0, w.a);
        if (ok && job.count == 2) {
            if (convert(1, w.b)) Blend(w.a, w.b, job.blend);
        }
        if (!ok) {
            // Video-range black: Y 16, neutral chroma 128.
            std::fill(job.yuv.begin(), job.yuv.begin() + static_cast<std::ptrdiff_t>(luma), std::uint8_t{16});
            std::fill(job.yuv.begin() + static_cast<std::ptrdiff_t>(luma), job.yuv.end(), std::uint8_t{128});
            return;
        }
        std::uint8_t* y = job.yuv.data();
        VuyaToYuv420(w.a, Yuv420Planes{{y, y + luma, y + luma + chroma}, {width_, width_ / 2, width_ / 2}});
    }

    const int width_, height_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::unique_ptr<FrameJob>> jobs_;   // in frame order
    std::vector<std::unique_ptr<FrameJob>> spare_;
    bool stop_ = false;
    std::vector<Worker> states_;
    std::vector<std::thread> threads_;
};

class Export {
public:
    Export(Spindle::Sequence& seq, const std::string& output, const ExportOptions& options, const ExportProgress& progress,
           const std::atomic<bool>* cancel)
        : seq_(seq), output_(output), options_(options), progress_(progress), cancel_(cancel) {}

    ExportResult Run();

private:
    bool Cancelled() const { return cancel_ && cancel_->load(std::memory_order_relaxed); }
    void PlanFrame(std::int64_t k, FrameJob& job);
    void WriteOldest(ComposePool& pool, std::int64_t frames);
    void RenderAudio(std::int64_t n0, std::int64_t n1);
    void Prefetch(std::int64_t k);

    Spindle::Sequence& seq_;
    std::string output_;
    ExportOptions options_;
    const ExportProgress& progress_;
    const std::atomic<bool>* cancel_;

    int width_ = 0, height_ = 0, rate_ = 0, channels_ = 0;
    quorl::FrameRate frameTicks_ = 0, sampleTicks_ = 0;
    std::vector<TrackPlan> video_, audio_;
    std::map<Source*, std::unique_ptr<VideoTap>> videoTaps_;
    std::map<Source*, std::unique_ptr<AudioTap>> audioTaps_;
    const Spindle::TransitionPlacement* prefetched_ = nullptr;
    std::int64_t samplesDone_ = 0;
    std::vector<std::vector<float>> mix_, scratch_;
    std::unique_ptr<Writer> writer_;
};

// Frames on a transition ask for two pictures each, from both sides of the
// join: before the first frame of a transition, every picture it needs is
// fetched in source order, so each reader moves only forward; the taps keep
// them until they are shown.
void Export::Prefetch(std::int64_t k) {
    const TickTime t(k, frameTicks_);
    for (std::size_t track = video_.size(); track-- > 0;) {
        const Segment* fading = nullptr;
        bool any = false;
        const TrackPlan& plan = video_[track];
        const auto [first, last] = WindowAt(plan, t);
        for (std::size_t i = first; i < last; ++i) {
            const Segment& s = plan.segments[i];
            if (t < s.from || t >= s.to) continue;
            any = true;
            if (s.fadeOut && t >= s.fadeOut->start) fading = &s;
        }
        if (!any) continue;
        if (!fading || fading->fadeOut == prefetched_) return;
        const Spindle::TransitionPlacement& tr = *fading->fadeOut;
        prefetched_ = &tr;
        std::map<Source*, std::vector<TickTime>> wanted;
        for (std::int64_t j = k; TickTime(j, frameTicks_) < tr.end; ++j) {
            const TickTime at(j, frameTicks_);
            const auto [from, to] = WindowAt(plan, at);
            for (std::size_t i = from; i < to; ++i) {
                const Segment& s = plan.segments[i];
                if (at >= s.from && at < s.to) wanted[s.source].push_back(s.sourceIn + (at - s.start));
            }
        }
        for (auto& [source, times] : wanted) {
            std::sort(times.begin(), times.end());
            for (TickTime st : times) videoTaps_.at(source)->At(st);
        }
        return;
    }
}

void Export::PlanFrame(std::int64_t k, FrameJob& job) {
    const TickTime t(k, frameTicks_);
    job.index = k;
    job.count = 0;
    Prefetch(k);
    for (std::size_t track = video_.size(); track-- > 0;) {
        const Segment* layers[2] = {nullptr, nullptr};
        float weights[2] = {0, 0};
        int count = 0;
        const TrackPlan& plan = video_[track];
        const auto [first, last] = WindowAt(plan, t);
        for (std::size_t i = first; i < last; ++i) {
            const Segment& s = plan.segments[i];
            if (t < s.from || t >= s.to || count == 2) continue;
            float w = 1.0f;
            if (s.fadeIn && t < s.fadeIn->end) w *= Progress(*s.fadeIn, t);
            if (s.fadeOut && t >= s.fadeOut->start) w *= 1.0f - Progress(*s.fadeOut, t);
            layers[count] = &s;
            weights[count++] = w;
        }
        if (count == 0) continue;
        // Pictures are fetched in source order, for the same reason as in Prefetch.
        int order[2] = {0, 1};
        if (count == 2 && layers[0]->source == layers[1]->source &&
            layers[1]->sourceIn - layers[1]->start < layers[0]->sourceIn - layers[0]->start)
            std::swap(order[0], order[1]);
        for (int i = 0; i < count; ++i) {
            const Segment& s = *layers[order[i]];
            job.pictures[order[i]] = videoTaps_.at(s.source)->At(s.sourceIn + (t - s.start));
            job.sources[order[i]] = s.source;
        }
        job.count = count;
        const float total = weights[0] + weights[1];
        job.blend = count == 2 ? (total > 0 ? weights[1] / total : 0.5f) : 0.0f;
        return;
    }
}

// Hands the oldest composed picture to the file, then the sound up to that
// picture's end (sample n lies at n x sampleTicks), so the two stay interleaved.
void Export::WriteOldest(ComposePool& pool, std::int64_t frames) {
    std::unique_ptr<FrameJob> job = pool.TakeOldest();
    if (job->error) std::rethrow_exception(job->error);
    const std::size_t luma = static_cast<std::size_t>(width_) * height_;
    const std::size_t chroma = static_cast<std::size_t>(width_ / 2) * (height_ / 2);
    const std::uint8_t* y = job->yuv.data();
    writer_->WriteVideo(Yuv420View{{y, y + luma, y + luma + chroma}, {width_, width_ / 2, width_ / 2}});
    const std::int64_t k = job->index;
    pool.GiveBack(std::move(job));
    if (writer_->HasAudio()) {
        const std::int64_t until = TickTime(k + 1, frameTicks_).GetTicks() / sampleTicks_;
        if (until > samplesDone_) RenderAudio(samplesDone_, until);
        samplesDone_ = std::max(samplesDone_, until);
    }
    if (progress_) progress_(static_cast<float>(k + 1) / static_cast<float>(frames));
}

void Export::RenderAudio(std::int64_t n0, std::int64_t n1) {
    const std::int64_t n = n1 - n0;
    for (int c = 0; c < channels_; ++c) {
        mix_[c].assign(static_cast<std::size_t>(n), 0.0f);
        scratch_[c].resize(static_cast<std::size_t>(n));
    }
    std::vector<float*> sp(channels_);
    for (int c = 0; c < channels_; ++c) sp[c] = scratch_[c].data();
    const auto samples = [this](std::int64_t ticks) { return NearestIndex(ticks, sampleTicks_); };
    for (const TrackPlan& track : audio_) {
        const auto [first, last] = Window(track, n0, n1, samples);
        for (std::size_t k = first; k < last; ++k) {
            const Segment& s = track.segments[k];
            const std::int64_t from = NearestIndex(s.from.GetTicks(), sampleTicks_);
            const std::int64_t to = NearestIndex(s.to.GetTicks(), sampleTicks_);
            const std::int64_t lo = std::max(n0, from), hi = std::min(n1, to);
            if (lo >= hi) continue;
            // Timeline sample m plays source sample m + offset.
            const std::int64_t offset = NearestIndex((s.sourceIn - s.start).GetTicks(), sampleTicks_);
            audioTaps_.at(s.source)->Read(lo + offset, hi - lo, sp.data());
            // The transition object's own gains, at t = position / duration in samples.
            auto gainsOf = [&](const Spindle::TransitionPlacement* tr, Cantle::IAudioTransition** obj, std::int64_t* ts,
                               std::int64_t* te) {
                *obj = nullptr;
                if (!tr) return;
                void* q = nullptr;
                if (tr->object && tr->object->QueryInterfaceUncounted(Cantle::IAudioTransition::kIID, &q) == Vesk::kResultSuccess)
                    *obj = static_cast<Cantle::IAudioTransition*>(q);
                *ts = NearestIndex(tr->start.GetTicks(), sampleTicks_);
                *te = NearestIndex(tr->end.GetTicks(), sampleTicks_);
            };
            Cantle::IAudioTransition *in = nullptr, *out = nullptr;
            std::int64_t inStart = 0, inEnd = 0, outStart = 0, outEnd = 0;
            gainsOf(s.fadeIn, &in, &inStart, &inEnd);
            gainsOf(s.fadeOut, &out, &outStart, &outEnd);
            for (std::int64_t m = lo; m < hi; ++m) {
                float g = 1.0f;
                if (s.fadeIn && m < inEnd && inEnd > inStart) {
                    const float p = static_cast<float>(m - inStart) / static_cast<float>(inEnd - inStart);
                    float go = 0, gi = 1;
                    if (in) {
                        in->GetGains(p, &go, &gi);
                    } else {
                        gi = p;  // a transition that gives no gains: a plain linear fade
                    }
                    g *= gi;
                }
                if (s.fadeOut && m >= outStart && outEnd > outStart) {
                    const float p = static_cast<float>(m - outStart) / static_cast<float>(outEnd - outStart);
                    float go = 1, gi = 0;
                    if (out) {
                        out->GetGains(p, &go, &gi);
                    } else {
                        go = 1.0f - p;
                    }
                    g *= go;
                }
                const std::size_t i = static_cast<std::size_t>(m - lo), o = static_cast<std::size_t>(m - n0);
                for (int c = 0; c < channels_; ++c) mix_[c][o] += g * scratch_[c][i];
            }
        }
    }
    std::vector<const float*> mp(channels_);
    for (int c = 0; c < channels_; ++c) mp[c] = mix_[c].data();
    writer_->WriteAudio(mp.data(), n);
}

ExportResult Export::Run() {
    const Spindle::SequenceSettings& settings = seq_.Settings();
    width_ = settings.frameBounds.right - settings.frameBounds.left;
    height_ = settings.frameBounds.bottom - settings.frameBounds.top;
    frameTicks_ = settings.frameRate;
    sampleTicks_ = settings.audioSampleRate;
    channels_ = static_cast<int>(settings.audioChannels);
    if (frameTicks_ <= 0) throw std::runtime_error(output_ + ": the sequence has no frame rate");

    TickTime end = quorl::kTime_Zero;
    bool anyVideo = false, anyAudio = false;
    std::vector<std::string>& inputs = options_.encode.inputs;
    auto collect = [&](const Brio::MediaType& type, std::vector<TrackPlan>& plans, bool& any) {
        for (std::size_t i = 0; i < seq_.TrackCount(type); ++i) {
            auto clips = seq_.Clips(type, i);
            for (const auto& c : clips) {
                if (!c.source) continue;
                end = std::max(end, c.end);
                any = true;
                const std::string& name = c.source->Info().name;
                if (name.rfind("demo:", 0) != 0) inputs.push_back(name);
            }
            plans.push_back(PlanTrack(clips, seq_.Transitions(type, i)));
        }
    };
    collect(Spindle::kMediaType_Video, video_, anyVideo);
    collect(Spindle::kMediaType_Audio, audio_, anyAudio);
    if (!(end > quorl::kTime_Zero)) throw std::runtime_error(output_ + ": nothing to export: the sequence is empty");

    ExportResult result;
    result.duration = end;
    const bool wantVideo = anyVideo && !IsAudioOnlyOutput(output_);
    const bool wantAudio = anyAudio && channels_ > 0 && sampleTicks_ > 0;
    if (wantAudio) rate_ = static_cast<int>(NearestIndex(quorl::kTicksPerSecond, sampleTicks_));
    WriterFormat format{wantVideo, width_, height_, frameTicks_, wantAudio, rate_, channels_};
    writer_ = std::make_unique<Writer>(output_, format, options_.encode);
    result.video = writer_->HasVideo();
    result.audio = writer_->HasAudio();

    // Longest transition, in frames and samples: what the taps must keep.
    TickTime longest = quorl::kTime_Zero;
    for (const auto* plans : {&video_, &audio_})
        for (const TrackPlan& p : *plans)
            for (const auto& t : p.transitions) longest = std::max(longest, t.end - t.start);
    if (result.video) {
        const std::size_t keep = static_cast<std::size_t>(2 * CeilIndex(longest.GetTicks(), frameTicks_) + 8);
        for (const TrackPlan& p : video_)
            for (const Segment& s : p.segments)
                if (!videoTaps_.count(s.source)) videoTaps_[s.source] = std::make_unique<VideoTap>(*s.source, width_, height_, keep);
    }
    if (result.audio) {
        // Two seconds covers the distance between the two sides of any join
        // the edits make (a few frames), with the longest transition on top.
        const std::int64_t history = 2 * static_cast<std::int64_t>(rate_) + 2 * CeilIndex(longest.GetTicks(), sampleTicks_);
        for (const TrackPlan& p : audio_)
            for (const Segment& s : p.segments)
                if (!audioTaps_.count(s.source)) audioTaps_[s.source] = std::make_unique<AudioTap>(*s.source, rate_, channels_, history);
        mix_.resize(channels_);
        scratch_.resize(channels_);
    }

    if (result.video) {
        const std::int64_t frames = CeilIndex(end.GetTicks(), frameTicks_);
        // A few composing threads are enough: each frame costs them a few
        // milliseconds against tens for the encoder.
        const int workers = std::clamp(static_cast<int>(tessel::threads::UsableCpus()) / 4, 1, 3);
        ComposePool pool(workers, width_, height_, videoTaps_);
        // Two jobs per worker in flight keep every worker busy while the
        // oldest is written.
        const std::size_t depth = static_cast<std::size_t>(2 * workers + 1);
        for (std::int64_t k = 0; k < frames && !Cancelled(); ++k) {
            std::unique_ptr<FrameJob> job = pool.Recycled();
            PlanFrame(k, *job);
            pool.Submit(std::move(job));
            while (pool.Size() >= depth && !Cancelled()) WriteOldest(pool, frames);
        }
        while (pool.Size() > 0 && !Cancelled()) WriteOldest(pool, frames);
    } else {
        const std::int64_t samples = CeilIndex(end.GetTicks(), sampleTicks_);
        // A tenth of a second per block: cancelling answers within that.
        const std::int64_t block = std::max<std::int64_t>(1, rate_ / 10);
        for (std::int64_t n = 0; n < samples; n += block) {
            if (Cancelled()) break;
            RenderAudio(n, std::min(samples, n + block));
            if (progress_) progress_(static_cast<float>(std::min(samples, n + block)) / static_cast<float>(samples));
        }
    }
    if (Cancelled()) {
        writer_->Discard();
        result.cancelled = true;
        return result;
    }
    result.frames = writer_->FramesWritten();
    result.samples = writer_->SamplesWritten();
    writer_->Finish();
    return result;
}

}  // namespace

ExportResult ExportSequence(Spindle::Sequence& sequence, const std::string& output, const ExportOptions& options,
                            const ExportProgress& progress, const std::atomic<bool>* cancel) {
    Export job(sequence, output, options, progress, cancel);
    return job.Run();
}

}  // namespace media
