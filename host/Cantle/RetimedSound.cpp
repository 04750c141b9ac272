#include "Cantle/RetimedSound.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "Spindle/SampleMap.h"
#include "stretch/KeyFrameStretch.h"
#include "stretch/StretchAtOnce.h"

namespace Cantle {

namespace {

// Sound rendered as recorded beyond a handle, and dropped again.
const quorl::TickTime kHandleContext = quorl::TickTime::FromSeconds(0.05);

// `c` with its handles made part of it, played one for one, and the context
// beyond them; `dropped` receives the context's samples at each end.
RetimedClip WithHandles(const RetimedClip& c, quorl::FrameRate sampleTicks, std::pair<std::int64_t, std::int64_t>* dropped) {
    *dropped = {0, 0};
    if (!(c.handleBefore > quorl::kTime_Zero) && !(c.handleAfter > quorl::kTime_Zero)) return c;
    if (c.map.empty()) return c;
    const quorl::TickTime before = c.handleBefore > quorl::kTime_Zero ? c.handleBefore + kHandleContext : quorl::kTime_Zero;
    const quorl::TickTime after = c.handleAfter > quorl::kTime_Zero ? c.handleAfter + kHandleContext : quorl::kTime_Zero;
    RetimedClip w = c;
    w.sourceIn = c.sourceIn - before;
    w.start = c.start - before;
    w.end = c.end + after;
    w.handleBefore = w.handleAfter = quorl::kTime_Zero;
    w.map = {{quorl::kTime_Zero, quorl::kTime_Zero}};
    if (before > quorl::kTime_Zero) w.map.push_back({before, before});
    for (std::size_t k = 1; k < c.map.size(); ++k) w.map.push_back({c.map[k].source + before, c.map[k].timeline + before});
    if (after > quorl::kTime_Zero) w.map.push_back({w.map.back().source + after, w.map.back().timeline + after});
    const auto samples = [&](quorl::TickTime t) { return Spindle::NearestSample(t.GetTicks(), sampleTicks); };
    if (before > quorl::kTime_Zero) dropped->first = samples(c.start - c.handleBefore) - samples(w.start);
    if (after > quorl::kTime_Zero) dropped->second = samples(w.end) - samples(c.end + c.handleAfter);
    return w;
}

// The stretch rebuilds the waveform's phases, so its peaks may rise above
// the source's: loud sound near full scale (wind, a clipped recording)
// comes out above it, and a writer of fixed-point or limited samples cuts
// the peaks off flat, a click at each. Where a peak would pass full scale
// the gain dips just enough, smoothly over `window` samples on each side:
// the least of the gains each sample needs within reach, then averaged
// over the same reach (never above what any sample needs). Sound within
// full scale is left as it is, sample for sample.
void HoldBelowFullScale(std::vector<std::vector<float>>& channels, std::int64_t window) {
    if (channels.empty() || window < 1) return;
    const std::size_t n = channels.front().size();
    std::vector<float> need(n, 1.0f);
    bool any = false;
    for (const std::vector<float>& ch : channels)
        for (std::size_t i = 0; i < n; ++i) {
            const float a = std::fabs(ch[i]);
            if (a > 1.0f) {
                need[i] = std::min(need[i], 1.0f / a);
                any = true;
            }
        }
    if (!any) return;
    const std::size_t w = static_cast<std::size_t>(window);
    // The least within [i - w, i + w] (a plain scan: the dips are rare and short).
    std::vector<float> least(n, 1.0f);
    for (std::size_t i = 0; i < n; ++i)
        if (need[i] < 1.0f)
            for (std::size_t j = i > w ? i - w : 0; j < std::min(n, i + w + 1); ++j) least[j] = std::min(least[j], need[i]);
    // Averaged over [i - w, i + w] (as far as the sound reaches).
    std::vector<double> sum(n + 1, 0.0);
    for (std::size_t i = 0; i < n; ++i) sum[i + 1] = sum[i] + (1.0 - least[i]);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t lo = i > w ? i - w : 0, hi = std::min(n, i + w + 1);
        const double dip = (sum[hi] - sum[lo]) / static_cast<double>(hi - lo);
        if (dip <= 0.0) continue;
        const float g = static_cast<float>(1.0 - dip);
        for (std::vector<float>& ch : channels) ch[i] *= g;
    }
}

// One clip's stretch: the clip with its handles, its key frames in
// samples, its source samples read, and the library's stretch of them.
struct Job {
    RetimedClip clip;
    std::pair<std::int64_t, std::int64_t> dropped;  // samples rendered only as context, at each end
    std::int64_t sourceFirst = 0;
    stretch::KeyFrameMap map;
    std::vector<std::vector<float>> input;
    std::unique_ptr<stretch::KeyFrameStretch> stretch;
};

// Reads the job's source samples for its map and makes its stretch.
void Prepare(Job& j, int channels, std::uint32_t rate) {
    try {
        j.stretch = std::make_unique<stretch::KeyFrameStretch>(static_cast<std::uint32_t>(channels), rate, j.map);
    } catch (const stretch::StretchError& e) {
        throw std::runtime_error(j.clip.sourceName + ": the sound from " + stretch::DescribeSample(j.sourceFirst, rate) +
                                 " on cannot be retimed: " + e.what());
    }
    j.input.assign(static_cast<std::size_t>(channels), std::vector<float>(static_cast<std::size_t>(j.map.back().source)));
    std::vector<float*> in(static_cast<std::size_t>(channels));
    for (int ch = 0; ch < channels; ++ch) in[ch] = j.input[ch].data();
    j.clip.reader->Read(j.sourceFirst, j.map.back().source, in.data());
}

// Stretches the jobs into their outputs, all at once.
void Render(const std::vector<Job*>& jobs, const std::vector<RetimedClipSound*>& outs, unsigned threads, const std::atomic<bool>* cancel) {
    std::vector<stretch::StretchTask> tasks;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        stretch::StretchTask& t = tasks.emplace_back();
        t.stretch = jobs[i]->stretch.get();
        for (std::size_t ch = 0; ch < jobs[i]->input.size(); ++ch) {
            t.input.push_back(jobs[i]->input[ch].data());
            t.output.push_back(outs[i]->channels[ch].data());
        }
    }
    const stretch::CancelCheck cancelled = [cancel] { return cancel && cancel->load(std::memory_order_relaxed); };
    try {
        stretch::RenderAtOnce(tasks, threads, cancelled);
    } catch (const stretch::StretchCancelled&) {
        throw;
    } catch (const stretch::StretchError& e) {
        throw std::runtime_error(std::string("the sound cannot be retimed: ") + e.what());
    }
}

