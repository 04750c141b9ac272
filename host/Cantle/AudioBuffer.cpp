/*
 * Backs all channels with one aligned block and keeps a pointer into it for each channel. Init and
 * a growing SetUseSize both go through Allocate, which builds the new block completely before
 * replacing the old one, so a failed allocation leaves the buffer as it was. The callers set the
 * used size afterwards, because Allocate still needs the old one to know how much to copy.
 */
#include "Cantle/AudioBuffer.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace Cantle {

AudioBuffer::AudioBuffer(std::uint32_t alignment, bool clearNew) : clearNew_(clearNew) {
    std::size_t a = alignof(float);
    while (a < alignment && a < 4096) a <<= 1;
    alignment_ = a;
}

void AudioBuffer::Allocate(std::uint32_t channels, std::int64_t samples, bool keep) {
    samples = std::max<std::int64_t>(samples, 0);
    // Each channel's array starts on the alignment boundary.
    const std::size_t perAlign = alignment_ / sizeof(float);
    // Rounds up to whole alignment units: at 16 bytes, 5 samples take a stride of 8 floats. The
    // total is then also a multiple of the alignment, as aligned_alloc requires.
    const std::size_t stride = ((static_cast<std::size_t>(samples) + perAlign - 1) / perAlign) * perAlign;
    std::unique_ptr<float, FreeDeleter> storage;
    std::vector<float*> pointers(channels, nullptr);
    if (channels > 0 && stride > 0) {
        const std::size_t bytes = stride * channels * sizeof(float);
        storage.reset(static_cast<float*>(std::aligned_alloc(alignment_, bytes)));
        if (!storage) throw std::bad_alloc();
        if (clearNew_) std::memset(storage.get(), 0, bytes);
        for (std::uint32_t c = 0; c < channels; ++c) pointers[c] = storage.get() + c * stride;
        if (keep) {
            const std::size_t n = static_cast<std::size_t>(std::min(useSize_, samples));
            for (std::uint32_t c = 0; c < std::min(channels, channels_); ++c)
                if (n) std::memcpy(pointers[c], pointers_[c], n * sizeof(float));
        }
    }
    storage_ = std::move(storage);
    pointers_ = std::move(pointers);
    channels_ = channels;
    capacity_ = stride > 0 ? samples : 0;
}

void AudioBuffer::Init(std::uint32_t channels, std::int64_t samples) {
    Allocate(channels, samples, false);
    useSize_ = capacity_;
}

void AudioBuffer::SetUseSize(std::int64_t samples) {
    samples = std::max<std::int64_t>(samples, 0);
    // Shrinking keeps the block, so growing again within the capacity allocates nothing.
    if (samples > capacity_) Allocate(channels_, samples, true);
    useSize_ = samples;
}

void AudioBuffer::Clear() {
    for (float* p : pointers_)
        if (p) std::memset(p, 0, static_cast<std::size_t>(useSize_) * sizeof(float));
}

}  // namespace Cantle
