#pragma once
// Time and rate arguments as users type them.

#include <string>

#include "quorl/TickTime.h"

namespace app {

// Stands for "any frame rate" where only the form of a time is checked: a
// timecode with frames is then taken at 30000/1001 fps, whatever its labels.
inline constexpr quorl::FrameRate kAnyFrameRate = -1;

// "12.5" (seconds), "12.5s", "00:00:12.500" / "00:12.5" (timecode), "ticks:N",
// and timecode as editors type it, counting frames of `frameRate`:
// "HH:MM:SS:FF", or drop-frame "HH:MM:SS;FF" (29.97 and 59.94 fps only,
// where the labels of frames 0 and 1, or 0 to 3, of every minute but each
// tenth are left out). A frame timecode needs a frame rate (0: none).
// Throws std::invalid_argument with a message naming the text.
quorl::TickTime ParseTime(const std::string& text, quorl::FrameRate frameRate = 0);

// "25", "30000/1001" (frames per second), "ticks:8475667200" (ticks per frame).
// A rate that is not a whole number of ticks per frame is an error.
quorl::FrameRate ParseRate(const std::string& text);

// A target duration: absolute ("30", "30s", "00:00:30.000", "ticks:N") or
// relative to the source ("-1.5s", "+2s", "-5%", "+10%"; a leading sign makes it
// relative). Relative percentages truncate to a tick. Throws
// std::invalid_argument for malformed text or a result that is not positive.
// A frame timecode counts frames of `frameRate`, as ParseTime does.
quorl::TickTime ParseTarget(const std::string& text, quorl::TickTime sourceDuration, quorl::FrameRate frameRate = 0);

// A stretch of a programme, "START-END": each side a time as ParseTime reads
// it ("12-14.5", "00:01:02:10-00:01:05:00"), the end after the start. Throws
// std::invalid_argument with a message naming the text.
struct TimeRange {
    quorl::TickTime start, end;
};
TimeRange ParseTimeRange(const std::string& text, quorl::FrameRate frameRate = 0);

// "12.500 s" style.
std::string FormatTime(quorl::TickTime t);

}  // namespace app
