/*
 * Converts text entries of the host's debug database into booleans, numbers and tick times. The
 * plain readers are lenient and give false or zero for text they cannot convert, while the pair
 * form is checked strictly. The two readers that fill tick outputs look the key up in the shared
 * database instance first and write only on success, so a caller's defaults survive an absent key.
 */
#include "toolkit/DebugReaders.h"

#include <cmath>
#include <cstdlib>

namespace Snugfit {

bool ReadDebugBool(const tessel::debug::DebugDatabase& db, const std::string& key) { return db.GetEntry(key) == "true"; }

double ReadDebugSeconds(const tessel::debug::DebugDatabase& db, const std::string& key) {
    const std::string entry = db.GetEntry(key);
    return std::strtod(entry.c_str(), nullptr);
}

std::uint64_t ReadDebugUnsigned(const tessel::debug::DebugDatabase& db, const std::string& key) { return UnsignedFromText(db.GetEntry(key)); }

std::uint64_t UnsignedFromText(const std::string& entry) {
    std::size_t i = 0;
    while (i < entry.size() && (entry[i] == ' ' || (entry[i] >= '\t' && entry[i] <= '\r'))) ++i;
    std::uint64_t v = 0;
    for (; i < entry.size() && entry[i] >= '0' && entry[i] <= '9'; ++i) {
        const std::uint64_t d = static_cast<std::uint64_t>(entry[i] - '0');
        // Like the C conversion, an out-of-range number gives the largest value.
        if (v > (UINT64_MAX - d) / 10) return UINT64_MAX;
        v = v * 10 + d;
    }
    return v;
}

quorl::TickTime SecondsToTicks(double seconds) {
    if (seconds == 0.0) return quorl::kTime_Zero;
    // Multiplied as doubles: 0.2 gives 50803200000 ticks. Huge and infinite products must be
    // caught below, before the cast, which is undefined for values outside the integer's range.
    const double ticks = static_cast<double>(quorl::kTicksPerSecond) * seconds;
    if (std::isnan(ticks)) return quorl::kTime_Zero;
    // 2^63 is the first double beyond the signed 64-bit range.
    if (ticks >= 9223372036854775808.0) return quorl::TickTime(INT64_MAX);
    if (ticks < -9223372036854775808.0) return quorl::kTime_Min;  // INT64_MIN itself is kTime_Invalid
    return quorl::TickTime(static_cast<std::int64_t>(ticks));
}

bool ReadDebugTicks(const std::string& key, quorl::TickTime* out) {
    auto& db = tessel::debug::DebugDatabase::Instance();
    if (!db.HasEntry(key)) return false;
    *out = SecondsToTicks(ReadDebugSeconds(db, key));
    return true;
}

bool ParseSecondsPair(const std::string& text, double* first, double* second) {
    const auto slash = text.find('/');
    if (slash == std::string::npos) return false;
    const auto number = [](const std::string& part, double* out) {
        const char* begin = part.c_str();
        char* end = nullptr;
        const double v = std::strtod(begin, &end);
        // strtod leaves end at begin when it finds no number, so "/0.045" fails on its first half.
        if (end == begin) return false;
        while (*end == ' ' || *end == '\t') ++end;
        // Anything left after the blanks refuses the part, so "0.015/0.045s" and "1/2/3" both
        // fail.
        if (*end != '\0' || !std::isfinite(v) || v < 0.0) return false;
        *out = v;
        return true;
    };
    double a = 0.0, b = 0.0;
    // Parsed into locals first, so a bad second half leaves the caller's values alone.
    if (!number(text.substr(0, slash), &a) || !number(text.substr(slash + 1), &b)) return false;
    *first = a;
    *second = b;
    return true;
}

bool ReadDebugTickPair(const std::string& key, quorl::TickTime* first, quorl::TickTime* second) {
    auto& db = tessel::debug::DebugDatabase::Instance();
    if (!db.HasEntry(key)) return false;
    double a = 0.0, b = 0.0;
    if (!ParseSecondsPair(db.GetEntry(key), &a, &b)) return false;
    *first = SecondsToTicks(a);
    *second = SecondsToTicks(b);
    return true;
}

}  // namespace Snugfit
