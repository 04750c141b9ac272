#pragma once
// Planar 32-bit float audio: one array per channel, each `capacity` samples
// long, of which the first `useSize` hold the current content.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace Cantle {

class AudioBuffer {
public:
    AudioBuffer() : AudioBuffer(16, true) {}
    // alignment: byte alignment of each channel array (rounded up to a power of
    // two of at least alignof(float)); clearNew: samples of a new allocation
    // start as silence rather than undefined values.
    AudioBuffer(std::uint32_t alignment, bool clearNew);
    AudioBuffer(AudioBuffer&&) noexcept = default;
    AudioBuffer& operator=(AudioBuffer&&) noexcept = default;
    AudioBuffer(const AudioBuffer&) = delete;
    AudioBuffer& operator=(const AudioBuffer&) = delete;

    // (Re)allocates `channels` arrays of `samples` samples; the used size
    // becomes `samples`. The previous content is not kept. Negative counts are 0.
    void Init(std::uint32_t channels, std::int64_t samples);
    // Sets the used sample count; a count above the capacity grows every array
    // (keeping the used content). Negative counts are 0.
    void SetUseSize(std::int64_t samples);

    std::uint32_t GetChannelCount() const { return channels_; }
    std::int64_t GetUseSize() const { return useSize_; }
    std::int64_t GetCapacity() const { return capacity_; }
    // The array of channel c (c < GetChannelCount()).
    float* GetChannel(std::uint32_t c) { return pointers_[c]; }
    const float* GetChannel(std::uint32_t c) const { return pointers_[c]; }
    // GetChannelCount() pointers, or null without channels.
    float* const* GetChannels() { return pointers_.empty() ? nullptr : pointers_.data(); }
    // Sets the used samples of every channel to 0.
    void Clear();

private:
    struct FreeDeleter {
        void operator()(float* p) const { std::free(p); }
    };
    void Allocate(std::uint32_t channels, std::int64_t samples, bool keep);

    std::size_t alignment_;
    bool clearNew_;
    std::uint32_t channels_ = 0;
    std::int64_t capacity_ = 0;
    std::int64_t useSize_ = 0;
    std::unique_ptr<float, FreeDeleter> storage_;
    std::vector<float*> pointers_;
};

}  // namespace Cantle
