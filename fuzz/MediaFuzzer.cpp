// Mutated small media files through the whole module path a fit takes: open
// with FFmpeg, place the file's video and sound on a sequence, and fit it
// (analysis, planning, audio alignment, edits). Opening may fail with a
// std::runtime_error naming the file; nothing may crash, leak or hang. Files
// that claim more than a few seconds or a large picture are only opened:
// the point is the parsers and decoders, and a run must stay short.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "SnugfitProcessor.h"
#include "Spindle/Sequence.h"
#include "media/Source.h"

namespace {

const std::string& ScratchPath() {
    static const std::string path = "/tmp/snugfit-fuzz-media-" + std::to_string(::getpid());
    return path;
}

bool WriteScratch(const std::uint8_t* data, std::size_t size) {
    std::FILE* f = std::fopen(ScratchPath().c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    av_log_set_level(AV_LOG_QUIET);  // damaged input is the point; FFmpeg's complaints would bury libFuzzer's report
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 64 * 1024 || !WriteScratch(data, size)) return 0;
    std::shared_ptr<media::Source> source;
    try {
        source = media::OpenSource(ScratchPath());
    } catch (const std::runtime_error&) {
        return 0;
    }
    const media::SourceInfo& info = source->Info();
    const quorl::TickTime limit = quorl::TickTime::FromSeconds(3.0);
    if (info.duration <= quorl::kTime_Zero || info.duration > limit) return 0;
    if (info.hasVideo && (info.width <= 0 || info.height <= 0 || info.width * info.height > 320 * 240 || info.frameRate <= 0)) return 0;
    if (info.hasAudio && (info.sampleRate <= 0 || quorl::kTicksPerSecond % info.sampleRate != 0 || info.channels <= 0 || info.channels > 8)) return 0;
    if (!info.hasVideo && !info.hasAudio) return 0;

    Spindle::SequenceSettings settings;
    if (info.hasVideo) {
        settings.frameRate = info.frameRate;
        settings.frameBounds = Brio::Rect{0, 0, info.width, info.height};
    }
    if (info.hasAudio) {
        settings.audioSampleRate = quorl::kTicksPerSecond / info.sampleRate;
        settings.audioChannels = static_cast<std::uint32_t>(info.channels);
    }
    auto sequence = Spindle::CreateSequence(settings);
    Spindle::Sequence& model = *Spindle::AsSequence(sequence);
    if (info.hasVideo && info.videoDuration > quorl::kTime_Zero) {
        model.AddTrack(Spindle::kMediaType_Video);
        model.AddClip(Spindle::kMediaType_Video, 0, {source, quorl::kTime_Zero, quorl::kTime_Zero, info.videoDuration, 1});
    }
    if (info.hasAudio && info.audioDuration > quorl::kTime_Zero) {
        model.AddTrack(Spindle::kMediaType_Audio);
        model.AddClip(Spindle::kMediaType_Audio, 0, {source, quorl::kTime_Zero, quorl::kTime_Zero, info.audioDuration, 1});
    }
    const quorl::TickTime length = sequence->GetEndTime() - sequence->GetStartTime();
    if (length <= quorl::kTime_Zero) return 0;

    // Shorter by a tenth, or (for every other input) longer by a tenth.
    const quorl::TickTime target = length * ((size & 1) ? 1.1 : 0.9);
    auto processor = Snugfit::SnugfitFactory::CreateSnugfit();
    Vesk::InterfaceRef<Brio::ITimeTransform> transform;
    const Vesk::Result r = processor->Process(target, sequence, &transform);
    if (!Vesk::Failed(r) && !transform) __builtin_trap();
    return 0;
}