// Where the stretch ends one for one (a handle after it), the library plays
// the source sample for sample but a few samples off, by how much it was
// late or early taking up the last change of speed. The offset in the
// context after the handle: output sample k plays source sample k + lag
// (0 without a handle, or where no offset within 3 ms matches).
std::int64_t TailLag(const Job& j, const RetimedClipSound& out, std::uint32_t rate) {
    const std::int64_t context = j.dropped.second, reach = rate * 3 / 1000, n = context - reach;
    if (context <= 0 || n <= 0 || out.Samples() < context) return 0;
    const std::int64_t o0 = out.Samples() - context, s0 = j.map.back().source - context;
    double best = -1.0;
    std::int64_t lag = 0;
    for (std::int64_t d = -reach; d <= reach; ++d) {
        if (s0 + d < 0 || s0 + d + n > j.map.back().source) continue;
        double err = 0.0;
        for (std::size_t ch = 0; ch < j.input.size(); ++ch)
            for (std::int64_t m = 0; m < n; ++m) {
                const double e = out.channels[ch][static_cast<std::size_t>(o0 + m)] - j.input[ch][static_cast<std::size_t>(s0 + d + m)];
                err += e * e;
            }
        if (best < 0.0 || err < best) {
            best = err;
            lag = d;
        }
    }
    return lag;
}

