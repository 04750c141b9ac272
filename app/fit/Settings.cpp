#include "fit/Settings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <stdexcept>

#include "toolkit/DebugReaders.h"
#include "common/FileUtil.h"
#include "tessel/DebugDatabase.h"

namespace app {

namespace {

constexpr const char* kAnalysisSegmentsKey = "Orr.Pacewell.AnalysisSegments";

std::string Trim(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

// A bound in seconds as a user types it: 0.002, 0.5, 3600.
std::string FormatSeconds(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// What a known key's value must look like, by how the module reads it. The
// module's readers are lenient (a value that is not a number reads as 0, so
// "MaxTransitionTime=a fifth" would silently turn transitions off): a value
// typed by the user is checked here instead. Empty when the value is fine.
std::string ValueProblem(const std::string& key, const std::string& value) {
    if (key == "Orr.Pacewell.EditCutPoints" || key == "Orr.Pacewell.JoinMatch" || key == "Orr.Pacewell.ExactAudioLength" ||
        key == "Orr.Pacewell.ExactLevels")
        return value == "true" || value == "false" ? std::string() : "expected true or false";
    if (key == kAnalysisSegmentsKey)
        return !value.empty() && value.size() <= 6 && value.find_first_not_of("0123456789") == std::string::npos
                   ? std::string()
                   : "expected a whole number of segments (0: chosen by the cores and the length, 1: one pass)";
    if (key == "Orr.Pacewell.NumTransitionFrames")
        return !value.empty() && value.size() <= 18 && value.find_first_not_of("0123456789") == std::string::npos
                   ? std::string()
                   : "expected a whole number of frames";
    if (key == "Orr.Pacewell.SyncLimit") {
        double early = 0.0, late = 0.0;
        return Snugfit::ParseSecondsPair(value, &early, &late) ? std::string() : "expected EARLY/LATE in seconds, such as 0.015/0.045";
    }
    if (key == "Orr.Pacewell.Planner") return value == "greedy" || value == "energy" ? std::string() : "expected greedy or energy";
    if (key == "Orr.Pacewell.SoundWeight") {
        char* end = nullptr;
        const double w = value.empty() ? -1.0 : std::strtod(value.c_str(), &end);
        return end == value.c_str() + value.size() && std::isfinite(w) && w >= 0.0 ? std::string() : "expected a weight of 0 or more, such as 1";
    }
    if (key == "Orr.Pacewell.MaxLocalChange") {
        char* end = nullptr;
        const double v = value.empty() ? 0.0 : std::strtod(value.c_str(), &end);
        return !value.empty() && end == value.c_str() + value.size() && v > 0.0 && v <= 1.0
                   ? std::string()
                   : "expected a fraction above 0 and at most 1, such as 0.2";
    }
    if (key == "Orr.Pacewell.EditDensity") {
        char* end = nullptr;
        const double v = value.empty() ? 0.0 : std::strtod(value.c_str(), &end);
        return !value.empty() && end == value.c_str() + value.size() && std::isfinite(v) && v > 0.0 ? std::string()
                                                                                                    : "expected a positive number, such as 2";
    }
    // The others are seconds, each within what the aligner (and for
    // MaxTransitionTime the planner) can do with it. The aligner looks half a
    // second either side of the planned edits: margins and crossfades longer
    // than that find no room. An audio edit shorter than 2 ms is too short to
    // match the waveforms across its join, one longer than 0.2 s is heard as
    // a gap; a negative length or gap has no meaning (a negative margin stalls
    // the aligner). MaxTransitionTime 0 turns transitions off; its bound keeps
    // the value within the tick range.
    struct SecondsRange {
        const char* key;
        double low, high;
        const char* example;
    };
    static constexpr SecondsRange kRanges[] = {
        {"Orr.Pacewell.EditChunkSize", 0.002, 0.2, "0.01"},     {"Orr.Pacewell.EditChunkTolerance", 0.0, 0.1, "0.006"},
        {"Orr.Pacewell.AudioChunkMargin", 0.0, 0.5, "0.012"},   {"Orr.Pacewell.MinTransitionTime", 0.0, 0.5, "0.02"},
        {"Orr.Pacewell.MaxTransitionTime", 0.0, 3600.0, "0.2"},
    };
    const SecondsRange* range = nullptr;
    for (const auto& r : kRanges)
        if (key == r.key) range = &r;
    char* end = nullptr;
    const double v = value.empty() ? 0.0 : std::strtod(value.c_str(), &end);
    const bool number = !value.empty() && end == value.c_str() + value.size() && std::isfinite(v);
    if (!range) return number ? std::string() : "expected seconds, such as 0.02";
    if (number && v >= range->low && v <= range->high) return {};
    return "expected seconds from " + FormatSeconds(range->low) + " to " + FormatSeconds(range->high) + ", such as " + range->example;
}

std::string KnownList() {
    std::string list;
    for (const auto& k : KnownSettingKeys()) list += (list.empty() ? "" : ", ") + k;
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

const std::vector<std::string>& KnownSettingKeys() {
    static const std::vector<std::string> keys = {
        "Orr.Pacewell.EditCutPoints",     "Orr.Pacewell.MaxTransitionTime",  "Orr.Pacewell.NumTransitionFrames",
        "Orr.Pacewell.EditChunkSize",     "Orr.Pacewell.EditChunkTolerance", "Orr.Pacewell.AudioChunkMargin",
        "Orr.Pacewell.MinTransitionTime", "Orr.Pacewell.SyncLimit",          "Orr.Pacewell.Planner",
        "Orr.Pacewell.SoundWeight",       "Orr.Pacewell.EditDensity",        "Orr.Pacewell.MaxLocalChange",
        "Orr.Pacewell.JoinMatch",         "Orr.Pacewell.ExactAudioLength",   "Orr.Pacewell.ExactLevels",
        "Orr.Pacewell.AnalysisSegments",
    };
    return keys;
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

void ApplySettings(const SettingsOptions& options, std::ostream& warnings) {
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
    const auto& known = KnownSettingKeys();
    // Every value is checked before any is set: a bad one fails the run with nothing changed.
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const auto& [key, value] = pairs[i];
        if (std::find(known.begin(), known.end(), key) == known.end()) continue;
        const std::string problem = ValueProblem(key, value);
        if (!problem.empty()) throw std::runtime_error(origins[i] + ": " + key + "=\"" + value + "\": " + problem);
    }
    auto& db = tessel::debug::DebugDatabase::Instance();
    // The app analyses in segments at once unless told otherwise: the values
    // are those of one pass, only sooner.
    if (std::none_of(pairs.begin(), pairs.end(), [](const auto& kv) { return kv.first == kAnalysisSegmentsKey; }))
        db.SetEntry(kAnalysisSegmentsKey, "0");
    for (const auto& [key, value] : pairs) {
        // A mistyped key would otherwise be set and silently never read.
        if (std::find(known.begin(), known.end(), key) == known.end())
            warnings << "snugfit: warning: unknown setting \"" << key << "\" (known: " << KnownList() << ")\n";
        db.SetEntry(key, value);
    }
}

}  // namespace app
