#pragma once
// Time and rate arguments as users type them.

#include <string>

#include "quorl/TickTime.h"

namespace app {

// "12.5" (seconds), "12.5s", "00:00:12.500" / "00:12.5" (timecode), "ticks:N".
// Throws std::invalid_argument with a message naming the text.
quorl::TickTime ParseTime(const std::string& text);

// "25", "30000/1001" (frames per second), "ticks:8475667200" (ticks per frame).
// A rate that is not a whole number of ticks per frame is an error.
quorl::FrameRate ParseRate(const std::string& text);

// "12.500 s" style.
std::string FormatTime(quorl::TickTime t);

}  // namespace app
