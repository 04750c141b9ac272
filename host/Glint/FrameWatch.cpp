#include "Glint/FrameWatch.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <vector>

namespace Glint {

struct FrameWatch::Entry {
    const Spindle::Sequence* sequence;
    FrameObserver observer;
    std::mutex calling;  // held while the observer runs
    bool live = true;    // under `calling`
};

namespace {

struct Registry {
    std::mutex mutex;
    std::vector<std::shared_ptr<FrameWatch::Entry>> entries;
    // Read without the lock so that drivers with nothing watching pay nothing.
    std::atomic<std::size_t> count{0};
};

Registry& Watches() {
    static Registry r;
    return r;
}

}  // namespace

FrameWatch::FrameWatch(const Spindle::Sequence& sequence, FrameObserver observer) : entry_(std::make_shared<Entry>()) {
    entry_->sequence = &sequence;
    entry_->observer = std::move(observer);
    Registry& r = Watches();
    std::lock_guard lock(r.mutex);
    r.entries.push_back(entry_);
    r.count.store(r.entries.size());
}

FrameWatch::~FrameWatch() {
    {
        Registry& r = Watches();
        std::lock_guard lock(r.mutex);
        std::erase(r.entries, entry_);
        r.count.store(r.entries.size());
    }
    // A driver thread may have taken the entry just before: wait for its
    // call to end and stop any it has yet to make.
    std::lock_guard lock(entry_->calling);
    entry_->live = false;
}

void NotifyFrameWatches(const Spindle::Sequence* sequence, const quorl::TickTime& time, const Vesk::InterfaceRef<Brio::IRenderedFrame>& frame) {
    Registry& r = Watches();
    if (!sequence || r.count.load() == 0) return;
    std::vector<std::shared_ptr<FrameWatch::Entry>> matching;
    {
        std::lock_guard lock(r.mutex);
        for (const auto& e : r.entries)
            if (e->sequence == sequence) matching.push_back(e);
    }
    for (const auto& e : matching) {
        std::lock_guard lock(e->calling);
        if (!e->live || !e->observer) continue;
        // The watcher's faults stay with it: a driver thread goes on.
        try {
            e->observer(time, frame);
        } catch (const std::exception&) {
        }
    }
}

}  // namespace Glint
