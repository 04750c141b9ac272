#include "media/read/Libraries.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/cpu.h>
#include <libavutil/log.h>
}

namespace media {
namespace {

// The level at which lines of the reading side are shown.
std::atomic<int> readingLevel{AV_LOG_QUIET};

// The collectors the decoders' lines may name (through their `opaque`): a
// line names one only while it is here, so a collector that is gone is
// never reached.
struct Watched {
    std::mutex mutex;
    std::set<ConcealedPictures*> all;
};
Watched& Watching() {
    static Watched* w = new Watched;  // lives as long as the decoders' threads may log
    return *w;
}

// A decoder's line "concealing N DC, N AC, N MV errors in P frame": the
// error resilience filled in the blocks of a picture.
void NoteConcealment(void* avcl) {
    if (*static_cast<const AVClass* const*>(avcl) != avcodec_get_class()) return;
    const auto* ctx = static_cast<const AVCodecContext*>(avcl);
    Watched& w = Watching();
    std::lock_guard lock(w.mutex);
    auto* to = static_cast<ConcealedPictures*>(ctx->opaque);
#if LIBAVCODEC_VERSION_MAJOR < 60
    if (to && w.all.count(to)) to->Note(ctx->reordered_opaque);
#else
    (void)to;
#endif
}

// Whether a line comes from reading a file: a demuxer, a parser or a decoder.
bool ReadingSide(void* avcl) {
    const AVClass* c = *static_cast<const AVClass* const*>(avcl);
    if (!c) return false;
    if (c == avcodec_get_class()) {
        const auto* ctx = static_cast<const AVCodecContext*>(avcl);
        return !ctx->codec || av_codec_is_decoder(ctx->codec);
    }
    if (c == avformat_get_class()) return static_cast<const AVFormatContext*>(avcl)->iformat != nullptr;
    return c->category == AV_CLASS_CATEGORY_DEMUXER || c->category == AV_CLASS_CATEGORY_DECODER || c->category == AV_CLASS_CATEGORY_INPUT;
}

void LogLine(void* avcl, int level, const char* fmt, va_list args) {
    const int severity = level >= 0 ? (level & 0xff) : level;
    if (avcl && fmt && severity == AV_LOG_INFO && std::strncmp(fmt, "concealing ", 11) == 0) NoteConcealment(avcl);
    if (severity > av_log_get_level()) return;
    if (avcl && severity > readingLevel.load(std::memory_order_relaxed) && ReadingSide(avcl)) return;
    av_log_default_callback(avcl, level, fmt, args);
}

}  // namespace

void PrepareLibraries() {
    static std::once_flag once;
    std::call_once(once, [] {
        // FFmpeg logs warnings (deprecated pixel formats, damaged packets) to
        // stderr; the engine reports what matters itself.
        if (av_log_get_level() == AV_LOG_INFO) av_log_set_level(AV_LOG_ERROR);
        av_log_set_callback(LogLine);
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

const std::vector<std::string>& LibraryLogLevels() {
    static const std::vector<std::string> names{"quiet", "error", "warning", "info", "verbose", "debug"};
    return names;
}

bool ShowLibraryLog(const std::string& level) {
    static constexpr int kLevels[] = {AV_LOG_QUIET, AV_LOG_ERROR, AV_LOG_WARNING, AV_LOG_INFO, AV_LOG_VERBOSE, AV_LOG_DEBUG};
    const auto& names = LibraryLogLevels();
    const auto it = std::find(names.begin(), names.end(), level);
    if (it == names.end()) return false;
    const int chosen = kLevels[it - names.begin()];
    PrepareLibraries();
    av_log_set_level(chosen);
    readingLevel.store(chosen, std::memory_order_relaxed);
    return true;
}

ConcealedPictures::ConcealedPictures() {
    Watched& w = Watching();
    std::lock_guard lock(w.mutex);
    w.all.insert(this);
}

ConcealedPictures::~ConcealedPictures() {
    Watched& w = Watching();
    std::lock_guard lock(w.mutex);
    w.all.erase(this);
}

void ConcealedPictures::Watch(AVCodecContext* decoder) { decoder->opaque = this; }

void ConcealedPictures::Sending(AVCodecContext* decoder, std::int64_t pts) {
    // The decoder copies this to the context of the thread that decodes the
    // packet, which is the context its lines name. (Later libavcodec, which
    // no longer has it, shares the flag between its threads.)
#if LIBAVCODEC_VERSION_MAJOR < 60
    decoder->reordered_opaque = pts;
#else
    (void)decoder, (void)pts;
#endif
}

bool ConcealedPictures::Take(std::int64_t pts) {
    std::lock_guard lock(mutex_);
    return pts_.erase(pts) > 0;
}

void ConcealedPictures::Clear() {
    std::lock_guard lock(mutex_);
    pts_.clear();
}

void ConcealedPictures::Note(std::int64_t pts) {
    std::lock_guard lock(mutex_);
    pts_.insert(pts);
}

}  // namespace media
