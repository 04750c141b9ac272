#include "Cantle/RetimedSound.h"

#include <memory>
#include <stdexcept>
#include <string>

#include "Spindle/SampleMap.h"
#include "stretch/KeyFrameStretch.h"
#include "stretch/StretchAtOnce.h"

namespace Cantle {

std::vector<RetimedClipSound> RenderRetimedClips(const std::vector<RetimedClip>& clips, int channels, quorl::FrameRate sampleTicks, unsigned threads,
                                                 const std::atomic<bool>* cancel) {
    const std::uint32_t rate = static_cast<std::uint32_t>((quorl::kTicksPerSecond + sampleTicks / 2) / sampleTicks);
    const std::size_t n = clips.size();
    std::vector<RetimedClipSound> out(n);
    std::vector<std::vector<std::vector<float>>> inputs(n);
    std::vector<std::unique_ptr<stretch::KeyFrameStretch>> stretches(n);
    std::vector<stretch::StretchTask> tasks;
    std::vector<std::size_t> taskClip;
    for (std::size_t i = 0; i < n; ++i) {
        const RetimedClip& c = clips[i];
        const Spindle::RetimedSamples s = Spindle::RetimedSamplesAt(c.start, c.end, c.sourceIn, c.map, sampleTicks);
        out[i].first = s.first;
        const std::int64_t sourceLength = s.keys.back().source, length = s.keys.back().output;
        if (sourceLength <= 0 || length <= 0 || !c.reader) {
            out[i].channels.assign(static_cast<std::size_t>(channels),
                                   std::vector<float>(static_cast<std::size_t>(std::max<std::int64_t>(length, 0))));
            continue;
        }
        stretch::KeyFrameMap map;
        for (const Spindle::RetimedSampleKey& k : s.keys) map.push_back({k.source, k.output});
        try {
            stretches[i] = std::make_unique<stretch::KeyFrameStretch>(static_cast<std::uint32_t>(channels), rate, std::move(map));
        } catch (const stretch::StretchError& e) {
            throw std::runtime_error(c.sourceName + ": the sound from " + stretch::DescribeSample(s.sourceFirst, rate) +
                                     " on cannot be retimed: " + e.what());
        }
        inputs[i].assign(static_cast<std::size_t>(channels), std::vector<float>(static_cast<std::size_t>(sourceLength)));
        out[i].channels.assign(static_cast<std::size_t>(channels), std::vector<float>(static_cast<std::size_t>(length)));
        std::vector<float*> in(static_cast<std::size_t>(channels));
        for (int ch = 0; ch < channels; ++ch) in[ch] = inputs[i][ch].data();
        c.reader->Read(s.sourceFirst, sourceLength, in.data());
        stretch::StretchTask& t = tasks.emplace_back();
        t.stretch = stretches[i].get();
        for (int ch = 0; ch < channels; ++ch) {
            t.input.push_back(inputs[i][ch].data());
            t.output.push_back(out[i].channels[ch].data());
        }
        taskClip.push_back(i);
    }
    const stretch::CancelCheck cancelled = [cancel] { return cancel && cancel->load(std::memory_order_relaxed); };
    try {
        stretch::RenderAtOnce(tasks, threads, cancelled);
    } catch (const stretch::StretchCancelled&) {
        throw;
    } catch (const stretch::StretchError& e) {
        throw std::runtime_error(std::string("the sound cannot be retimed: ") + e.what());
    }
    return out;
}

}  // namespace Cantle
