#pragma once
// The edited sequence as edit lists that editing programs open, so that an
// editor can see every edit of a fit and change it:
//
//   OtioTimeline  OpenTimelineIO JSON: a timeline with a stack of video and
//                 audio tracks; clips, gaps and dissolves with exact rational
//                 times (video at the frame rate, audio at the sample rate).
//   MltProject    MLT XML: a producer per source, a playlist per track, a
//                 tractor over them; dissolves and crossfades as luma and mix
//                 transitions. Opened by MLT-based editors and rendered by melt.
//   CmxEdl        CMX 3600: cut and dissolve events of the first video track
//                 and the first audio track (AA, or A for mono), and the same
//                 events for every channel of the inputs' other audio
//                 streams (A3, A4, ...); source timecode from each source's
//                 start timecode, record timecode from the output's (from
//                 one hour without one).
//   KdenliveProject  the MLT project in the dialect Kdenlive reads: bin
//                 clips, two playlists per track, dissolves as mixes.
//
// MLT, Kdenlive and EDL count in video frames: audio edits, which lie on
// samples, are rounded to the nearest frame boundary there (every boundary on
// its own, so the rounding never accumulates along a track, and each clip's
// source offset once, so its sound stays within half a frame of where the
// sequence plays it). Audio pieces shorter than half a frame vanish in the
// rounding and crossfades shorter than a frame last one; pieces whose source
// runs on across the rounded edit become one clip. Where the picture goes
// from one input to the next, the sound there does so at the same frame.
// MLT and Kdenlive play every audio stream of the inputs: the sequence's
// audio tracks, then the same tracks again for each other stream (A2, ...),
// its own producers reading that stream of the file. OTIO's media start at
// their start timecode, its programme at the output's. A source whose name
// is not a file (the synthetic "demo:" source) is written as a generator
// where the format has one (OTIO, MLT: a colour producer) and by name
// otherwise.

#include <string>
#include <vector>

#include "Spindle/Sequence.h"

namespace app {

// A stretch of the fitted programme marked in the edit lists, [start, end)
// in the sequence's time: OTIO a marker on the timeline's stack, MLT a
// marker of the programme's tractor (shotcut:markers), Kdenlive two guides
// (its start and its end), EDL a comment under the title, in record timecode.
struct EditListMarker {
    std::string name;
    quorl::TickTime start, end;
};
using EditListMarkers = std::vector<EditListMarker>;

// `title` names the timeline in each format (OTIO name, MLT title, EDL TITLE).
std::string OtioTimeline(const Spindle::Sequence& seq, const std::string& title, const EditListMarkers& markers = {});
std::string MltProject(const Spindle::Sequence& seq, const std::string& title, const EditListMarkers& markers = {});
std::string CmxEdl(const Spindle::Sequence& seq, const std::string& title, const EditListMarkers& markers = {});
// Kdenlive's own dialect of MLT XML (document version 1.04): the sources as
// bin clips listed in the "main_bin" playlist, every timeline clip an entry
// of its bin clip's producer carrying the clip's kdenlive:id, each track a
// tractor of two playlists (dissolves and crossfades as same-track mixes
// between them), the black track and the tracks' internal mixing under one
// tractor. Counts in video frames as MltProject does.
std::string KdenliveProject(const Spindle::Sequence& seq, const std::string& title, const EditListMarkers& markers = {});

// CMX 3600 numbers events with three digits: a list of more events is
// written as parts of at most `eventsPerPart` events, each numbered from 1
// and titled "TITLE (2 of 3)", the record timecodes running on. One part
// when it fits (then the same text as CmxEdl).
inline constexpr std::size_t kCmxMaxEvents = 999;
std::vector<std::string> CmxEdlParts(const Spindle::Sequence& seq, const std::string& title, std::size_t eventsPerPart = kCmxMaxEvents,
                                     const EditListMarkers& markers = {});
// The file of part `part` (from 1) of the list asked for as `path`: the
// first is `path` itself, the others "NAME-part2.edl" beside it.
std::string EdlPartPath(const std::string& path, std::size_t part);

// The edit lists a fit asks for (empty paths are not written), as files to
// write. *note says how an EDL too long for one file was split.
struct EditListPaths {
    std::string otio, mlt, kdenlive, edl;
};
struct EditListFile {
    std::string path, text;
};
std::vector<EditListFile> EditListFiles(const Spindle::Sequence& seq, const std::string& title, const EditListPaths& paths, std::string* note,
                                        const EditListMarkers& markers = {});

// num/den frames per second for ticks per frame, reduced (25/1, 30000/1001).
struct Fraction {
    std::int64_t num = 0, den = 1;
};
Fraction RateFraction(quorl::FrameRate ticksPerFrame);

// SMPTE timecode of a frame count at num/den fps: HH:MM:SS:FF, or with drop
// frame (30000/1001 and 60000/1001 only) HH:MM:SS;FF, frame numbers 0 and 1
// (0 to 3 at 60000/1001) skipped at every minute except each tenth.
std::string Timecode(std::int64_t frames, Fraction rate, bool dropFrame);

}  // namespace app
