#include "export/Exporter.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <cctype>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "Cantle/IAudioTransition.h"
#include "Cantle/RetimedSound.h"
#include "Spindle/SampleMap.h"
#include "media/read/FFmpegPtr.h"
#include "media/read/Pictures.h"
#include "media/write/SegmentFile.h"
#include "quorl/TickTime.h"
#include "tessel/Cpus.h"

namespace media {

namespace {

using quorl::TickTime;

std::int64_t CeilIndex(std::int64_t ticks, std::int64_t unit) { return ticks <= 0 ? 0 : (ticks + unit - 1) / unit; }

// One clip as rendered: its own range and, where a transition lies over one of
// its joins, the range stretched over the transition and the transition
// weighting it there.
struct Segment {
    Source* source = nullptr;
    TickTime sourceIn, start, end;
    TickTime from, to;                                      // rendered range: [start, end) widened by the transitions
    const Spindle::TransitionPlacement* fadeIn = nullptr;   // over the join at `start`
    const Spindle::TransitionPlacement* fadeOut = nullptr;  // over the join at `end`
    Spindle::RetimeMap retime;                              // a retimed sound clip's map (empty: not retimed)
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
        s.retime = c.retime;
        plan.segments.push_back(s);
    }
    // Clips come in timeline order without overlapping, so their ends are in
    // order too and the joins within a transition are found by a search.
    const bool endsInOrder =
        std::is_sorted(plan.segments.begin(), plan.segments.end(), [](const Segment& a, const Segment& b) { return a.end < b.end; });
    for (const auto& t : plan.transitions) {
        if (!(t.end > t.start)) continue;
        const std::int64_t middle2 = t.start.GetTicks() + t.end.GetTicks();
        std::size_t best = plan.segments.size();
        std::int64_t bestDistance = INT64_MAX;
        std::size_t i = 0;
        if (endsInOrder)
            i = static_cast<std::size_t>(
                std::partition_point(plan.segments.begin(), plan.segments.end(), [&](const Segment& a) { return a.end < t.start; }) -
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
float Progress(const Spindle::TransitionPlacement& t, TickTime at) { return static_cast<float>((at - t.start) / (t.end - t.start)); }

// One source's pictures for the export: its reader, its converter and the
// few pictures last decoded, so that a request just behind the reader (the
// other side of a join) is answered without sending the reader back.
class VideoTap {
public:
    VideoTap(Source& source, int width, int height, int decoderThreads, std::size_t keep)
        : reader_(source.OpenVideoThreads(width, height, decoderThreads)), keep_(keep) {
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
    // Requests that skip frames (those copied as coded) seek beyond this jump.
    void SeekBeyond(TickTime jump) { reader_->SeekBeyond(jump); }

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
    AudioTap(std::unique_ptr<AudioReader> reader, int channels, std::int64_t history)
        : reader_(std::move(reader)), channels_(channels), history_(history), window_(channels) {}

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

// What one output picture is made of, decided on the exporting thread (which
// alone talks to the readers) and composed on a worker.
struct FrameJob {
    std::int64_t index = 0;
    int count = 0;  // 0: black
    std::shared_ptr<const Picture> pictures[2];
    Source* sources[2] = {nullptr, nullptr};
    float blend = 0;  // weight of the second picture
    // Shown as the source coded it: `packet` is its coded picture, and nothing is composed.
    bool copied = false;
    ff::PacketPtr packet{av_packet_alloc()};
    // The composed picture in the encoder's format: a reference to the decoded
    // frame itself where nothing had to be done to it.
    ff::FramePtr frame{av_frame_alloc()};
    bool ownsFrame = false;  // `frame` holds buffers of the job's own, not another frame's
    std::exception_ptr error;
    enum class State { Waiting, Composing, Done } state = State::Waiting;
};

// How one source's pictures are conformed to the output's: turned by the
// difference of their rotations, placed in `inset` (all of the frame unless
// the shapes differ) and recoded from one colour matrix to the other.
struct SourceFit {
    int turn = 0;           // clockwise degrees
    pictures::Inset inset;  // in the output's stored orientation
    bool whole = true;      // the inset is the whole frame
    bool matrix = false;    // from -> to
    AVColorSpace from = AVCOL_SPC_UNSPECIFIED, to = AVCOL_SPC_UNSPECIFIED;
    bool Plain() const { return turn == 0 && whole && !matrix; }
};

// How the output's pictures are stored: the encoder's pixel format, range
// and matrix, and the format dissolves are blended in (the encoder's own
// where its samples can be blended in memory, else a wider planar one).
// Each source's pictures are conformed to them as `fits` says.
struct OutputPictures {
    int width = 0, height = 0;  // as stored, before the display rotation
    int rotation = 0;           // the display rotation, clockwise degrees
    AVPixelFormat format = AV_PIX_FMT_YUV420P, blendFormat = AV_PIX_FMT_YUV420P;
    AVColorRange range = AVCOL_RANGE_MPEG;
    AVColorSpace colorSpace = AVCOL_SPC_UNSPECIFIED;
    std::map<const Source*, SourceFit> fits;  // every source with pictures
};

// Decoded pictures go to the encoder as they came wherever a frame shows one
// picture of the output's format and size: no conversion, no copy. Only
// dissolves are computed (in the output's format at its depth, or wider), and
// pictures of another format or size are converted once. Done on workers,
// so that the work overlaps decoding and encoding instead of adding to them.
// Jobs are taken in order and handed back in order, so the file gets its
// frames in sequence.
class ComposePool {
public:
    ComposePool(int workers, const OutputPictures& out, const std::map<Source*, std::unique_ptr<VideoTap>>& taps) : out_(out) {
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
        if (spare_.empty()) {
            auto job = std::make_unique<FrameJob>();
            if (!job->frame || !job->packet) throw std::bad_alloc();
            return job;
        }
        auto job = std::move(spare_.back());
        spare_.pop_back();
        return job;
    }
    void Submit(std::unique_ptr<FrameJob> job) {
        job->error = nullptr;
        const bool done = job->copied || ShownAsDecoded(*job);
        job->state = done ? FrameJob::State::Done : FrameJob::State::Waiting;
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        if (!done) changed_.notify_all();
    }
    // The oldest job once composed.
    std::unique_ptr<FrameJob> TakeOldest() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !jobs_.empty() && jobs_.front()->state == FrameJob::State::Done; });
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        return job;
    }
    // A picture of the job's own is kept for the next, unless the encoder
    // still holds it; a decoded frame or a black one shown as it is goes back.
    void GiveBack(std::unique_ptr<FrameJob> job) {
        job->pictures[0].reset();
        job->pictures[1].reset();
        av_packet_unref(job->packet.get());
        if (!job->ownsFrame || !av_frame_is_writable(job->frame.get())) av_frame_unref(job->frame.get());
        std::lock_guard lock(mutex_);
        spare_.push_back(std::move(job));
    }

private:
    struct Worker {
        std::map<Source*, std::unique_ptr<FrameConverter>> converters;
        VuyaFrame vuya[2];
        pictures::Scaler scalers[2];  // one per side: each side's source keeps its context
        pictures::Scaler toOutput;    // from the blend format, when it is not the output's
        ff::FramePtr planes444{av_frame_alloc()}, blendSide[2]{ff::FramePtr(av_frame_alloc()), ff::FramePtr(av_frame_alloc())};
        ff::FramePtr black{av_frame_alloc()};
        // Conforming, per side: the picture widened and turned, and recoded to the output's matrix.
        pictures::Scaler widen[2], toMatrix[2];
        ff::FramePtr wide[2]{ff::FramePtr(av_frame_alloc()), ff::FramePtr(av_frame_alloc())};
        ff::FramePtr turned[2]{ff::FramePtr(av_frame_alloc()), ff::FramePtr(av_frame_alloc())};
        ff::FramePtr recoded[2]{ff::FramePtr(av_frame_alloc()), ff::FramePtr(av_frame_alloc())};
        ff::FramePtr view{av_frame_alloc()};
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

    // `f` writable, of `format` at the output's size: kept when it is, else made anew.
    void Prepare(AVFrame& f, AVPixelFormat format) const {
        if (f.buf[0] && f.format == format && f.width == out_.width && f.height == out_.height && av_frame_is_writable(&f)) return;
        pictures::Allocate(f, format, out_.width, out_.height);
        f.color_range = out_.range;
        f.colorspace = out_.colorSpace;
    }

    // A decoded frame's range: what it says, else what its source says.
    static AVColorRange RangeOf(const AVFrame& f, const Source& source) {
        if (f.color_range == AVCOL_RANGE_UNSPECIFIED && source.Info().video.colorRange == AVCOL_RANGE_JPEG) return AVCOL_RANGE_JPEG;
        return pictures::RangeOf(f);
    }

    // Side i of the job in `format` at the output's size and range: the decoded
    // frame itself when it is that already, else converted into `into`. Null
    // when the picture cannot be had at the output's size.
    const AVFrame* Side(const FrameJob& job, int i, AVPixelFormat format, Worker& w, AVFrame& into) const {
        const Picture& picture = *job.pictures[i];
        const Source& source = *job.sources[i];
        const SourceFit& fit = out_.fits.at(&source);
        const AVFrame* f = picture.Frame();
        if (f) {
            const AVColorRange range = RangeOf(*f, source);
            if (!fit.Plain()) return Conformed(*f, range, fit, format, w, i, into);
            if (pictures::PlainTwin(static_cast<AVPixelFormat>(f->format)) == pictures::PlainTwin(format) && f->width == out_.width &&
                f->height == out_.height && range == out_.range)
                return f;
            Prepare(into, format);
            w.scalers[i].Scale(*f, range, into, out_.range);
            return &into;
        }
        // Readers that decode nothing of their own (the demo) come through
        // VUYA, 8-bit 4:4:4 in the output's range, at the inset's size.
        VuyaFrame& v = w.vuya[i];
        w.converters.at(job.sources[i])->Convert(picture, v);
        const bool whole = fit.Plain();
        if (whole && (v.width != out_.width || v.height != out_.height)) return nullptr;
        if (whole && pictures::PlainTwin(format) == AV_PIX_FMT_YUV420P) {
            Prepare(into, format);
            VuyaToYuv420(v, Yuv420Planes{{into.data[0], into.data[1], into.data[2]}, {into.linesize[0], into.linesize[1], into.linesize[2]}});
            return &into;
        }
        AVFrame& p = *w.planes444;
        if (!p.buf[0] || p.width != v.width || p.height != v.height) pictures::Allocate(p, AV_PIX_FMT_YUV444P, v.width, v.height);
        p.colorspace = out_.colorSpace;
        for (int y = 0; y < v.height; ++y) {
            const std::uint8_t* s = v.pixels.data() + static_cast<std::ptrdiff_t>(y) * v.rowBytes;
            std::uint8_t* py = p.data[0] + static_cast<std::ptrdiff_t>(y) * p.linesize[0];
            std::uint8_t* pu = p.data[1] + static_cast<std::ptrdiff_t>(y) * p.linesize[1];
            std::uint8_t* pv = p.data[2] + static_cast<std::ptrdiff_t>(y) * p.linesize[2];
            for (int x = 0; x < v.width; ++x) {
                pv[x] = s[4 * x + 0];
                pu[x] = s[4 * x + 1];
                py[x] = s[4 * x + 2];
            }
        }
        if (!whole) return Conformed(p, out_.range, fit, format, w, i, into);
        Prepare(into, format);
        w.scalers[i].Scale(p, out_.range, into, out_.range);
        return &into;
    }

    // A picture of another orientation, shape or matrix than the output's
    // into `into`: turned (in a wide 4:4:4 format, so chroma is not
    // resampled twice), recoded from its matrix to the output's (in 16-bit
    // 4:4:4 at the inset's size), scaled into the inset, black around it.
    const AVFrame* Conformed(const AVFrame& f, AVColorRange range, const SourceFit& fit, AVPixelFormat format, Worker& w, int i,
                             AVFrame& into) const {
        const AVFrame* src = &f;
        if (fit.turn != 0) {
            const AVPixelFormat wide = pictures::WideFormatFor(pictures::PlainTwin(static_cast<AVPixelFormat>(f.format)));
            AVFrame& widened = *w.wide[i];
            if (!widened.buf[0] || widened.format != wide || widened.width != f.width || widened.height != f.height)
                pictures::Allocate(widened, wide, f.width, f.height);
            widened.colorspace = f.colorspace;
            w.widen[i].Scale(f, range, widened, range);
            pictures::Turn(widened, fit.turn, *w.turned[i]);
            src = w.turned[i].get();
        }
        if (fit.matrix) {
            const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(src->format));
            const AVPixelFormat deep = d && (d->flags & AV_PIX_FMT_FLAG_ALPHA) ? AV_PIX_FMT_YUVA444P16 : AV_PIX_FMT_YUV444P16;
            AVFrame& recoded = *w.recoded[i];
            if (!recoded.buf[0] || recoded.format != deep || recoded.width != fit.inset.width || recoded.height != fit.inset.height)
                pictures::Allocate(recoded, deep, fit.inset.width, fit.inset.height);
            recoded.colorspace = fit.from;
            w.toMatrix[i].Scale(*src, range, recoded, out_.range);
            pictures::ConvertMatrix(recoded, fit.from, fit.to, out_.range);
            recoded.colorspace = out_.colorSpace;
            src = &recoded;
            range = out_.range;
        }
        Prepare(into, format);
        if (!fit.whole) pictures::FillBlack(into, out_.range);
        pictures::View(into, fit.inset, *w.view);
        w.scalers[i].Scale(*src, range, *w.view, out_.range);
        return &into;
    }

    // job.frame shows `f`: a reference when it is another frame.
    void Show(FrameJob& job, const AVFrame* f) const {
        if (f == job.frame.get()) return;
        job.ownsFrame = false;
        av_frame_unref(job.frame.get());
        if (av_frame_ref(job.frame.get(), f) < 0) throw std::bad_alloc();
        job.frame->color_range = out_.range;
    }

    // A frame that shows one decoded picture as it came (most frames of a
    // fit) is only a reference to it: made here, on the submitting thread,
    // it costs no hand-off to a worker and back. Otherwise false.
    bool ShownAsDecoded(FrameJob& job) const {
        if (job.count != 1 || !job.pictures[0]) return false;
        const AVFrame* f = job.pictures[0]->Frame();
        const Source& source = *job.sources[0];
        if (!f || !out_.fits.at(&source).Plain() || pictures::PlainTwin(static_cast<AVPixelFormat>(f->format)) != pictures::PlainTwin(out_.format) ||
            f->width != out_.width || f->height != out_.height || RangeOf(*f, source) != out_.range)
            return false;
        Show(job, f);
        return true;
    }

    void ShowBlack(FrameJob& job, Worker& w) const {
        if (!w.black->buf[0]) {
            pictures::Allocate(*w.black, out_.format, out_.width, out_.height);
            pictures::FillBlack(*w.black, out_.range);
        }
        Show(job, w.black.get());
    }

    void Compose(FrameJob& job, Worker& w) const {
        AVFrame& frame = *job.frame;
        job.ownsFrame = true;
        if (job.count == 0 || !job.pictures[0]) return ShowBlack(job, w);
        if (job.count == 1 || !job.pictures[1]) {
            const AVFrame* f = Side(job, 0, out_.format, w, frame);
            return f ? Show(job, f) : ShowBlack(job, w);
        }
        const bool direct = out_.blendFormat == out_.format;
        AVFrame& a = direct ? frame : *w.blendSide[0];
        const AVFrame* first = Side(job, 0, out_.blendFormat, w, a);
        if (!first) return ShowBlack(job, w);
        const AVFrame* second = Side(job, 1, out_.blendFormat, w, *w.blendSide[1]);
        if (first != &a) {
            Prepare(a, out_.blendFormat);
            pictures::Copy(a, *first);
        }
        if (second) pictures::Blend(a, *second, job.blend);
        if (!direct) {
            Prepare(frame, out_.format);
            w.toOutput.Scale(a, out_.range, frame, out_.range);
        }
    }

    const OutputPictures out_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::unique_ptr<FrameJob>> jobs_;  // in frame order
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

    // Only the pictures of `range`, into a piece of a video stream coded for options.joinedOutput.
    void OnlySegment(const FrameRange& range) {
        segment_ = true;
        range_ = range;
    }
    // The pictures copied from these pieces, in order.
    void JoinSegments(const std::vector<std::string>& files) { segmentFiles_ = files; }

    ExportResult Run();

private:
    bool Cancelled() const { return cancel_ && cancel_->load(std::memory_order_relaxed); }
    void PlanFrame(std::int64_t k, FrameJob& job);
    int LayersAt(TickTime t, const Segment* layers[2], float weights[2]) const;
    bool ShowsCopied(std::int64_t k, TickTime* at) const;
    void PlanGroups(std::int64_t frames);
    bool WriteGroup(ComposePool& pool, std::int64_t k, std::int64_t first, std::int64_t last);
    void WriteOldest(ComposePool& pool, std::int64_t first, std::int64_t last);
    struct AudioOut;
    void RenderAudio(std::size_t track, std::int64_t n0, std::int64_t n1);
    void RenderAudioUntil(std::size_t track, std::int64_t until);
    void PlanAudio(TickTime longest);
    void RenderRetimed(AudioOut& o);
    static std::unique_ptr<AudioReader> OpenTrackReader(const AudioOut& o, Source& source);
    void Prefetch(std::int64_t k);
    void CopySegments(std::vector<std::unique_ptr<SegmentFileReader>>& segments, std::int64_t frames);
    std::vector<std::unique_ptr<SegmentFileReader>> OpenSegments(std::int64_t frames) const;
    const Source* FirstVideoSource() const;
    const Source* FirstSource() const;
    std::map<const Source*, SourceFit> FitSources(const OutputPictures& out, std::vector<std::string>* notes) const;
    void NoteLeftOut(const ExportResult& result, std::vector<std::string>* notes) const;
    // Run's steps.
    TickTime PlanTracks(bool& anyVideo, bool& anyAudio);
    WriterFormat OutputFormat(bool wantVideo, bool wantAudio, const std::string& codedFor) const;
    OutputPictures OpenPictures(const WriterFormat& format, TickTime longest, bool copying, std::vector<std::string>* notes);
    void ComposeFrames(const OutputPictures& out, std::int64_t frames);
    void RenderSoundOnly(TickTime end);
    std::string PrepareCopy(const WriterFormat& format);

    Spindle::Sequence& seq_;
    std::string output_;
    ExportOptions options_;
    const ExportProgress& progress_;
    const std::atomic<bool>* cancel_;
    bool segment_ = false;
    FrameRange range_;
    std::vector<std::string> segmentFiles_;

    int width_ = 0, height_ = 0;
    quorl::FrameRate frameTicks_ = 0;
    std::vector<TrackPlan> video_, audio_;
    std::map<Source*, std::unique_ptr<VideoTap>> videoTaps_;
    // Copying coded pictures (options_.copyPictures): the source whose frames
    // are copied and its packets; the frames copied, or why none could be.
    Source* copySource_ = nullptr;
    std::unique_ptr<VideoPacketReader> packets_;
    // A source coded in groups (options_.copyGroups): its groups, the one
    // that starts at each output frame where one is copied (-1: none), how
    // far their decoding runs ahead, and the packets of the group read last.
    std::unique_ptr<VideoGroupReader> groups_;
    std::vector<int> groupAt_;
    std::int64_t decodeDelay_ = 0;
    struct Packets {
        std::vector<AVPacket*> packets;
        ~Packets() {
            for (AVPacket*& p : packets) av_packet_free(&p);
        }
    } groupPackets_;
    std::int64_t copied_ = 0;
    std::string copyRefusal_;

    const Spindle::TransitionPlacement* prefetched_ = nullptr;
    // One per sound track of the file: the sequence's audio tracks mixed,
    // reading each clip's source at the track's rate and layout.
    struct AudioOut {
        AudioTrackFormat format;
        int stream = -1;  // which audio stream of each source (SourceInfo::audioStreams); -1: the one each source was opened with
        quorl::FrameRate sampleTicks = 0;
        std::int64_t done = 0;                                       // samples written
        std::map<Source*, std::unique_ptr<AudioTap>> taps;           // no tap: the source has no such stream, and is silent here
        std::map<const Segment*, Cantle::RetimedClipSound> retimed;  // the retimed clips' sound, rendered whole
        std::vector<std::vector<float>> mix, scratch;
    };
    std::vector<AudioOut> audioOuts_;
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

// What output frame t shows: the layers of the topmost track with material
// there (two over a transition) and their weights; 0 where no track has any.
int Export::LayersAt(TickTime t, const Segment* layers[2], float weights[2]) const {
    for (std::size_t track = video_.size(); track-- > 0;) {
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
        if (count > 0) return count;
    }
    return 0;
}

void Export::PlanFrame(std::int64_t k, FrameJob& job) {
    const TickTime t(k, frameTicks_);
    job.index = k;
    job.count = 0;
    job.copied = false;
    Prefetch(k);
    const Segment* layers[2] = {nullptr, nullptr};
    float weights[2] = {0, 0};
    const int count = LayersAt(t, layers, weights);
    if (count == 0) return;
    if (count == 1 && packets_ && layers[0]->source == copySource_ && packets_->PacketAt(layers[0]->sourceIn + (t - layers[0]->start), *job.packet)) {
        job.copied = true;
        job.count = 1;
        job.sources[0] = copySource_;
        return;
    }
    // Pictures are fetched in source order, for the same reason as in Prefetch.
    int order[2] = {0, 1};
    if (count == 2 && layers[0]->source == layers[1]->source && layers[1]->sourceIn - layers[1]->start < layers[0]->sourceIn - layers[0]->start)
        std::swap(order[0], order[1]);
    for (int i = 0; i < count; ++i) {
        const Segment& s = *layers[order[i]];
        job.pictures[order[i]] = videoTaps_.at(s.source)->At(s.sourceIn + (t - s.start));
        job.sources[order[i]] = s.source;
    }
    job.count = count;
    const float total = weights[0] + weights[1];
    job.blend = count == 2 ? (total > 0 ? weights[1] / total : 0.5f) : 0.0f;
}

// The source time output frame k shows of the source whose pictures are
// copied, as it is (one layer, no transition); false where it shows anything else.
bool Export::ShowsCopied(std::int64_t k, TickTime* at) const {
    const TickTime t(k, frameTicks_);
    const Segment* layers[2] = {nullptr, nullptr};
    float weights[2] = {0, 0};
    if (LayersAt(t, layers, weights) != 1 || layers[0]->source != copySource_) return false;
    *at = layers[0]->sourceIn + (t - layers[0]->start);
    return true;
}

// Which output frames leave as a closed group of the source's: where the
// output shows every picture of the group once, in order, untouched. The
// rest are encoded. Also how far the groups' decoding runs ahead.
void Export::PlanGroups(std::int64_t frames) {
    const std::vector<CodedGroup>& groups = groups_->Groups();
    std::map<std::int64_t, std::size_t> byStart;
    for (std::size_t g = 0; g < groups.size(); ++g)
        if (groups[g].closed && !groups[g].times.empty()) byStart[groups[g].times.front().GetTicks()] = g;
    groupAt_.assign(static_cast<std::size_t>(frames), -1);
    decodeDelay_ = 0;
    for (std::int64_t k = 0; k < frames; ++k) {
        TickTime at;
        if (!ShowsCopied(k, &at)) continue;
        const auto found = byStart.find(at.GetTicks());
        if (found == byStart.end()) continue;
        const CodedGroup& group = groups[found->second];
        const std::int64_t n = static_cast<std::int64_t>(group.times.size());
        bool whole = k + n <= frames;
        for (std::int64_t i = 1; whole && i < n; ++i) whole = ShowsCopied(k + i, &at) && at == group.times[static_cast<std::size_t>(i)];
        if (!whole) continue;
        groupAt_[static_cast<std::size_t>(k)] = static_cast<int>(found->second);
        for (std::size_t i = 0; i < group.order.size(); ++i)
            decodeDelay_ = std::max<std::int64_t>(decodeDelay_, static_cast<std::int64_t>(i) - group.order[i]);
        k += n - 1;
    }
}

// The group of the source's coded pictures that starts at output frame k,
// into the file after every frame before it; false (nothing written) where
// its packets cannot be read, and the frames are encoded instead.
bool Export::WriteGroup(ComposePool& pool, std::int64_t k, std::int64_t first, std::int64_t last) {
    const std::size_t g = static_cast<std::size_t>(groupAt_[static_cast<std::size_t>(k)]);
    if (!groups_->GroupPackets(g, groupPackets_.packets)) return false;
    while (pool.Size() > 0 && !Cancelled()) WriteOldest(pool, first, last);
    if (Cancelled()) return true;
    const CodedGroup& group = groups_->Groups()[g];
    const std::size_t n = group.order.size();
    writer_->WriteVideoPackets(groupPackets_.packets.data(), group.order.data(), n);
    copied_ += static_cast<std::int64_t>(n);
    const std::int64_t end = k + static_cast<std::int64_t>(n);
    for (std::size_t i = 0; i < audioOuts_.size(); ++i) RenderAudioUntil(i, TickTime(end, frameTicks_).GetTicks() / audioOuts_[i].sampleTicks);
    if (progress_) progress_(static_cast<float>(end - first) / static_cast<float>(last - first));
    return true;
}

// Hands the oldest composed picture to the file, then the sound up to that
// picture's end (sample n lies at n x sampleTicks), so the two stay interleaved.
void Export::WriteOldest(ComposePool& pool, std::int64_t first, std::int64_t last) {
    std::unique_ptr<FrameJob> job = pool.TakeOldest();
    if (job->error) std::rethrow_exception(job->error);
    if (job->copied) {
        writer_->WriteVideoPacket(*job->packet);
        ++copied_;
    } else {
        writer_->WriteVideo(*job->frame);
    }
    const std::int64_t k = job->index;
    pool.GiveBack(std::move(job));
    for (std::size_t i = 0; i < audioOuts_.size(); ++i) RenderAudioUntil(i, TickTime(k + 1, frameTicks_).GetTicks() / audioOuts_[i].sampleTicks);
    if (progress_) progress_(static_cast<float>(k + 1 - first) / static_cast<float>(last - first));
}

// The pieces, checked against the output before anything is written: each
// one there and whole in its header, coded for this kind of file at this
// rate, with the codec of the first, their frames following on from 0 to
// the output's end.
std::vector<std::unique_ptr<SegmentFileReader>> Export::OpenSegments(std::int64_t frames) const {
    std::vector<std::unique_ptr<SegmentFileReader>> segments;
    std::int64_t next = 0;
    std::string extension = std::filesystem::path(output_).extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string& file : segmentFiles_) {
        std::unique_ptr<SegmentFileReader> reader;
        try {
            reader = std::make_unique<SegmentFileReader>(file);
        } catch (const std::runtime_error& e) {
            throw std::runtime_error(output_ + ": cannot join the segments: " + e.what());
        }
        const SegmentInfo& info = reader->Info();
        const auto refuse = [&](const std::string& why) { throw std::runtime_error(output_ + ": cannot join the segment " + file + ": " + why); };
        if (info.container != extension) refuse("it was coded for a ." + info.container + " file, not a ." + extension + " one");
        if (info.frameRate != frameTicks_) refuse("it was rendered at another frame rate than the sequence's");
        if (info.first != next)
            refuse("it holds frames [" + std::to_string(info.first) + ", " + std::to_string(info.end) + "), but the output's frame " +
                   std::to_string(next) + " comes next");
        if (info.end > frames) refuse("it holds frames up to " + std::to_string(info.end) + ", past the output's " + std::to_string(frames));
        if (!segments.empty())
            if (const std::string d = CodecDifference(segments.front()->Codec(), reader->Codec()); !d.empty())
                refuse("its codec parameters differ from the first segment's (" + d + ")");
        next = info.end;
        segments.push_back(std::move(reader));
    }
    if (next != frames)
        throw std::runtime_error(output_ + ": cannot join the segments: they hold frames up to " + std::to_string(next) + " of the output's " +
                                 std::to_string(frames));
    return segments;
}

// Every piece's packets in order, each stamped by the piece's first frame,
// with the sound up to the pictures copied so far. A piece with more or
// fewer pictures than its frames, or whose timestamps would not follow on
// from the one before, stops the join (the partial file is removed).
void Export::CopySegments(std::vector<std::unique_ptr<SegmentFileReader>>& segments, std::int64_t frames) {
    ff::PacketPtr packet(av_packet_alloc());
    if (!packet) throw std::bad_alloc();
    std::int64_t written = 0, lastDts = INT64_MIN;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        SegmentFileReader& reader = *segments[i];
        const SegmentInfo& info = reader.Info();
        const auto refuse = [&](const std::string& why) {
            throw std::runtime_error(output_ + ": cannot join the segment " + segmentFiles_[i] + ": " + why);
        };
        std::int64_t count = 0;
        const auto next = [&] {
            try {
                return reader.Next(*packet);
            } catch (const std::runtime_error& e) {
                throw std::runtime_error(output_ + ": cannot join the segments: " + e.what());
            }
        };
        while (!Cancelled() && next()) {
            if (packet->pts == AV_NOPTS_VALUE || packet->dts == AV_NOPTS_VALUE) refuse("a picture without timestamps");
            packet->pts += info.first;
            packet->dts += info.first;
            if (packet->dts <= lastDts) refuse("its decoding times do not follow on from the segment before");
            if (packet->pts < info.first || packet->pts >= info.end) refuse("a picture stamped outside its frames");
            lastDts = packet->dts;
            writer_->WriteVideoPacket(*packet);
            ++count;
            ++written;
            for (std::size_t t = 0; t < audioOuts_.size(); ++t)
                RenderAudioUntil(t, TickTime(written, frameTicks_).GetTicks() / audioOuts_[t].sampleTicks);
            if (progress_) progress_(static_cast<float>(written) / static_cast<float>(frames));
        }
        if (Cancelled()) return;
        if (count != info.end - info.first)
            refuse("it holds " + std::to_string(count) + " pictures for its " + std::to_string(info.end - info.first) + " frames");
    }
}

void Export::RenderAudioUntil(std::size_t track, std::int64_t until) {
    AudioOut& o = audioOuts_[track];
    if (until > o.done) RenderAudio(track, o.done, until);
    o.done = std::max(o.done, until);
}

void Export::RenderAudio(std::size_t track, std::int64_t n0, std::int64_t n1) {
    AudioOut& o = audioOuts_[track];
    const int channels = o.format.channels;
    const quorl::FrameRate sampleTicks = o.sampleTicks;
    std::vector<std::vector<float>>& mix = o.mix;
    std::vector<std::vector<float>>& scratch = o.scratch;
    const std::int64_t n = n1 - n0;
    for (int c = 0; c < channels; ++c) {
        mix[c].assign(static_cast<std::size_t>(n), 0.0f);
        scratch[c].resize(static_cast<std::size_t>(n));
    }
    std::vector<float*> sp(channels);
    for (int c = 0; c < channels; ++c) sp[c] = scratch[c].data();
    // Which samples a segment plays, and which of its source's: the sequence's
    // rule (Spindle/SampleMap.h), the one the module's audio renderer follows.
    const auto samples = [&](std::int64_t ticks) { return Spindle::NearestSample(ticks, sampleTicks); };
    for (const TrackPlan& plan : audio_) {
        const auto [first, last] = Window(plan, n0, n1, samples);
        for (std::size_t k = first; k < last; ++k) {
            const Segment& s = plan.segments[k];
            // The rendered range [from, to): the clip and its handles under transitions.
            const Spindle::ClipSamples span = Spindle::ClipSamplesAt(s.from, s.to, s.sourceIn + (s.from - s.start), sampleTicks);
            const std::int64_t lo = std::max(n0, span.first), hi = std::min(n1, span.end);
            if (lo >= hi) continue;
            // Timeline sample m plays source sample m + offset.
            const std::int64_t offset = span.sourceOffset;
            if (!s.retime.empty()) {
                // A retimed clip plays its stretched sound, rendered beforehand.
                const auto r = o.retimed.find(&s);
                if (r == o.retimed.end()) continue;
                const Cantle::RetimedClipSound& sound = r->second;
                for (int c = 0; c < channels; ++c)
                    for (std::int64_t m = lo; m < hi; ++m) {
                        const std::int64_t i = m - sound.first;
                        scratch[c][static_cast<std::size_t>(m - lo)] =
                            i >= 0 && i < sound.Samples() ? sound.channels[c][static_cast<std::size_t>(i)] : 0.0f;
                    }
            } else {
                const auto tap = o.taps.find(s.source);
                if (tap == o.taps.end()) continue;
                tap->second->Read(lo + offset, hi - lo, sp.data());
            }
            // The transition object's own gains, at t = position / duration in samples.
            auto gainsOf = [&](const Spindle::TransitionPlacement* tr, Cantle::IAudioTransition** obj, std::int64_t* ts, std::int64_t* te) {
                *obj = nullptr;
                if (!tr) return;
                void* q = nullptr;
                if (tr->object && tr->object->QueryInterfaceUncounted(Cantle::IAudioTransition::kIID, &q) == Vesk::kResultSuccess)
                    *obj = static_cast<Cantle::IAudioTransition*>(q);
                *ts = Spindle::NearestSample(tr->start.GetTicks(), sampleTicks);
                *te = Spindle::NearestSample(tr->end.GetTicks(), sampleTicks);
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
                for (int c = 0; c < channels; ++c) mix[c][o] += g * scratch[c][i];
            }
        }
    }
    std::vector<const float*> mp(channels);
    for (int c = 0; c < channels; ++c) mp[c] = mix[c].data();
    writer_->WriteAudio(track, mp.data(), n);
}

// A reader of the stream a track of the file plays of `source`, at the
// track's rate and channels; null when the source has no such stream.
std::unique_ptr<AudioReader> Export::OpenTrackReader(const AudioOut& o, Source& source) {
    if (o.stream < 0) return source.OpenAudio(o.format.sampleRate, o.format.channels);
    if (o.stream < static_cast<int>(source.Info().audioStreams.size()) || (o.stream == 0 && source.Info().hasAudio))
        return source.OpenAudioStream(o.stream, o.format.sampleRate, o.format.channels, o.format.layout);
    return nullptr;
}

// The retimed clips' sound for one track of the file, each clip from a reader
// of its own, all stretched at once before anything is written.
void Export::RenderRetimed(AudioOut& o) {
    std::vector<std::unique_ptr<AudioReader>> readers;
    std::vector<Cantle::RetimedClip> clips;
    std::vector<const Segment*> of;
    for (const TrackPlan& p : audio_)
        for (const Segment& s : p.segments) {
            if (s.retime.empty()) continue;
            std::unique_ptr<AudioReader> reader = OpenTrackReader(o, *s.source);
            if (!reader) continue;  // silent here, as without a tap
            clips.push_back(
                Cantle::RetimedClip{reader.get(), s.source->Info().name, s.sourceIn, s.start, s.end, s.retime, s.start - s.from, s.to - s.end});
            readers.push_back(std::move(reader));
            of.push_back(&s);
        }
    if (clips.empty()) return;
    std::vector<Cantle::RetimedClipSound> sounds = Cantle::RenderRetimedClips(clips, o.format.channels, o.sampleTicks, 0, cancel_);
    for (std::size_t i = 0; i < of.size(); ++i) o.retimed[of[i]] = std::move(sounds[i]);
}

// The sound tracks of the file and their readers. One track of the
// sequence's rate and channels, unless every audio stream is asked for: then
// one per audio stream of the first source that has sound, each at its own
// rate and layout, reading that stream of every source. A rate or layout the
// output cannot hold becomes the nearest it can (WritableAudioTrack).
void Export::PlanAudio(TickTime longest) {
    const Spindle::SequenceSettings& settings = seq_.Settings();
    const Segment* earliest = nullptr;
    for (const TrackPlan& p : audio_)
        for (const Segment& s : p.segments)
            if (!earliest || s.start < earliest->start) earliest = &s;
    const Source* first = earliest ? earliest->source : nullptr;
    std::vector<AudioOut> outs;
    if (options_.everyAudioStream && first && !first->Info().audioStreams.empty()) {
        // A container of one sound track takes the stream the sequence plays.
        const bool one = HoldsOneAudioStream(output_);
        int n = 0;
        for (const AudioStreamInfo& a : first->Info().audioStreams) {
            const int stream = n++;
            if (one && a.streamIndex != first->Info().audioStreamIndex) continue;
            AudioOut& o = outs.emplace_back();
            o.format = {a.sampleRate, a.channels, a.layout, a.codec, a.bitsPerSample, a.language, a.tags};
            o.stream = stream;
        }
    } else {
        AudioOut& o = outs.emplace_back();
        o.format.sampleRate =
            static_cast<int>((quorl::kTicksPerSecond + settings.audioSampleRate / 2) / settings.audioSampleRate);  // the nearest whole rate
        o.format.channels = static_cast<int>(settings.audioChannels);
        if (first)
            for (const AudioStreamInfo& a : first->Info().audioStreams)
                if (a.streamIndex == first->Info().audioStreamIndex && a.channels == o.format.channels) {
                    o.format.sourceCodec = a.codec;
                    o.format.bitsPerSample = a.bitsPerSample;
                    o.format.language = a.language;
                    o.format.tags = a.tags;
                }
    }
    for (AudioOut& o : outs) {
        o.format = WritableAudioTrack(output_, options_.encode, o.format);
        o.sampleTicks = quorl::FrameRateFromFraction(o.format.sampleRate, 1);
        // Two seconds covers the distance between the two sides of any join
        // the edits make (a few frames), with the longest transition on top.
        const std::int64_t history = 2 * static_cast<std::int64_t>(o.format.sampleRate) + 2 * CeilIndex(longest.GetTicks(), o.sampleTicks);
        for (const TrackPlan& p : audio_)
            for (const Segment& s : p.segments) {
                if (o.taps.count(s.source)) continue;
                std::unique_ptr<AudioReader> reader = OpenTrackReader(o, *s.source);
                if (reader) o.taps[s.source] = std::make_unique<AudioTap>(std::move(reader), o.format.channels, history);
            }
        o.mix.resize(static_cast<std::size_t>(o.format.channels));
        o.scratch.resize(static_cast<std::size_t>(o.format.channels));
        RenderRetimed(o);
    }
    audioOuts_ = std::move(outs);
}

// The output's pictures are described as the first clip's source describes
// its own (the earliest on the timeline; the lowest track on a tie), and
// the file as the first clip's of any kind.
const Source* Export::FirstVideoSource() const {
    const Segment* first = nullptr;
    for (const TrackPlan& p : video_)
        for (const Segment& s : p.segments)
            if (!first || s.start < first->start) first = &s;
    return first ? first->source : nullptr;
}

const Source* Export::FirstSource() const {
    const Segment* first = nullptr;
    for (const auto* plans : {&video_, &audio_})
        for (const TrackPlan& p : *plans)
            for (const Segment& s : p.segments)
                if (!first || s.start < first->start) first = &s;
    return first ? first->source : nullptr;
}

std::string MatrixName(AVColorSpace m) {
    switch (m) {
        case AVCOL_SPC_BT709:
            return "BT.709";
        case AVCOL_SPC_BT470BG:
        case AVCOL_SPC_SMPTE170M:
            return "BT.601";
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL:
            return "BT.2020";
        default:
            return av_color_space_name(m) ? av_color_space_name(m) : "unknown";
    }
}

std::string Fps(quorl::FrameRate ticks) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f fps", static_cast<double>(quorl::kTicksPerSecond) / static_cast<double>(ticks));
    return text;
}

std::string Size(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

// How each source's pictures meet the output's: the first source's as they
// are (turned upright where the output has no display rotation); any other
// turned to the output's orientation, scaled to fit inside
// the frame with its display aspect kept (bars where the shapes differ),
// recoded to the first's colour matrix. `notes` gets one line per source
// that is conformed, saying what was done (rate and pixel format too).
std::map<const Source*, SourceFit> Export::FitSources(const OutputPictures& out, std::vector<std::string>* notes) const {
    std::map<const Source*, SourceFit> fits;
    const Source* first = FirstVideoSource();
    if (!first) return fits;
    const VideoProperties& mine = first->Info().video;
    const int rotation = out.rotation;
    const bool quarter = rotation == 90 || rotation == 270;
    const AVPixFmtDescriptor* od = av_pix_fmt_desc_get(out.format);
    const bool yuvOut = od && !(od->flags & AV_PIX_FMT_FLAG_RGB) && od->nb_components >= 3;
    const int block = od ? 1 << std::max(od->log2_chroma_w, od->log2_chroma_h) : 2;
    const AVColorSpace to = pictures::EffectiveMatrix(out.colorSpace, out.height);
    for (const TrackPlan& p : video_)
        for (const Segment& seg : p.segments) {
            const Source* source = seg.source;
            if (fits.count(source)) continue;
            const SourceInfo& info = source->Info();
            SourceFit fit;
            // Sources without a decoder of their own (the demo) give upright pictures.
            const int own = info.video.pixelFormat >= 0 ? info.rotation : 0;
            fit.turn = ((own - rotation) % 360 + 360) % 360;
            const pictures::Inset shown = pictures::FitInside(info.width, info.height, AVRational{info.video.sarNum, info.video.sarDen}, width_,
                                                              height_, AVRational{mine.sarNum, mine.sarDen}, block);
            fit.inset = quarter ? pictures::Inset{0, 0, shown.height, shown.width} : shown;
            fit.inset.x = (out.width - fit.inset.width) / 2 / block * block;
            fit.inset.y = (out.height - fit.inset.height) / 2 / block * block;
            fit.whole = fit.inset.width == out.width && fit.inset.height == out.height;
            const AVPixFmtDescriptor* sd =
                info.video.pixelFormat >= 0 ? av_pix_fmt_desc_get(static_cast<AVPixelFormat>(info.video.pixelFormat)) : nullptr;
            const bool yuvIn = sd && !(sd->flags & AV_PIX_FMT_FLAG_RGB) && sd->nb_components >= 3;
            const bool ownQuarter = own == 90 || own == 270;
            fit.from = pictures::EffectiveMatrix(static_cast<AVColorSpace>(info.video.colorSpace), ownQuarter ? info.width : info.height);
            fit.to = to;
            fit.matrix = yuvIn && yuvOut && pictures::MatricesDiffer(fit.from, fit.to);
            fits[source] = fit;
            if (source == first && fit.turn && notes)
                notes->push_back(info.name + ": turned " + std::to_string(fit.turn) + " degrees clockwise to be stored upright (a ." +
                                 std::filesystem::path(segment_ ? options_.joinedOutput : output_).extension().string().substr(1) +
                                 " file carries no display rotation)");
            if (source == first || !notes) continue;
            std::vector<std::string> done;
            // An unknown pixel aspect (0:1) is square, as FitInside takes it.
            const auto sar = [](int num, int den) { return num > 0 && den > 0 ? AVRational{num, den} : AVRational{1, 1}; };
            const AVRational theirs = sar(info.video.sarNum, info.video.sarDen), ours = sar(mine.sarNum, mine.sarDen);
            const bool sameSize = info.width == width_ && info.height == height_;
            const bool sameAspect = av_cmp_q(theirs, ours) == 0;
            if (fit.turn)
                done.push_back("turned " + std::to_string(fit.turn) +
                               " degrees clockwise to be stored as the first input's pictures are (shown upright)");
            if (!fit.whole)
                done.push_back("scaled from " + Size(info.width, info.height) + " to " + Size(shown.width, shown.height) + " and " +
                               (shown.width == width_ ? "letterboxed" : "pillarboxed") + " in " + Size(width_, height_));
            else if (!sameSize)
                done.push_back("scaled from " + Size(info.width, info.height) + " to " + Size(width_, height_));
            else if (!sameAspect)  // pixels of a shape near enough to be shown as the first input's
                done.push_back("pixel aspect " + std::to_string(theirs.num) + ":" + std::to_string(theirs.den) + " shown as " +
                               std::to_string(ours.num) + ":" + std::to_string(ours.den));
            if (fit.matrix) done.push_back("colour matrix " + MatrixName(fit.from) + " converted to " + MatrixName(fit.to));
            if (info.video.pixelFormat >= 0 && mine.pixelFormat >= 0 && info.video.pixelFormat != mine.pixelFormat)
                done.push_back(std::string("pixel format ") + av_get_pix_fmt_name(static_cast<AVPixelFormat>(info.video.pixelFormat)) +
                               " converted to " + av_get_pix_fmt_name(out.format));
            if (info.video.pixelFormat >= 0 && (info.video.colorRange == AVCOL_RANGE_JPEG) != (out.range == AVCOL_RANGE_JPEG))
                done.push_back(info.video.colorRange == AVCOL_RANGE_JPEG ? "full range converted to limited" : "limited range converted to full");
            if (info.frameRate > 0 && info.frameRate != frameTicks_)
                done.push_back(Fps(info.frameRate) + " shown at " + Fps(frameTicks_) + " (frames repeated or left out)");
            if (done.empty()) continue;
            std::string note = info.name + ": conformed to the first input's pictures: ";
            for (std::size_t k = 0; k < done.size(); ++k) note += (k ? "; " : "") + done[k];
            notes->push_back(note);
        }
    return fits;
}

// One line per source naming the streams of its file the output leaves out:
// pictures and sound the tracks do not read, data (but the timecode the
// output states from the first pictures) and attachments. Subtitle streams
// are the caller's, carried as timed text, but for those of a codec
// libavcodec does not know, which nothing can carry.
void Export::NoteLeftOut(const ExportResult& result, std::vector<std::string>* notes) const {
    std::map<const Source*, std::set<int>> carried;
    std::vector<const Source*> order;
    auto add = [&](const Source* s) {
        if (!carried.count(s)) order.push_back(s);
        carried[s];
    };
    for (const auto* plans : {&video_, &audio_})
        for (const TrackPlan& p : *plans)
            for (const Segment& seg : p.segments) add(seg.source);
    const Source* pictures = FirstVideoSource();
    if (result.video)
        for (const TrackPlan& p : video_)
            for (const Segment& seg : p.segments) carried[seg.source].insert(seg.source->Info().videoStreamIndex);
    for (const AudioOut& o : audioOuts_)
        for (const auto& [source, tap] : o.taps) {
            const SourceInfo& info = source->Info();
            const bool own = o.stream >= 0 && o.stream < static_cast<int>(info.audioStreams.size());
            carried[source].insert(own ? info.audioStreams[static_cast<std::size_t>(o.stream)].streamIndex : info.audioStreamIndex);
        }
    const std::string type = std::filesystem::path(output_).extension().string();
    for (const Source* source : order) {
        std::string left;
        for (const FileStream& f : source->Info().streams) {
            if ((f.kind == "subtitle" && f.codecKnown) || carried[source].count(f.index)) continue;
            if (f.kind == "data" && f.codec == "tmcd" && source == pictures && result.video) continue;
            left += (left.empty() ? "" : ", ") + f.description;
        }
        if (left.empty()) continue;
        notes->push_back(source->Info().name + ": not carried into the " + type + " file: " + left);
    }
}

// Every track planned, the video tracks' in video_ and the audio tracks' in
// audio_; the sources that are files named in the encoder's inputs. Returns
// the sequence's end, the latest clip's.
TickTime Export::PlanTracks(bool& anyVideo, bool& anyAudio) {
    TickTime end = quorl::kTime_Zero;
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
    return end;
}

// The file's streams: pictures as the first source stores them (its
// rotation a display matrix; a container without one gets them upright),
// its tags, the sound tracks PlanAudio made; a segment's, coded for the
// output it is part of.
WriterFormat Export::OutputFormat(bool wantVideo, bool wantAudio, const std::string& codedFor) const {
    const Source* firstVideo = FirstVideoSource();
    VideoProperties pictureSource = firstVideo ? firstVideo->Info().video : VideoProperties{};
    if (!CarriesRotation(codedFor)) pictureSource.rotation = 0;
    // Delivered at another rate than its own, the first source's start
    // timecode keeps its hours, minutes and seconds (TimecodeAtRate).
    if (firstVideo) pictureSource.timecode = TimecodeAtRate(pictureSource.timecode, firstVideo->Info().frameRate, frameTicks_);
    const bool quarter = pictureSource.rotation == 90 || pictureSource.rotation == 270;
    WriterFormat format{wantVideo, quarter ? height_ : width_, quarter ? width_ : height_, frameTicks_, wantAudio, 0, 0, pictureSource};
    if (const Source* first = FirstSource()) format.tags = first->Info().tags;
    for (const AudioOut& o : audioOuts_) format.audioTracks.push_back(o.format);
    if (!audioOuts_.empty()) {
        format.sampleRate = audioOuts_.front().format.sampleRate;
        format.channels = audioOuts_.front().format.channels;
    }
    if (segment_) {
        format.segmentFor = codedFor;
        format.segmentFirst = range_.first;
        format.segmentEnd = range_.end;
    }
    return format;
}

// The pictures as the writer takes them, each source's fit to them, and a
// tap per source that reads its pictures (none when `copying` segments).
OutputPictures Export::OpenPictures(const WriterFormat& format, TickTime longest, bool copying, std::vector<std::string>* notes) {
    OutputPictures out;
    out.width = format.width;
    out.height = format.height;
    out.rotation = format.source.rotation;
    out.format = static_cast<AVPixelFormat>(writer_->VideoPixelFormat());
    out.blendFormat = pictures::Blendable(out.format) ? out.format : pictures::WideFormatFor(out.format);
    out.range = static_cast<AVColorRange>(writer_->VideoColorRange());
    out.colorSpace = static_cast<AVColorSpace>(writer_->VideoColorSpace());
    out.fits = FitSources(out, notes);
    const std::size_t keep = static_cast<std::size_t>(2 * CeilIndex(longest.GetTicks(), frameTicks_) + 8);
    for (const TrackPlan& p : video_)
        for (const Segment& s : p.segments) {
            if (copying || videoTaps_.count(s.source)) continue;
            // Readers that give VUYA give it at the size shown in the frame.
            const SourceFit& fit = out.fits.at(s.source);
            const bool turned = fit.turn == 90 || fit.turn == 270;
            videoTaps_[s.source] = std::make_unique<VideoTap>(*s.source, turned ? fit.inset.height : fit.inset.width,
                                                              turned ? fit.inset.width : fit.inset.height, options_.decoderThreads, keep);
        }
    return out;
}

// The output's frames (a segment's only) composed on workers and written in order.
void Export::ComposeFrames(const OutputPictures& out, std::int64_t frames) {
    const std::int64_t first = segment_ ? range_.first : 0, last = segment_ ? range_.end : frames;
    // A few composing threads are enough: each frame costs them a few
    // milliseconds against tens for the encoder.
    const int workers = std::clamp(static_cast<int>(tessel::threads::UsableCpus()) / 4, 1, 3);
    ComposePool pool(workers, out, videoTaps_);
    // Two jobs per worker in flight keep every worker busy while the
    // oldest is written.
    const std::size_t depth = static_cast<std::size_t>(2 * workers + 1);
    for (std::int64_t k = first; k < last && !Cancelled(); ++k) {
        if (groups_ && groupAt_[static_cast<std::size_t>(k)] >= 0 && WriteGroup(pool, k, first, last)) {
            k += static_cast<std::int64_t>(groups_->Groups()[static_cast<std::size_t>(groupAt_[static_cast<std::size_t>(k)])].order.size()) - 1;
            continue;
        }
        std::unique_ptr<FrameJob> job = pool.Recycled();
        PlanFrame(k, *job);
        pool.Submit(std::move(job));
        while (pool.Size() >= depth && !Cancelled()) WriteOldest(pool, first, last);
    }
    while (pool.Size() > 0 && !Cancelled()) WriteOldest(pool, first, last);
}

// A file of sound only, block by block of the first track; the others
// follow to the same time.
void Export::RenderSoundOnly(TickTime end) {
    const quorl::FrameRate first = audioOuts_.front().sampleTicks;
    const std::int64_t samples = CeilIndex(end.GetTicks(), first);
    // A tenth of a second per block: cancelling answers within that.
    const std::int64_t block = std::max<std::int64_t>(1, audioOuts_.front().format.sampleRate / 10);
    for (std::int64_t n = 0; n < samples; n += block) {
        if (Cancelled()) break;
        const std::int64_t hi = std::min(samples, n + block);
        for (std::size_t i = 0; i < audioOuts_.size(); ++i) {
            const quorl::FrameRate ticks = audioOuts_[i].sampleTicks;
            RenderAudioUntil(i, i == 0 ? hi : hi == samples ? CeilIndex(end.GetTicks(), ticks) : TickTime(hi, first).GetTicks() / ticks);
        }
        if (progress_) progress_(static_cast<float>(hi) / static_cast<float>(samples));
    }
}

// Whether the first source's pictures can leave as it coded them: every
// picture a clean start, shown at its own rate, size and orientation. Opens
// its packets where they can; otherwise says why not.
std::string Export::PrepareCopy(const WriterFormat& format) {
    if (segment_ || !segmentFiles_.empty()) return "the pictures are rendered in segments";
    const Source* first = FirstVideoSource();
    Source* source = nullptr;
    for (const TrackPlan& p : video_)
        for (const Segment& s : p.segments)
            if (s.source == first) source = s.source;
    if (!source) return "the sequence has no pictures";
    const SourceInfo& info = source->Info();
    const std::string name = "'" + info.name + "'";
    const bool inGroups = !source->EveryPictureCleanStart();
    if (inGroups && !options_.copyGroups) return name + " codes its pictures in groups, not every one on its own";
    if (info.frameRate != frameTicks_) return name + " is shown at another frame rate than its own";
    if (info.width != width_ || info.height != height_) return name + "'s pictures are scaled";
    if (info.rotation != format.source.rotation) return name + "'s pictures are turned upright";
    if (inGroups) {
        groups_ = source->OpenVideoGroups();
        if (!groups_) return name + " codes its pictures in groups that cannot be copied (H.264 stored in MP4 or Matroska can)";
        copySource_ = source;
        return {};
    }
    packets_ = source->OpenVideoPackets();
    if (!packets_) return name + "'s coded pictures cannot be read one by one";
    copySource_ = source;
    return {};
}

ExportResult Export::Run() {
    const Spindle::SequenceSettings& settings = seq_.Settings();
    width_ = settings.frameBounds.right - settings.frameBounds.left;
    height_ = settings.frameBounds.bottom - settings.frameBounds.top;
    frameTicks_ = settings.frameRate;
    if (frameTicks_ <= 0) throw std::runtime_error(output_ + ": the sequence has no frame rate");

    bool anyVideo = false, anyAudio = false;
    const TickTime end = PlanTracks(anyVideo, anyAudio);
    if (!(end > quorl::kTime_Zero)) throw std::runtime_error(output_ + ": nothing to export: the sequence is empty");

    ExportResult result;
    result.duration = end;
    const std::int64_t frames = CeilIndex(end.GetTicks(), frameTicks_);
    // A segment's pictures are coded as the whole output's would be.
    const std::string& codedFor = segment_ ? options_.joinedOutput : output_;
    if (segment_ && codedFor.empty()) throw std::runtime_error(output_ + ": a segment needs the name of the output it is part of");
    const bool wantVideo = anyVideo && !IsAudioOnlyOutput(codedFor);
    if ((segment_ || !segmentFiles_.empty()) && !wantVideo)
        throw std::runtime_error(output_ + ": " + (anyVideo ? "the output holds sound only" : "the sequence has no pictures") +
                                 ", so its pictures cannot be rendered in segments");
    if (segment_ && (range_.first < 0 || range_.end <= range_.first || range_.end > frames))
        throw std::runtime_error(output_ + ": the segment's frames [" + std::to_string(range_.first) + ", " + std::to_string(range_.end) +
                                 ") are not within the output's " + std::to_string(frames));
    const bool wantAudio = !segment_ && anyAudio && settings.audioChannels > 0 && settings.audioSampleRate > 0;
    // Longest transition, in frames and samples: what the taps must keep.
    TickTime longest = quorl::kTime_Zero;
    for (const auto* plans : {&video_, &audio_})
        for (const TrackPlan& p : *plans)
            for (const auto& t : p.transitions) longest = std::max(longest, t.end - t.start);
    if (wantAudio) PlanAudio(longest);
    WriterFormat format = OutputFormat(wantVideo, wantAudio, codedFor);
    // Every piece is checked before anything is written.
    std::vector<std::unique_ptr<SegmentFileReader>> segments;
    if (!segmentFiles_.empty()) {
        segments = OpenSegments(frames);
        format.copiedVideo = &segments.front()->Codec();
    }
    if (options_.copyPictures && wantVideo) copyRefusal_ = PrepareCopy(format);
    if (packets_) format.sourcePackets = &packets_->Codec();
    if (groups_) {
        PlanGroups(frames);
        if (std::all_of(groupAt_.begin(), groupAt_.end(), [](int g) { return g < 0; })) {
            copyRefusal_ = "'" + copySource_->Info().name + "': no closed group of its pictures is shown untouched";
            groups_.reset();
        } else {
            format.sourcePackets = &groups_->Codec();
            format.decodeDelay = decodeDelay_;
        }
    }
    writer_ = std::make_unique<Writer>(output_, format, options_.encode);
    if ((packets_ || groups_) && !writer_->TakesSourcePackets()) {
        copyRefusal_ = writer_->SourcePacketRefusal();
        packets_.reset();
        groups_.reset();
    }
    result.video = writer_->HasVideo();
    result.audio = writer_->HasAudio();
    OutputPictures out;
    if (result.video) out = OpenPictures(format, longest, !segments.empty(), &result.notes);
    if ((packets_ || groups_) && !out.fits.at(copySource_).Plain()) {
        copyRefusal_ = "'" + copySource_->Info().name + "'s pictures are conformed to the output's";
        packets_.reset();
        groups_.reset();
    }
    // The frames between those it decodes are copied: the reader seeks over them.
    if (packets_) videoTaps_.at(copySource_)->SeekBeyond(TickTime(2 * frameTicks_));
    if (!result.audio) audioOuts_.clear();
    if (!segment_) NoteLeftOut(result, &result.notes);

    if (result.video && !segments.empty())
        CopySegments(segments, frames);
    else if (result.video)
        ComposeFrames(out, frames);
    else
        RenderSoundOnly(end);
    if (Cancelled()) {
        writer_->Discard();
        result.cancelled = true;
        return result;
    }
    result.frames = writer_->FramesWritten();
    result.samples = writer_->SamplesWritten();
    result.sampleRate = audioOuts_.empty() ? 0 : audioOuts_.front().format.sampleRate;
    result.copiedFrames = copied_;
    if (copied_ == 0) result.copyRefusal = copyRefusal_;
    writer_->Finish();
    return result;
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// Encoders whose pictures, coded in separate runs that each start afresh,
// play as one stream when their packets are put one after another: H.264
// from libx264 (each run begins with an IDR picture, its decoding delay is
// fixed by its settings) and the intra-frame codecs. Containers whose
// muxers take such packets as an encoder gives them; MXF indexes its
// pictures as one encoder run writes them, and VP9 is not checked here.
constexpr const char* kJoinableEncoders[] = {"libx264", "ffv1", "prores_ks", "dnxhd", "mjpeg", "rawvideo"};
constexpr const char* kJoinableContainers[] = {"mp4", "mov", "mkv"};

// The sequence's video as the exporter renders it: each track's plan, the
// output's frames and the source whose pictures describe the output's.
struct VideoLayout {
    std::vector<TrackPlan> tracks;
    quorl::FrameRate frameTicks = 0;
    std::int64_t frames = 0;
    const Source* first = nullptr;
};

VideoLayout LayoutOf(const Spindle::Sequence& sequence) {
    VideoLayout v;
    v.frameTicks = sequence.Settings().frameRate;
    if (v.frameTicks <= 0) return v;
    TickTime end = quorl::kTime_Zero;
    TickTime firstStart = quorl::kTime_Max;
    for (const auto* type : {&Spindle::kMediaType_Video, &Spindle::kMediaType_Audio})
        for (std::size_t i = 0; i < sequence.TrackCount(*type); ++i) {
            auto clips = sequence.Clips(*type, i);
            for (const auto& c : clips)
                if (c.source) end = std::max(end, c.end);
            if (type != &Spindle::kMediaType_Video) continue;
            v.tracks.push_back(PlanTrack(clips, sequence.Transitions(*type, i)));
            for (const Segment& s : v.tracks.back().segments)
                if (s.start < firstStart) {
                    firstStart = s.start;
                    v.first = s.source;
                }
        }
    v.frames = CeilIndex(end.GetTicks(), v.frameTicks);
    return v;
}

// The segments of a track that show anything at t (at most two: a transition).
int Covering(const TrackPlan& plan, TickTime t, const Segment* out[2]) {
    int n = 0;
    const auto [first, last] = WindowAt(plan, t);
    for (std::size_t i = first; i < last && n < 2; ++i)
        if (t >= plan.segments[i].from && t < plan.segments[i].to) out[n++] = &plan.segments[i];
    return n;
}

// Output frames b - 1 and b of every track show the same clip, inside its
// own range and away from any transition.
bool BoundaryAllowed(const VideoLayout& v, std::int64_t b) {
    if (b <= 0 || b >= v.frames) return false;
    const TickTime before(b - 1, v.frameTicks), at(b, v.frameTicks);
    for (const TrackPlan& plan : v.tracks) {
        const Segment* x[2] = {nullptr, nullptr};
        const Segment* y[2] = {nullptr, nullptr};
        const int nx = Covering(plan, before, x), ny = Covering(plan, at, y);
        if (nx == 0 && ny == 0) continue;
        if (nx != 1 || ny != 1 || x[0] != y[0]) return false;
        const Segment& s = *x[0];
        if (before < s.start || at >= s.end) return false;
        if (s.fadeIn && before < s.fadeIn->end) return false;
        if (s.fadeOut && at >= s.fadeOut->start) return false;
    }
    return true;
}

// The segment whose picture frame b shows (on the topmost track with any), if one.
const Segment* ShownAt(const VideoLayout& v, std::int64_t b) {
    const TickTime t(b, v.frameTicks);
    for (std::size_t track = v.tracks.size(); track-- > 0;) {
        const Segment* s[2] = {nullptr, nullptr};
        if (Covering(v.tracks[track], t, s) > 0) return s[0];
    }
    return nullptr;
}

// How many segments pay for an output of `frames` at `frameTicks` with
// `cpus` processors: none below a minute of pictures or on a few cores,
// where one encoder already has the machine busy.
int AutoSegmentCount(std::int64_t frames, quorl::FrameRate frameTicks, unsigned cpus) {
    const double seconds = static_cast<double>(frames) * static_cast<double>(frameTicks) / static_cast<double>(quorl::kTicksPerSecond);
    if (cpus < 6 || seconds < 60) return 1;
    return static_cast<int>(std::clamp<unsigned>(cpus / 3, 2, 6));
}

std::atomic<unsigned> g_segmentFolders{0};

// Removes the segments' folder however the export ends.
struct FolderRemoval {
    fs::path folder;
    ~FolderRemoval() {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
};

// The pictures in `ranges` rendered at once, one thread each, into a folder
// of their own beside the output, then joined with the sound.
ExportResult ExportInSegments(Spindle::Sequence& sequence, const std::string& output, const std::vector<FrameRange>& ranges,
                              const ExportOptions& options, const ExportProgress& progress, const std::atomic<bool>* cancel) {
    // What the join's writer would refuse, asked before the long part.
    std::error_code ec;
    fs::path folder = fs::path(output).parent_path();
    if (folder.empty()) folder = ".";
    if (fs::is_directory(output, ec)) throw std::runtime_error(output + ": is a folder, not a file name");
    if (!fs::is_directory(folder, ec)) throw std::runtime_error(output + ": the folder \"" + folder.string() + "\" does not exist");
    if (fs::exists(output, ec)) {
        std::vector<std::string> inputs = options.encode.inputs;
        for (const auto* type : {&Spindle::kMediaType_Video, &Spindle::kMediaType_Audio})
            for (std::size_t i = 0; i < sequence.TrackCount(*type); ++i)
                for (const auto& c : sequence.Clips(*type, i))
                    if (c.source) inputs.push_back(c.source->Info().name);
        for (const std::string& input : inputs)
            if (fs::equivalent(output, input, ec))
                throw std::runtime_error(output +
                                         ": is one of the inputs; writing it would destroy the material being read (choose another output name)");
    }
    const fs::path stem = fs::path(output).stem();
    const fs::path pieces = folder / ("." + stem.string() + ".segments-" + std::to_string(::getpid()) + "-" + std::to_string(g_segmentFolders++));
    if (!fs::create_directory(pieces, ec))
        throw std::runtime_error(output + ": cannot create a folder for the segments in \"" + folder.string() + "\" (" + ec.message() + ")");
    FolderRemoval removal{pieces};
    fs::permissions(pieces, fs::perms::owner_all, ec);

    const std::size_t n = ranges.size();
    ExportOptions piece = options;
    piece.renderSegments = 1;
    piece.joinedOutput = output;
    // Each encoder gets its share of the processors; every segment runs at once.
    piece.encode.threads = std::max(1, static_cast<int>(tessel::threads::UsableCpus() / n));
    piece.decoderThreads = piece.encode.threads;
    std::vector<std::string> files;
    for (std::size_t i = 0; i < n; ++i) files.push_back((pieces / ("segment-" + std::to_string(i) + ".seg")).string());

    std::atomic<bool> stop{false};
    std::unique_ptr<std::atomic<float>[]> done(new std::atomic<float>[n]);
    for (std::size_t i = 0; i < n; ++i) done[i] = 0.0f;
    std::mutex mutex;
    std::condition_variable finished;
    std::size_t ended = 0;
    std::exception_ptr error;
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            try {
                ExportVideoSegment(
                    sequence, ranges[i], files[i], piece, [&done, i](float p) { done[i] = p; }, &stop);
            } catch (...) {
                std::lock_guard lock(mutex);
                if (!error) error = std::current_exception();
                stop = true;
            }
            std::lock_guard lock(mutex);
            ++ended;
            finished.notify_all();
        });
    // Pictures are most of the work; the join copies them and renders the sound.
    constexpr float kPictureShare = 0.9f;
    const std::int64_t total = ranges.back().end - ranges.front().first;
    {
        std::unique_lock lock(mutex);
        while (ended < n) {
            finished.wait_for(lock, std::chrono::milliseconds(100));
            if (cancel && cancel->load(std::memory_order_relaxed)) stop = true;
            if (!progress) continue;
            double sum = 0;
            for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(done[i]) * static_cast<double>(ranges[i].Frames());
            lock.unlock();
            progress(kPictureShare * static_cast<float>(sum / static_cast<double>(total)));
            lock.lock();
        }
    }
    for (std::thread& t : threads) t.join();
    if (error) std::rethrow_exception(error);
    if (stop) {
        ExportResult cancelled;
        cancelled.cancelled = true;
        return cancelled;
    }
    const ExportProgress joining = [&progress](float p) {
        if (progress) progress(kPictureShare + (1.0f - kPictureShare) * p);
    };
    return ExportJoined(sequence, output, files, options, joining, cancel);
}

}  // namespace

std::vector<FrameRange> PlanRenderSegments(const Spindle::Sequence& sequence, int count, const SegmentPlanOptions& options) {
    const VideoLayout v = LayoutOf(sequence);
    if (v.frames <= 0) return {};
    std::vector<FrameRange> whole{{0, v.frames}};
    if (count <= 1 || !v.first) return whole;
    const std::int64_t twoSeconds = CeilIndex(2 * quorl::kTicksPerSecond, v.frameTicks);
    const std::int64_t minimum = std::max<std::int64_t>(1, options.minimumFrames > 0 ? options.minimumFrames : twoSeconds);
    const std::int64_t n = std::min<std::int64_t>(count, v.frames / minimum);
    if (n <= 1) return whole;
    // A keyframe is looked for within a few seconds of the even division,
    // any allowed frame within half a segment of it.
    const std::int64_t keyReach = std::min(v.frames / (4 * n), CeilIndex(5 * quorl::kTicksPerSecond, v.frameTicks));
    const std::int64_t reach = v.frames / (2 * n);
    const TickTime frame(v.frameTicks);
    std::map<const Source*, std::vector<TickTime>> keyframes;
    const auto atKeyframe = [&](std::int64_t b) {
        const Segment* s = ShownAt(v, b);
        if (!s) return false;
        auto found = keyframes.find(s->source);
        if (found == keyframes.end()) found = keyframes.emplace(s->source, s->source->CleanStartTimes()).first;
        const std::vector<TickTime>& k = found->second;
        // Shown at a place where its source's decoding starts afresh, or a
        // few frames after it, so the segment's decoder starts there.
        const TickTime shown = s->sourceIn + (TickTime(b, v.frameTicks) - s->start);
        const auto it = std::upper_bound(k.begin(), k.end(), shown);
        return it != k.begin() && shown - *std::prev(it) < TickTime(4 * frame.GetTicks());
    };
    const auto nearest = [&](std::int64_t ideal, std::int64_t within, const auto& wanted) -> std::int64_t {
        for (std::int64_t d = 0; d <= within; ++d)
            for (std::int64_t b : {ideal - d, ideal + d})
                if (BoundaryAllowed(v, b) && wanted(b)) return b;
        return -1;
    };
    std::vector<std::int64_t> bounds{0};
    for (std::int64_t i = 1; i < n; ++i) {
        const std::int64_t ideal = v.frames * i / n;
        std::int64_t b = options.preferKeyframes ? nearest(ideal, keyReach, atKeyframe) : -1;
        if (b < 0) b = nearest(ideal, reach, [](std::int64_t) { return true; });
        if (b < 0 || b - bounds.back() < minimum / 2) continue;
        bounds.push_back(b);
    }
    if (bounds.size() > 1 && v.frames - bounds.back() < minimum / 2) bounds.pop_back();
    bounds.push_back(v.frames);
    std::vector<FrameRange> ranges;
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) ranges.push_back({bounds[i], bounds[i + 1]});
    return ranges;
}