// The job's key frames with its last one-for-one stretch moved `lag`
// samples back in the source, so that the offset the library leaves there
// comes out at nothing; false when the map has no such stretch or it would
// no longer follow the key before it.
bool MoveTail(Job& j, std::int64_t lag) {
    stretch::KeyFrameMap& m = j.map;
    std::size_t e = m.size() - 1;
    while (e > 0 && m[e].source - m[e - 1].source == m[e].output - m[e - 1].output) --e;
    if (e == m.size() - 1 || e == 0 || m[e].source - lag <= m[e - 1].source) return false;
    for (std::size_t k = e; k < m.size(); ++k) m[k].source -= lag;
    return true;
}

}  // namespace

std::vector<RetimedClipSound> RenderRetimedClips(const std::vector<RetimedClip>& clips, int channels, quorl::FrameRate sampleTicks, unsigned threads,
                                                 const std::atomic<bool>* cancel) {
    const std::uint32_t rate = static_cast<std::uint32_t>((quorl::kTicksPerSecond + sampleTicks / 2) / sampleTicks);
    const std::size_t n = clips.size();
    std::vector<RetimedClipSound> out(n);
    std::vector<Job> jobs(n);
    std::vector<Job*> running;
    std::vector<RetimedClipSound*> into;
    for (std::size_t i = 0; i < n; ++i) {
        Job& j = jobs[i];
        j.clip = WithHandles(clips[i], sampleTicks, &j.dropped);
        const Spindle::RetimedSamples s = Spindle::RetimedSamplesAt(j.clip.start, j.clip.end, j.clip.sourceIn, j.clip.map, sampleTicks);
        out[i].first = s.first + j.dropped.first;
        const std::int64_t sourceLength = s.keys.back().source, length = s.keys.back().output;
        out[i].channels.assign(static_cast<std::size_t>(channels), std::vector<float>(static_cast<std::size_t>(std::max<std::int64_t>(length, 0))));
        if (sourceLength <= 0 || length <= 0 || !j.clip.reader) continue;
        j.sourceFirst = s.sourceFirst;
        for (const Spindle::RetimedSampleKey& k : s.keys) j.map.push_back({k.source, k.output});
        Prepare(j, channels, rate);
        running.push_back(&j);
        into.push_back(&out[i]);
    }
    Render(running, into, threads, cancel);
    // A second stretch where the first came out off at the end: the
    // library's offset is much the same when the end moves by it.
    std::vector<Job*> again;
    std::vector<RetimedClipSound> second;
    std::vector<std::int64_t> firstLag;
    for (std::size_t k = 0; k < running.size(); ++k) {
        const std::int64_t lag = TailLag(*running[k], *into[k], rate);
        if (lag == 0 || !MoveTail(*running[k], lag)) continue;
        Prepare(*running[k], channels, rate);
        again.push_back(running[k]);
        second.push_back(*into[k]);
        firstLag.push_back(lag);
    }
    std::vector<RetimedClipSound*> secondInto;
    for (RetimedClipSound& s : second) secondInto.push_back(&s);
    Render(again, secondInto, threads, cancel);
    for (std::size_t k = 0; k < again.size(); ++k) {
        // Measured against the moved end: against where the sound belongs it is off by the difference.
        const std::int64_t left = TailLag(*again[k], second[k], rate) - firstLag[k];
        if (std::llabs(left) < std::llabs(firstLag[k])) out[static_cast<std::size_t>(again[k] - jobs.data())] = std::move(second[k]);
    }
    const std::int64_t window = std::max<std::int64_t>(1, static_cast<std::int64_t>(rate) / 200);  // 5 ms
    for (std::size_t i = 0; i < n; ++i) {
        HoldBelowFullScale(out[i].channels, window);
        const auto [before, after] = jobs[i].dropped;
        if (before == 0 && after == 0) continue;
        for (std::vector<float>& ch : out[i].channels) {
            const std::int64_t keep = std::max<std::int64_t>(static_cast<std::int64_t>(ch.size()) - before - after, 0);
            ch.erase(ch.begin(), ch.begin() + std::min<std::int64_t>(before, static_cast<std::int64_t>(ch.size())));
            ch.resize(static_cast<std::size_t>(keep));
        }
    }
    return out;
}

}  // namespace Cantle
