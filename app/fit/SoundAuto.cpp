#include "fit/SoundAuto.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include "Cantle/IAudioTransition.h"
#include "Spindle/SampleMap.h"
#include "fit/PictureKeys.h"

namespace app::fit {

namespace {

using quorl::TickTime;
using Record = Spindle::TrackItemRecord;

// The crossfade at a join between a spliced piece and a stretch; the sound
// a join keeps clear of the splices' own crossfades on either side; how far
// into a long piece a join goes at most (Inset); how long the stretch plays
// one for one beyond a join's crossfade (OneForOne).
const TickTime kJoinFade = TickTime::FromSeconds(0.01);
const TickTime kJoinGuard = TickTime::FromSeconds(0.002);
const TickTime kJoinReach = TickTime::FromSeconds(0.02);
const TickTime kSettle = TickTime::FromSeconds(0.015);
// How much of the sound around a splice's crossfade is heard to judge it
// (the level around a spike is taken from 50 ms on either side), and how
// far beyond the crossfade a spike counts as the splice's.
const TickTime kListenReach = TickTime::FromSeconds(0.1);
const TickTime kZoneBeyond = TickTime::FromSeconds(0.006);
// The most a run's stretch may speed up or slow down its sound between its
// joins, and between two of the pictures' key frames inside it; a run that
// needs more takes in the pieces beyond its joins.
constexpr double kMaxRunRatio = 1.33, kMinRunRatio = 0.75;
constexpr double kMaxKeyRatio = 1.25, kMinKeyRatio = 0.8;
constexpr int kMostWidenings = 8;
// A splice is heard when the predictor's error at it rises this far above
// the error's local level, and above -70 dBFS: half of what stands out as a
// click, so that the splices that come near are taken in too.
constexpr double kHeardOverLevel = 5.0, kHeardFloor = 3e-4;
constexpr int kPredictorOrder = 16;

// One splice of the first track: between clips `clip` and `clip` + 1 of
// its clip list, with the crossfade laid over its join (if any).
struct Splice {
    std::size_t clip = 0;
    TickTime join, fadeStart, fadeEnd;  // fadeStart == fadeEnd == join without a crossfade
    Vesk::InterfaceRef<Vesk::VeskUnknown> fade;
};

TickTime SourceEnd(const Record& c) { return c.sourceIn + (c.end - c.start); }

// The first track's clips and its splices: joins of two clips of one
// source that meet where the source does not run on.
struct SplicedTrack {
    std::vector<Record> clips;
    std::vector<Splice> splices;
    // For clip i: the splice at its start and at its end (npos: none, the
    // clip begins or ends a run of the source on the track).
    std::vector<std::size_t> spliceBefore, spliceAfter;
};

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

SplicedTrack ReadSplices(const std::vector<Record>& items) {
    SplicedTrack t;
    std::vector<const Record*> fades;
    for (const Record& r : items) {
        if (r.kind == Spindle::kTrackItemKind_Clip)
            t.clips.push_back(r);
        else
            fades.push_back(&r);
    }
    t.spliceBefore.assign(t.clips.size(), kNone);
    t.spliceAfter.assign(t.clips.size(), kNone);
    std::size_t f = 0;
    for (std::size_t i = 0; i + 1 < t.clips.size(); ++i) {
        const Record &a = t.clips[i], &b = t.clips[i + 1];
        if (a.end != b.start || a.source != b.source || SourceEnd(a) == b.sourceIn) continue;
        Splice s{i, a.end, a.end, a.end, {}};
        while (f < fades.size() && fades[f]->end < a.end) ++f;
        if (f < fades.size() && fades[f]->start <= a.end) {
            s.fadeStart = fades[f]->start;
            s.fadeEnd = fades[f]->end;
            s.fade = fades[f]->object;
        }
        t.spliceAfter[i] = t.spliceBefore[i + 1] = t.splices.size();
        t.splices.push_back(s);
    }
    return t;
}

// Where clip i's sound is untouched by the splices' crossfades (with a guard).
std::pair<TickTime, TickTime> Untouched(const SplicedTrack& t, std::size_t i) {
    TickTime lo = t.clips[i].start, hi = t.clips[i].end;
    if (t.spliceBefore[i] != kNone) lo = std::max(lo, t.splices[t.spliceBefore[i]].fadeEnd + kJoinGuard);
    if (t.spliceAfter[i] != kNone) hi = std::min(hi, t.splices[t.spliceAfter[i]].fadeStart - kJoinGuard);
    return {lo, hi};
}

// The error of a 16th-order linear predictor refitted every 20 ms (on 40
// ms under a Hann window): natural sound is predicted well, a step or a
// smear where sound was joined is not and shows as a spike. 0 where no
// predictor could be fitted (silence, the first samples).
// The blocks start `phase` samples after the predictor's order.
std::vector<double> PredictionError(const std::vector<double>& x, std::int64_t block, std::int64_t phase) {
    const std::size_t n = x.size(), p = kPredictorOrder, b = static_cast<std::size_t>(std::max<std::int64_t>(block, 2 * kPredictorOrder));
    std::vector<double> e(n, 0.0), a(p + 1), prev, r(p + 1), w;
    for (std::size_t s0 = p + static_cast<std::size_t>(phase); s0 + b <= n; s0 += b) {
        const std::size_t lo = s0 >= b / 2 ? s0 - b / 2 : 0, hi = std::min(n, s0 + b + b / 2);
        w.assign(x.begin() + static_cast<std::ptrdiff_t>(lo), x.begin() + static_cast<std::ptrdiff_t>(hi));
        for (std::size_t i = 0; i < w.size(); ++i)
            w[i] *= 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / static_cast<double>(w.size() - 1));
        std::fill(r.begin(), r.end(), 0.0);
        for (std::size_t lag = 0; lag <= p; ++lag)
            for (std::size_t i = lag; i < w.size(); ++i) r[lag] += w[i] * w[i - lag];
        if (r[0] <= 1e-12) continue;
        r[0] *= 1.0 + 1e-9;
        std::fill(a.begin(), a.end(), 0.0);
        a[0] = 1.0;
        double err = r[0];
        for (std::size_t i = 1; i <= p; ++i) {  // Levinson-Durbin
            double acc = 0.0;
            for (std::size_t j = 0; j < i; ++j) acc += a[j] * r[i - j];
            if (!(err > 0.0)) break;
            const double k = -acc / err;
            prev = a;
            for (std::size_t j = 1; j <= i; ++j) a[j] = prev[j] + k * prev[i - j];
            err *= 1.0 - k * k;
        }
        for (std::size_t i = s0; i < s0 + b; ++i) {
            double acc = 0.0;
            for (std::size_t j = 0; j <= p; ++j) acc += a[j] * x[i - j];
            e[i] = acc;
        }
    }
    return e;
}

// How far the prediction error in [zoneFirst, zoneEnd) rises above its
// local level at most: the level robust (from the median square of 10 ms
// blocks) and the largest of the five blocks before, the five after and
// the sample's own, so that sound starting after a pause does not count;
// errors below -70 dBFS count for nothing.
double SpikeIn(const std::vector<double>& e, std::size_t zoneFirst, std::size_t zoneEnd, std::int64_t block10) {
    const std::size_t b = static_cast<std::size_t>(std::max<std::int64_t>(block10, 1)), blocks = e.size() / b;
    if (blocks == 0) return 0.0;
    std::vector<double> level(blocks), squares(b);
    for (std::size_t k = 0; k < blocks; ++k) {
        for (std::size_t i = 0; i < b; ++i) squares[i] = e[k * b + i] * e[k * b + i];
        std::nth_element(squares.begin(), squares.begin() + static_cast<std::ptrdiff_t>(b / 2), squares.end());
        level[k] = std::sqrt(squares[b / 2] / 0.455);  // the median of chi-squared(1) is 0.455
    }
    const auto medianOf = [&](std::size_t from, std::size_t to) {
        std::vector<double> v(level.begin() + static_cast<std::ptrdiff_t>(from), level.begin() + static_cast<std::ptrdiff_t>(to));
        if (v.empty()) return 0.0;
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    std::vector<double> local(blocks);
    for (std::size_t k = 0; k < blocks; ++k)
        local[k] = std::max({level[k], medianOf(k >= 5 ? k - 5 : 0, k), medianOf(k + 1, std::min(blocks, k + 6))});
    double most = 0.0;
    for (std::size_t i = zoneFirst; i < std::min(zoneEnd, blocks * b); ++i)
        if (std::fabs(e[i]) > kHeardFloor && local[i / b] > 0.0) most = std::max(most, std::fabs(e[i]) / local[i / b]);
    return most;
}

// The first track's sound as the export mixes it (Spindle/SampleMap.h: the
// clips' source samples, the crossfades' own gains), mixed to one channel.
class TrackListener {
public:
    TrackListener(const SplicedTrack& t, quorl::FrameRate sampleTicks, std::uint32_t channels) : t_(t), ticks_(sampleTicks), channels_(channels) {}

    std::int64_t Sample(TickTime t) const { return Spindle::NearestSample(t.GetTicks(), ticks_); }
    std::int64_t Samples(TickTime t) const { return std::max<std::int64_t>(1, t.GetTicks() / ticks_); }

    // Timeline samples [first, end).
    std::vector<double> Mixed(std::int64_t first, std::int64_t end) {
        std::vector<double> out(static_cast<std::size_t>(end - first), 0.0);
        const auto from = std::partition_point(t_.clips.begin(), t_.clips.end(), [&](const Record& c) { return Sample(Reach(c).second) <= first; });
        for (auto it = from; it != t_.clips.end(); ++it) {
            const auto [lo, hi] = Reach(*it);
            if (Sample(lo) >= end) break;
            const std::size_t i = static_cast<std::size_t>(it - t_.clips.begin());
            const std::int64_t a = std::max(first, Sample(lo)), b = std::min(end, Sample(hi));
            if (a >= b) continue;
            const std::vector<double> sound = Continued(*it, a, b);
            const Splice* in = t_.spliceBefore[i] != kNone ? &t_.splices[t_.spliceBefore[i]] : nullptr;
            const Splice* out2 = t_.spliceAfter[i] != kNone ? &t_.splices[t_.spliceAfter[i]] : nullptr;
            for (std::int64_t m = a; m < b; ++m) {
                double g = 1.0;
                if (in) g *= Gain(*in, m, false);
                if (out2) g *= Gain(*out2, m, true);
                out[static_cast<std::size_t>(m - first)] += g * sound[static_cast<std::size_t>(m - a)];
            }
        }
        return out;
    }

    // Clip `c`'s source sound at timeline samples [first, end), as if it ran on.
    std::vector<double> Continued(const Record& c, std::int64_t first, std::int64_t end) {
        std::unique_ptr<media::AudioReader>& reader = readers_[c.source.get()];
        if (!reader) reader = c.source->OpenAudio(static_cast<int>((quorl::kTicksPerSecond + ticks_ / 2) / ticks_), static_cast<int>(channels_));
        const std::size_t n = static_cast<std::size_t>(end - first);
        std::vector<std::vector<float>> planar(channels_, std::vector<float>(n));
        std::vector<float*> out(channels_);
        for (std::uint32_t ch = 0; ch < channels_; ++ch) out[ch] = planar[ch].data();
        if (reader)
            reader->Read(first + Spindle::ClipSamplesAt(c.start, c.end, c.sourceIn, ticks_).sourceOffset, static_cast<std::int64_t>(n), out.data());
        std::vector<double> mono(n, 0.0);
        for (std::uint32_t ch = 0; ch < channels_; ++ch)
            for (std::size_t i = 0; i < n; ++i) mono[i] += planar[ch][i] / static_cast<double>(channels_);
        return mono;
    }

private:
    // What a clip renders: its own range widened by the crossfades over its joins.
    std::pair<TickTime, TickTime> Reach(const Record& c) const {
        const std::size_t i = static_cast<std::size_t>(&c - t_.clips.data());
        TickTime lo = c.start, hi = c.end;
        if (t_.spliceBefore[i] != kNone) lo = std::min(lo, t_.splices[t_.spliceBefore[i]].fadeStart);
        if (t_.spliceAfter[i] != kNone) hi = std::max(hi, t_.splices[t_.spliceAfter[i]].fadeEnd);
        return {lo, hi};
    }
    // The gain of the side of splice `s` that ends there (`outgoing`) or starts there, at timeline sample m.
    double Gain(const Splice& s, std::int64_t m, bool outgoing) const {
        const std::int64_t a = Sample(s.fadeStart), b = Sample(s.fadeEnd);
        if (b <= a || m < a || m >= b) return (m < Sample(s.join)) == outgoing ? 1.0 : 0.0;
        const float p = static_cast<float>(m - a) / static_cast<float>(b - a);
        float go = 1.0f - p, gi = p;
        void* q = nullptr;
        if (s.fade && s.fade->QueryInterfaceUncounted(Cantle::IAudioTransition::kIID, &q) == Vesk::kResultSuccess)
            static_cast<Cantle::IAudioTransition*>(q)->GetGains(p, &go, &gi);
        return outgoing ? go : gi;
    }

    const SplicedTrack& t_;
    quorl::FrameRate ticks_;
    std::uint32_t channels_;
    std::map<const media::Source*, std::unique_ptr<media::AudioReader>> readers_;
};

// Each splice heard as the export will play it, with the sound around it:
// heard where the prediction error at its crossfade (and a few ms beyond)
// spikes well above its local level.
std::vector<bool> JudgeSplices(const SplicedTrack& t, const Spindle::SequenceSettings& settings, const std::atomic<bool>& cancel) {
    TrackListener listener(t, settings.audioSampleRate, std::max<std::uint32_t>(1, settings.audioChannels));
    const std::int64_t block20 = listener.Samples(TickTime::FromSeconds(0.02)), block10 = listener.Samples(TickTime::FromSeconds(0.01));
    std::vector<bool> heard(t.splices.size(), false);
    for (std::size_t k = 0; k < t.splices.size() && !cancel.load(std::memory_order_relaxed); ++k) {
        const Splice& s = t.splices[k];
        const std::int64_t first = std::max<std::int64_t>(0, listener.Sample(s.fadeStart - kListenReach)),
                           end = listener.Sample(s.fadeEnd + kListenReach);
        const std::int64_t zone = listener.Samples(kZoneBeyond);
        const std::size_t z0 = static_cast<std::size_t>(std::max<std::int64_t>(0, listener.Sample(s.fadeStart) - zone - first));
        const std::size_t z1 = static_cast<std::size_t>(listener.Sample(s.fadeEnd) + zone - first);
        // The predictor's blocks fall at two places (a spike across a block's edge is predicted worse).
        const auto spike = [&](const std::vector<double>& sound) {
            return std::max(SpikeIn(PredictionError(sound, block20, 0), z0, z1, block10),
                            SpikeIn(PredictionError(sound, block20, block20 / 2), z0, z1, block10));
        };
        heard[k] = spike(listener.Mixed(first, end)) > kHeardOverLevel;
    }
    return heard;
}
// A run of splices replaced by one stretch: splices [first, last] of the
// track, joined at `from` (in clip first's piece) and `to`, each with a
// crossfade or, at the edge of a run of the source, without.
struct Run {
    std::size_t first = 0, last = 0;
    TickTime from, to;
    bool fadeIn = false, fadeOut = false;
    TickTime sourceFrom, sourceTo;
    Keys keys;  // absolute, from (sourceFrom, from) to (sourceTo, to)
};

TickTime Half(bool fade) { return fade ? TickTime(kJoinFade.GetTicks() / 2) : TickTime(0); }
// How far from a join into its run the stretch plays one for one: through
// the crossfade's half, and on until the stretch has settled on where the
// sound lies (it takes up a change of speed over about a hop, and the sound
// at the join must be the source's own).
TickTime OneForOne(bool fade) { return fade ? Half(true) + kSettle : TickTime(0); }

// The kept ranges as timeline times of clip `c` (within it), from the inputs' time.
std::vector<std::pair<TickTime, TickTime>> KeptIn(const Record& c, const std::vector<Record>& original, const std::vector<Snugfit::KeptRange>& kept) {
    std::vector<std::pair<TickTime, TickTime>> out;
    for (const Snugfit::KeptRange& k : kept)
        for (const Record& o : original) {
            if (o.source != c.source) continue;
            const TickTime u0 = std::max(k.start, o.start), u1 = std::min(k.end, o.end);
            if (!(u1 > u0)) continue;
            const TickTime t0 = c.start + (o.sourceIn + (u0 - o.start) - c.sourceIn), t1 = c.start + (o.sourceIn + (u1 - o.start) - c.sourceIn);
            if (t1 > c.start && t0 < c.end) out.push_back({std::max(t0, c.start), std::min(t1, c.end)});
        }
    return out;
}

// What a run's stretch is held to: the pictures' key frames of its source
// (where they keep a span mild), and the sync bound at every picture edit
// inside it, against the pictures (video track 0) that show its source.
struct RunBounds {
    const Keys* keys = nullptr;
    const std::vector<Spindle::ClipPlacement>* video = nullptr;
    const media::Source* source = nullptr;
    Snugfit::SyncBound sync;
};

// Whether the sound of a stretch by `keys` plays within the bound of the
// pictures at each picture edit between `from` and `to` (timeline).
bool WithinSync(const Keys& keys, const RunBounds& b, TickTime from, TickTime to, quorl::FrameRate frame) {
    if (!b.video) return true;
    const std::vector<Spindle::ClipPlacement>& video = *b.video;
    const auto first = std::partition_point(video.begin(), video.end(), [&](const Spindle::ClipPlacement& c) { return c.end <= from; });
    const auto holds = [&](TickTime s, TickTime shown) {
        if (s <= keys.front().source || s >= keys.back().source) return true;
        const TickTime d = PlaysAt(keys, s) - shown;
        return !(d > b.sync.late) && !(TickTime(0) - d > b.sync.early);
    };
    for (auto c = first; c != video.end() && c->start < to; ++c) {
        if (c->source.get() != b.source) continue;
        if (!holds(c->sourceIn, c->start)) return false;
        if (c->end - c->start > TickTime(frame) && !holds(c->sourceIn + (c->end - c->start) - TickTime(frame), c->end - TickTime(frame)))
            return false;
    }
    return true;
}

// The run's key frames, absolute: one for one through its joins'
// crossfades and a little beyond (OneForOne), the pictures' key frames
// between where they keep every span mild, evenly between those. Nothing
// when the spans between the joins would not be mild or the sound would
// leave the sync bound (the run must reach further).
std::optional<Keys> RunKeys(const Run& r, const RunBounds& b, quorl::FrameRate frame) {
    const TickTime h0 = OneForOne(r.fadeIn), h1 = OneForOne(r.fadeOut);
    Keys keys{{r.sourceFrom, r.from}};
    if (h0 > TickTime(0)) keys.push_back({r.sourceFrom + h0, r.from + h0});
    const Spindle::RetimeKey end{r.sourceTo - h1, r.to - h1};
    const auto mild = [](const Spindle::RetimeKey& x, const Spindle::RetimeKey& y, double low, double high) {
        const double ratio = (y.timeline - x.timeline).ToSeconds() / (y.source - x.source).ToSeconds();
        return y.source > x.source && y.timeline > x.timeline && ratio >= low && ratio <= high;
    };
    const std::size_t fixed = keys.size();
    if (b.keys)
        for (auto k = std::upper_bound(b.keys->begin(), b.keys->end(), keys.back().source,
                                       [](TickTime t, const Spindle::RetimeKey&x) { return t < x.source; });
             k != b.keys->end() && k->source < end.source; ++k)
            if (mild(keys.back(), *k, kMinKeyRatio, kMaxKeyRatio)) keys.push_back(*k);
    while (keys.size() > fixed && !mild(keys.back(), end, kMinKeyRatio, kMaxKeyRatio)) keys.pop_back();
    if (!mild(keys.back(), end, kMinRunRatio, kMaxRunRatio)) return std::nullopt;
    keys.push_back(end);
    if (h1 > TickTime(0)) keys.push_back({r.sourceTo, r.to});
    if (!WithinSync(keys, b, r.from, r.to, frame)) return std::nullopt;
    return keys;
}

// The pictures a run's sound keeps with, and how closely.
struct Pictures {
    std::vector<Spindle::ClipPlacement> video;  // video track 0 (none without pictures)
    std::map<const media::Source*, Keys> keys;  // PictureKeys(video)
    Snugfit::SyncBound sync;
    quorl::FrameRate frame = 0;
};

class RunPlanner {
public:
    RunPlanner(const SplicedTrack& t, const std::vector<Record>& original, const std::vector<Snugfit::KeptRange>& kept, const Pictures& pictures)
        : t_(t), original_(original), kept_(kept), pictures_(pictures) {}

    // The run's joins and key frames, widened until every span of its
    // stretch is mild; nothing when no join can be placed (kept ranges in
    // the way) or no widening is enough.
    std::optional<Run> Place(std::size_t first, std::size_t last) const {
        for (int widen = 0; widen <= kMostWidenings; ++widen) {
            Run r;
            r.first = first;
            r.last = last;
            if (!PlaceStart(r) || !PlaceEnd(r)) return std::nullopt;
            const Record &a = t_.clips[t_.splices[r.first].clip], &b = t_.clips[t_.splices[r.last].clip + 1];
            r.sourceFrom = a.sourceIn + (r.from - a.start);
            r.sourceTo = b.sourceIn + (r.to - b.start);
            const auto found = pictures_.keys.find(a.source.get());
            const RunBounds bounds{found == pictures_.keys.end() ? nullptr : &found->second, pictures_.video.empty() ? nullptr : &pictures_.video,
                                   a.source.get(), pictures_.sync};
            std::optional<Keys> keys = RunKeys(r, bounds, pictures_.frame);
            if (keys) {
                r.keys = std::move(*keys);
                return r;
            }
            // Wider: the splice before and the one after join the run (never
            // across a piece with a kept range, which would be stretched).
            const std::size_t before = t_.splices[first].clip, after = t_.splices[last].clip + 1;
            const bool earlier = t_.spliceBefore[before] != kNone && KeptIn(t_.clips[before], original_, kept_).empty();
            const bool later = t_.spliceAfter[after] != kNone && KeptIn(t_.clips[after], original_, kept_).empty();
            if (!earlier && !later) return std::nullopt;
            if (earlier) --first;
            if (later) ++last;
        }
        return std::nullopt;
    }

    // Whether the runs on either side of clip c stay two, each with a join
    // in it: a kept range lies in it (the joins go on either side), or its
    // untouched sound holds both joins apart.
    bool KeepsApart(std::size_t c) const {
        const auto [lo, hi] = Untouched(t_, c);
        return hi - lo >= kJoinFade + kJoinFade + kJoinReach + kJoinReach || !KeptIn(t_.clips[c], original_, kept_).empty();
    }

private:
    // How far from the edge of untouched sound `length` long, on the run's
    // side, its join lies: in the middle of a short piece, at most
    // kJoinReach past the crossfade's half in a long one (the stretch takes
    // in no more sound than it needs).
    static TickTime Inset(TickTime length) {
        const TickTime half = Half(true);
        return half + std::min(TickTime((length - kJoinFade).GetTicks() / 2), kJoinReach);
    }

    // The join before splice r.first: in the untouched sound of the clip
    // before it (after any kept range there), or at the clip's
    // start when it begins its source's run on the track; further back when
    // that sound is too short.
    bool PlaceStart(Run& r) const {
        for (;;) {
            const std::size_t c = t_.splices[r.first].clip;
            auto [lo, hi] = Untouched(t_, c);
            for (const auto& [k0, k1] : KeptIn(t_.clips[c], original_, kept_)) lo = std::max(lo, k1 + kJoinGuard);
            if (hi - lo >= kJoinFade) {
                r.from = hi - Inset(hi - lo);
                r.fadeIn = true;
                return true;
            }
            if (t_.spliceBefore[c] == kNone) {
                if (!KeptIn(t_.clips[c], original_, kept_).empty()) return false;
                r.from = t_.clips[c].start;
                r.fadeIn = false;
                return true;
            }
            if (!KeptIn(t_.clips[c], original_, kept_).empty()) return false;
            r.first = t_.spliceBefore[c];
        }
    }
    bool PlaceEnd(Run& r) const {
        for (;;) {
            const std::size_t c = t_.splices[r.last].clip + 1;
            auto [lo, hi] = Untouched(t_, c);
            for (const auto& [k0, k1] : KeptIn(t_.clips[c], original_, kept_)) hi = std::min(hi, k0 - kJoinGuard);
            if (hi - lo >= kJoinFade) {
                r.to = lo + Inset(hi - lo);
                r.fadeOut = true;
                return true;
            }
            if (t_.spliceAfter[c] == kNone) {
                if (!KeptIn(t_.clips[c], original_, kept_).empty()) return false;
                r.to = t_.clips[c].end;
                r.fadeOut = false;
                return true;
            }
            if (!KeptIn(t_.clips[c], original_, kept_).empty()) return false;
            r.last = t_.spliceAfter[c];
        }
    }

    const SplicedTrack& t_;
    const std::vector<Record>& original_;
    const std::vector<Snugfit::KeptRange>& kept_;
    const Pictures& pictures_;
};

// The heard splices in runs: neighbouring ones (sharing a piece with no
// kept range in it) together, each run's joins placed; runs that come to
// share a piece as they widen are merged.
std::vector<Run> PlanRuns(const SplicedTrack& t, const std::vector<bool>& heard, const std::vector<Record>& original,
                          const std::vector<Snugfit::KeptRange>& kept, const Pictures& pictures) {
    const RunPlanner planner(t, original, kept, pictures);
    std::vector<Run> runs;
    for (std::size_t k = 0; k < t.splices.size();) {
        if (!heard[k]) {
            ++k;
            continue;
        }
        std::size_t last = k;
        while (last + 1 < t.splices.size() && heard[last + 1] && t.splices[last + 1].clip == t.splices[last].clip + 1 &&
               !planner.KeepsApart(t.splices[last].clip + 1))
            ++last;
        std::optional<Run> r = planner.Place(k, last);
        k = last + 1;
        if (!r) continue;
        // A run that reaches the one before, or shares a piece with it that does not keep them apart, joins it.
        while (!runs.empty() &&
               (runs.back().last >= r->first || (runs.back().last + 1 == r->first && !planner.KeepsApart(t.splices[r->first].clip)))) {
            r = planner.Place(std::min(runs.back().first, r->first), std::max(runs.back().last, r->last));
            runs.pop_back();
            if (!r) break;
        }
        if (!r) continue;
        k = std::max(k, r->last + 1);
        runs.push_back(*r);
    }
    return runs;
}

// A crossfade over the join at `t` (a plain one: both sides play the same sound).
Record Fade(TickTime t) {
    Record f;
    f.kind = Spindle::kTrackItemKind_Transition;
    f.start = t - Half(true);
    f.end = t + Half(true);
    return f;
}

// The stretch of a run on a track whose clip `at` plays the run's start.
Record Stretch(const Record& at, const Run& run) {
    Record s = at;
    s.id = 0;
    s.start = run.from;
    s.sourceIn = at.sourceIn + (run.from - at.start);
    s.end = run.to;
    s.retime.clear();
    for (const Spindle::RetimeKey& k : run.keys) s.retime.push_back({k.source - run.sourceFrom, k.timeline - run.from});
    return s;
}

// A track's items with every run's splices replaced by its stretch: each
// clip cut back to what lies outside the runs, each run's stretch from the
// clip that plays its start, a crossfade over each join; the crossfades of
// the splices inside the runs left out.
std::vector<Record> WithRuns(const std::vector<Record>& items, const std::vector<Run>& runs) {
    std::vector<Record> out;
    // The runs that reach into [a, b), as an index range.
    const auto reaching = [&](TickTime a, TickTime b) {
        const auto first = std::partition_point(runs.begin(), runs.end(), [&](const Run& r) { return r.to <= a; });
        auto last = first;
        while (last != runs.end() && last->from < b) ++last;
        return std::make_pair(first, last);
    };
    for (const Record& item : items) {
        const auto [first, last] = reaching(item.start, item.end);
        if (first == last) {
            out.push_back(item);
            continue;
        }
        if (item.kind != Spindle::kTrackItemKind_Clip) continue;  // a crossfade of a splice a run replaces
        TickTime at = item.start;                                 // what is left of the clip from here on
        for (auto r = first; r != last; ++r) {
            if (r->from > at) {
                Record piece = item;
                piece.start = at;
                piece.sourceIn = item.sourceIn + (at - item.start);
                piece.end = r->from;
                out.push_back(piece);
            }
            if (r->from >= item.start) {
                out.push_back(Stretch(item, *r));
                if (r->fadeIn) out.push_back(Fade(r->from));
            }
            if (r->to < item.end && r->fadeOut) out.push_back(Fade(r->to));
            at = std::max(at, r->to);
        }
        if (at < item.end) {
            Record piece = item;
            piece.start = at;
            piece.sourceIn = item.sourceIn + (at - item.start);
            out.push_back(piece);
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const Record& a, const Record& b) { return a.start < b.start; });
    return out;
}

// How far the sound runs from the pictures: at each picture clip's first
// and last frame, where the first audio track plays the source time the
// picture shows (of the clips near it, the one that plays it nearest;
// sound a splice took out counts from the piece before it, as if it ran on).
LipSync MeasureSoundAgainstPictures(const Spindle::Sequence& sequence, const std::vector<Spindle::ClipPlacement>& video) {
    const std::vector<Spindle::ClipPlacement> sound = sequence.Clips(Spindle::kMediaType_Audio, 0);
    const quorl::FrameRate frame = sequence.Settings().frameRate;
    const TickTime reach = TickTime::FromSeconds(0.5);
    double early = 0.0, late = 0.0;
    const auto note = [&](const media::Source* source, TickTime s, TickTime shown) {
        auto i = std::partition_point(sound.begin(), sound.end(), [&](const Spindle::ClipPlacement& a) { return a.end < shown - reach; });
        std::optional<TickTime> best;
        TickTime bestSource;
        for (; i != sound.end() && i->start < shown + reach; ++i) {
            if (i->source.get() != source) continue;
            const TickTime length = i->retime.empty() ? i->end - i->start : i->retime.back().source;
            const TickTime into = std::clamp(s - i->sourceIn, TickTime(0), length);
            const TickTime off = s - i->sourceIn - into;  // beyond the clip's sound
            const TickTime at = i->start + (i->retime.empty() ? into : PlaysAt(i->retime, into)) + off;
            const TickTime away = off < TickTime(0) ? TickTime(0) - off : off;
            if (!best || away < bestSource || (away == bestSource && std::llabs((at - shown).GetTicks()) < std::llabs((*best - shown).GetTicks()))) {
                best = at;
                bestSource = away;
            }
        }
        if (!best) return;
        const double d = (*best - shown).ToSeconds() * 1000.0;
        early = std::max(early, -d);
        late = std::max(late, d);
    };
    for (const Spindle::ClipPlacement& c : video) {
        note(c.source.get(), c.sourceIn, c.start);
        if (c.end - c.start > TickTime(frame)) note(c.source.get(), c.sourceIn + (c.end - c.start) - TickTime(frame), c.end - TickTime(frame));
    }
    return LipSync{early, late};
}

}  // namespace

MixedSound StretchWhereSplicesShow(Spindle::Sequence& sequence, const std::vector<Record>& original,
                                   const std::vector<std::shared_ptr<media::Source>>& sources, const std::vector<Snugfit::KeptRange>& kept,
                                   const Snugfit::SyncBound& sync, const std::atomic<bool>& cancel) {
    MixedSound out;
    if (sequence.TrackCount(Spindle::kMediaType_Audio) == 0) return out;
    const SplicedTrack track = ReadSplices(sequence.Items(Spindle::kMediaType_Audio, 0));
    Pictures pictures;
    if (sequence.TrackCount(Spindle::kMediaType_Video) > 0) pictures.video = sequence.Clips(Spindle::kMediaType_Video, 0);
    pictures.keys = PictureKeys(pictures.video);
    pictures.sync = sync;
    pictures.frame = sequence.Settings().frameRate;
    const std::vector<Run> runs = PlanRuns(track, JudgeSplices(track, sequence.Settings(), cancel), original, kept, pictures);
    if (runs.empty() || cancel) return out;
    const auto inputOf = [&](const media::Source* s) {
        for (std::size_t k = 0; k < sources.size(); ++k)
            if (sources[k].get() == s) return k;
        return std::size_t{0};
    };
    for (const Run& r : runs) {
        const std::size_t input = inputOf(track.clips[track.splices[r.first].clip].source.get());
        const Keys& keys = r.keys;
        for (std::size_t k = 1; k < keys.size(); ++k)
            if (keys[k].source - keys[k - 1].source != keys[k].timeline - keys[k - 1].timeline)
                out.stretches.push_back({input, keys[k - 1].source, keys[k].source, keys[k - 1].timeline, keys[k].timeline});
        for (std::size_t k = r.first; k <= r.last; ++k) out.replaced.push_back(track.splices[k].join);
    }
    for (std::size_t t = 0; t < sequence.TrackCount(Spindle::kMediaType_Audio); ++t) {
        const std::vector<Record> items = WithRuns(sequence.Items(Spindle::kMediaType_Audio, t), runs);
        sequence.EditTrack(Spindle::kMediaType_Audio, t, [&](std::vector<Record>& into) { into = items; });
    }
    if (!pictures.video.empty()) out.lipSync = MeasureSoundAgainstPictures(sequence, pictures.video);
    return out;
}

}  // namespace app::fit
