/*
 * Lets H.264 pictures from an encoder stand in a stream that keeps a source's decoder
 * configuration. ConfigurationOf walks the source's avcC record and gathers the parameter set ids
 * through the Bits reader, and FreeParameterSetId picks an id that clashes with none of them.
 * ToLengthPrefixed then rewrites each encoded packet with the length width that the same record
 * states.
 */
#include "media/write/AvcPackets.h"

#include <cstddef>
#include <cstring>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace media::avc {

namespace {

// Reads Exp-Golomb codes (ue(v)) from a NAL unit's payload; emulation
// prevention bytes do not occur this early in a parameter set's header.
class Bits {
public:
    Bits(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    // Bits come most significant first. Reading past the end returns 0 and sets failed_ for good,
    // so a caller can decode first and ask Failed() once.
    unsigned Bit() {
        if (at_ >= 8 * size_) {
            failed_ = true;
            return 0;
        }
        const unsigned b = (data_[at_ / 8] >> (7 - at_ % 8)) & 1u;
        ++at_;
        return b;
    }
    // The loop consumes the 1 that ends the zeros, then as many bits follow as there were zeros:
    // 00101 has two zeros and the rest 01, giving 3 + 1 = 4.
    unsigned Ue() {
        int zeros = 0;
        while (!failed_ && Bit() == 0 && zeros < 32) ++zeros;
        unsigned v = 0;
        for (int i = 0; i < zeros; ++i) v = (v << 1) | Bit();
        return (1u << zeros) - 1 + v;
    }
    bool Failed() const { return failed_; }

private:
    const std::uint8_t* data_;
    std::size_t size_, at_ = 0;
    bool failed_ = false;
};

}  // namespace

Configuration ConfigurationOf(const AVCodecParameters& stream) {
    Configuration c;
    const std::uint8_t* d = stream.extradata;
    const std::size_t n = stream.extradata_size > 0 ? static_cast<std::size_t>(stream.extradata_size) : 0;
    // A record starts with version 1; extradata holding start codes begins with 0 and so yields
    // lengthSize 0.
    if (n < 7 || d[0] != 1) return c;
    std::size_t at = 5;
    // The sequence parameter sets, then the picture parameter sets, each
    // after its 16-bit length.
    for (int kind = 0; kind < 2; ++kind) {
        if (at >= n) return {};
        // The sequence set count shares its byte with reserved high bits; the picture set count
        // fills its byte.
        const unsigned count = kind == 0 ? d[at] & 0x1fu : d[at];
        ++at;
        for (unsigned i = 0; i < count; ++i) {
            if (at + 2 > n) return {};
            const std::size_t size = static_cast<std::size_t>(d[at]) << 8 | d[at + 1];
            at += 2;
            if (size < 2 || at + size > n) return {};
            // The header byte; a sequence parameter set's profile, constraints and level.
            const std::size_t skip = kind == 0 ? 4 : 1;
            if (size <= skip) return {};
            Bits bits(d + at + skip, size - skip);
            const unsigned id = bits.Ue();
            if (bits.Failed()) return {};
            (kind == 0 ? c.spsIds : c.ppsIds).push_back(id);
            at += size;
        }
    }
    // Set last, so a nonzero lengthSize means that every parameter set was read. The field stores
    // the length minus one: 3 means 4 bytes.
    c.lengthSize = (d[4] & 3) + 1;
    return c;
}

int FreeParameterSetId(const Configuration& config) {
    // Id 0 is passed over even when it is free.
    for (unsigned id = 1; id < 32; ++id) {
        bool used = false;
        for (unsigned s : config.spsIds) used = used || s == id;
        for (unsigned p : config.ppsIds) used = used || p == id;
        if (!used) return static_cast<int>(id);
    }
    return -1;
}

bool ToLengthPrefixed(AVPacket& packet, int lengthSize) {
    const std::uint8_t* d = packet.data;
    const std::size_t n = packet.size > 0 ? static_cast<std::size_t>(packet.size) : 0;
    // Each unit runs from after its start code (00 00 01, or 00 00 00 01)
    // to the next start code.
    struct Unit {
        std::size_t begin, end;
    };
    std::vector<Unit> units;
    const auto startCode = [&](std::size_t i) { return i + 3 <= n && d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1; };
    std::size_t i = 0;
    while (i < n && !startCode(i)) ++i;
    while (i < n) {
        const std::size_t begin = i + 3;
        std::size_t j = begin;
        while (j < n && !startCode(j)) ++j;
        // Zeros are trimmed only where another start code follows; the last unit keeps its
        // trailing zeros.
        std::size_t end = j;
        while (j < n && end > begin && d[end - 1] == 0) --end;  // the zero byte of a four-byte start code
        units.push_back({begin, end});
        i = j;
    }
    std::vector<std::uint8_t> out;
    out.reserve(n + 4 * units.size());
    for (const Unit& u : units) {
        const std::size_t size = u.end - u.begin;
        // With 2 length bytes, a unit of 70000 bytes leaves 1 after the shift and is refused, with
        // the packet still unchanged.
        if (lengthSize < 4 && size >> (8 * lengthSize)) return false;
        // Big-endian: 300 in four bytes is 00 00 01 2C.
        for (int b = lengthSize - 1; b >= 0; --b) out.push_back(static_cast<std::uint8_t>(size >> (8 * b)));
        out.insert(out.end(), d + u.begin, d + u.end);
    }
    // The replacement is completed, timestamps and flags included, before the old data is
    // released, so a failed allocation leaves the caller's packet intact.
    AVPacket* fresh = av_packet_alloc();
    if (!fresh || av_new_packet(fresh, static_cast<int>(out.size())) < 0) {
        av_packet_free(&fresh);
        throw std::bad_alloc();
    }
    std::memcpy(fresh->data, out.data(), out.size());
    if (av_packet_copy_props(fresh, &packet) < 0) {
        av_packet_free(&fresh);
        throw std::bad_alloc();
    }
    av_packet_unref(&packet);
    av_packet_move_ref(&packet, fresh);
    av_packet_free(&fresh);
    return true;
}

}  // namespace media::avc
