/*
 * Stores the encoded packets of one stream in a file and reads them back. The file is a text
 * header (a magic line, key=value lines, a blank line) followed by binary records of five 64-bit
 * values and a payload. The writer takes packets through Write and must end with Close, which adds
 * an end record holding their count; the reader parses the header when constructed and hands out
 * packets through Next until that record. Writing, reading and CodecDifference share one table of
 * codec fields, so the three stay in step.
 */
#include "media/write/SegmentFile.h"

#include <cstring>
#include <map>
#include <stdexcept>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace media {

namespace {

// Compared as a whole line, so changing any of it makes the reader refuse files written before the
// change.
constexpr const char* kMagic = "snugfit-segment 1";

// The fields of AVCodecParameters a piece keeps, by name.
struct Field {
    const char* name;
    std::int64_t (*get)(const AVCodecParameters&);
    void (*set)(AVCodecParameters&, std::int64_t);
};

// The member's spelling becomes its key in the header, dots included. Values travel as 64-bit
// integers and are cast back to the member's own type, which lets enums and plain integers share
// one table. The lambdas capture nothing, so they convert to function pointers.
#define SEGMENT_FIELD(member)                                                                                                                     \
    Field {                                                                                                                                       \
#member, [](const AVCodecParameters&                                                                                                      \
                        p) { return static_cast<std::int64_t>(p.member); }, [](AVCodecParameters & p,                                             \
                                                                               std::int64_t v) { p.member = static_cast<decltype(p.member)>(v); } \
    }

// The reader requires a key for every entry: adding one here makes files written without it
// unreadable. Order matters only for which difference CodecDifference names first.
const Field kFields[] = {
    SEGMENT_FIELD(codec_type),
    SEGMENT_FIELD(codec_id),
    SEGMENT_FIELD(codec_tag),
    SEGMENT_FIELD(format),
    SEGMENT_FIELD(bit_rate),
    SEGMENT_FIELD(bits_per_coded_sample),
    SEGMENT_FIELD(bits_per_raw_sample),
    SEGMENT_FIELD(profile),
    SEGMENT_FIELD(level),
    SEGMENT_FIELD(width),
    SEGMENT_FIELD(height),
    SEGMENT_FIELD(sample_aspect_ratio.num),
    SEGMENT_FIELD(sample_aspect_ratio.den),
    SEGMENT_FIELD(field_order),
    SEGMENT_FIELD(color_range),
    SEGMENT_FIELD(color_primaries),
    SEGMENT_FIELD(color_trc),
    SEGMENT_FIELD(color_space),
    SEGMENT_FIELD(chroma_location),
    SEGMENT_FIELD(video_delay),
};
#undef SEGMENT_FIELD

// Fields that may differ between pieces of one stream: the bit rate is each encode's own.
bool MayDiffer(const Field& f) { return std::strcmp(f.name, "bit_rate") == 0; }

// Two lower-case digits a byte, high half first: 0x1f gives "1f".
std::string Hex(const std::uint8_t* data, int size) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    s.reserve(static_cast<std::size_t>(size) * 2);
    for (int i = 0; i < size; ++i) {
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    return s;
}

}  // namespace

SegmentFileWriter::SegmentFileWriter(const std::string& path, const AVCodecParameters& codec, const SegmentInfo& info) : path_(path) {
    // Binary mode, since a translated newline would corrupt the packet records.
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) throw std::runtime_error(path + ": cannot create the file (" + std::strerror(errno) + ")");
    std::string header = std::string(kMagic) + "\n";
    header += "first=" + std::to_string(info.first) + "\n";
    header += "end=" + std::to_string(info.end) + "\n";
    header += "container=" + info.container + "\n";
    header += "frame_rate=" + std::to_string(info.frameRate) + "\n";
    for (const Field& f : kFields) header += std::string(f.name) + "=" + std::to_string(f.get(codec)) + "\n";
    // The second newline makes the blank line at which the reader stops parsing text; the first
    // record starts right after it.
    header += "extradata=" + Hex(codec.extradata, codec.extradata_size) + "\n\n";
    if (std::fwrite(header.data(), 1, header.size(), file_) != header.size())
        throw std::runtime_error(path + ": cannot write (" + std::strerror(errno) + ")");
}

SegmentFileWriter::~SegmentFileWriter() {
    if (file_) std::fclose(file_);
}

// Writes eight bytes, lowest first, whatever the machine's byte order: 258 becomes 02 01 and six
// zeros. Going through unsigned keeps negative values intact, such as the end record's -1.
void SegmentFileWriter::Put(std::int64_t v) {
    std::uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i));
    if (std::fwrite(b, 1, 8, file_) != 8) throw std::runtime_error(path_ + ": cannot write (" + std::strerror(errno) + ")");
}

// Next reads these five values in the same order. A packet of 100 bytes takes 140 in the file.
// Side data and the stream index are not stored.
void SegmentFileWriter::Write(const AVPacket& packet) {
    Put(packet.pts);
    Put(packet.dts);
    Put(packet.duration);
    Put(packet.flags);
    Put(packet.size);
    if (packet.size > 0 && std::fwrite(packet.data, 1, static_cast<std::size_t>(packet.size), file_) != static_cast<std::size_t>(packet.size))
        throw std::runtime_error(path_ + ": cannot write (" + std::strerror(errno) + ")");
    ++packets_;
}

// Without this call the file has no end record, and the reader reports it as cut off instead of
// taking it for a shorter segment. Nothing can be written afterwards.
void SegmentFileWriter::Close() {
    // Four unused values, then -1 where a packet has its size, then the count.
    for (std::int64_t v : {std::int64_t{0}, std::int64_t{0}, std::int64_t{0}, std::int64_t{0}, std::int64_t{-1}, packets_}) Put(v);
    const bool flushed = std::fflush(file_) == 0;
    // Closed even when the flush failed, and cleared before any throw so that the destructor does
    // not close it again.
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!flushed || !closed) throw std::runtime_error(path_ + ": cannot write (" + std::strerror(errno) + ")");
}

