/*
 * Keeps the process-wide text entries in one map, with each operation taking the same mutex for
 * its own duration only. A HasEntry followed by GetEntry is thus two separate steps, and another
 * thread may remove the key in between.
 */
#include "tessel/DebugDatabase.h"

namespace tessel::debug {

DebugDatabase& DebugDatabase::Instance() {
    static DebugDatabase db;
    return db;
}

bool DebugDatabase::HasEntry(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return entries_.count(key) != 0;
}

// Returns a copy, which stays valid after the entry changes.
std::string DebugDatabase::GetEntry(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    return it == entries_.end() ? std::string() : it->second;
}

void DebugDatabase::SetEntry(const std::string& key, const std::string& value) {
    std::lock_guard lock(mutex_);
    entries_[key] = value;
}

void DebugDatabase::RemoveEntry(const std::string& key) {
    std::lock_guard lock(mutex_);
    entries_.erase(key);
}

void DebugDatabase::Clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

std::vector<std::string> DebugDatabase::Keys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> keys;
    for (const auto& [k, v] : entries_) keys.push_back(k);
    return keys;
}

}  // namespace tessel::debug
