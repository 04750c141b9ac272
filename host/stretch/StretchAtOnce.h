#pragma once
// Many independent stretches at once: each on one thread of a few, a
// stretch to a thread at a time, taken in order as threads come free.
//
//   tasks:   [0] [1] [2] [3] [4] ...        threads: 3
//   thread a: 0 ────── 3 ──
//   thread b: 1 ── 4 ─────
//   thread c: 2 ───────── ...
//
// The threads are started by the call and have ended when it returns.

#include <cstdint>
#include <vector>

#include "stretch/KeyFrameStretch.h"

namespace stretch {

// One stretch of RenderAtOnce: planar sound as KeyFrameStretch::Render
// takes it (the pointers and the sound they point to outlive the call; no
// two tasks write the same output).
struct StretchTask {
    const KeyFrameStretch* stretch = nullptr;
    std::vector<const float*> input;
    std::vector<float*> output;
};

// Renders every task on `threads` threads (0: as many as this process may
// run on, tessel::threads::UsableCpus; never more than there are tasks).
// When a task fails the others stop at their next block and the first
// failure in task order is thrown (a StretchError naming its place, the
// task's index in front); when `cancelled` answers true, every task stops
// and StretchCancelled is thrown. `cancelled` is asked from all the threads
// at once. Caller's thread; blocks until every thread has ended.
void RenderAtOnce(const std::vector<StretchTask>& tasks, unsigned threads, const CancelCheck& cancelled = {});

}  // namespace stretch
