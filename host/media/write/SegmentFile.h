#pragma once
// A piece of a coded video stream, kept exactly as its encoder gave it, so
// that pieces coded apart can be joined into one stream by copying: the
// codec's parameters and header (extradata), and every packet with its own
// presentation and decoding timestamps (in frames: one tick a frame), its
// duration and its flags. General containers do not all keep decoding
// timestamps (NUT and Matroska derive them), which a join by copy needs.
//
// Layout: the line "snugfit-segment 1", then "key=value" lines (the output
// frames the piece holds, the container it was coded for, the frame rate,
// the codec parameters, the header in hex) up to an empty line; then the
// packets, each a fixed record (pts, dts, duration, flags, size: little-endian
// 64-bit integers) and its bytes; then an end record (size -1) with the count
// of packets, so a cut-off file is told from a whole one.

#include <cstdint>
#include <cstdio>
#include <string>

#include "quorl/TickTime.h"

struct AVCodecParameters;
struct AVPacket;

namespace media {

struct SegmentInfo {
    std::int64_t first = 0, end = 0;  // the output frames [first, end) the piece holds
    std::string container;            // the extension of the output its pictures were coded for ("mp4")
    quorl::FrameRate frameRate = 0;   // ticks per frame
};

// Writes one piece to `path` (opened here, closed by Close or the destructor).
class SegmentFileWriter {
public:
    SegmentFileWriter(const std::string& path, const AVCodecParameters& codec, const SegmentInfo& info);
    ~SegmentFileWriter();
    SegmentFileWriter(const SegmentFileWriter&) = delete;
    SegmentFileWriter& operator=(const SegmentFileWriter&) = delete;

    // A packet whose timestamps count frames of the piece.
    void Write(const AVPacket& packet);
    // Writes the end record and closes the file; throws when anything could not be written.
    void Close();

private:
    void Put(std::int64_t v);
    std::string path_;
    std::FILE* file_ = nullptr;
    std::int64_t packets_ = 0;
};

// Reads one piece; every problem (missing, not a piece, cut off) is a
// std::runtime_error whose message starts with the path.
class SegmentFileReader {
public:
    explicit SegmentFileReader(const std::string& path);
    ~SegmentFileReader();
    SegmentFileReader(const SegmentFileReader&) = delete;
    SegmentFileReader& operator=(const SegmentFileReader&) = delete;

    const SegmentInfo& Info() const { return info_; }
    const AVCodecParameters& Codec() const { return *codec_; }
    // The next packet into `packet` (its timestamps in frames of the piece);
    // false after the last one, once the end record has been checked.
    bool Next(AVPacket& packet);

private:
    [[noreturn]] void Fail(const std::string& problem) const;
    std::int64_t Get();
    std::string path_;
    std::FILE* file_ = nullptr;
    SegmentInfo info_;
    AVCodecParameters* codec_ = nullptr;
    std::int64_t packets_ = 0;
    bool ended_ = false;
};

// Empty when pieces coded with `a` and `b` can be played as one stream
// (codec, picture format and size, colour description, profile, level,
// delay and header all equal); else what differs.
std::string CodecDifference(const AVCodecParameters& a, const AVCodecParameters& b);

}  // namespace media
