#pragma once
#include <functional>

#include "jobs/Workflow.h"

namespace app {

// While alive, Ctrl-C (SIGINT) and SIGTERM call `onInterrupt` once, on a
// thread of its own (not in the signal handler), so it may take locks and call
// the module's Cancel. A second Ctrl-C ends the process at once. Restores the
// previous handlers on destruction.
class InterruptGuard {
public:
    explicit InterruptGuard(std::function<void()> onInterrupt);
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;
    bool Interrupted() const;
};

// The workflows' InterruptScope: `work` with an InterruptGuard calling `onInterrupt`.
void RunInterruptible(const std::function<void()>& onInterrupt, const std::function<void()>& work);

}  // namespace app
