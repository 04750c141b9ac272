#pragma once
// The cut-list file that plan, align and fit write and map reads:
//   {"rate": <ticks per frame or per audio sample>, "result": <signed 32-bit>,
//    "cuts": [{"type": 3, "transitionDuration": 0, "frame": 10, "time": 84756672000,
//              "action": 12.5, "duration": 8475667200, "crossfadeMix": 0.0}, ...]
//    [, "source": {...}]}   (a fit's lists: CutListSource)
// Integers are exact; floats are written as the shortest text that reads back to
// the same 32-bit float.

#include <optional>
#include <string>
#include <vector>

#include "api/CutPoint.h"
#include "outputs/SoundStretches.h"
#include "Vesk/Result.h"

namespace app {

// What a fit's lists say of the source they were made from (optional in the
// file, after the cuts: "source": {"timecode": "10:00:00:00", "frameRate":
// <ticks per frame>, "duration": <ticks>}; each field only where known):
// where its timecode starts, counted in its frames, and how long it is.
// Lists that plan and align write, and older ones, have none.
struct CutListSource {
    std::string timecode;            // the first input's start timecode; empty: none
    quorl::FrameRate frameRate = 0;  // what the timecode counts; 0: no pictures
    std::optional<quorl::TickTime> duration;
};

struct CutListFile {
    quorl::FrameRate rate = 0;
    Vesk::Result result = 0;
    Snugfit::CutPointList cuts;
    std::optional<CutListSource> source;
    // The sound's stretches (fit --sound stretch, or auto beside the cuts), written after the cuts; not read back.
    std::optional<std::vector<SoundStretch>> stretches = std::nullopt;
};

std::string WriteCutList(const CutListFile& file);
// Throws std::runtime_error naming the problem (with `origin`, e.g. the file name).
CutListFile ParseCutList(const std::string& text, const std::string& origin);
CutListFile ReadCutListFile(const std::string& path);
// Writes through a temporary file and a rename, so a failed write leaves no partial file.
void WriteCutListFile(const std::string& path, const CutListFile& file);
// To `path` as WriteCutListFile does, or to standard output when it is empty;
// throws when standard output cannot take it.
void EmitCutList(const std::string& path, const CutListFile& file);

// The edits of a list by kind, as the summaries give them.
struct EditCounts {
    int removed = 0, repeated = 0, transitions = 0;
};
EditCounts CountEdits(const Snugfit::CutPointList& cuts);

// Shortest decimal text that reads back (strtof) to exactly f.
std::string ShortestFloat(float f);

}  // namespace app
