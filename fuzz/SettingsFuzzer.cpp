// The settings-file reader on arbitrary bytes: a std::runtime_error, or pairs
// with a non-empty key and no blanks around key or value. The same bytes as
// one --set: taken only as a pair of a known key, else a message.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "fit/Settings.h"
#include "toolkit/TuningTable.h"

namespace {
bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        for (const auto& [key, value] : app::ParseSettingsText(text, "fuzz.settings")) {
            if (key.empty() || Blank(key.front()) || Blank(key.back())) __builtin_trap();
            if (!value.empty() && (Blank(value.front()) || Blank(value.back()))) __builtin_trap();
            if (key.find('\n') != std::string::npos || value.find('\n') != std::string::npos) __builtin_trap();
        }
    } catch (const std::runtime_error&) {
    }
    std::pair<std::string, std::string> pair;
    if (app::SetOptionProblem(text).empty() && !(app::SplitPair(text, pair) && Snugfit::FindTuningKey(pair.first))) __builtin_trap();
    return 0;
}
