#pragma once
// The media engine's view of one input: a file opened with FFmpeg, or the
// synthetic demo source. Sequences (host/Spindle) place clips of Sources on
// their tracks; the renderers (Glint, Cantle, the exporter) read through it.
//
// Readers decode sequentially and seek only where the requested time jumps
// (backwards, or far ahead). A reader is used by one thread at a time; a
// Source may hand out several readers.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quorl/TickTime.h"

namespace media {

struct SourceInfo {
    std::string name;  // file path, or "demo:..."
    // Video (hasVideo false: the fields below it are 0).
    bool hasVideo = false;
    int width = 0, height = 0;            // display size, rotation applied
    quorl::FrameRate frameRate = 0;       // ticks per frame (exact for common rates, nearest tick otherwise)
    bool variableFrameRate = false;       // the stream's timestamps are not evenly spaced
    quorl::TickTime videoDuration;
    int rotation = 0;                     // degrees, as stored in the file
    // Audio.
    bool hasAudio = false;
    int sampleRate = 0;
    int channels = 0;
    quorl::TickTime audioDuration;
    // Everything: the longer of the two.
    quorl::TickTime duration;
    int videoStreamIndex = -1, audioStreamIndex = -1;
};

// One picture in 8-bit VUYA: 4 bytes per pixel in the order V, U, Y, A.
struct VuyaFrame {
    int width = 0, height = 0;
    int rowBytes = 0;  // >= 4 * width
    std::vector<std::uint8_t> pixels;
    quorl::TickTime sourceTime;  // presentation time of the decoded frame shown
};

class VideoReader {
public:
    virtual ~VideoReader() = default;
    // The frame displayed at source time t (the last frame whose presentation
    // time is <= t; the first frame for t before it), scaled to the reader's
    // size. Returns false when the source has no frame (empty stream) or a
    // decode error left nothing to show.
    virtual bool FrameAt(quorl::TickTime t, VuyaFrame& out) = 0;
};

class AudioReader {
public:
    virtual ~AudioReader() = default;
    // Fills `count` samples per channel from sample index `start` (at the
    // reader's rate; index 0 is source time 0) into planar float channels
    // (out[c][0..count)); silence where the source has no audio.
    virtual void Read(std::int64_t start, std::int64_t count, float* const* out) = 0;
};

class Source {
public:
    virtual ~Source() = default;
    virtual const SourceInfo& Info() const = 0;
    // A reader producing width x height VUYA frames.
    virtual std::unique_ptr<VideoReader> OpenVideo(int width, int height) = 0;
    // A reader producing float audio at sampleRate with `channels` channels
    // (resampled and remixed as needed).
    virtual std::unique_ptr<AudioReader> OpenAudio(int sampleRate, int channels) = 0;
};

// Opens a media file or "demo:" (the synthetic source). Throws
// std::runtime_error with a message naming the file and the problem.
std::shared_ptr<Source> OpenSource(const std::string& nameOrPath);

}  // namespace media
