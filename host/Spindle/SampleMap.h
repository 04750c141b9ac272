#pragma once
// Which source sample plays at a timeline sample: the one rule every reader
// of a sequence's sound follows (the audio renderer the module listens
// through, and the exporter), so that the file written holds exactly the
// samples the module placed its joins on.
//
// At `rate` ticks per sample, timeline sample k lies at the instant k x rate.
// A time maps to the sample nearest it, halves going up: N(t) =
// floor(t / rate + 1/2). A clip [start, end) plays the timeline samples
// [N(start), N(end)), and timeline sample k plays source sample
// k + N(sourceIn - start): the source sample nearest the source time that
// plays at k's instant, sourceIn + (k x rate - start). Nearest, not the one
// at or before: a sample is a value at an instant, not a picture held until
// the next, and the nearest keeps sound within half a sample of its place
// (a floor would lag by up to a whole one). Two clips that meet share out
// the samples between them without a gap or an overlap, whatever the time
// of the join.
//
//   ticks:     0    r    2r   3r   4r          (r = rate)
//   samples:   |0   |1   |2   |3   |4
//   clip:           [1.4r ........ 3.6r)       sourceIn - start = 0.7r
//   plays:          1->2 2->3 3->4             N(1.4r) = 1, N(3.6r) = 4, N(0.7r) = 1

#include <cstdint>
#include <vector>

#include "Spindle/Sequence.h"
#include "quorl/TickTime.h"

namespace Spindle {

// N(t): the sample nearest t, halves going up, with floor division also
// before 0 (a time before 0 maps to a negative index, not to 0).
inline std::int64_t NearestSample(std::int64_t ticks, quorl::FrameRate rate) {
    const std::int64_t x = ticks + rate / 2;
    std::int64_t q = x / rate;
    if (x % rate != 0 && x < 0) --q;
    return q;
}

// The samples of a clip at one rate: timeline samples [first, end), timeline
// sample k playing source sample k + sourceOffset.
struct ClipSamples {
    std::int64_t first = 0, end = 0;
    std::int64_t sourceOffset = 0;
};

inline ClipSamples ClipSamplesAt(quorl::TickTime start, quorl::TickTime end, quorl::TickTime sourceIn, quorl::FrameRate rate) {
    return ClipSamples{NearestSample(start.GetTicks(), rate), NearestSample(end.GetTicks(), rate),
                       NearestSample((sourceIn - start).GetTicks(), rate)};
}

// The second case, a retimed clip (Spindle::RetimeMap): the clip plays the
// timeline samples [first, end) as above, and its source samples
// [sourceFirst, sourceFirst + keys.back().source) stretched onto them, source
// sample sourceFirst + keys[k].source at timeline sample first +
// keys[k].output. Each key frame's times map to their nearest samples as
// above; the last is (the source's samples, end - first) exactly, and a key
// frame that rounds onto the one before it (closer than a sample) is left out.
struct RetimedSampleKey {
    std::int64_t source = 0, output = 0;
};

struct RetimedSamples {
    std::int64_t first = 0, end = 0;
    std::int64_t sourceFirst = 0;
    std::vector<RetimedSampleKey> keys;  // from (0, 0)
};

inline RetimedSamples RetimedSamplesAt(quorl::TickTime start, quorl::TickTime end, quorl::TickTime sourceIn, const RetimeMap& map,
                                       quorl::FrameRate rate) {
    RetimedSamples r;
    r.first = NearestSample(start.GetTicks(), rate);
    r.end = NearestSample(end.GetTicks(), rate);
    r.sourceFirst = NearestSample(sourceIn.GetTicks(), rate);
    r.keys.push_back({0, 0});
    if (map.empty()) return r;
    const std::int64_t sourceEnd = NearestSample((sourceIn + map.back().source).GetTicks(), rate) - r.sourceFirst;
    const std::int64_t outputEnd = r.end - r.first;
    for (std::size_t k = 1; k + 1 < map.size(); ++k) {
        const RetimedSampleKey key{NearestSample((sourceIn + map[k].source).GetTicks(), rate) - r.sourceFirst,
                                   NearestSample((start + map[k].timeline).GetTicks(), rate) - r.first};
        if (key.source > r.keys.back().source && key.output > r.keys.back().output && key.source < sourceEnd && key.output < outputEnd)
            r.keys.push_back(key);
    }
    r.keys.push_back({sourceEnd, outputEnd});
    return r;
}

}  // namespace Spindle
