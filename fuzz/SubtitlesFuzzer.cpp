// Subtitle retiming on mutated subtitle files: read with libavformat
// (whatever text format it detects), every cue retimed through a fitted
// run's kind of time map (frames removed: times jump back at each cut), and
// written as SRT. Either a std::runtime_error naming the file, or a file.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "outputs/Subtitles.h"

namespace {

const std::string& Scratch(const char* extension) {
    static const std::string in = "/tmp/snugfit-fuzz-subtitles-" + std::to_string(::getpid()) + ".srt";
    static const std::string out = "/tmp/snugfit-fuzz-subtitles-" + std::to_string(::getpid()) + "-out.srt";
    return extension[0] == 'i' ? in : out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    av_log_set_level(AV_LOG_QUIET);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 16 * 1024) return 0;
    std::FILE* f = std::fopen(Scratch("in").c_str(), "wb");
    if (!f) return 0;
    const bool written = std::fwrite(data, 1, size, f) == size;
    if (std::fclose(f) != 0 || !written) return 0;
    // 25 fps; one frame in every ten removed.
    const quorl::FrameRate frame = quorl::kFrameRate_25;
    const app::TimeMap map = [](quorl::TickTime t) {
        const std::int64_t k = t.ToFrame64(quorl::kFrameRate_25);
        return quorl::TickTime(k - k / 10, quorl::kFrameRate_25);
    };
    try {
        app::RetimeSubtitleFile(Scratch("in"), Scratch("out"), map, frame);
    } catch (const std::runtime_error&) {
    }
    std::remove(Scratch("out").c_str());
    return 0;
}
