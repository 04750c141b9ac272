#pragma once
// Subtitles and chapter marks retimed to a fitted sequence.
//
// A fit takes frames out of (or repeats frames in) the source; the run's time
// map says at what output time a source time plays. Timed text follows it:
// every cue and chapter keeps its text and its place in the order, and its
// times are the map's answers, with three repairs that the map's shape makes
// necessary. Inside removed material the map jumps back (the material just
// before a cut plays where the cut's first kept frame would have played
// later), so a cue ending there could come out ending before it starts, and a
// later cue could come out starting before an earlier one:
//   - a start is never earlier than the start before it (order is kept, and
//     subtitle muxers need non-decreasing times);
//   - an end is never earlier than its start;
//   - a cue left with no length lasts one frame, so that it is still shown.

#include <functional>
#include <string>
#include <vector>

#include "media/write/Writer.h"
#include "quorl/TickTime.h"

namespace app {

using TimeMap = std::function<quorl::TickTime(quorl::TickTime)>;

struct TimedSpan {
    quorl::TickTime start, end;
    friend bool operator==(const TimedSpan&, const TimedSpan&) = default;
};

// The spans (in their order) through `map`, repaired as above; `frame` is one
// frame of the fitted sequence in ticks.
std::vector<TimedSpan> RetimeSpans(const std::vector<TimedSpan>& spans, const TimeMap& map, quorl::FrameRate frame);

// The retimed copy's name: beside `output`, with the output's stem and the
// subtitle file's extension (fitted.mp4 + talk.srt -> fitted.srt), which is
// where players look for a film's subtitles.
std::string RetimedSubtitlePath(const std::string& output, const std::string& subtitles);

// Reads `input` (SRT, WebVTT or ASS/SSA; any text subtitle libavformat reads)
// and writes `output` in the format its extension names, every cue retimed.
// The cue texts, styles and settings pass through untouched (packets are
// copied, not re-encoded). Written under a temporary name and renamed, so a
// failure leaves no file; errors are std::runtime_error naming the file.
// Cues are cut at `end`, as RetimeTimedText cuts them. Returns the number of
// cues written.
std::size_t RetimeSubtitleFile(const std::string& input, const std::string& output, const TimeMap& map, quorl::FrameRate frame,
                               quorl::TickTime end = quorl::kTime_Max);

// The chapter marks and subtitle streams of a media file, with times measured
// from the file's start as its pictures and sound are (the container's start
// time taken off). A name that is not a readable file gives nothing.
media::TimedText ReadTimedText(const std::string& input);

// Adds `b`'s chapters and cues to `a`, `offset` later: stream k of `b` joins
// stream k of `a` when both have the same codec and header, else it becomes a
// stream of its own. For the inputs of a fit, placed one after another.
void AppendTimedText(media::TimedText& a, const media::TimedText& b, quorl::TickTime offset);

// Every chapter and cue through `map`, repaired as RetimeSpans does, and cut
// at `end`: what starts at or after it is dropped, what runs past it ends there.
media::TimedText RetimeTimedText(const media::TimedText& text, const TimeMap& map, quorl::FrameRate frame, quorl::TickTime end);

}  // namespace app
