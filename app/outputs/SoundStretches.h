#pragma once
// Where the sound was stretched in time to follow its picture (fit --sound
// stretch): each span between two key frames of a retimed clip whose sound
// plays faster or slower than recorded, with how much.
//
//   source   |sourceStart ...... sourceEnd|        of input `input`, in its own time
//   output        |start ...... end|               ratio = (end - start) / (sourceEnd - sourceStart)

#include <cstddef>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorl/TickTime.h"

namespace app {

struct SoundStretch {
    std::size_t input = 0;  // which input (0 for the first)
    quorl::TickTime sourceStart, sourceEnd;
    quorl::TickTime start, end;  // in the output
    // How long it plays for each second of the source: below 1 shorter (faster), above 1 longer.
    double Ratio() const { return (end - start).ToSeconds() / (sourceEnd - sourceStart).ToSeconds(); }
};

// [{"input": 0, "sourceStart": s, "sourceEnd": s, "start": s, "end": s, "ratio": r}, ...], times in seconds.
nlohmann::json SoundStretchesJson(const std::vector<SoundStretch>& stretches);

// "412 stretches, 1.2 % shorter to 3.4 % longer" (or "none").
std::string DescribeSoundStretches(const std::vector<SoundStretch>& stretches);

}  // namespace app
