#pragma once
// A process-wide store of named text values. The application fills it from
// --set KEY=VALUE and --settings FILE; tests fill it directly and clear it after.
// All operations are thread-safe.

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tessel::debug {

class DebugDatabase {
public:
    static DebugDatabase& Instance();

    bool HasEntry(const std::string& key) const;
    // The entry's text; empty when the key is absent.
    std::string GetEntry(const std::string& key) const;

    void SetEntry(const std::string& key, const std::string& value);
    void RemoveEntry(const std::string& key);
    void Clear();
    std::vector<std::string> Keys() const;

private:
    DebugDatabase() = default;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> entries_;
};

}  // namespace tessel::debug
