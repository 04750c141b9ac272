#pragma once
// Synthetic audio for the aligner tests, rendered sample-exactly on demand.

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "api/CutPoint.h"
#include "api/IAudioCutAligner.h"

namespace audio_test {

inline constexpr quorl::FrameRate kRate48k = quorl::kTicksPerSecond / 48000;  // 5292000 ticks per sample

// Value of channel `channel` at absolute sample `k`.
using Signal = std::function<float(std::int64_t k, std::uint32_t channel)>;

inline std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Every render request the aligner made, as (first sample, sample count).
struct RenderLog {
    std::vector<std::pair<std::int64_t, std::int64_t>> requests;
};

// A render function as the processor binds one: used size = duration / rate,
// filled from the sample that contains `start`.
inline Snugfit::IAudioCutAligner::RenderFunction RenderOf(Signal signal, quorl::FrameRate rate = kRate48k, RenderLog* log = nullptr) {
    return [signal, rate, log](quorl::TickTime start, quorl::TickTime duration, Cantle::AudioBuffer& buffer) {
        const std::int64_t count = duration.GetTicks() / rate;
        buffer.SetUseSize(count);
        const std::int64_t first = FloorDiv(start.GetTicks(), rate);
        if (log) log->requests.emplace_back(first, count);
        for (std::uint32_t c = 0; c < buffer.GetChannelCount(); ++c)
            for (std::int64_t k = 0; k < count; ++k) buffer.GetChannel(c)[k] = signal(first + k, c);
    };
}

// Deterministic white noise in [-1, 1) per sample and channel.
inline float Noise(std::int64_t k, std::uint32_t channel) {
    std::uint64_t x = static_cast<std::uint64_t>(k) * 0x9E3779B97F4A7C15ull + channel * 0xD1B54A32D192ED03ull + 0x632BE59BD9B4E019ull;
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    return static_cast<float>(static_cast<double>(x >> 40) / static_cast<double>(1ull << 23) - 1.0);
}

// Speech-like: 100 ms syllables of noise shaped by a 5 Hz envelope, loudness
// varying from syllable to syllable, and every fifth syllable nearly silent.
inline float SpeechLike(std::int64_t k, std::uint32_t channel) {
    const std::int64_t syllable = k / 4800;
    const float loud = (syllable % 5 == 3) ? 0.002f : 0.2f + 0.6f * (0.5f + 0.5f * Noise(syllable, 7));
    const float envelope = 0.5f - 0.5f * std::cos(6.2831853f * static_cast<float>(k % 4800) / 4800.0f);
    return loud * (0.2f + 0.8f * envelope) * (0.7f * Noise(k, 0) + 0.3f * Noise(k, channel + 1));
}

// One-frame planned edits of `type` at the given frames of a frame rate.
inline Snugfit::CutPointListRef PlannedAt(const std::vector<std::uint64_t>& frames, quorl::FrameRate frameRate,
                                          std::uint32_t type = Snugfit::kCutPointType_Cut) {
    auto list = Snugfit::CutPointListRef::Create();
    for (std::uint64_t f : frames) {
        Snugfit::CutPoint c;
        c.type = type;
        c.frame = f;
        c.time = quorl::TickTime(static_cast<std::int64_t>(f), frameRate);
        c.duration = quorl::TickTime(frameRate);
        list->push_back(c);
    }
    return list;
}

// Evenly spread frames, as the planner for audio-only sequences places them.
inline std::vector<std::uint64_t> EvenFrames(std::uint64_t frameCount, std::uint64_t edits) {
    std::vector<std::uint64_t> frames;
    for (std::uint64_t i = 1; i <= edits; ++i) frames.push_back(i * frameCount / (edits + 1));
    return frames;
}

}  // namespace audio_test
