/*
 * Turns SIGINT and SIGTERM into a callback on an ordinary thread. The handler counts the signal
 * and writes a 1 to a pipe, which wakes the watcher thread out of its read to run the callback.
 * Pipe, count, callback and thread are file-wide, so only one guard may exist at a time.
 */
#include "cli/Interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <thread>

namespace app {
namespace {

// Self-pipe: the handler only writes a byte; the watcher thread does the work.
int gPipe[2] = {-1, -1};
std::atomic<int> gCount{0};
struct sigaction gOldInt, gOldTerm;
std::function<void()> gCallback;
std::thread gWatcher;

void Handler(int) {
    // fetch_add gives the count before this signal: 0 passes the first, 1 or more exits. _exit is
    // async-signal-safe, exit is not.
    if (gCount.fetch_add(1) >= 1) _exit(130);
    const char b = 1;
    ssize_t ignored = ::write(gPipe[1], &b, 1);
    (void)ignored;
}

}  // namespace

InterruptGuard::InterruptGuard(std::function<void()> onInterrupt) {
    if (::pipe2(gPipe, O_CLOEXEC) != 0) throw std::runtime_error("cannot set up the interrupt handler");
    gCount = 0;
    gCallback = std::move(onInterrupt);
    gWatcher = std::thread([] {
        char b;
        while (true) {
            ssize_t n = ::read(gPipe[0], &b, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || b == 0) return;  // 0: the guard is going away
            if (gCallback) gCallback();
        }
    });
    struct sigaction sa = {};
    sa.sa_handler = Handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    // Installed last, when the pipe and watcher the handler relies on exist.
    sigaction(SIGINT, &sa, &gOldInt);
    sigaction(SIGTERM, &sa, &gOldTerm);
}

InterruptGuard::~InterruptGuard() {
    sigaction(SIGINT, &gOldInt, nullptr);
    sigaction(SIGTERM, &gOldTerm, nullptr);
    const char stop = 0;
    ssize_t ignored = ::write(gPipe[1], &stop, 1);
    (void)ignored;
    // Waits for a callback still running; the pipe may close only after that.
    if (gWatcher.joinable()) gWatcher.join();
    ::close(gPipe[0]);
    ::close(gPipe[1]);
    gCallback = nullptr;
}

bool InterruptGuard::Interrupted() const { return gCount.load() > 0; }

void RunInterruptible(const std::function<void()>& onInterrupt, const std::function<void()>& work) {
    InterruptGuard interrupt(onInterrupt);
    work();
}

}  // namespace app
