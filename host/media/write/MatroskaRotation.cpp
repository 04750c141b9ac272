#include "media/write/MatroskaRotation.h"

extern "C" {
#include <libavutil/crc.h>
#include <libavutil/intfloat.h>
#include <libavutil/intreadwrite.h>
}

#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <vector>

namespace media {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kSegment = 0x18538067, kSeekHead = 0x114D9B74, kSeek = 0x4DBB, kSeekPosition = 0x53AC;
constexpr std::uint32_t kTracks = 0x1654AE6B, kTrackEntry = 0xAE, kTrackType = 0x83, kVideo = 0xE0, kCluster = 0x1F43B675;
constexpr std::uint32_t kProjection = 0x7670, kProjectionType = 0x7671, kProjectionPoseRoll = 0x7675;
constexpr std::uint32_t kVoid = 0xEC, kCrc32 = 0xBF;
constexpr std::uint64_t kVideoTrack = 1;

// One element of a buffer: where it starts, how long its header is, how many
// bytes of data follow and how wide its size field was written.
struct Element {
    std::uint32_t id = 0;
    std::size_t start = 0, header = 0;
    std::uint64_t size = 0;
    int sizeWidth = 0;
    std::size_t DataStart() const { return start + header; }
    std::size_t End() const { return start + header + static_cast<std::size_t>(size); }
};

[[noreturn]] void Fail(const std::string& problem) { throw std::runtime_error("cannot write the display rotation: " + problem); }

// The element whose header begins at `p` (at most `avail` bytes), or nothing
// when the bytes are not an element with a known size.
std::optional<Element> ReadHeader(const std::uint8_t* p, std::size_t avail) {
    if (avail < 2 || p[0] == 0) return std::nullopt;
    int idLength = 1;
    while (idLength <= 4 && !(p[0] & (0x80 >> (idLength - 1)))) ++idLength;
    if (idLength > 4 || avail < static_cast<std::size_t>(idLength) + 1) return std::nullopt;
    Element e;
    for (int i = 0; i < idLength; ++i) e.id = e.id << 8 | p[i];
    const std::uint8_t first = p[idLength];
    if (first == 0) return std::nullopt;
    int width = 1;
    while (!(first & (0x80 >> (width - 1)))) ++width;
    if (avail < static_cast<std::size_t>(idLength + width)) return std::nullopt;
    std::uint64_t size = first & (0xFF >> width);
    bool allOnes = size == (0xFFu >> width);
    for (int i = 1; i < width; ++i) {
        size = size << 8 | p[idLength + i];
        allOnes = allOnes && p[idLength + i] == 0xFF;
    }
    if (allOnes) return std::nullopt;  // of unknown size
    e.header = static_cast<std::size_t>(idLength + width);
    e.size = size;
    e.sizeWidth = width;
    return e;
}

// The elements of buffer[begin, end), in order.
std::optional<std::vector<Element>> Children(const Bytes& buffer, std::size_t begin, std::size_t end) {
    std::vector<Element> out;
    for (std::size_t at = begin; at < end;) {
        auto e = ReadHeader(buffer.data() + at, end - at);
        if (!e || e->size > end - at - e->header) return std::nullopt;
        e->start = at;
        out.push_back(*e);
        at = e->End();
    }
    return out;
}

void PutId(Bytes& out, std::uint32_t id) {
    const int length = id >= 0x1000000 ? 4 : id >= 0x10000 ? 3 : id >= 0x100 ? 2 : 1;
    for (int i = length; i-- > 0;) out.push_back(static_cast<std::uint8_t>(id >> (8 * i)));
}

// A size in `width` bytes, or in as few as hold it when they are more.
void PutSize(Bytes& out, std::uint64_t size, int width) {
    while (width < 8 && size >= (std::uint64_t{1} << (7 * width)) - 1) ++width;
    const std::uint64_t coded = size | std::uint64_t{1} << (7 * width);
    for (int i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(coded >> (8 * i)));
}

// An element of `id` holding `data`; a master that began with a CRC-32 gets
// one again, computed over its new contents.
Bytes Put(std::uint32_t id, const Bytes& data, int sizeWidth = 1, bool crc = false) {
    Bytes body;
    if (crc) {
        const std::uint32_t sum = av_crc(av_crc_get_table(AV_CRC_32_IEEE_LE), UINT32_MAX, data.data(), data.size()) ^ UINT32_MAX;
        body = {static_cast<std::uint8_t>(kCrc32), 0x84, 0, 0, 0, 0};
        AV_WL32(body.data() + 2, sum);
    }
    body.insert(body.end(), data.begin(), data.end());
    Bytes out;
    PutId(out, id);
    PutSize(out, body.size(), sizeWidth);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes PutUnsigned(std::uint32_t id, std::uint64_t value) {
    Bytes data;
    do {
        data.insert(data.begin(), static_cast<std::uint8_t>(value));
        value >>= 8;
    } while (value);
    return Put(id, data);
}

std::uint64_t ReadUnsigned(const Bytes& buffer, const Element& e) {
    std::uint64_t v = 0;
    for (std::size_t i = e.DataStart(); i < e.End(); ++i) v = v << 8 | buffer[i];
    return v;
}

void Append(Bytes& out, const Bytes& buffer, std::size_t begin, std::size_t end) {
    out.insert(out.end(), buffer.begin() + static_cast<std::ptrdiff_t>(begin), buffer.begin() + static_cast<std::ptrdiff_t>(end));
}

// A master's children written again: each one as `change` gives it (nothing:
// the bytes as they were), then `extra`, and the CRC-32 computed anew where
// there was one.
template <typename Change>
std::optional<Bytes> Rebuild(const Bytes& buffer, const Element& master, Change change, const Bytes& extra = {}) {
    auto children = Children(buffer, master.DataStart(), master.End());
    if (!children) return std::nullopt;
    Bytes data;
    bool crc = false;
    for (const Element& c : *children) {
        if (c.id == kCrc32) {
            crc = true;
            continue;
        }
        std::optional<Bytes> changed = change(c);
        if (changed)
            data.insert(data.end(), changed->begin(), changed->end());
        else
            Append(data, buffer, c.start, c.End());
    }
    data.insert(data.end(), extra.begin(), extra.end());
    return Put(master.id, data, master.sizeWidth, crc);
}

class File {
public:
    explicit File(const std::string& path) : stream_(path, std::ios::in | std::ios::out | std::ios::binary) {
        if (!stream_) Fail("cannot open the file");
    }
    Bytes Read(std::uint64_t at, std::size_t length) {
        Bytes out(length);
        stream_.seekg(static_cast<std::streamoff>(at));
        stream_.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(length));
        out.resize(static_cast<std::size_t>(stream_.gcount()));
        stream_.clear();
        return out;
    }
    // The element whose header is at `at`.
    Element HeaderAt(std::uint64_t at) {
        const Bytes head = Read(at, 12);
        auto e = ReadHeader(head.data(), head.size());
        if (!e) Fail("not a Matroska file as written");
        e->start = static_cast<std::size_t>(at);
        return *e;
    }
    void Write(std::uint64_t at, const Bytes& bytes) {
        stream_.seekp(static_cast<std::streamoff>(at));
        stream_.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        stream_.flush();
        if (!stream_) Fail("cannot write the file");
    }

private:
    std::fstream stream_;
};

// The Void of exactly `length` bytes (never 1: no element is that short).
Bytes VoidOf(std::size_t length) {
    Bytes out;
    if (length == 0) return out;
    const std::size_t header = length - 2 <= 126 ? 2 : 9;
    PutId(out, kVoid);
    PutSize(out, length - header, static_cast<int>(header - 1));
    out.resize(length, 0);
    return out;
}

}  // namespace

