#include "fit/Settings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <stdexcept>

#include "toolkit/TuningTable.h"
#include "common/FileUtil.h"

namespace app {

namespace {

std::string Trim(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

std::string KnownList() {
    std::string list;
    for (const auto& key : Snugfit::TuningKeys()) list += (list.empty() ? "" : ", ") + std::string(key.name);
    return list;
}

}  // namespace

// Splits at the first '='; false when there is none or the key is empty.
bool SplitPair(const std::string& text, std::pair<std::string, std::string>& out) {
    const auto eq = text.find('=');
    if (eq == std::string::npos) return false;
    out.first = Trim(text.substr(0, eq));
    out.second = Trim(text.substr(eq + 1));
    return !out.first.empty();
}

std::vector<std::pair<std::string, std::string>> ParseSettingsText(const std::string& text, const std::string& origin) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t lineNumber = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = Trim(text.substr(pos, end - pos));
        pos = end + 1;
        ++lineNumber;
        if (line.empty() || line[0] == '#') continue;
        std::pair<std::string, std::string> kv;
        if (!SplitPair(line, kv)) throw std::runtime_error(origin + ":" + std::to_string(lineNumber) + ": expected KEY=VALUE, got \"" + line + "\"");
        pairs.push_back(std::move(kv));
    }
    return pairs;
}

Snugfit::Tuning TuningFromSettings(const SettingsOptions& options, std::ostream& warnings) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::vector<std::string> origins;  // where each pair came from, for errors
    if (!options.file.empty()) {
        pairs = ParseSettingsText(ReadTextFile(options.file), options.file);
        origins.assign(pairs.size(), options.file);
    }
    for (const auto& s : options.sets) {
        std::pair<std::string, std::string> kv;
        if (!SplitPair(s, kv)) throw std::runtime_error("--set: expected KEY=VALUE, got \"" + s + "\"");
        pairs.push_back(std::move(kv));
        origins.push_back("--set");
    }
    // The app analyses in segments at once unless told otherwise: the values
    // are those of one pass, only sooner.
    Snugfit::Tuning tuning;
    tuning.analysisSegments = 0;
    // The module's readers are lenient (a value that is not a number reads
    // as 0, so "MaxTransitionTime=a fifth" would silently turn transitions
    // off): a value typed by the user is checked against its key instead.
    // Every value is checked before anything is said: a bad one fails the run alone.
    std::string unknown;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const auto& [key, value] = pairs[i];
        const Snugfit::TuningKey* known = Snugfit::FindTuningKey(key);
        // A mistyped key would otherwise be silently never read.
        if (!known) {
            unknown += "snugfit: warning: unknown setting \"" + key + "\" (known: " + KnownList() + ")\n";
            continue;
        }
        const std::string problem = Snugfit::ParseTuningValue(*known, value, &tuning);
        if (!problem.empty()) throw std::runtime_error(origins[i] + ": " + key + "=\"" + value + "\": " + problem);
    }
    warnings << unknown;
    return tuning;
}

}  // namespace app