std::string SegmentJoinRefusal(const Spindle::Sequence& sequence, const std::string& output, const ExportOptions& options) {
    if (!IsKnownOutput(output)) return "the output's type is not known";
    if (IsAudioOnlyOutput(output)) return "the output holds sound only";
    const std::string ext = LowerExtension(output);
    if (std::none_of(std::begin(kJoinableContainers), std::end(kJoinableContainers), [&](const char* c) { return ext == c; }))
        return "a ." + ext + " file is written in one pass";
    const VideoLayout v = LayoutOf(sequence);
    if (!v.first) return "the sequence has no pictures";
    for (const std::string& encoder : VideoEncodersFor(output, v.first->Info().video, options.encode))
        if (std::none_of(std::begin(kJoinableEncoders), std::end(kJoinableEncoders), [&](const char* e) { return encoder == e; }))
            return "pictures coded by " + encoder + " are written in one pass";
    return {};
}

ExportResult ExportVideoSegment(Spindle::Sequence& sequence, const FrameRange& range, const std::string& segmentFile, const ExportOptions& options,
                                const ExportProgress& progress, const std::atomic<bool>* cancel) {
    Export job(sequence, segmentFile, options, progress, cancel);
    job.OnlySegment(range);
    return job.Run();
}

ExportResult ExportJoined(Spindle::Sequence& sequence, const std::string& output, const std::vector<std::string>& segmentFiles,
                          const ExportOptions& options, const ExportProgress& progress, const std::atomic<bool>* cancel) {
    if (segmentFiles.empty()) throw std::runtime_error(output + ": no segments to join");
    Export job(sequence, output, options, progress, cancel);
    job.JoinSegments(segmentFiles);
    return job.Run();
}

ExportResult ExportSequence(Spindle::Sequence& sequence, const std::string& output, const ExportOptions& options, const ExportProgress& progress,
                            const std::atomic<bool>* cancel) {
    if (options.renderSegments < 0) throw std::runtime_error(output + ": the count of segments to render must be 0 (as pays) or more");
    if (options.renderSegments != 1 && SegmentJoinRefusal(sequence, output, options).empty()) {
        const VideoLayout v = LayoutOf(sequence);
        // Pictures copied as their source coded them cost little: one pass.
        const bool copying =
            options.copyPictures && v.first && (v.first->EveryPictureCleanStart() || (options.copyGroups && v.first->Info().video.codec == "h264"));
        const int count =
            options.renderSegments > 0 ? options.renderSegments : AutoSegmentCount(v.frames, v.frameTicks, tessel::threads::UsableCpus());
        if (count > 1 && !copying) {
            const std::vector<FrameRange> ranges = PlanRenderSegments(sequence, count);
            if (ranges.size() > 1) return ExportInSegments(sequence, output, ranges, options, progress, cancel);
        }
    }
    Export job(sequence, output, options, progress, cancel);
    return job.Run();
}

}  // namespace media