SegmentFileReader::SegmentFileReader(const std::string& path) : path_(path) {
    file_ = std::fopen(path.c_str(), "rb");
    if (!file_) Fail(std::string("cannot open the segment (") + std::strerror(errno) + ")");
    codec_ = avcodec_parameters_alloc();
    if (!codec_) throw std::bad_alloc();
    std::map<std::string, std::string> values;
    std::string line;
    bool magic = false;
    // Reading byte by byte leaves the file position exactly on the first record when the blank
    // line is met. `c` is an int so that EOF differs from every byte value.
    for (int c; (c = std::fgetc(file_)) != EOF;) {
        if (c != '\n') {
            line += static_cast<char>(c);
            if (line.size() > (1u << 26)) break;
            continue;
        }
        if (!magic) {
            if (line != kMagic) Fail("is not a rendered segment");
            magic = true;
        } else if (line.empty()) {
            break;
        } else {
            const std::size_t eq = line.find('=');
            if (eq == std::string::npos) Fail("is not a rendered segment (a damaged header)");
            // Split at the first '=', so a value may contain more of them. A repeated key keeps
            // its last value, and unknown keys are ignored.
            values[line.substr(0, eq)] = line.substr(eq + 1);
        }
        line.clear();
    }
    if (!magic) Fail("is not a rendered segment");
    const auto number = [&](const std::string& key) {
        const auto it = values.find(key);
        if (it == values.end()) Fail("is not a rendered segment (no " + key + " in its header)");
        try {
            return static_cast<std::int64_t>(std::stoll(it->second));
        } catch (const std::exception&) {
            Fail("is not a rendered segment (a damaged header)");
        }
    };
    info_.first = number("first");
    info_.end = number("end");
    info_.frameRate = number("frame_rate");
    // Unlike the numbers, a missing container or extradata is accepted and read as empty.
    info_.container = values["container"];
    for (const Field& f : kFields) f.set(*codec_, number(f.name));
    const std::string& hex = values["extradata"];
    if (hex.size() % 2) Fail("is not a rendered segment (a damaged header)");
    if (!hex.empty()) {
        const int size = static_cast<int>(hex.size() / 2);
        // libavcodec may read past the end of extradata, hence the zeroed padding. It has to come
        // from FFmpeg's allocator because avcodec_parameters_free releases it.
        codec_->extradata = static_cast<std::uint8_t*>(av_mallocz(static_cast<std::size_t>(size) + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!codec_->extradata) throw std::bad_alloc();
        codec_->extradata_size = size;
        for (int i = 0; i < size; ++i) codec_->extradata[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    }
}

SegmentFileReader::~SegmentFileReader() {
    if (file_) std::fclose(file_);
    avcodec_parameters_free(&codec_);
}

void SegmentFileReader::Fail(const std::string& problem) const { throw std::runtime_error(path_ + ": " + problem); }

// Inverse of Put. Running out of bytes here means the end record was never reached, as Next stops
// reading once it has seen it.
std::int64_t SegmentFileReader::Get() {
    std::uint8_t b[8];
    if (std::fread(b, 1, 8, file_) != 8) Fail("the segment is cut off (no end record)");
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(b[i]) << (8 * i);
    return static_cast<std::int64_t>(v);
}

bool SegmentFileReader::Next(AVPacket& packet) {
    if (ended_) return false;
    // Releases the previous payload, so one packet can be passed in again and again; at the end
    // record it is left blank.
    av_packet_unref(&packet);
    // Declarators are evaluated left to right, which matches the order Write stores them in.
    const std::int64_t pts = Get(), dts = Get(), duration = Get(), flags = Get(), size = Get();
    if (size == -1) {
        // The end record carries one more value, the writer's count, checked against the packets
        // handed out so far.
        if (Get() != packets_) Fail("the segment is damaged (its packet count does not match)");
        ended_ = true;
        return false;
    }
    // Checked before allocating: a damaged size could otherwise ask for huge memory or overflow
    // the cast to int. Zero is allowed and gives an empty payload.
    if (size < 0 || size > (1 << 30)) Fail("the segment is damaged (a packet of " + std::to_string(size) + " bytes)");
    if (av_new_packet(&packet, static_cast<int>(size)) < 0) throw std::bad_alloc();
    if (size > 0 && std::fread(packet.data, 1, static_cast<std::size_t>(size), file_) != static_cast<std::size_t>(size))
        Fail("the segment is cut off (in a packet)");
    // Set after av_new_packet, which resets these fields to their defaults.
    packet.pts = pts;
    packet.dts = dts;
    packet.duration = duration;
    packet.flags = static_cast<int>(flags);
    ++packets_;
    return true;
}

// Describes the first difference found, as in "width 1920 against 1280", or returns an empty
// string when the pieces agree. The bit rate is passed over.
std::string CodecDifference(const AVCodecParameters& a, const AVCodecParameters& b) {
    for (const Field& f : kFields)
        if (!MayDiffer(f) && f.get(a) != f.get(b))
            return std::string(f.name) + " " + std::to_string(f.get(a)) + " against " + std::to_string(f.get(b));
    // Sizes are compared first, so memcmp stays within both buffers and is not called when both
    // are empty.
    if (a.extradata_size != b.extradata_size ||
        (a.extradata_size > 0 && std::memcmp(a.extradata, b.extradata, static_cast<std::size_t>(a.extradata_size)) != 0))
        return "the codec header (extradata) differs";
    return {};
}

}  // namespace media
