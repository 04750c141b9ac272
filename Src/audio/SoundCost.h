#pragma once
// How loud the sound is around each frame, for the energy planner: the
// power of the sequence's sound in 5 ms blocks, the cost of an edit at each
// frame from those powers, and the extra cost the planner adds for it.

#include <atomic>
#include <cstdint>
#include <vector>

#include "audio/AudioRender.h"
#include "Cantle/AudioBuffer.h"
#include "quorl/TickTime.h"

namespace Snugfit {

// The samples of one 5 ms block at `sampleLength` ticks a sample (at least 1).
std::int64_t SoundBlockSamples(quorl::FrameRate sampleLength);

// Appends the power of `blocks` blocks of `blockSamples` samples each from
// the start of `buffer`: the sum of x0 * x0 + x1 * x1 (in double) over the
// block's used samples, over blockSamples, x0 and x1 being the first two
// channels, as the aligner measures energy (a single channel counts for
// both; a block past the used samples, or a buffer without channels, has
// power 0).
void AppendBlockPowers(const Cantle::AudioBuffer& buffer, std::int64_t blockSamples, std::int64_t blocks, std::vector<float>* powers);

// The power of every block of `blockSamples` samples of the sound from
// `start` until `end` or later (whole seconds of blocks, rendered one second
// at a time) through `audio` (started). Stops between renders when
// `cancelled` is set; what was measured is then incomplete.
std::vector<float> MeasureBlockPowers(const AudioRender& audio, std::int64_t blockSamples, quorl::TickTime start, quorl::TickTime end,
                                      const std::atomic<bool>& cancelled);

// Sound power around each frame, for the energy planner. The audio edits
// that stand in for a frame edit at p lie around the frame edited (p - 1
// removed, or p shown twice when `repeating`): from what the sound may run
// ahead of the picture before the frame's start to what it may run behind
// past its end for a removal, the other way round for a repeat (the sync
// bound, `early` and `late`, or what the bound of the placement held in sync
// would be). They need about a frame's length of sound there; the cost of p
// is the mean power of the quieter half of that stretch's 5 ms blocks, over
// the sequence's median block power. A frame where the sound is as loud as
// usual costs 1, one in silence 0.
std::vector<float> SoundCostsPerFrame(const std::vector<float>& blockPower, double blockSeconds, std::uint64_t frames, double frameSeconds,
                                      bool repeating, double early, double late);

// The extra cost of an edit at each frame, in the picture's units: `weight`
// times `scale` (what a frame where the sound is as loud as usual adds; the
// planner's SoundCostScale) times the frame's sound cost. Sound above the
// usual counts as the usual: what is worth finding is the quiet, and a loud
// passage never pushes an edit into plain motion.
std::vector<float> SoundExtraCosts(const std::vector<float>& sound, double weight, double scale);

// Where the audio edits that stand in for a frame edit at cut point p lie
// (as SoundCostsPerFrame reads them), in seconds from the sequence's start.
struct SoundEditWindow {
    double from, to;
};
SoundEditWindow EditSoundWindow(std::uint64_t p, double frameSeconds, bool repeating, double early, double late);

// Rules out (an infinite extra cost) every frame whose stretch of sound
// reaches across `soundEnd` (seconds from the sequence's start) where the
// sound ends before the picture: held in sync, the sound's edits stay within
// the sound, and the edits of such a frame would have to run ahead of it.
void ExcludeEditsAcrossSoundEnd(double soundEnd, double frameSeconds, bool repeating, double early, double late, std::vector<float>* extra);

}  // namespace Snugfit
