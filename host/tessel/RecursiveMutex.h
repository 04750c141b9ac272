#pragma once
#include <mutex>

namespace tessel::threads {

// A mutex the owning thread may lock again. The name passed to Lock is for
// diagnostics only.
class RecursiveMutex {
public:
    void Lock(const char* /*name*/ = nullptr) { mutex_.lock(); }
    void Unlock() { mutex_.unlock(); }
    // Lockable, so std::lock_guard / std::unique_lock work too.
    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }

private:
    std::recursive_mutex mutex_;
};

// Scoped Lock/Unlock.
class RecursiveMutexLock {
public:
    explicit RecursiveMutexLock(RecursiveMutex& m, const char* name = nullptr) : m_(m) { m_.Lock(name); }
    ~RecursiveMutexLock() { m_.Unlock(); }
    RecursiveMutexLock(const RecursiveMutexLock&) = delete;
    RecursiveMutexLock& operator=(const RecursiveMutexLock&) = delete;

private:
    RecursiveMutex& m_;
};

}  // namespace tessel::threads
