#pragma once
// The sound of retimed clips (Spindle::RetimeMap), rendered whole: each
// clip's source samples decoded, then stretched onto its timeline samples
// by the sequence's rule (Spindle::RetimedSamplesAt), pitch kept, all
// channels phase-locked, exactly as many samples as the clip plays. The
// clips are stretched at once, one to a thread.
//
//   source    |sourceFirst ....................... + keys.back().source|
//                  │ decoded, stretched by the keys
//   timeline       |first ................................. end|
//
// The caller keeps what comes back and reads it as the clip's sound, in
// place of its source's samples at the constant offset.
//
// A clip under a crossfade at either end also plays its handles there: the
// source's sound before sourceIn (after its last key frame) as recorded,
// sample for sample, so that it fades against the clip beside it as a clip
// that is not retimed would. Its sound is then rendered from a little
// further out still, as recorded, and that is dropped: the stretch starts
// and ends within sound it has heard, and the handles come out as the
// source's own.
//
//   timeline   |handleBefore|first ........... end|handleAfter|
//              1:1          stretched by the keys  1:1

#include <atomic>
#include <cstdint>
#include <vector>

#include "Spindle/Sequence.h"
#include "media/read/Source.h"
#include "quorl/TickTime.h"

namespace Cantle {

struct RetimedClip {
    media::AudioReader* reader = nullptr;  // the clip's source at the output's rate and channels (kept by the caller)
    std::string sourceName;                // for the messages
    quorl::TickTime sourceIn, start, end;
    Spindle::RetimeMap map;
    // Played as recorded before start and after end (under a crossfade).
    quorl::TickTime handleBefore, handleAfter;
};

// A retimed clip's sound: timeline samples [first, first + samples), planar
// (its handles included).
struct RetimedClipSound {
    std::int64_t first = 0;
    std::vector<std::vector<float>> channels;
    std::int64_t Samples() const { return channels.empty() ? 0 : static_cast<std::int64_t>(channels.front().size()); }
};

// Renders every clip at `sampleTicks` (ticks per sample) with `channels`
// channels, on `threads` threads (0: as many as the process may use). A
// clip that plays no sample comes back empty. Throws std::runtime_error
// naming the source and the source time where a clip cannot be stretched
// (a span stretched beyond what the stretch takes), and stretch::StretchCancelled
// when `cancel` turns true.
std::vector<RetimedClipSound> RenderRetimedClips(const std::vector<RetimedClip>& clips, int channels, quorl::FrameRate sampleTicks, unsigned threads,
                                                 const std::atomic<bool>* cancel);

}  // namespace Cantle
