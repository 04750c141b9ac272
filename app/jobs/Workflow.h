#pragma once
// What the workflows (fit --each, its shards, the film's steps) share with
// the command line that starts them: the exit codes they end with, and how
// Ctrl-C reaches them.

#include <functional>

namespace app {

// Exit codes (stable; documented in the README).
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;      // the run failed (bad input, I/O, a failing stage)
inline constexpr int kExitUsage = 2;        // bad command line
inline constexpr int kExitCancelled = 130;  // interrupted (Ctrl-C)

// Runs `work` with Ctrl-C (and SIGTERM) calling `onInterrupt` while it runs
// (the command line's InterruptGuard); empty: `work` runs with the
// signals as they are.
using InterruptScope = std::function<void(const std::function<void()>& onInterrupt, const std::function<void()>& work)>;

// `work` inside `scope`, or on its own when there is none.
inline void WithInterrupts(const InterruptScope& scope, const std::function<void()>& onInterrupt, const std::function<void()>& work) {
    if (scope)
        scope(onInterrupt, work);
    else
        work();
}

}  // namespace app
