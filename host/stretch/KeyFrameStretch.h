#pragma once
// Sound stretched in time by a key-frame map, pitch kept: the library's
// finer (R3) engine, offline (the whole stretch is studied, then processed),
// all channels phase-locked.
//
//   source   0 ─────── s1 ──────────── s2 ─────── S
//            │         │               │          │      key frames: (0,0) (s1,o1) (s2,o2) (S,O)
//   output   0 ──────────── o1 ──── o2 ──────────── O    each span plays (o[k+1]-o[k]) / (s[k+1]-s[k]) times as long
//
// The output is exactly O samples per channel, and a sound at source sample
// s[k] plays at output sample o[k], within the engine's hop: the engine
// takes up a key frame's new ratio at its first hop past it and does not
// make up the difference later, so a sound comes out up to about 5 to 6 ms
// × the change of ratio off (clicks measured: within 0.5 ms where the ratio
// changes by 0.1, 1.1 ms where it changes by 0.2). Between key frames the
// span is stretched evenly; key frames that one hop (about 5 ms) passes
// together are taken up as one.
//
// Threads: a KeyFrameStretch is immutable once made. Render makes the
// library's stretcher for that call and frees it before returning, so any
// number of Render calls may run at once on as many threads, on one
// KeyFrameStretch or on several. The library says its instances may run
// on separate threads at once; Debian's build of it uses its own FFT (no
// FFTW: no plans or wisdom files shared between instances), and each
// Render gives its instance a logger of its own, so nothing is written to
// a shared stream either.
// RenderAtOnce (StretchAtOnce.h) runs many on a few threads.
//
// Errors are StretchError (a std::runtime_error) with a message naming the
// place: the source time of the span at fault.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace stretch {

// One key frame: source sample `source` plays at output sample `output`.
struct KeyFrame {
    std::int64_t source = 0;
    std::int64_t output = 0;
    bool operator==(const KeyFrame&) const = default;
};

// From (0, 0) to (source length, output length), strictly increasing in both.
using KeyFrameMap = std::vector<KeyFrame>;

// The local ratios (output span / source span) a stretch takes. The engine
// itself takes more, but beyond a halving or a doubling the sound no longer
// passes for the source's; a fit changes a span by a few percent.
constexpr double kMinSpanRatio = 0.5;
constexpr double kMaxSpanRatio = 2.0;
// The sample rates the engine takes.
constexpr std::uint32_t kMinSampleRate = 8000;
constexpr std::uint32_t kMaxSampleRate = 192000;

class StretchError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Thrown by Render when its cancel check answered true; no output is complete.
class StretchCancelled : public StretchError {
public:
    StretchCancelled() : StretchError("time stretch: cancelled") {}
};

// Asked between blocks (every few hundred samples); true stops the stretch.
using CancelCheck = std::function<bool()>;

class KeyFrameStretch {
public:
    // Checks the format and the map (CheckKeyFrameMap); throws StretchError.
    KeyFrameStretch(std::uint32_t channels, std::uint32_t sampleRate, KeyFrameMap map);

    std::uint32_t Channels() const { return channels_; }
    std::uint32_t SampleRate() const { return sampleRate_; }
    const KeyFrameMap& Map() const { return map_; }
    std::int64_t SourceLength() const { return map_.back().source; }
    std::int64_t OutputLength() const { return map_.back().output; }

    // Planar: `input` holds Channels() arrays of SourceLength() samples,
    // `output` Channels() arrays of OutputLength() samples, all written.
    // Throws StretchCancelled when `cancelled` answers true, StretchError
    // when the engine fails (the output is then not to be used).
    void Render(const float* const* input, float* const* output, const CancelCheck& cancelled = {}) const;
    // Interleaved: SourceLength() frames of Channels() samples in, OutputLength() frames out.
    void RenderInterleaved(const float* input, float* output, const CancelCheck& cancelled = {}) const;

private:
    std::uint32_t channels_;
    std::uint32_t sampleRate_;
    KeyFrameMap map_;
};

// Throws StretchError unless `map` is a key-frame map a stretch takes: at
// least two key frames, from (0, 0), each after the one before in both the
// source and the output, every span's ratio within [kMinSpanRatio,
// kMaxSpanRatio]. The message names the first span at fault by its source
// time at `sampleRate`.
void CheckKeyFrameMap(const KeyFrameMap& map, std::uint32_t sampleRate);

// "2.500 s (sample 120000)": a source place as the messages name it.
std::string DescribeSample(std::int64_t sample, std::uint32_t sampleRate);

}  // namespace stretch
