/*
 * Turns rendered sound into a price for editing at each frame. Rendered chunks are reduced to
 * block powers, these to costs relative to the median, and those to capped extra costs.
 * ExcludeEditsAcrossSoundEnd then overwrites entries of that finished list, so it runs after
 * SoundExtraCosts. It and SoundCostsPerFrame both take their stretch from EditSoundWindow and need
 * the same timing arguments to agree.
 */
#include "audio/SoundCost.h"

#include <algorithm>
#include <limits>
#include <cmath>

namespace Snugfit {

// At 48000 samples a second this is 240; the floor of 1 keeps later divisions by the block size
// valid.
std::int64_t SoundBlockSamples(quorl::FrameRate sampleLength) { return std::max<std::int64_t>(1, quorl::kTicksPerSecond / 200 / sampleLength); }

void AppendBlockPowers(const Cantle::AudioBuffer& buffer, std::int64_t blockSamples, std::int64_t blocks, std::vector<float>* powers) {
    const float* c0 = buffer.GetChannelCount() > 0 ? buffer.GetChannel(0) : nullptr;
    const float* c1 = buffer.GetChannelCount() > 1 ? buffer.GetChannel(1) : c0;
    for (std::int64_t b = 0; b < blocks; ++b) {
        double sum = 0.0;
        for (std::int64_t k = b * blockSamples; c0 && k < (b + 1) * blockSamples && k < buffer.GetUseSize(); ++k)
            sum += static_cast<double>(c0[k]) * c0[k] + static_cast<double>(c1[k]) * c1[k];
        // Divides by the full block size even when the buffer ends inside the block: 60 used
        // samples of energy 1 in a block of 240 give 0.25.
        powers->push_back(static_cast<float>(sum / static_cast<double>(blockSamples)));
    }
}

std::vector<float> MeasureBlockPowers(const AudioRender& audio, std::int64_t blockSamples, quorl::TickTime start, quorl::TickTime end,
                                      const std::atomic<bool>& cancelled) {
    const std::int64_t chunkBlocks = 200;  // one second a render
    std::vector<float> blockPower;
    Cantle::AudioBuffer buffer(16, true);
    buffer.Init(audio.Channels(), blockSamples * chunkBlocks);
    for (quorl::TickTime at = start; at < end && !cancelled;) {
        // The length is not shortened for the last chunk, so 2.5 seconds of 5 ms blocks take three
        // renders and yield 600 powers.
        const quorl::TickTime length(blockSamples * chunkBlocks, audio.SampleLength());
        audio.Render(at, length, buffer);
        AppendBlockPowers(buffer, blockSamples, chunkBlocks, &blockPower);
        at += length;
    }
    return blockPower;
}

std::vector<float> SoundCostsPerFrame(const std::vector<float>& blockPower, double blockSeconds, std::uint64_t frames, double frameSeconds,
                                      bool repeating, double early, double late) {
    std::vector<float> costs(static_cast<std::size_t>(frames), 0.0f);
    std::vector<float> heard;
    // Blocks of zero power are left out, so silence cannot pull the median down and the divisor
    // below stays above zero. With nothing heard, every cost is 0.
    for (float p : blockPower)
        if (p > 0.0f) heard.push_back(p);
    if (heard.empty()) return costs;
    std::nth_element(heard.begin(), heard.begin() + static_cast<std::ptrdiff_t>(heard.size() / 2), heard.end());
    const double median = heard[heard.size() / 2];
    std::vector<float> window;
    // Floor keeps times before the start in negative blocks, where a plain cast would round them
    // up to block 0.
    const auto blockAt = [&](double t) { return static_cast<std::int64_t>(std::floor(t / blockSeconds)); };
    const std::int64_t blocks = static_cast<std::int64_t>(blockPower.size());
    for (std::uint64_t p = 0; p < frames; ++p) {
        const SoundEditWindow w = EditSoundWindow(p, frameSeconds, repeating, early, late);
        const std::int64_t b0 = std::max<std::int64_t>(0, blockAt(w.from));
        // The end is exclusive and takes in the block holding w.to: with 5 ms blocks, 0.012 to
        // 0.031 s gives blocks 2 to 6, so b1 is 7.
        const std::int64_t b1 = std::min<std::int64_t>(blocks, blockAt(w.to) + 1);
        // A frame with no measured block in its stretch keeps cost 0.
        if (b1 <= b0) continue;
        window.assign(blockPower.begin() + b0, blockPower.begin() + b1);
        // Rounded up, so a single block still counts; five blocks give the quietest three, which
        // nth_element moves to the front in no particular order.
        const std::size_t half = (window.size() + 1) / 2;
        std::nth_element(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(half - 1), window.end());
        double sum = 0.0;
        for (std::size_t k = 0; k < half; ++k) sum += window[k];
        costs[static_cast<std::size_t>(p)] = static_cast<float>(sum / static_cast<double>(half) / median);
    }
    return costs;
}

std::vector<float> SoundExtraCosts(const std::vector<float>& sound, double weight, double scale) {
    std::vector<float> extra(sound.size());
    // With weight 0.5 and scale 10, a cost of 0.4 adds 2 and a cost of 3 adds 5.
    for (std::size_t i = 0; i < sound.size(); ++i) extra[i] = static_cast<float>(weight * scale * std::min(sound[i], 1.0f));
    return extra;
}

SoundEditWindow EditSoundWindow(std::uint64_t p, double frameSeconds, bool repeating, double early, double late) {
    const double before = repeating ? late : early;
    const double after = repeating ? early : late;
    // The frame edited at cut point p: the one before p removed, p itself repeated.
    const double start = (static_cast<double>(p) - (repeating ? 0.0 : 1.0)) * frameSeconds;
    // With p = 10, 0.04 s frames, early 0.02 and late 0.05, a removal spans 0.34 to 0.45 s and a
    // repeat 0.35 to 0.46 s. A removal at p = 0 starts before zero, so callers must accept
    // negative times.
    return {start - before, start + frameSeconds + after};
}

void ExcludeEditsAcrossSoundEnd(double soundEnd, double frameSeconds, bool repeating, double early, double late, std::vector<float>* extra) {
    for (std::size_t p = 0; p < extra->size(); ++p) {
        const SoundEditWindow w = EditSoundWindow(p, frameSeconds, repeating, early, late);
        // Both comparisons are strict, so a stretch that only touches the end, or lies wholly past
        // it, keeps its cost.
        if (w.from < soundEnd && w.to > soundEnd) (*extra)[p] = std::numeric_limits<float>::infinity();
    }
}

}  // namespace Snugfit
