#pragma once
// Which source sample plays at a timeline sample: the one rule every reader
// of a sequence's sound follows (the audio renderer the module listens
// through, and the exporter), so that the file written holds exactly the
// samples the module placed its joins on.
//
// At `rate` ticks per sample, timeline sample k is the instant k x rate. It
// belongs to a clip [start, end) when that instant lies in the clip, and it
// plays the source sample at or before the source time there,
// sourceIn + (k x rate - start), the way a picture shows the frame at or
// before its time. A clip that starts between samples therefore begins with
// the first sample after its start; two clips that meet share out the
// samples between them without a gap or an overlap, whatever the join's time.
//
//   ticks:     0    r    2r   3r   4r          (r = rate)
//   samples:   |0   |1   |2   |3   |4
//   clip:           [1.4r ........ 3.6r)       sourceIn - start = 0.7r
//   plays:               2 -> 2    3 -> 3      floor(0.7) = 0: k + 0

#include <cstdint>

#include "quorl/TickTime.h"

namespace Spindle {

// The first timeline sample whose instant lies at or after t (for any t, also
// before 0). A clip's samples are [SampleAtOrAfter(start), SampleAtOrAfter(end)).
inline std::int64_t SampleAtOrAfter(quorl::TickTime t, quorl::FrameRate rate) {
    const std::int64_t ticks = t.GetTicks();
    std::int64_t q = ticks / rate;
    if (ticks % rate != 0 && ticks > 0) ++q;
    return q;
}

// Timeline sample k of a clip plays source sample k + SourceSampleOffset(...):
// floor((sourceIn - start) / rate), also where the difference is negative.
inline std::int64_t SourceSampleOffset(quorl::TickTime sourceIn, quorl::TickTime start, quorl::FrameRate rate) {
    const std::int64_t ticks = (sourceIn - start).GetTicks();
    std::int64_t q = ticks / rate;
    if (ticks % rate != 0 && ticks < 0) --q;
    return q;
}

// The samples of a clip at one rate: timeline samples [first, end), timeline
// sample k playing source sample k + sourceOffset.
struct ClipSamples {
    std::int64_t first = 0, end = 0;
    std::int64_t sourceOffset = 0;
};

inline ClipSamples ClipSamplesAt(quorl::TickTime start, quorl::TickTime end, quorl::TickTime sourceIn, quorl::FrameRate rate) {
    return ClipSamples{SampleAtOrAfter(start, rate), SampleAtOrAfter(end, rate), SourceSampleOffset(sourceIn, start, rate)};
}

}  // namespace Spindle