void WriteMatroskaRotation(const std::string& path, double counterClockwise) {
    File file(path);
    // The EBML header, then the segment; its children up to the track headers.
    const Element ebml = file.HeaderAt(0);
    const Element segment = file.HeaderAt(ebml.End());
    if (segment.id != kSegment) Fail("no segment after the file's header");
    const std::uint64_t base = segment.DataStart();
    std::uint64_t at = base, tracksEnd = 0;
    for (;;) {
        const Element e = file.HeaderAt(at);
        if (e.id == kCluster) Fail("no track headers before the first cluster");
        at = e.End();
        if (e.id == kTracks) {
            tracksEnd = at;
            break;
        }
    }
    const Bytes region = file.Read(base, static_cast<std::size_t>(tracksEnd - base));
    if (region.size() != tracksEnd - base) Fail("the file ends inside its headers");
    auto top = Children(region, 0, region.size());
    if (!top) Fail("the headers are not Matroska elements");

    // The track headers with the projection in the first video track's.
    const Bytes roll = [&] {
        Bytes b(4);
        AV_WB32(b.data(), av_float2int(static_cast<float>(counterClockwise)));
        return b;
    }();
    const Bytes projection = Put(kProjection, [&] {
        Bytes d = PutUnsigned(kProjectionType, 0);  // rectangular
        const Bytes r = Put(kProjectionPoseRoll, roll);
        d.insert(d.end(), r.begin(), r.end());
        return d;
    }());
    bool done = false;
    auto inVideo = [&](const Element& c) -> std::optional<Bytes> {
        if (c.id == kProjection) return Bytes{};  // replaced by ours, at the end
        return std::nullopt;
    };
    auto inTrack = [&](const Element& c) -> std::optional<Bytes> {
        if (c.id != kVideo) return std::nullopt;
        auto video = Rebuild(region, c, inVideo, projection);
        if (!video) Fail("the video track's header is not Matroska elements");
        done = true;
        return video;
    };
    auto inTracks = [&](const Element& c) -> std::optional<Bytes> {
        if (c.id != kTrackEntry || done) return std::nullopt;
        auto fields = Children(region, c.DataStart(), c.End());
        if (!fields) Fail("a track header is not Matroska elements");
        bool video = false;
        for (const Element& f : *fields) video = video || (f.id == kTrackType && ReadUnsigned(region, f) == kVideoTrack);
        if (!video) return std::nullopt;
        auto track = Rebuild(region, c, inTrack);
        if (!track || !done) Fail("the video track has no video header");
        return track;
    };

    // The elements after the seek head and the voids, in their order, the
    // track headers changed; they end where the old track headers ended.
    std::optional<Element> seekHead;
    std::vector<Bytes> rest;
    std::vector<std::uint64_t> oldStarts;
    std::size_t restLength = 0;
    for (const Element& e : *top) {
        if (e.id == kVoid) continue;
        if (e.id == kSeekHead && !seekHead) {
            seekHead = e;
            continue;
        }
        std::optional<Bytes> changed;
        if (e.id == kTracks) changed = Rebuild(region, e, inTracks);
        if (e.id == kTracks && !changed) Fail("the track headers are not Matroska elements");
        Bytes bytes;
        if (changed)
            bytes = std::move(*changed);
        else
            Append(bytes, region, e.start, e.End());
        oldStarts.push_back(e.start);
        restLength += bytes.size();
        rest.push_back(std::move(bytes));
    }
    if (!done) Fail("no video track");
    if (restLength > region.size()) Fail("no room before the track headers");
    const std::size_t restStart = region.size() - restLength;
    // Where each moved element now starts, from the segment's data.
    auto moved = [&](std::uint64_t old) {
        std::size_t now = restStart;
        for (std::size_t i = 0; i < rest.size(); ++i) {
            if (oldStarts[i] == old) return std::uint64_t{now};
            now += rest[i].size();
        }
        return old;  // past the region: not moved
    };
    Bytes out;
    if (seekHead) {
        auto entry = [&](const Element& c) -> std::optional<Bytes> {
            if (c.id != kSeek) return std::nullopt;
            return Rebuild(region, c, [&](const Element& f) -> std::optional<Bytes> {
                if (f.id != kSeekPosition) return std::nullopt;
                return PutUnsigned(kSeekPosition, moved(ReadUnsigned(region, f)));
            });
        };
        auto head = Rebuild(region, *seekHead, entry);
        if (!head) Fail("the seek head is not Matroska elements");
        out = std::move(*head);
    }
    if (out.size() > restStart || restStart - out.size() == 1) Fail("no room before the track headers");
    const Bytes gap = VoidOf(restStart - out.size());
    out.insert(out.end(), gap.begin(), gap.end());
    for (const Bytes& b : rest) out.insert(out.end(), b.begin(), b.end());
    file.Write(base, out);
}

}  // namespace media
