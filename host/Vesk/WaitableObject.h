#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "Vesk/Result.h"

namespace Vesk {

// An auto-reset event. A Signal given while nobody waits is kept for the next
// wait, so a signal is never lost.
class WaitableObject {
public:
    void Signal();
    // 0 once signalled (consuming the signal), kResultTimeout when the time runs out.
    Result WaitForSignal(std::uint32_t milliseconds);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool signalled_ = false;
};

}  // namespace Vesk
