/*
 * A mutex-guarded flag backs the event, so several signals before a wait merge into one, and
 * notify_all still lets just one waiter through.
 */
#include "Vesk/WaitableObject.h"

#include <chrono>

namespace Vesk {

void WaitableObject::Signal() {
    {
        std::lock_guard lock(mutex_);
        signalled_ = true;
    }
    cv_.notify_all();
}

Result WaitableObject::WaitForSignal(std::uint32_t milliseconds) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return signalled_; })) return kResultTimeout;
    signalled_ = false;
    return kResultSuccess;
}

}  // namespace Vesk
