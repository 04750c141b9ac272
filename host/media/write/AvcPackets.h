#pragma once
// H.264 as MP4 and Matroska store it: a decoder configuration record
// ('avcC': the parameter sets, and how many bytes give each NAL unit's
// length) and pictures whose NAL units each follow their length, against
// the start codes an encoder writes them with.

#include <cstdint>
#include <vector>

struct AVCodecParameters;
struct AVPacket;

namespace media::avc {

// What the stream's decoder configuration record says: the bytes of each
// NAL unit's length (0: the stream has no such record), and the ids of the
// parameter sets it holds.
struct Configuration {
    int lengthSize = 0;
    std::vector<unsigned> spsIds, ppsIds;
};
Configuration ConfigurationOf(const AVCodecParameters& stream);

// An id below 32 that neither a sequence nor a picture parameter set of
// `config` has; -1 when none is free.
int FreeParameterSetId(const Configuration& config);

// `packet`'s NAL units, written with start codes, rewritten with their
// lengths in `lengthSize` bytes each (in place). False when a unit is too
// long for that many bytes.
bool ToLengthPrefixed(AVPacket& packet, int lengthSize);

}  // namespace media::avc
