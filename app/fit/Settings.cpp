#include "fit/Settings.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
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

// The edits (letters put in, left out or changed, case aside) from a to b.
std::size_t EditDistance(const std::string& a, const std::string& b) {
    const auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The known key nearest to `key`; a key given without its prefix is
// measured against the last part of each name.
std::string NearestKey(const std::string& key) {
    std::string best;
    std::size_t bestDistance = SIZE_MAX;
    for (const auto& known : Snugfit::TuningKeys()) {
        const std::string name = known.name;
        std::size_t d = EditDistance(key, name);
        if (key.find('.') == std::string::npos) d = std::min(d, EditDistance(key, name.substr(name.find_last_of('.') + 1)));
        if (d < bestDistance) bestDistance = d, best = name;
    }
    return best;
}

std::string UnknownKeyMessage(const std::string& key) {
    return "unknown setting \"" + key + "\" (did you mean " + NearestKey(key) + "? known: " + KnownList() + ")";
}

}  // namespace

std::string SetOptionProblem(const std::string& text) {
    std::pair<std::string, std::string> kv;
    if (!SplitPair(text, kv)) return "expected KEY=VALUE, got \"" + text + "\"";
    const Snugfit::TuningKey* known = Snugfit::FindTuningKey(kv.first);
    if (!known) return UnknownKeyMessage(kv.first);
    Snugfit::Tuning scratch;
    const std::string problem = Snugfit::ParseTuningValue(*known, kv.second, &scratch);
    return problem.empty() ? std::string() : kv.first + "=\"" + kv.second + "\": " + problem;
}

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
        // A mistyped key would otherwise be silently never read: refused on
        // the command line, where it was just typed; a file's is a warning.
        if (!known && origins[i] == "--set") throw std::runtime_error("--set: " + UnknownKeyMessage(key));
        if (!known) {
            unknown += "snugfit: warning: " + origins[i] + ": " + UnknownKeyMessage(key) + "\n";
            continue;
        }
        const std::string problem = Snugfit::ParseTuningValue(*known, value, &tuning);
        if (!problem.empty()) throw std::runtime_error(origins[i] + ": " + key + "=\"" + value + "\": " + problem);
    }
    warnings << unknown;
    return tuning;
}

}  // namespace app
