#include "media/read/Libraries.h"

#include <mutex>

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/log.h>
}

namespace media {

void PrepareLibraries() {
    static std::once_flag once;
    std::call_once(once, [] {
        // FFmpeg logs warnings (deprecated pixel formats, damaged packets) to
        // stderr; the engine reports what matters itself.
        if (av_log_get_level() == AV_LOG_INFO) av_log_set_level(AV_LOG_ERROR);
        // libswscale's AVX2 horizontal scaler reads its taps with vector
        // gathers, which libavutil only marks slow on older processors. On
        // the processor we measured (AMD, family 0x1A) it costs more than the
        // SSSE3 scaler it replaces (the analysis's 1080p-to-512x288 downscale:
        // a quarter of a segmented analysis's CPU time with it, see
        // bench/analyze_segments.sh), and both give the same integer sums, so
        // the pictures are identical. Only libswscale reads this flag; the
        // decoders' choices stay as detected.
        const int flags = av_get_cpu_flags();
        if ((flags & AV_CPU_FLAG_AVX2) && !(flags & AV_CPU_FLAG_SLOW_GATHER)) av_force_cpu_flags(flags | AV_CPU_FLAG_SLOW_GATHER);
    });
}

}  // namespace media
