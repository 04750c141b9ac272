#include "stretch/StretchAtOnce.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <string_view>
#include <thread>

#include "tessel/Cpus.h"

namespace stretch {

namespace {

// "time stretch: ..." of task k becomes "time stretch 3 of 12: ...".
StretchError Numbered(const StretchError& e, std::size_t k, std::size_t count) {
    constexpr std::string_view kHead = "time stretch: ";
    std::string_view what = e.what();
    if (what.substr(0, kHead.size()) == kHead) what.remove_prefix(kHead.size());
    return StretchError("time stretch " + std::to_string(k + 1) + " of " + std::to_string(count) + ": " + std::string(what));
}

}  // namespace

void RenderAtOnce(const std::vector<StretchTask>& tasks, unsigned threads, const CancelCheck& cancelled) {
    for (std::size_t k = 0; k < tasks.size(); ++k) {
        const StretchTask& t = tasks[k];
        if (!t.stretch || t.input.size() != t.stretch->Channels() || t.output.size() != t.stretch->Channels())
            throw StretchError("time stretch " + std::to_string(k + 1) + " of " + std::to_string(tasks.size()) +
                               ": the task needs a stretch and one input and one output array per channel");
    }
    if (tasks.empty()) return;
    const std::size_t count = std::min<std::size_t>(threads ? threads : tessel::threads::UsableCpus(), tasks.size());

    // Relaxed: `next` only hands out indices (each taken once by the atomic
    // increment itself); `stop` is a hint to give up early; what a task
    // wrote and its failure are seen by this thread through the joins.
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::vector<std::exception_ptr> failures(tasks.size());  // slot k written only by the thread that ran task k
    const CancelCheck check = [&] { return stop.load(std::memory_order_relaxed) || (cancelled && cancelled()); };
    auto work = [&] {
        for (;;) {
            const std::size_t k = next.fetch_add(1, std::memory_order_relaxed);
            if (k >= tasks.size() || stop.load(std::memory_order_relaxed)) return;
            try {
                tasks[k].stretch->Render(tasks[k].input.data(), tasks[k].output.data(), check);
            } catch (...) {
                failures[k] = std::current_exception();
                stop.store(true, std::memory_order_relaxed);
            }
        }
    };
    std::vector<std::thread> pool;
    try {
        for (std::size_t i = 1; i < count; ++i) pool.emplace_back(work);
    } catch (...) {
        stop.store(true, std::memory_order_relaxed);
        for (auto& t : pool) t.join();
        throw;
    }
    work();  // this thread is the first of them
    for (auto& t : pool) t.join();

    if (cancelled && cancelled()) throw StretchCancelled();
    for (std::size_t k = 0; k < failures.size(); ++k) {
        if (!failures[k]) continue;
        try {
            std::rethrow_exception(failures[k]);
        } catch (const StretchCancelled&) {
            continue;  // stopped by another task's failure
        } catch (const StretchError& e) {
            throw Numbered(e, k, tasks.size());
        }
    }
    // Only stopped tasks: the cancel check answered true and then false.
    if (stop.load(std::memory_order_relaxed)) throw StretchCancelled();
}

}  // namespace stretch
