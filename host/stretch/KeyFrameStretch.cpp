#include "stretch/KeyFrameStretch.h"

#include <rubberband/RubberBandStretcher.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>

namespace stretch {

namespace {

using Engine = RubberBand::RubberBandStretcher;

// Offline: the engine studies the whole stretch first and itself pads and
// compensates its delay, so that output sample 0 is source sample 0.
// Finer: the R3 engine. Channels together: one phase for all channels, so a
// sound common to two channels stays common. Threading never: the engine
// runs on the caller's thread (R3 has no threads of its own in 3.1; this
// keeps it so), and parallelism is one stretch per thread.
constexpr Engine::Options kEngineOptions =
    Engine::OptionProcessOffline | Engine::OptionEngineFiner | Engine::OptionChannelsTogether | Engine::OptionThreadingNever;

// Silence studied and processed after the source, mapped at the last span's
// ratio. The source's end becomes an inner key frame, so the engine holds
// it like any other, and the engine always gives at least the output
// length (it gives nothing at all for a source of under ~100 samples, and
// its own end is its rounding of length × ratio); what it gives past the
// output length is dropped. 2048 samples are at least 1024 of output at
// the smallest ratio, far more than any rounding.
constexpr std::int64_t kTailPadding = 2048;

// The engine takes up a key frame's new ratio at the start of a process
// call, once its hops have passed the key frame, so no call may cross one: a 4096-sample
// block put a key frame's sound up to 8 ms off, blocks of the size the
// engine asks for (getSamplesRequired, a few hundred) keep it within 0.5 ms.
// This is the block when the engine asks for none (it has enough input).
constexpr std::int64_t kIdleBlock = 256;

// Takes the engine's messages instead of standard error (one per stretch,
// so no two threads share it); they go into the error if the stretch fails.
class CollectingLogger : public Engine::Logger {
public:
    void log(const char* m) override { Add(m); }
    void log(const char* m, double a) override { Add(std::string(m) + " " + Number(a)); }
    void log(const char* m, double a, double b) override { Add(std::string(m) + " " + Number(a) + " " + Number(b)); }
    const std::string& Messages() const { return messages_; }

private:
    static std::string Number(double v) {
        char b[32];
        std::snprintf(b, sizeof b, "%g", v);
        return b;
    }
    void Add(const std::string& m) {
        // A runaway engine could log on every block: keep the first few.
        if (messages_.size() < 1000) messages_ += (messages_.empty() ? "" : "; ") + m;
    }
    std::string messages_;
};

std::string Ratio(double r) {
    char b[32];
    std::snprintf(b, sizeof b, "%.3f", r);
    return b;
}

}  // namespace

std::string DescribeSample(std::int64_t sample, std::uint32_t sampleRate) {
    char b[96];
    std::snprintf(b, sizeof b, "%.3f s (sample %lld)", static_cast<double>(sample) / sampleRate, static_cast<long long>(sample));
    return b;
}

void CheckKeyFrameMap(const KeyFrameMap& map, std::uint32_t sampleRate) {
    if (map.size() < 2)
        throw StretchError("time stretch: a key-frame map needs at least two key frames, (0, 0) and (source length, output length); it has " +
                           std::to_string(map.size()));
    if (map.front() != KeyFrame{0, 0})
        throw StretchError("time stretch: the key-frame map must start at source 0 -> output 0; it starts at source " +
                           DescribeSample(map.front().source, sampleRate) + " -> output " + std::to_string(map.front().output));
    for (std::size_t k = 0; k + 1 < map.size(); ++k) {
        const KeyFrame& a = map[k];
        const KeyFrame& b = map[k + 1];
        const std::string from = "the span from source " + DescribeSample(a.source, sampleRate);
        if (b.source <= a.source || b.output <= a.output)
            throw StretchError("time stretch: " + from + " has no length: the next key frame (source " + std::to_string(b.source) + " -> output " +
                               std::to_string(b.output) + ") must come after source " + std::to_string(a.source) + " -> output " +
                               std::to_string(a.output) + " in both");
        const double ratio = static_cast<double>(b.output - a.output) / static_cast<double>(b.source - a.source);
        if (ratio < kMinSpanRatio || ratio > kMaxSpanRatio)
            throw StretchError("time stretch: " + from + " to " + DescribeSample(b.source, sampleRate) + " would play " + Ratio(ratio) +
                               " times as long (" + std::to_string(b.source - a.source) + " samples into " + std::to_string(b.output - a.output) +
                               "); a span may play " + Ratio(kMinSpanRatio) + " to " + Ratio(kMaxSpanRatio) + " times as long");
    }
}

KeyFrameStretch::KeyFrameStretch(std::uint32_t channels, std::uint32_t sampleRate, KeyFrameMap map)
    : channels_(channels), sampleRate_(sampleRate), map_(std::move(map)) {
    if (channels_ == 0) throw StretchError("time stretch: the sound has no channels");
    if (sampleRate_ < kMinSampleRate || sampleRate_ > kMaxSampleRate)
        throw StretchError("time stretch: a sample rate of " + std::to_string(sampleRate_) + " Hz is outside the " + std::to_string(kMinSampleRate) +
                           " to " + std::to_string(kMaxSampleRate) + " Hz the stretch takes");
    CheckKeyFrameMap(map_, sampleRate_);
}

void KeyFrameStretch::Render(const float* const* input, float* const* output, const CancelCheck& cancelled) const {
    const std::int64_t sourceLength = SourceLength();
    const std::int64_t outputLength = OutputLength();
    const KeyFrame& last = map_[map_.size() - 2];
    const double lastRatio = static_cast<double>(outputLength - last.output) / static_cast<double>(sourceLength - last.source);
    const std::int64_t paddedSource = sourceLength + kTailPadding;
    const std::int64_t paddedOutput = outputLength + std::max<std::int64_t>(1, std::llround(kTailPadding * lastRatio));

    auto logger = std::make_shared<CollectingLogger>();
    Engine engine(sampleRate_, channels_, logger, kEngineOptions, static_cast<double>(paddedOutput) / static_cast<double>(paddedSource));
    if (engine.getEngineVersion() != 3)
        throw StretchError("time stretch: the stretch library linked here has no finer (R3) engine; install its version 3 or later");
    engine.setExpectedInputDuration(static_cast<std::size_t>(paddedSource));
    // The inner key frames and the source's end; the engine takes (0, 0) as
    // given, and a key frame at its own end divides by a zero-length span.
    std::map<std::size_t, std::size_t> keys;
    for (std::size_t k = 1; k < map_.size(); ++k) keys.emplace(map_[k].source, map_[k].output);
    engine.setKeyFrameMap(keys);

    const std::vector<float> silence(kTailPadding, 0.0f);
    std::vector<const float*> in(channels_);
    auto point = [&](std::int64_t at) {
        for (std::uint32_t c = 0; c < channels_; ++c) in[c] = at < sourceLength ? input[c] + at : silence.data() + (at - sourceLength);
        return in.data();
    };
    engine.study(point(0), static_cast<std::size_t>(sourceLength), false);
    engine.study(point(sourceLength), static_cast<std::size_t>(kTailPadding), true);

    std::vector<float*> out(channels_);
    std::int64_t read = 0;
    std::int64_t written = 0;
    std::size_t nextKey = 1;  // map_[nextKey].source is the next key frame at or after `read`
    auto drain = [&] {
        for (int available; (available = engine.available()) > 0;) {
            const std::int64_t room = outputLength - written;
            if (room <= 0) return;
            const auto take = static_cast<std::size_t>(std::min<std::int64_t>(available, room));
            for (std::uint32_t c = 0; c < channels_; ++c) out[c] = output[c] + written;
            written += static_cast<std::int64_t>(engine.retrieve(out.data(), take));
        }
    };
    while (written < outputLength && read < paddedSource) {
        if (cancelled && cancelled()) throw StretchCancelled();
        while (nextKey < map_.size() && map_[nextKey].source <= read) ++nextKey;
        const std::int64_t until = nextKey < map_.size() ? map_[nextKey].source : paddedSource;
        const auto asked = static_cast<std::int64_t>(engine.getSamplesRequired());
        const std::int64_t block = std::min(asked > 0 ? asked : kIdleBlock, until - read);
        engine.process(point(read), static_cast<std::size_t>(block), read + block == paddedSource);
        read += block;
        drain();
    }
    drain();
    if (written < outputLength)
        throw StretchError("time stretch: the engine gave " + std::to_string(written) + " of the " + std::to_string(outputLength) +
                           " samples of the stretch from source " + DescribeSample(0, sampleRate_) + " to " +
                           DescribeSample(sourceLength, sampleRate_) + (logger->Messages().empty() ? "" : ": " + logger->Messages()));
    for (std::uint32_t c = 0; c < channels_; ++c) {
        const float* bad = std::find_if(output[c], output[c] + outputLength, [](float v) { return !std::isfinite(v); });
        if (bad != output[c] + outputLength)
            throw StretchError("time stretch: the engine gave a sample that is not a number at output sample " + std::to_string(bad - output[c]) +
                               " of channel " + std::to_string(c) + (logger->Messages().empty() ? "" : ": " + logger->Messages()));
    }
}

void KeyFrameStretch::RenderInterleaved(const float* input, float* output, const CancelCheck& cancelled) const {
    const std::int64_t sourceLength = SourceLength();
    const std::int64_t outputLength = OutputLength();
    std::vector<std::vector<float>> planarIn(channels_, std::vector<float>(static_cast<std::size_t>(sourceLength)));
    std::vector<std::vector<float>> planarOut(channels_, std::vector<float>(static_cast<std::size_t>(outputLength)));
    std::vector<const float*> in(channels_);
    std::vector<float*> out(channels_);
    for (std::uint32_t c = 0; c < channels_; ++c) {
        for (std::int64_t i = 0; i < sourceLength; ++i) planarIn[c][i] = input[i * channels_ + c];
        in[c] = planarIn[c].data();
        out[c] = planarOut[c].data();
    }
    Render(in.data(), out.data(), cancelled);
    for (std::uint32_t c = 0; c < channels_; ++c)
        for (std::int64_t i = 0; i < outputLength; ++i) output[i * channels_ + c] = planarOut[c][i];
}

}  // namespace stretch
