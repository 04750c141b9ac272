/*
 * Reports a list of sound stretches in two forms, a JSON array for programs and a one-line summary
 * for people. Both take their ratio from SoundStretch::Ratio(), so the figures agree.
 */
#include "outputs/SoundStretches.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace app {

nlohmann::json SoundStretchesJson(const std::vector<SoundStretch>& stretches) {
    // Made an array explicitly: with no stretches the result is [], where a default json value
    // would be null.
    nlohmann::json list = nlohmann::json::array();
    for (const SoundStretch& s : stretches)
        list.push_back({{"input", s.input},
                        {"sourceStart", s.sourceStart.ToSeconds()},
                        {"sourceEnd", s.sourceEnd.ToSeconds()},
                        {"start", s.start.ToSeconds()},
                        {"end", s.end.ToSeconds()},
                        {"ratio", s.Ratio()}});
    return list;
}

namespace {

std::string Change(double ratio) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f %% %s", std::fabs(ratio - 1.0) * 100.0, ratio < 1.0 ? "shorter" : "longer");
    return text;
}

}  // namespace

std::string DescribeSoundStretches(const std::vector<SoundStretch>& stretches) {
    if (stretches.empty()) return "none";
    // front() relies on the empty list having returned above.
    double low = stretches.front().Ratio(), high = low;
    for (const SoundStretch& s : stretches) {
        low = std::min(low, s.Ratio());
        high = std::max(high, s.Ratio());
    }
    const std::string count = std::to_string(stretches.size()) + (stretches.size() == 1 ? " stretch" : " stretches");
    return count + ", " + (low == high ? Change(low) : Change(low) + " to " + Change(high));
}

}  // namespace app
