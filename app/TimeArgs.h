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

// A target duration: absolute ("30", "30s", "00:00:30.000", "ticks:N") or
// relative to the source ("-1.5s", "+2s", "-5%", "+10%"; a leading sign makes it
// relative). Relative percentages truncate to a tick. Throws
// std::invalid_argument for malformed text or a result that is not positive.
quorl::TickTime ParseTarget(const std::string& text, quorl::TickTime sourceDuration);

// "12.500 s" style.
std::string FormatTime(quorl::TickTime t);

}  // namespace app
