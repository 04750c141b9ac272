#pragma once
// The display rotation of a Matroska (or WebM) file's pictures, written into
// the finished file. libavformat's Matroska muxer leaves a stream's display
// matrix out; Matroska keeps the rotation as the video track's projection
// (a rectangular one, turned by its roll), which libavformat's demuxer reads
// back as the display matrix.
//
// The file is changed in place and keeps its length: the track's header
// grows by the projection, and the room it takes comes out of the void the
// muxer leaves after the seek head, whose entries are moved with the
// elements they point at. Nothing after the track headers moves, so the
// clusters, cues and tags stay where their positions say.

#include <string>

namespace media {

// Gives the first video track of the Matroska file at `path` a projection
// rolled by `counterClockwise` degrees (what av_display_rotation_get reads
// of the display matrix). Throws std::runtime_error, saying what is wrong
// but not naming the file, when it cannot be read or written or is not one
// the muxer wrote as expected (no track header, no room left before it).
void WriteMatroskaRotation(const std::string& path, double counterClockwise);

}  // namespace media
