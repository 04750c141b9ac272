// Media files through libavformat / libavcodec / libswscale / libswresample.
//
// Times: a file's timestamps count in its stream time base; the engine counts
// in ticks from the file's start (the earliest start of its streams, so the
// video and audio of a file keep their offset to each other). Conversions go
// through 128-bit products: the tick rate does not fit an AVRational.

#include "media/read/FileSource.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>

extern "C" {
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/pixdesc.h>
}

#include "media/read/FFmpegPtr.h"
#include "media/read/Libraries.h"
#include "media/read/Pictures.h"

namespace media {
namespace {

using quorl::kTicksPerSecond;
using quorl::TickTime;

using ff::TicksOf;

// The last timestamp in tb at or before a tick count (floor).
std::int64_t PtsAtOrBefore(std::int64_t ticks, AVRational tb) {
    __int128 n = static_cast<__int128>(ticks) * tb.den;
    __int128 d = static_cast<__int128>(tb.num) * kTicksPerSecond;
    __int128 q = n / d;
    if (n % d != 0 && n < 0) --q;
    return static_cast<std::int64_t>(q);
}

// Half a time-base unit in ticks (at least 1): timestamps rounded to a coarse
// time base (1 ms in Matroska) land up to this far from the frame's true time.
std::int64_t HalfUnitTicks(AVRational tb) {
    std::int64_t unit = TicksOf(1, tb);
    return std::max<std::int64_t>(1, unit / 2);
}

std::string Quoted(const std::string& path) { return "'" + path + "'"; }

[[noreturn]] void Fail(const std::string& path, const std::string& problem) { throw std::runtime_error(Quoted(path) + ": " + problem); }

int Interrupted(void* cancel) { return static_cast<const std::atomic<bool>*>(cancel)->load() ? 1 : 0; }

// Opens the container and reads its stream parameters, with a message a user
// can act on for each way this fails. A source is opened once for each
// reader, so a pipe, a socket or a terminal, whose bytes can be read only
// once, is refused before anything waits on it. With `cancel`, FFmpeg gives
// up every wait on the file once it turns true.
ff::FormatPtr OpenContainer(const std::string& path, const std::atomic<bool>* cancel) {
    PrepareLibraries();
    std::error_code ec;
    auto st = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(st)) Fail(path, "no such file");
    if (std::filesystem::is_directory(st)) Fail(path, "is a folder, not a media file");
    if (const char* once = ReadOnlyOnce(path))
        Fail(path, std::string("is ") + once + ", not a file: its bytes can be read only once, and a media file is read more than once " +
                       "(save it to a file first)");
    if (std::filesystem::is_regular_file(st) && std::filesystem::file_size(path, ec) == 0 && !ec)
        Fail(path, "the file is empty (0 bytes), not a media file");
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) Fail(path, "out of memory");
    if (cancel) raw->interrupt_callback = AVIOInterruptCB{Interrupted, const_cast<std::atomic<bool>*>(cancel)};
    int err = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
    if (err < 0) {
        if (err == AVERROR_EXIT && cancel && *cancel) Fail(path, "cancelled while opening");
        if (err == AVERROR(EACCES)) Fail(path, "permission denied: the file cannot be read");
        if (err == AVERROR_INVALIDDATA || err == AVERROR_EOF)
            Fail(path, "not a media file FFmpeg can read, or the file is damaged or incomplete (" + ff::ErrorText(err) + ")");
        Fail(path, "cannot be opened (" + ff::ErrorText(err) + ")");
    }
    ff::FormatPtr fmt(raw);
    err = avformat_find_stream_info(fmt.get(), nullptr);
    if (err == AVERROR_EXIT && cancel && *cancel) Fail(path, "cancelled while reading its streams");
    if (err < 0) Fail(path, "cannot read the streams of the file, it may be damaged (" + ff::ErrorText(err) + ")");
    return fmt;
}

bool IsDecodeError(int err) { return err < 0 && err != AVERROR(EAGAIN) && err != AVERROR_EOF; }

bool IsVideoStream(const AVStream* s) { return s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(s->disposition & AV_DISPOSITION_ATTACHED_PIC); }
bool IsAudioStream(const AVStream* s) { return s->codecpar->codec_type == AVMEDIA_TYPE_AUDIO; }

// The index of the n-th stream of a kind (n < 0: the first), or -1.
int FindStream(const AVFormatContext* fmt, bool (*isKind)(const AVStream*), int n) {
    int seen = 0;
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        if (!isKind(fmt->streams[i])) continue;
        if (n < 0 || seen == n) return static_cast<int>(i);
        ++seen;
    }
    return -1;
}

int CountStreams(const AVFormatContext* fmt, bool (*isKind)(const AVStream*)) {
    int n = 0;
    for (unsigned i = 0; i < fmt->nb_streams; ++i) n += isKind(fmt->streams[i]) ? 1 : 0;
    return n;
}

const AVCodec* DecoderFor(const std::string& path, const AVStream* s, const char* kind) {
    const AVCodec* codec = avcodec_find_decoder(s->codecpar->codec_id);
    if (!codec) {
        const char* name = avcodec_get_name(s->codecpar->codec_id);
        Fail(path, std::string("no decoder for the ") + kind + " codec '" + (name ? name : "unknown") + "' in this FFmpeg build");
    }
    return codec;
}

// Intra codecs whose every picture is cut into many slices coded apart
// (ProRes, DNxHD/HR, v210 by rows): their decoders spread one picture over
// all the cores as fast as frame threads spread several, without holding a
// picture per thread in flight (at 1080p 10-bit 4:2:2, 8 MB each).
bool SlicesAcrossCores(AVCodecID id) { return id == AV_CODEC_ID_PRORES || id == AV_CODEC_ID_DNXHD || id == AV_CODEC_ID_V210; }

ff::CodecPtr OpenDecoder(const std::string& path, const AVStream* s, const char* kind, bool threads, bool skipLoopFilter, int threadCount = 0,
                         ConcealedPictures* concealed = nullptr) {
    const AVCodec* codec = DecoderFor(path, s, kind);
    ff::CodecPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx) throw std::bad_alloc();
    int err = avcodec_parameters_to_context(ctx.get(), s->codecpar);
    if (err < 0) Fail(path, std::string("cannot set up the ") + kind + " decoder (" + ff::ErrorText(err) + ")");
    ctx->pkt_timebase = s->time_base;
    if (threads) {
        // 0 = one thread per core (the library caps it); frame threading
        // decodes several frames at once, slice threading helps intra codecs.
        // A positive count is the caller's share of the cores.
        ctx->thread_count = std::max(0, threadCount);
        ctx->thread_type = SlicesAcrossCores(codec->id) ? FF_THREAD_SLICE : FF_THREAD_FRAME | FF_THREAD_SLICE;
    }
    if (skipLoopFilter) ctx->skip_loop_filter = AVDISCARD_ALL;
    if (concealed) concealed->Watch(ctx.get());
    err = avcodec_open2(ctx.get(), codec, nullptr);
    if (err < 0) Fail(path, std::string("cannot open the ") + kind + " decoder (" + ff::ErrorText(err) + ")");
    return ctx;
}

// Clockwise rotation in degrees (0, 90, 180, 270) for display, from the
// stream's display matrix; the matrix stores the counter-clockwise angle.
int RotationOf(const AVStream* s) {
    size_t size = 0;
    const uint8_t* data = av_stream_get_side_data(s, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (!data || size < 9 * sizeof(int32_t)) return 0;
    double ccw = av_display_rotation_get(reinterpret_cast<const int32_t*>(data));
    if (std::isnan(ccw)) return 0;
    long r = std::lround(-ccw / 90.0) * 90;
    r %= 360;
    if (r < 0) r += 360;
    return static_cast<int>(r);
}

struct CommonRate {
    int num, den;
};
// Rates a stream's average rate snaps to. All divide the tick rate.
constexpr CommonRate kCommonRates[] = {{24000, 1001}, {24, 1}, {25, 1}, {30000, 1001}, {30, 1},  {50, 1},
                                       {60000, 1001}, {60, 1}, {15, 1}, {48, 1},       {100, 1}, {120, 1}};

// Ticks per frame for a stream's stated rate: a common rate when within
// 0.1 % of it (container rates like 2997/100 or rounded averages), otherwise
// the nearest tick.
// The fastest frame rate taken as real (high-speed recordings keep theirs);
// faster is a damaged header.
constexpr int kMaxFramesPerSecond = 1000;
constexpr quorl::FrameRate kMinFrameTicks = quorl::kTicksPerSecond / kMaxFramesPerSecond;

quorl::FrameRate FrameRateOf(AVRational avg) {
    if (avg.num <= 0 || avg.den <= 0) return 0;
    double fps = av_q2d(avg);
    const CommonRate* best = nullptr;
    double bestDist = 0;
    for (const auto& c : kCommonRates) {
        double d = std::fabs(std::log(fps * c.den / c.num));
        if (!best || d < bestDist) best = &c, bestDist = d;
    }
    if (best && bestDist < std::log1p(0.001)) return quorl::FrameRateFromFraction(best->num, best->den);
    return quorl::FrameRateFromFraction(avg.num, avg.den);
}

// Ticks per frame for a frame step of `units` time-base units: the common
// rate within `tolerance` (a fraction) of it, otherwise the nearest tick.
quorl::FrameRate FrameRateOfStep(double units, AVRational tb, double tolerance) {
    const double ticks = units * tb.num * static_cast<double>(kTicksPerSecond) / tb.den;
    if (!(ticks >= 1.0)) return 0;
    quorl::FrameRate best = 0;
    double bestDist = 0.0;
    for (const auto& c : kCommonRates) {
        const quorl::FrameRate common = quorl::FrameRateFromFraction(c.num, c.den);
        const double d = std::fabs(std::log(ticks / static_cast<double>(common)));
        if (!best || d < bestDist) best = common, bestDist = d;
    }
    if (best && bestDist < std::log1p(tolerance)) return best;
    return static_cast<quorl::FrameRate>(std::llround(ticks));
}

// How a video stream's frames are timed, from the presentation times of all
// its packets.
struct FrameTiming {
    quorl::FrameRate frameRate = 0;
    bool variable = false;  // the steps from frame to frame differ
    bool onGrid = true;     // every frame time lies on the grid of frameRate
    std::int64_t missingFrames = 0;
    // Presentation times of the keyframes (where a decode can start), in packet order.
    std::vector<std::int64_t> keyframes;
};

// The steps between presentation times, in presentation order over the whole
// stream (packets come in decode order: a stream with B-frames is sorted as
// a whole, so no group is cut in two), each compared with the most common
// step: within 1/8 of it (and one time-base unit) the stream is even, and
// its rate is the container's when that agrees, else the measured one. A
// stream whose steps differ is variable; where every frame time still lies
// on one frame grid (a recorder that dropped frames: steps of one or two
// frame times) it keeps that grid's rate, the frame before showing in each
// gap; otherwise it is conformed to its most common step.
// Every packet of the streams a fit reads, demuxed once on opening (not
// decoded): the video stream's presentation times and keyframes, and where
// each stream's packets end (the last packet's time plus its duration, in
// the stream's time base), which for a file cut short comes before the
// length its header states.
struct PacketScan {
    std::vector<std::int64_t> pts, keyframes;  // of the video stream, in packet order
    std::int64_t videoPackets = 0;             // every packet of the video stream, with a time or not
    std::map<int, std::int64_t> ends;
    // The streams whose packets say how many samples at their end the
    // decoder leaves out (an encoder's padding: MP3's LAME header, Opus,
    // Vorbis), with the time of the last such packet.
    std::map<int, std::int64_t> padded;
};

// Samples the decoder leaves out at the end of the packet's sound (0: none said).
std::int64_t DiscardedAtEnd(const AVPacket& pkt) {
    std::size_t size = 0;
    const std::uint8_t* skip = av_packet_get_side_data(&pkt, AV_PKT_DATA_SKIP_SAMPLES, &size);
    return skip && size >= 8 ? static_cast<std::int64_t>(AV_RL32(skip + 4)) : 0;
}

PacketScan ScanPackets(AVFormatContext* fmt, int video, const std::vector<int>& audio) {
    PacketScan scan;
    std::vector<AVDiscard> discard(fmt->nb_streams);
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        discard[i] = fmt->streams[i]->discard;
        const int index = static_cast<int>(i);
        if (index != video && std::find(audio.begin(), audio.end(), index) == audio.end()) fmt->streams[i]->discard = AVDISCARD_ALL;
    }
    ff::PacketPtr pkt(av_packet_alloc());
    if (!pkt) throw std::bad_alloc();
    while (av_read_frame(fmt, pkt.get()) >= 0) {
        if (pkt->pts != AV_NOPTS_VALUE) {
            const std::int64_t end = pkt->pts + std::max<std::int64_t>(0, pkt->duration);
            auto [at, fresh] = scan.ends.emplace(pkt->stream_index, end);
            if (!fresh) at->second = std::max(at->second, end);
            if (DiscardedAtEnd(*pkt) > 0) scan.padded[pkt->stream_index] = std::max(scan.padded[pkt->stream_index], pkt->pts);
        }
        if (pkt->stream_index == video) ++scan.videoPackets;
        if (pkt->stream_index == video && pkt->pts != AV_NOPTS_VALUE && !(pkt->flags & AV_PKT_FLAG_DISCARD)) {
            scan.pts.push_back(pkt->pts);
            if (pkt->flags & AV_PKT_FLAG_KEY) scan.keyframes.push_back(pkt->pts);
        }
        av_packet_unref(pkt.get());
    }
    for (unsigned i = 0; i < fmt->nb_streams; ++i) fmt->streams[i]->discard = discard[i];
    return scan;
}

// Where the decoded sound of audio stream `index` begins and ends, in ticks
// of the file's time (before its origin is taken off), the decoder trimming priming and padding as the container tells
// it (demuxers differ in whether a packet's time and duration count them):
// decoded from a second before `from` to the end, or, without `from`, from
// the start up to its first frame only. Nothing where that fails.
struct SoundSpan {
    std::int64_t start = INT64_MAX, end = INT64_MIN;
};

std::optional<SoundSpan> DecodedSound(const std::string& path, int index, std::optional<std::int64_t> from, const std::atomic<bool>* cancel) {
    try {
        ff::FormatPtr fmt = OpenContainer(path, cancel);
        AVStream* s = fmt->streams[index];
        for (unsigned i = 0; i < fmt->nb_streams; ++i)
            if (static_cast<int>(i) != index) fmt->streams[i]->discard = AVDISCARD_ALL;
        ff::CodecPtr dec = OpenDecoder(path, s, "audio", false, false);
        // What it says of the frame a seek lands in is no news.
        dec->log_level_offset = AV_LOG_VERBOSE - AV_LOG_ERROR;
        if (from && av_seek_frame(fmt.get(), index, *from - av_rescale_q(1, AVRational{1, 1}, s->time_base), AVSEEK_FLAG_BACKWARD) < 0)
            return std::nullopt;
        ff::PacketPtr pkt(av_packet_alloc());
        ff::FramePtr frame(av_frame_alloc());
        if (!pkt || !frame) return std::nullopt;
        SoundSpan span;
        bool draining = false;
        for (;;) {
            const int got = avcodec_receive_frame(dec.get(), frame.get());
            if (got == 0) {
                const std::int64_t ts = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
                if (ts != AV_NOPTS_VALUE && frame->sample_rate > 0) {
                    const std::int64_t at = TicksOf(ts, s->time_base);
                    span.start = std::min(span.start, at);
                    span.end = std::max(
                        span.end, at + static_cast<std::int64_t>(static_cast<__int128>(frame->nb_samples) * kTicksPerSecond / frame->sample_rate));
                }
                av_frame_unref(frame.get());
                if (!from && span.start != INT64_MAX) return span;
                continue;
            }
            if (got != AVERROR(EAGAIN) || draining) break;
            if (av_read_frame(fmt.get(), pkt.get()) < 0) {
                avcodec_send_packet(dec.get(), nullptr);
                draining = true;
                continue;
            }
            avcodec_send_packet(dec.get(), pkt.get());
            av_packet_unref(pkt.get());
        }
        if (span.start == INT64_MAX) return std::nullopt;
        return span;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

FrameTiming ProbeFrameTiming(AVFormatContext* fmt, int stream, AVRational avg, const PacketScan& scan) {
    FrameTiming timing;
    const bool stated = avg.num > 0 && avg.den > 0;
    timing.frameRate = FrameRateOf(avg);
    const AVRational tb = fmt->streams[stream]->time_base;
    if (tb.num <= 0 || tb.den <= 0) return timing;
    timing.keyframes = scan.keyframes;
    std::vector<std::int64_t> pts = scan.pts;
    std::sort(pts.begin(), pts.end());
    pts.erase(std::unique(pts.begin(), pts.end()), pts.end());
    if (pts.size() < 3) return timing;

    std::vector<std::int64_t> steps(pts.size() - 1);
    for (std::size_t i = 1; i < pts.size(); ++i) steps[i - 1] = pts[i] - pts[i - 1];
    std::vector<std::int64_t> sorted = steps;
    std::sort(sorted.begin(), sorted.end());
    // The step met most often (the shorter on a tie), then the mean of the
    // steps near it: a coarse time base rounds 33.37 ms to 33 or 34.
    const auto clusterNear = [&](std::int64_t centre, double* mean) {
        const double near = std::max(1.0, static_cast<double>(centre) / 8.0);
        double sum = 0.0;
        std::size_t count = 0;
        for (std::int64_t d : sorted)
            if (std::fabs(static_cast<double>(d - centre)) <= near) sum += static_cast<double>(d), ++count;
        *mean = count ? sum / static_cast<double>(count) : static_cast<double>(centre);
        return near;
    };
    std::int64_t mode = sorted.front();
    for (std::size_t i = 0, best = 0; i < sorted.size();) {
        std::size_t j = i;
        while (j < sorted.size() && sorted[j] == sorted[i]) ++j;
        if (j - i > best) best = j - i, mode = sorted[i];
        i = j;
    }
    double common = 0.0;
    const double near = clusterNear(mode, &common);
    const bool even = std::all_of(steps.begin(), steps.end(), [&](std::int64_t d) { return std::fabs(static_cast<double>(d) - common) <= near; });
    const double span = static_cast<double>(pts.back() - pts.front());
    if (even) {
        const double stateUnits = stated ? av_q2d(av_inv_q(avg)) / av_q2d(tb) : 0.0;
        if (!stated || std::fabs(stateUnits - common) > near)
            timing.frameRate = FrameRateOfStep(span / static_cast<double>(pts.size() - 1), tb, 0.001);
        return timing;
    }
    timing.variable = true;

    // One grid under all the frame times: that of the shortest steps, or of
    // the most common. Its step is a common rate's when near one (exact over
    // the whole stream), else the span over the slots it holds. A grid with
    // more empty slots than frames is no recording with dropped frames.
    double shortest = 0.0;
    clusterNear(sorted.front(), &shortest);
    for (double candidate : {shortest, common}) {
        if (!(candidate >= 1.0)) continue;
        const quorl::FrameRate snapped = FrameRateOfStep(candidate, tb, 0.005);
        const bool isCommon = std::any_of(std::begin(kCommonRates), std::end(kCommonRates),
                                          [&](const CommonRate& c) { return quorl::FrameRateFromFraction(c.num, c.den) == snapped; });
        double grid = isCommon ? static_cast<double>(snapped) * tb.den / (static_cast<double>(tb.num) * kTicksPerSecond)
                               : span / std::max(1.0, std::round(span / candidate));
        const double tolerance = std::max(1.0, grid / 8.0);
        bool on = grid >= 1.0;
        std::int64_t lastSlot = 0;
        for (std::size_t i = 0; on && i < pts.size(); ++i) {
            const double offset = static_cast<double>(pts[i] - pts.front()) / grid;
            lastSlot = std::llround(offset);
            on = std::fabs(offset - static_cast<double>(lastSlot)) * grid <= tolerance;
        }
        const std::int64_t frames = static_cast<std::int64_t>(pts.size());
        if (!on || lastSlot + 1 - frames > frames) continue;
        timing.frameRate = isCommon ? snapped : FrameRateOfStep(grid, tb, 0.001);
        timing.missingFrames = lastSlot + 1 - frames;
        return timing;
    }
    timing.onGrid = false;
    timing.frameRate = FrameRateOfStep(common, tb, 0.005);
    return timing;
}

// Matroska files keep each stream's length in a "DURATION" tag
// (HH:MM:SS.nnnnnnnnn) rather than in the stream header.
std::int64_t DurationTagTicks(const AVStream* s) {
    const AVDictionaryEntry* e = av_dict_get(s->metadata, "DURATION", nullptr, 0);
    if (!e) return -1;
    int hh = 0, mm = 0;
    char frac[32] = {};
    int ss = 0;
    if (std::sscanf(e->value, "%d:%d:%d.%31[0-9]", &hh, &mm, &ss, frac) < 3) return -1;
    std::int64_t ns = 0;
    for (int i = 0; i < 9; ++i) ns = ns * 10 + (frac[i] ? frac[i] - '0' : 0);
    std::int64_t ticks = (static_cast<std::int64_t>(hh) * 3600 + mm * 60 + ss) * kTicksPerSecond;
    // Nanoseconds to the nearest tick (254.016 ticks per ns).
    return ticks + static_cast<std::int64_t>((static_cast<__int128>(ns) * kTicksPerSecond + 500000000) / 1000000000);
}

// Where the stream's own header says it ends (its duration, or Matroska's
// tag), in source time; 0 when it says nothing of its own.
TickTime StatedStreamEnd(const AVStream* s, std::int64_t originTicks) {
    std::int64_t start = s->start_time != AV_NOPTS_VALUE ? TicksOf(s->start_time, s->time_base) - originTicks : 0;
    start = std::max<std::int64_t>(0, start);
    if (s->duration != AV_NOPTS_VALUE && s->duration > 0) return TickTime(start + TicksOf(s->duration, s->time_base));
    if (std::int64_t tag = DurationTagTicks(s); tag > 0) return TickTime(tag);
    return TickTime(0);
}

TickTime StreamDuration(const AVFormatContext* fmt, const AVStream* s, std::int64_t originTicks) {
    std::int64_t start = s->start_time != AV_NOPTS_VALUE ? TicksOf(s->start_time, s->time_base) - originTicks : 0;
    start = std::max<std::int64_t>(0, start);
    if (s->duration != AV_NOPTS_VALUE && s->duration > 0) return TickTime(start + TicksOf(s->duration, s->time_base));
    if (std::int64_t tag = DurationTagTicks(s); tag > 0) return TickTime(tag);
    if (fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0) return TickTime(TicksOf(fmt->duration, AV_TIME_BASE_Q));
    return TickTime(0);
}

// The start timecode: the video stream's own tag, a timecode track's (a
// QuickTime tmcd track is a data stream of its own), or the file's.
std::string TimecodeOf(const AVFormatContext* fmt, const AVStream* video) {
    if (const AVDictionaryEntry* e = av_dict_get(video->metadata, "timecode", nullptr, 0)) return e->value;
    for (unsigned i = 0; i < fmt->nb_streams; ++i)
        if (const AVDictionaryEntry* e = av_dict_get(fmt->streams[i]->metadata, "timecode", nullptr, 0)) return e->value;
    if (const AVDictionaryEntry* e = av_dict_get(fmt->metadata, "timecode", nullptr, 0)) return e->value;
    return {};
}

// A file's or stream's tags less those a writer states for itself: the
// encoder, the muxer's own brands and handler ids, lengths (Matroska's
// DURATION), the timecode (carried apart) and the rotation (a display matrix).
Tags TagsOf(const AVDictionary* metadata) {
    static constexpr const char* kOwnedByWriter[] = {"encoder",  "major_brand", "minor_version", "compatible_brands", "vendor_id",
                                                     "duration", "timecode",    "rotate",        "encoder-settings"};
    Tags tags;
    const AVDictionaryEntry* e = nullptr;
    while ((e = av_dict_get(metadata, "", e, AV_DICT_IGNORE_SUFFIX))) {
        const bool owned =
            std::any_of(std::begin(kOwnedByWriter), std::end(kOwnedByWriter), [&](const char* k) { return strcasecmp(k, e->key) == 0; });
        if (!owned && e->value && *e->value) tags.emplace_back(e->key, e->value);
    }
    return tags;
}

VideoProperties PropertiesOf(const AVFormatContext* fmt, const AVStream* s, int rotation) {
    const AVCodecParameters* p = s->codecpar;
    VideoProperties v;
    const auto pix = static_cast<AVPixelFormat>(p->format);
    v.pixelFormat = pix == AV_PIX_FMT_NONE ? -1 : pictures::PlainTwin(pix);
    v.colorRange = p->color_range;
    if (pix != pictures::PlainTwin(pix)) v.colorRange = AVCOL_RANGE_JPEG;
    v.colorPrimaries = p->color_primaries;
    v.colorTransfer = p->color_trc;
    v.colorSpace = p->color_space;
    v.chromaLocation = p->chroma_location;
    AVRational sar = s->sample_aspect_ratio.num > 0 ? s->sample_aspect_ratio : p->sample_aspect_ratio;
    if (sar.num > 0 && sar.den > 0) {
        // A quarter turn shows the stored columns as rows.
        if (rotation == 90 || rotation == 270) std::swap(sar.num, sar.den);
        v.sarNum = sar.num;
        v.sarDen = sar.den;
    }
    v.fieldOrder = p->field_order;
    v.codec = avcodec_get_name(p->codec_id);
    v.profile = p->profile;
    v.bitRate = p->bit_rate;
    v.timecode = TimecodeOf(fmt, s);
    v.rotation = rotation;
    v.tags = TagsOf(s->metadata);
    return v;
}

// The source times (in ticks) of what did not decode cleanly, per stream
// index: shared by a source and every reader it opens, which note each
// damaged or lost picture and each block of sound the decoder refused.
class DamageLedger {
public:
    void Note(int stream, std::int64_t ticks) {
        std::lock_guard lock(mutex_);
        marks_[stream].insert(ticks);
    }
    std::map<int, std::set<std::int64_t>> Marks() const {
        std::lock_guard lock(mutex_);
        return marks_;
    }

private:
    mutable std::mutex mutex_;
    std::map<int, std::set<std::int64_t>> marks_;
};

// What a reader needs to reopen its stream on its own.
struct StreamSetup {
    std::string path;
    int stream = -1;
    std::int64_t originTicks = 0;
    quorl::FrameRate frameRate = 0;
    bool variableFrameRate = false;
    int rotation = 0;
    bool skipLoopFilter = false;
    int decoderThreads = 0;  // 0: one per core
    const std::atomic<bool>* cancel = nullptr;
    std::shared_ptr<DamageLedger> damage;
};

// How far a constant-rate stream's frame may sit from the frame grid and
// still be taken as on it: a coarse time base rounds frames off it by half a
// unit, and a video track may start a few milliseconds after the file (3 ms
// in common WebM files), which would otherwise put every request at a frame
// boundary on the frame before.
std::int64_t GridTolerance(AVRational tb, quorl::FrameRate frameRate) { return std::max(HalfUnitTicks(tb), frameRate / 4); }

// The time of a stream timestamp; a constant-rate stream's frames sit on the
// frame grid.
std::int64_t StreamTicks(std::int64_t ts, AVRational tb, const StreamSetup& setup, std::int64_t tolerance) {
    std::int64_t ticks = TicksOf(ts, tb) - setup.originTicks;
    if (!setup.variableFrameRate && setup.frameRate > 0) {
        std::int64_t k = (ticks + (ticks >= 0 ? setup.frameRate / 2 : -setup.frameRate / 2)) / setup.frameRate;
        if (std::llabs(k * setup.frameRate - ticks) <= tolerance) ticks = k * setup.frameRate;
    }
    return ticks;
}

// ---------------------------------------------------------------- video

class FramePicture final : public Picture {
public:
    FramePicture() : frame(av_frame_alloc()) {
        if (!frame) throw std::bad_alloc();
    }
    const AVFrame* Frame() const override { return frame.get(); }
    ff::FramePtr frame;
};

bool IsPlanarYuv8(AVPixelFormat f) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(f);
    if (!d) return false;
    if (d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BE |
                    AV_PIX_FMT_FLAG_FLOAT))
        return false;
    if (d->nb_components == 1 || d->nb_components == 2)
        return d->comp[0].depth == 8 && d->comp[0].step == 1 && d->comp[0].plane == 0;  // gray (+alpha)
    if (d->nb_components < 3) return false;
    for (int c = 0; c < 3; ++c)
        if (d->comp[c].depth != 8 || d->comp[c].step != 1 || d->comp[c].plane != c || d->comp[c].offset != 0) return false;
    return true;
}

class FileFrameConverter final : public FrameConverter {
public:
    FileFrameConverter(int width, int height, int rotation) : width_(width), height_(height), rotation_(rotation) {}
    ~FileFrameConverter() override {
        av_freep(&planes_[0]);
        av_freep(&luma_[0]);
    }

    void Convert(const Picture& picture, VuyaFrame& out) override {
        const auto* fp = dynamic_cast<const FramePicture*>(&picture);
        if (!fp) throw std::logic_error("a file's frame converter was given a picture of another reader");
        const AVFrame* f = fp->frame.get();
        out.width = width_;
        out.height = height_;
        out.rowBytes = 4 * width_;
        out.pixels.resize(static_cast<std::size_t>(out.rowBytes) * height_);
        out.sourceTime = picture.sourceTime;
        auto fmt = static_cast<AVPixelFormat>(f->format);
        if (rotation_ == 0 && f->width == width_ && f->height == height_ && IsPlanarYuv8(fmt)) {
            Direct(f, fmt, out);
            return;
        }
        // Scale in the stored orientation, then turn while interleaving.
        Scale444(f, fmt);
        Interleave(out);
    }

    void ConvertLuma(const Picture& picture, LumaFrame& out) override {
        const auto* fp = dynamic_cast<const FramePicture*>(&picture);
        if (!fp) throw std::logic_error("a file's frame converter was given a picture of another reader");
        const AVFrame* f = fp->frame.get();
        out.width = width_;
        out.height = height_;
        out.rowBytes = width_;
        out.pixels.resize(static_cast<std::size_t>(out.rowBytes) * height_);
        out.sourceTime = picture.sourceTime;
        const auto fmt = static_cast<AVPixelFormat>(f->format);
        if (rotation_ == 0 && f->width == width_ && f->height == height_ && IsPlanarYuv8(fmt)) {
            for (int y = 0; y < height_; ++y)
                std::memcpy(out.pixels.data() + static_cast<std::ptrdiff_t>(y) * out.rowBytes,
                            f->data[0] + static_cast<std::ptrdiff_t>(y) * f->linesize[0], static_cast<std::size_t>(width_));
            return;
        }
        const bool quarter = rotation_ == 90 || rotation_ == 270;
        const int sw = quarter ? height_ : width_, sh = quarter ? width_ : height_;
        const AVPixelFormat to = LumaFormatFor(fmt, f->width, f->height, sw, sh);
        if (to == AV_PIX_FMT_NONE) {
            // The 4:4:4 conversion, of which only the luma plane is read.
            Scale444(f, fmt);
            Turn(planes_[0], lines_[0], out);
            return;
        }
        // The scaler is made again only when what it is made for changes
        // (sws_getCachedContext would remake it for every full-range frame,
        // whose format it records as its limited-range twin).
        const int key[6] = {f->width, f->height, fmt, sw, sh, to};
        if (!lumaSws_ || !std::equal(key, key + 6, lumaKey_)) {
            av_freep(&luma_[0]);
            if (av_image_alloc(luma_, lumaLines_, sw, sh, to, 32) < 0) throw std::bad_alloc();
            // As Scale444 scales.
            const int flags = (sw < f->width || sh < f->height) ? SWS_AREA : SWS_BILINEAR;
            lumaSws_.reset(sws_getContext(f->width, f->height, fmt, sw, sh, to, flags, nullptr, nullptr, nullptr));
            if (!lumaSws_) throw std::runtime_error("cannot convert pictures of this pixel format");
            // The scaler takes 8-bit gray as full range; the 4:4:4
            // conversion's luma is limited range (the source's range as its
            // format says, as there).
            int *inverse = nullptr, *table = nullptr, srcRange = 0, dstRange = 0, brightness = 0, contrast = 0, saturation = 0;
            sws_getColorspaceDetails(lumaSws_.get(), &inverse, &srcRange, &table, &dstRange, &brightness, &contrast, &saturation);
            sws_setColorspaceDetails(lumaSws_.get(), inverse, srcRange, table, 0, brightness, contrast, saturation);
            std::copy(key, key + 6, lumaKey_);
        }
        sws_scale(lumaSws_.get(), f->data, f->linesize, 0, f->height, luma_, lumaLines_);
        Turn(luma_[0], lumaLines_[0], out);
    }

private:
    // The picture scaled to the scratch planes, 4:4:4, in the stored orientation.
    void Scale444(const AVFrame* f, AVPixelFormat fmt) {
        const bool quarter = rotation_ == 90 || rotation_ == 270;
        const int sw = quarter ? height_ : width_, sh = quarter ? width_ : height_;
        if (sw != planeW_ || sh != planeH_) {
            av_freep(&planes_[0]);
            if (av_image_alloc(planes_, lines_, sw, sh, AV_PIX_FMT_YUV444P, 32) < 0) throw std::bad_alloc();
            planeW_ = sw, planeH_ = sh;
        }
        // Area averaging for the downscale to analysis size: each output
        // pixel sees all the source pixels it covers, so fine detail does not
        // alias into frame-to-frame noise; bilinear when enlarging.
        int flags = (sw < f->width || sh < f->height) ? SWS_AREA : SWS_BILINEAR;
        sws_.reset(sws_getCachedContext(sws_.release(), f->width, f->height, fmt, sw, sh, AV_PIX_FMT_YUV444P, flags, nullptr, nullptr, nullptr));
        if (!sws_) throw std::runtime_error("cannot convert pictures of this pixel format");
        sws_scale(sws_.get(), f->data, f->linesize, 0, f->height, planes_, lines_);
    }

    // Same size, 8-bit planar YUV: luma copied as decoded, chroma repeated
    // over its subsampling block, no scaler involved.
    void Direct(const AVFrame* f, AVPixelFormat fmt, VuyaFrame& out) const {
        const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(fmt);
        bool gray = d->nb_components < 3;
        int cw = d->log2_chroma_w, ch = d->log2_chroma_h;
        for (int y = 0; y < height_; ++y) {
            const uint8_t* ys = f->data[0] + static_cast<std::ptrdiff_t>(y) * f->linesize[0];
            const uint8_t* us = gray ? nullptr : f->data[1] + static_cast<std::ptrdiff_t>(y >> ch) * f->linesize[1];
            const uint8_t* vs = gray ? nullptr : f->data[2] + static_cast<std::ptrdiff_t>(y >> ch) * f->linesize[2];
            uint8_t* o = out.pixels.data() + static_cast<std::ptrdiff_t>(y) * out.rowBytes;
            for (int x = 0; x < width_; ++x) {
                o[4 * x + 0] = gray ? 128 : vs[x >> cw];
                o[4 * x + 1] = gray ? 128 : us[x >> cw];
                o[4 * x + 2] = ys[x];
                o[4 * x + 3] = 255;
            }
        }
    }

    // yuv444p scratch planes (in the stored orientation) to VUYA, turning by
    // the rotation: output (x, y) reads the plane at base + x*dx + y*dy.
    void Interleave(VuyaFrame& out) const {
        std::ptrdiff_t ls = lines_[0];
        std::ptrdiff_t base = 0, dx = 1, dy = ls;
        switch (rotation_) {
            case 90:
                base = (planeH_ - 1) * ls, dx = -ls, dy = 1;
                break;
            case 180:
                base = (planeH_ - 1) * ls + planeW_ - 1, dx = -1, dy = -ls;
                break;
            case 270:
                base = planeW_ - 1, dx = ls, dy = -1;
                break;
            default:
                break;
        }
        const uint8_t* Y = planes_[0];
        const uint8_t* U = planes_[1];
        const uint8_t* V = planes_[2];
        for (int y = 0; y < height_; ++y) {
            uint8_t* o = out.pixels.data() + static_cast<std::ptrdiff_t>(y) * out.rowBytes;
            std::ptrdiff_t p = base + y * dy;
            if (dx == 1) {
                for (int x = 0; x < width_; ++x) {
                    o[4 * x + 0] = V[p + x];
                    o[4 * x + 1] = U[p + x];
                    o[4 * x + 2] = Y[p + x];
                    o[4 * x + 3] = 255;
                }
            } else {
                for (int x = 0; x < width_; ++x, p += dx) {
                    o[4 * x + 0] = V[p];
                    o[4 * x + 1] = U[p];
                    o[4 * x + 2] = Y[p];
                    o[4 * x + 3] = 255;
                }
            }
        }
    }

    // The format the luma is scaled to alone, where its luma has the very
    // codes of the 4:4:4 conversion's: 8-bit gray for 8-bit YUV sources, the
    // 4:1:0 format (chroma of a sixteenth of the samples) for the others,
    // which the scaler dithers otherwise on the way to gray. Only when the
    // size changes: the scaler's same-size paths differ. AV_PIX_FMT_NONE
    // where the 4:4:4 conversion is needed.
    static AVPixelFormat LumaFormatFor(AVPixelFormat fmt, int w, int h, int sw, int sh) {
        const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(fmt);
        if (!d || (d->flags & (AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_HWACCEL)) || (w == sw && h == sh))
            return AV_PIX_FMT_NONE;
        return d->comp[0].depth == 8 && !(d->flags & AV_PIX_FMT_FLAG_RGB) ? AV_PIX_FMT_GRAY8 : AV_PIX_FMT_YUV410P;
    }

    // A plane of the reader's size in the stored orientation into `out`,
    // turned by the rotation as Interleave turns the scratch planes.
    void Turn(const uint8_t* plane, std::ptrdiff_t ls, LumaFrame& out) const {
        const int pw = quarterTurn() ? height_ : width_, ph = quarterTurn() ? width_ : height_;
        std::ptrdiff_t base = 0, dx = 1, dy = ls;
        switch (rotation_) {
            case 90:
                base = (ph - 1) * ls, dx = -ls, dy = 1;
                break;
            case 180:
                base = (ph - 1) * ls + pw - 1, dx = -1, dy = -ls;
                break;
            case 270:
                base = pw - 1, dx = ls, dy = -1;
                break;
            default:
                break;
        }
        for (int y = 0; y < height_; ++y) {
            uint8_t* o = out.pixels.data() + static_cast<std::ptrdiff_t>(y) * out.rowBytes;
            const uint8_t* p = plane + base + y * dy;
            if (dx == 1) {
                std::memcpy(o, p, static_cast<std::size_t>(width_));
            } else {
                for (int x = 0; x < width_; ++x, p += dx) o[x] = *p;
            }
        }
    }
    bool quarterTurn() const { return rotation_ == 90 || rotation_ == 270; }

    int width_, height_, rotation_;
    ff::SwsPtr sws_;
    uint8_t* planes_[4] = {};
    int lines_[4] = {};
    int planeW_ = 0, planeH_ = 0;
    // The luma alone: its scaler and planes, for the source size and
    // format, the plane size and the format scaled to of lumaKey_.
    ff::SwsPtr lumaSws_;
    int lumaKey_[6] = {};
    uint8_t* luma_[4] = {};
    int lumaLines_[4] = {};
};

class FileVideoReader final : public VideoReader {
public:
    FileVideoReader(const StreamSetup& setup, int width, int height)
        : setup_(setup), width_(width), height_(height), fmt_(OpenContainer(setup.path, setup.cancel)) {
        AVStream* s = fmt_->streams[setup.stream];
        tb_ = s->time_base;
        // Everything but the chosen stream is skipped by the demuxer.
        for (unsigned i = 0; i < fmt_->nb_streams; ++i)
            if (static_cast<int>(i) != setup.stream) fmt_->streams[i]->discard = AVDISCARD_ALL;
        dec_ = OpenDecoder(setup.path, s, "video", true, setup.skipLoopFilter, setup.decoderThreads, &concealed_);
        pkt_.reset(av_packet_alloc());
        if (!pkt_) throw std::bad_alloc();
        tolerance_ = GridTolerance(tb_, setup.frameRate);
    }

    bool FrameAt(TickTime t, VuyaFrame& out) override { return ConvertedFrameAt(t, out); }

    std::shared_ptr<const Picture> PictureAt(TickTime time) override {
        const std::int64_t t = time.GetTicks();
        if (!started_) {
            started_ = true;
            cur_ = Decode();
            if (cur_) firstTime_ = cur_->sourceTime.GetTicks();
            next_ = cur_ ? Decode() : nullptr;
        }
        if (!cur_) return nullptr;
        const std::int64_t curT = cur_->sourceTime.GetTicks();
        const std::int64_t aheadT = next_ ? next_->sourceTime.GetTicks() : curT;
        if (t < curT && curT > firstTime_) {
            // A step back to a frame still held is answered without a seek.
            if (!history_.empty()) {
                auto it = std::find_if(history_.rbegin(), history_.rend(), [&](const auto& p) { return p->sourceTime.GetTicks() <= t; });
                if (it != history_.rend()) return *it;
                if (history_.front()->sourceTime.GetTicks() <= firstTime_) return history_.front();
            }
            SeekTo(t);
        } else if (t > aheadT + jumpTicks_) {
            SeekTo(t);
        }
        while (next_ && next_->sourceTime.GetTicks() <= t) {
            history_.push_back(std::move(cur_));
            if (history_.size() > keepBehind_) {
                history_.pop_front();
            }
            cur_ = std::move(next_);
            next_ = Decode();
        }
        return cur_;
    }

    std::unique_ptr<FrameConverter> CreateConverter() const override {
        return std::make_unique<FileFrameConverter>(width_, height_, setup_.rotation);
    }

    void KeepFramesBehind(std::size_t frames) override {
        keepBehind_ = frames;
        while (history_.size() > keepBehind_) history_.pop_front();
    }

    void SeekBeyond(TickTime jump) override { jumpTicks_ = std::max<std::int64_t>(0, jump.GetTicks()); }

private:
    // A jump further ahead than this seeks instead of decoding through: about
    // the distance between keyframes of common encodes, beyond which decoding
    // the frames in between costs more than a seek.
    static constexpr std::int64_t kJumpTicks = 2 * kTicksPerSecond;
    std::int64_t jumpTicks_ = kJumpTicks;
    // Frames kept behind the current one, so that two readings of one
    // source a few frames apart (both sides of a dissolve between two clips
    // of the same file) need no seeks. They are references to the decoder's
    // buffers: 8 frames of 1080p hold about 25 MB.
    static constexpr std::size_t kHistory = 8;
    std::size_t keepBehind_ = kHistory;

    void SeekTo(std::int64_t t) {
        // Seek to the keyframe at or before t; if the demuxer lands after t
        // (an index that is coarse or missing), step back further.
        for (std::int64_t back : {std::int64_t(0), kTicksPerSecond, 5 * kTicksPerSecond, INT64_C(-1)}) {
            std::int64_t target = back < 0 ? INT64_MIN : t - back;
            std::int64_t pts = back < 0 ? INT64_MIN : PtsAtOrBefore(target + setup_.originTicks, tb_);
            int err = back < 0 ? av_seek_frame(fmt_.get(), -1, fmt_->start_time != AV_NOPTS_VALUE ? fmt_->start_time : 0, AVSEEK_FLAG_BACKWARD)
                               : av_seek_frame(fmt_.get(), setup_.stream, pts, AVSEEK_FLAG_BACKWARD);
            if (err < 0 && back >= 0) continue;
            avcodec_flush_buffers(dec_.get());
            concealed_.Clear();
            flushed_ = false;
            cur_.reset();
            next_.reset();
            history_.clear();
            lastTime_ = INT64_MIN;
            sent_.clear();
            ready_.clear();
            lastDecoded_.reset();
            lastPts_ = AV_NOPTS_VALUE;
            cur_ = Decode();
            if (!cur_) {
                if (back < 0) return;
                continue;
            }
            next_ = Decode();
            if (cur_->sourceTime.GetTicks() <= t || cur_->sourceTime.GetTicks() <= firstTime_ || back < 0) return;
        }
    }

    std::shared_ptr<FramePicture> Decode() {
        if (!ready_.empty()) return PopReady();
        // Pictures once handed out are dropped, never reused: a converter
        // thread may have released its copy just now, and a reference count
        // read is no ordering with that release, so writing into the picture
        // could race with its last read. Only `spare_`, a picture that never
        // left this reader, is used again.
        std::shared_ptr<FramePicture> pic = spare_ ? std::move(spare_) : std::make_shared<FramePicture>();
        AVFrame* f = pic->frame.get();
        int errors = 0;
        for (;;) {
            int err = avcodec_receive_frame(dec_.get(), f);
            if (err == 0) break;
            if (err == AVERROR_EOF) {
                spare_ = std::move(pic);
                return LostAtEnd();
            }
            if (err != AVERROR(EAGAIN)) {
                // A damaged frame: drop it and go on with the next; a decoder
                // that only fails has nothing more to show. Noted at the frame
                // after the last one shown: a decoder on several threads
                // reports the same damage here or when the packet is sent,
                // as its threads happen to run.
                setup_.damage->Note(setup_.stream, lastTime_ == INT64_MIN ? 0 : lastTime_ + setup_.frameRate);
                if (++errors > 1000) {
                    spare_ = std::move(pic);
                    return nullptr;
                }
                continue;
            }
            if (flushed_) {
                spare_ = std::move(pic);
                return LostAtEnd();
            }
            err = av_read_frame(fmt_.get(), pkt_.get());
            if (err < 0) {
                avcodec_send_packet(dec_.get(), nullptr);  // drain the frames the decoder still holds
                flushed_ = true;
                continue;
            }
            if (pkt_->stream_index == setup_.stream) {
                if (pkt_->pts != AV_NOPTS_VALUE && !(pkt_->flags & AV_PKT_FLAG_DISCARD)) NoteSent(pkt_->pts);
                ConcealedPictures::Sending(dec_.get(), pkt_->pts);
                // A packet the decoder refuses is a picture lost.
                if (IsDecodeError(avcodec_send_packet(dec_.get(), pkt_.get())) && pkt_->pts != AV_NOPTS_VALUE)
                    setup_.damage->Note(setup_.stream, TicksAt(pkt_->pts));
            }
            av_packet_unref(pkt_.get());
        }
        std::int64_t ts = f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
        std::int64_t ticks;
        if (ts != AV_NOPTS_VALUE) {
            ticks = TicksAt(ts);
        } else {
            ticks = lastTime_ == INT64_MIN ? 0 : lastTime_ + setup_.frameRate;
        }
        const std::int64_t previousTicks = lastTime_;
        lastTime_ = ticks;
        pic->sourceTime = TickTime(ticks);
        pic->damaged = concealed_.Take(f->pts) || f->decode_error_flags != 0 || (f->flags & AV_FRAME_FLAG_CORRUPT) != 0;
        if (pic->damaged) setup_.damage->Note(setup_.stream, ticks);
        // Frames the decoder swallowed: packets sent with a presentation time
        // after the previous frame it returned and before this one (it returns
        // frames in presentation order). Each gets a stand-in that shows the
        // frame before it, marked damaged. Before the first frame after a
        // start or a seek nothing is known to be missing. Only for streams
        // whose frames carry their packets' own times: where the decoder has
        // to guess them (missing or disordered timestamps) packet times say
        // nothing about which frame is missing.
        if (f->pts == AV_NOPTS_VALUE || f->pts != ts) packetTimesHold_ = false;
        if (packetTimesHold_) {
            const std::int64_t previousPts = lastPts_;
            lastPts_ = ts;
            const auto upTo = std::upper_bound(sent_.begin(), sent_.end(), ts);
            std::vector<std::int64_t> lost;
            if (previousPts != AV_NOPTS_VALUE)
                for (auto it = std::upper_bound(sent_.begin(), upTo, previousPts); it != upTo && *it < ts; ++it)
                    if (const std::int64_t t = TicksAt(*it); t > previousTicks && t < ticks) lost.push_back(*it);
            sent_.erase(sent_.begin(), upTo);
            if (!lost.empty()) {
                for (std::int64_t p : lost) ready_.push_back(StandIn(p, lastDecoded_ ? *lastDecoded_ : *pic));
                lastDecoded_ = pic;
                ready_.push_back(std::move(pic));
                return PopReady();
            }
        } else {
            sent_.clear();
            lastPts_ = AV_NOPTS_VALUE;
        }
        lastDecoded_ = pic;
        return pic;
    }

    std::int64_t TicksAt(std::int64_t ts) const { return StreamTicks(ts, tb_, setup_, tolerance_); }

    void NoteSent(std::int64_t pts) {
        sent_.insert(std::upper_bound(sent_.begin(), sent_.end(), pts), pts);
        // A decoder that returns nothing for this long is not holding frames back.
        if (sent_.size() > kMaxPending) sent_.erase(sent_.begin());
    }

    std::shared_ptr<FramePicture> StandIn(std::int64_t pts, const FramePicture& shown) {
        auto p = std::make_shared<FramePicture>();
        if (av_frame_ref(p->frame.get(), shown.frame.get()) < 0) throw std::bad_alloc();
        p->sourceTime = TickTime(TicksAt(pts));
        p->damaged = true;
        setup_.damage->Note(setup_.stream, p->sourceTime.GetTicks());
        return p;
    }

    // At the end of the stream: packets after the last frame returned never
    // became frames.
    std::shared_ptr<FramePicture> LostAtEnd() {
        if (packetTimesHold_ && lastDecoded_ && lastPts_ != AV_NOPTS_VALUE)
            for (auto it = std::upper_bound(sent_.begin(), sent_.end(), lastPts_); it != sent_.end(); ++it)
                if (TicksAt(*it) > lastDecoded_->sourceTime.GetTicks()) ready_.push_back(StandIn(*it, *lastDecoded_));
        sent_.clear();
        lastDecoded_.reset();
        return ready_.empty() ? nullptr : PopReady();
    }

    std::shared_ptr<FramePicture> PopReady() {
        auto p = std::move(ready_.front());
        ready_.pop_front();
        return p;
    }

    StreamSetup setup_;
    int width_, height_;
    ff::FormatPtr fmt_;
    ConcealedPictures concealed_;  // before the decoder, which reports to it
    ff::CodecPtr dec_;
    ff::PacketPtr pkt_;
    AVRational tb_{1, 1};
    std::int64_t tolerance_ = 1;
    bool started_ = false, flushed_ = false;
    std::int64_t firstTime_ = 0, lastTime_ = INT64_MIN;
    std::shared_ptr<FramePicture> cur_, next_, spare_;
    std::deque<std::shared_ptr<FramePicture>> history_;  // the frames before cur_, oldest first
    // Lost-frame tracking: presentation times of packets sent and not yet
    // returned as frames (ascending), the last frame returned and its
    // timestamp, and decoded frames queued behind stand-ins.
    static constexpr std::size_t kMaxPending = 256;
    std::vector<std::int64_t> sent_;
    std::int64_t lastPts_ = AV_NOPTS_VALUE;
    bool packetTimesHold_ = true;  // every frame so far had its packet's time
    std::shared_ptr<FramePicture> lastDecoded_;
    std::deque<std::shared_ptr<FramePicture>> ready_;
};

// The demuxer reads the set-up's stream alone; its time base.
AVRational OnlyStream(AVFormatContext& fmt, const StreamSetup& setup) {
    for (unsigned i = 0; i < fmt.nb_streams; ++i)
        if (static_cast<int>(i) != setup.stream) fmt.streams[i]->discard = AVDISCARD_ALL;
    return fmt.streams[setup.stream]->time_base;
}

// The packets of a stream whose every picture is a clean start in
// presentation order (FileSource::EveryPictureCleanStart): read in file
// order, each placed at its frame's time as the video reader places it,
// the last few kept so that a step back (a repeated frame, the far side of
// a join) reads nothing again.
class FilePacketReader final : public VideoPacketReader {
public:
    explicit FilePacketReader(const StreamSetup& setup) : setup_(setup), fmt_(OpenContainer(setup.path, setup.cancel)) {
        tb_ = OnlyStream(*fmt_, setup);
        tolerance_ = GridTolerance(tb_, setup.frameRate);
    }

    const AVCodecParameters& Codec() const override { return *fmt_->streams[setup_.stream]->codecpar; }

    bool PacketAt(TickTime time, AVPacket& out) override {
        av_packet_unref(&out);
        const std::int64_t t = time.GetTicks();
        if (!started_) {
            started_ = true;
            cur_ = Read();
            if (cur_.packet) firstTime_ = cur_.ticks;
            next_ = Read();
        }
        if (!cur_.packet) return false;
        const Entry* shown = nullptr;
        if (t < cur_.ticks && cur_.ticks > firstTime_) {
            for (auto it = kept_.rbegin(); it != kept_.rend() && !shown; ++it)
                if (it->ticks <= t) shown = &*it;
            if (!shown && !kept_.empty() && kept_.front().ticks <= firstTime_) shown = &kept_.front();
            if (!shown) SeekTo(t);
        } else if (next_.packet && t > next_.ticks + kJumpTicks) {
            SeekTo(t);
        }
        if (!shown) {
            while (next_.packet && next_.ticks <= t) {
                kept_.push_back(std::move(cur_));
                if (kept_.size() > kKept) kept_.pop_front();
                cur_ = std::move(next_);
                next_ = Read();
            }
            if (!cur_.packet) return false;
            shown = &cur_;
        }
        if (av_packet_ref(&out, shown->packet.get()) < 0) throw std::bad_alloc();
        return true;
    }

private:
    struct Entry {
        std::int64_t ticks = 0;
        ff::PacketPtr packet;
    };
    // Reading through packets costs little: only a jump beyond this seeks.
    static constexpr std::int64_t kJumpTicks = 4 * kTicksPerSecond;
    static constexpr std::size_t kKept = 64;

    Entry Read() {
        Entry e;
        e.packet.reset(av_packet_alloc());
        if (!e.packet) throw std::bad_alloc();
        while (av_read_frame(fmt_.get(), e.packet.get()) >= 0) {
            if (e.packet->stream_index == setup_.stream && e.packet->pts != AV_NOPTS_VALUE && !(e.packet->flags & AV_PKT_FLAG_DISCARD)) {
                e.ticks = StreamTicks(e.packet->pts, tb_, setup_, tolerance_);
                return e;
            }
            av_packet_unref(e.packet.get());
        }
        e.packet.reset();
        return e;
    }

    // To the packet at or before t: every packet is a clean start, so the
    // demuxer's index lands on it; where it lands after t, from further back.
    void SeekTo(std::int64_t t) {
        for (std::int64_t back : {std::int64_t(0), kTicksPerSecond, INT64_C(-1)}) {
            const int err = back < 0
                                ? av_seek_frame(fmt_.get(), -1, fmt_->start_time != AV_NOPTS_VALUE ? fmt_->start_time : 0, AVSEEK_FLAG_BACKWARD)
                                : av_seek_frame(fmt_.get(), setup_.stream, PtsAtOrBefore(t - back + setup_.originTicks, tb_), AVSEEK_FLAG_BACKWARD);
            if (err < 0 && back >= 0) continue;
            kept_.clear();
            cur_ = Read();
            next_ = Read();
            if (!cur_.packet || cur_.ticks <= t || cur_.ticks <= firstTime_ || back < 0) return;
        }
    }

    StreamSetup setup_;
    ff::FormatPtr fmt_;
    AVRational tb_{1, 1};
    std::int64_t tolerance_ = 1;
    bool started_ = false;
    std::int64_t firstTime_ = 0;
    Entry cur_, next_;
    std::deque<Entry> kept_;  // the packets before cur_, oldest first
};

// The groups of coded pictures of an H.264 stream stored with its decoder
// configuration (FileSource::OpenVideoGroups): every packet of the stream
// read once on opening, not decoded, and told apart into groups at its
// keyframes; then read group by group.
class FileGroupReader final : public VideoGroupReader {
public:
    explicit FileGroupReader(const StreamSetup& setup) : setup_(setup), fmt_(OpenContainer(setup.path, setup.cancel)) {
        tb_ = OnlyStream(*fmt_, setup);
        const AVCodecParameters* p = fmt_->streams[setup.stream]->codecpar;
        if (p->extradata_size >= 7 && p->extradata[0] == 1) lengthSize_ = (p->extradata[4] & 3) + 1;
        tolerance_ = GridTolerance(tb_, setup.frameRate);
        Scan();
        av_seek_frame(fmt_.get(), setup_.stream, starts_.empty() ? 0 : starts_.front(), AVSEEK_FLAG_BACKWARD);
    }

    const AVCodecParameters& Codec() const override { return *fmt_->streams[setup_.stream]->codecpar; }
    const std::vector<CodedGroup>& Groups() const override { return groups_; }

    bool GroupPackets(std::size_t g, std::vector<AVPacket*>& out) override {
        if (g >= groups_.size()) return false;
        const std::size_t n = groups_[g].order.size();
        for (AVPacket*& p : out) av_packet_unref(p);
        while (out.size() < n) {
            out.push_back(av_packet_alloc());
            if (!out.back()) throw std::bad_alloc();
        }
        if (g != next_) {
            pending_.reset();
            if (av_seek_frame(fmt_.get(), setup_.stream, starts_[g], AVSEEK_FLAG_BACKWARD) < 0) return false;
        }
        next_ = groups_.size();
        // To the group's first packet, then its packets up to the next group's.
        ff::PacketPtr packet = pending_ ? std::move(pending_) : Read();
        while (packet && !(packet->pts == starts_[g] && (packet->flags & AV_PKT_FLAG_KEY))) packet = Read();
        for (std::size_t i = 0; i < n; ++i) {
            if (!packet || (i > 0 && (packet->flags & AV_PKT_FLAG_KEY))) return false;
            av_packet_move_ref(out[i], packet.get());
            packet = Read();
        }
        if (packet && !(packet->flags & AV_PKT_FLAG_KEY)) return false;
        pending_ = std::move(packet);
        next_ = g + 1;
        return true;
    }

private:
    // The next packet of the stream with a time, or null at its end.
    ff::PacketPtr Read() {
        ff::PacketPtr p(av_packet_alloc());
        if (!p) throw std::bad_alloc();
        while (av_read_frame(fmt_.get(), p.get()) >= 0) {
            if (p->stream_index == setup_.stream && p->pts != AV_NOPTS_VALUE && !(p->flags & AV_PKT_FLAG_DISCARD)) return p;
            av_packet_unref(p.get());
        }
        return nullptr;
    }

    // What a packet's NAL units say: whether its first picture slice is an
    // IDR picture's, and whether it carries parameter sets.
    void Units(const AVPacket& p, bool* idr, bool* parameterSets) const {
        *idr = false;
        *parameterSets = false;
        bool sliceSeen = false;
        for (int at = 0; at + lengthSize_ < p.size;) {
            std::size_t size = 0;
            for (int b = 0; b < lengthSize_; ++b) size = size << 8 | p.data[at + b];
            at += lengthSize_;
            if (size == 0 || size > static_cast<std::size_t>(p.size - at)) return;
            const int type = p.data[at] & 0x1f;
            if (type == 7 || type == 8) *parameterSets = true;
            if (!sliceSeen && type >= 1 && type <= 5) {
                sliceSeen = true;
                *idr = type == 5;
            }
            at += static_cast<int>(size);
        }
    }

    // Every packet once: groups at the keyframes, each closed where it may be copied on its own.
    void Scan() {
        struct Coded {
            std::int64_t ticks;
            bool ok;  // a time on the grid, no parameter sets
        };
        std::vector<std::vector<Coded>> packets;
        std::vector<bool> idr;  // per group: it starts with an IDR picture, and every packet of it has a time and is shown
        ff::PacketPtr p(av_packet_alloc());
        if (!p) throw std::bad_alloc();
        while (av_read_frame(fmt_.get(), p.get()) >= 0) {
            if (p->stream_index != setup_.stream) {
                av_packet_unref(p.get());
                continue;
            }
            if (p->pts == AV_NOPTS_VALUE || (p->flags & AV_PKT_FLAG_DISCARD)) {
                if (!idr.empty()) idr.back() = false;
                av_packet_unref(p.get());
                continue;
            }
            bool isIdr = false, sets = false;
            Units(*p, &isIdr, &sets);
            if ((p->flags & AV_PKT_FLAG_KEY) || packets.empty()) {
                packets.emplace_back();
                idr.push_back((p->flags & AV_PKT_FLAG_KEY) && isIdr);
                starts_.push_back(p->pts);
            }
            packets.back().push_back({StreamTicks(p->pts, tb_, setup_, tolerance_), !sets});
            av_packet_unref(p.get());
        }
        for (std::size_t g = 0; g < packets.size(); ++g) {
            CodedGroup group;
            const std::vector<Coded>& c = packets[g];
            for (const Coded& x : c) group.times.push_back(TickTime(x.ticks));
            std::sort(group.times.begin(), group.times.end());
            bool closed = idr[g] && lengthSize_ > 0 && setup_.frameRate > 0;
            for (std::size_t i = 0; i < c.size(); ++i) {
                const auto at = std::lower_bound(group.times.begin(), group.times.end(), TickTime(c[i].ticks));
                group.order.push_back(static_cast<int>(at - group.times.begin()));
                closed = closed && c[i].ok;
            }
            // Each picture one frame after the one before, from the keyframe on, up to the next group.
            closed = closed && c.front().ticks == group.times.front().GetTicks();
            for (std::size_t i = 1; i < group.times.size(); ++i)
                closed = closed && (group.times[i] - group.times[i - 1]).GetTicks() == setup_.frameRate;
            if (g + 1 < packets.size()) closed = closed && packets[g + 1].front().ticks == group.times.back().GetTicks() + setup_.frameRate;
            group.closed = closed;
            groups_.push_back(std::move(group));
        }
    }

    StreamSetup setup_;
    ff::FormatPtr fmt_;
    AVRational tb_{1, 1};
    std::int64_t tolerance_ = 1;
    int lengthSize_ = 0;
    std::vector<CodedGroup> groups_;
    std::vector<std::int64_t> starts_;  // each group's first packet's time, in the stream's time base
    std::size_t next_ = 0;              // the group that reading goes on with
    ff::PacketPtr pending_;             // its first packet, already read
};

// ---------------------------------------------------------------- audio

class FileAudioReader final : public AudioReader {
public:
    FileAudioReader(const StreamSetup& setup, int rate, int channels, const std::string& layout)
        : setup_(setup), rate_(rate), channels_(channels), layout_(layout), fmt_(OpenContainer(setup.path, setup.cancel)) {
        if (rate <= 0 || channels <= 0) throw std::invalid_argument("audio reader: rate and channels must be positive");
        AVStream* s = fmt_->streams[setup.stream];
        tb_ = s->time_base;
        for (unsigned i = 0; i < fmt_->nb_streams; ++i)
            if (static_cast<int>(i) != setup.stream) fmt_->streams[i]->discard = AVDISCARD_ALL;
        dec_ = OpenDecoder(setup.path, s, "audio", false, false);
        pkt_.reset(av_packet_alloc());
        frame_.reset(av_frame_alloc());
        if (!pkt_ || !frame_) throw std::bad_alloc();
        buf_.resize(channels);
        retain_ = rate / 2;
    }

    ~FileAudioReader() override { av_channel_layout_uninit(&inLayout_); }

    void Read(std::int64_t start, std::int64_t count, float* const* out) override {
        if (count <= 0) return;
        const std::int64_t end = start + count;
        // Backwards past what is kept, or far beyond what is decoded: seek.
        bool before = start < bufStart_ && !(fromStreamStart_ && discarded_ == 0);
        bool far = !eof_ && start > BufEnd() + JumpSamples();
        if (!started_ || before || far) {
            // A seek may land after the request (a coarse index, or a
            // container that seeks by bytes): step back further, at last to
            // the stream's start.
            for (std::int64_t preroll : {kTicksPerSecond / 10, 3 * kTicksPerSecond, INT64_MAX}) {
                Restart(start, preroll);
                while (!positioned_ && !eof_) DecodeMore();
                if (fromStreamStart_ || bufStart_ <= start || eof_) break;
            }
        }
        while (BufEnd() < end && !eof_) DecodeMore();
        for (int c = 0; c < channels_; ++c) {
            const std::vector<float>& b = buf_[c];
            for (std::int64_t i = start; i < end; ++i) {
                std::int64_t k = i - bufStart_;
                out[c][i - start] = (k >= 0 && k < Size()) ? b[static_cast<std::size_t>(off_ + k)] : 0.0f;
            }
        }
        Discard(start - retain_);
    }

private:
    // As for video: a jump beyond 2 s seeks rather than decoding through.
    std::int64_t JumpSamples() const { return 2 * static_cast<std::int64_t>(rate_); }
    std::int64_t Size() const { return static_cast<std::int64_t>(buf_[0].size()) - off_; }
    std::int64_t BufEnd() const { return bufStart_ + Size(); }

    void Discard(std::int64_t upTo) {
        std::int64_t n = std::min(upTo - bufStart_, Size());
        if (n <= 0) return;
        off_ += n;
        bufStart_ += n;
        discarded_ += n;
        // Compact once the dead front is larger than what is live.
        if (off_ > Size() && off_ > 4096) {
            for (auto& b : buf_) b.erase(b.begin(), b.begin() + off_);
            off_ = 0;
        }
    }

    void Restart(std::int64_t start, std::int64_t prerollTicks) {
        started_ = true;
        eof_ = false;
        flushed_ = false;
        positioned_ = false;
        swr_.reset();
        for (auto& b : buf_) b.clear();
        off_ = 0;
        discarded_ = 0;
        // A little before the request: decoders with overlapping frames
        // (AAC, Vorbis) need the frame before to produce the first samples.
        std::int64_t ticks = static_cast<std::int64_t>(static_cast<__int128>(start) * kTicksPerSecond / rate_);
        fromStreamStart_ = prerollTicks == INT64_MAX || ticks - prerollTicks <= 0;
        ticks -= fromStreamStart_ ? 0 : prerollTicks;
        // A stream that cannot seek is read on from where it is.
        if (fromStreamStart_) {
            if (readAny_) {
                std::int64_t begin = fmt_->start_time != AV_NOPTS_VALUE ? fmt_->start_time : 0;
                avformat_seek_file(fmt_.get(), -1, INT64_MIN, begin, begin, 0);
            }
        } else {
            av_seek_frame(fmt_.get(), setup_.stream, PtsAtOrBefore(ticks + setup_.originTicks, tb_), AVSEEK_FLAG_BACKWARD);
        }
        avcodec_flush_buffers(dec_.get());
        bufStart_ = start;
    }

    void SetUpResampler(const AVFrame* f) {
        av_channel_layout_uninit(&inLayout_);
        if (f->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || f->ch_layout.nb_channels <= 0)
            av_channel_layout_default(&inLayout_, std::max(1, f->ch_layout.nb_channels));
        else
            av_channel_layout_copy(&inLayout_, &f->ch_layout);
        inFormat_ = f->format;
        inRate_ = f->sample_rate;
        AVChannelLayout outLayout{};
        if (layout_.empty() || av_channel_layout_from_string(&outLayout, layout_.c_str()) < 0 || outLayout.nb_channels != channels_) {
            av_channel_layout_uninit(&outLayout);
            av_channel_layout_default(&outLayout, channels_);
        }
        SwrContext* raw = nullptr;
        int err = swr_alloc_set_opts2(&raw, &outLayout, AV_SAMPLE_FMT_FLTP, rate_, &inLayout_, static_cast<AVSampleFormat>(f->format), f->sample_rate,
                                      0, nullptr);
        av_channel_layout_uninit(&outLayout);
        swr_.reset(raw);
        if (err < 0 || swr_init(swr_.get()) < 0)
            throw std::runtime_error(Quoted(setup_.path) + ": cannot convert its audio to " + std::to_string(rate_) + " Hz, " +
                                     std::to_string(channels_) + " channels");
    }

    // Appends up to n converted samples from `in` (nullptr: drain).
    void Append(const uint8_t** in, int inCount) {
        int room = swr_get_out_samples(swr_.get(), inCount);
        if (room <= 0) return;
        std::size_t tail = buf_[0].size();
        for (auto& b : buf_) b.resize(tail + room);
        ptrs_.resize(channels_);
        for (int c = 0; c < channels_; ++c) ptrs_[c] = reinterpret_cast<uint8_t*>(buf_[c].data() + tail);
        int got = swr_convert(swr_.get(), ptrs_.data(), room, in, inCount);
        for (auto& b : buf_) b.resize(tail + std::max(got, 0));
    }

    void DecodeMore() {
        int errors = 0;
        for (;;) {
            int err = avcodec_receive_frame(dec_.get(), frame_.get());
            if (err == 0) break;
            if (err == AVERROR_EOF || (err == AVERROR(EAGAIN) && flushed_)) {
                if (swr_) Append(nullptr, 0);
                eof_ = true;
                return;
            }
            if (err != AVERROR(EAGAIN)) {
                // Sound the decoder could not give: at the packet last sent.
                setup_.damage->Note(setup_.stream, sentTicks_);
                if (++errors > 1000) {
                    eof_ = true;
                    return;
                }
                continue;
            }
            readAny_ = true;
            err = av_read_frame(fmt_.get(), pkt_.get());
            if (err < 0) {
                avcodec_send_packet(dec_.get(), nullptr);
                flushed_ = true;
                continue;
            }
            if (pkt_->stream_index == setup_.stream) {
                if (pkt_->pts != AV_NOPTS_VALUE) sentTicks_ = TicksOf(pkt_->pts, tb_) - setup_.originTicks;
                if (IsDecodeError(avcodec_send_packet(dec_.get(), pkt_.get()))) setup_.damage->Note(setup_.stream, sentTicks_);
            }
            av_packet_unref(pkt_.get());
        }
        AVFrame* f = frame_.get();
        if (!swr_ || f->format != inFormat_ || f->sample_rate != inRate_ || av_channel_layout_compare(&f->ch_layout, &inLayout_) != 0) {
            if (swr_) Append(nullptr, 0);
            SetUpResampler(f);
        }
        if (!positioned_) {
            // The first frame after opening or seeking places the stream: its
            // timestamp is where its first sample plays.
            positioned_ = true;
            std::int64_t ts = f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
            std::int64_t ticks = ts != AV_NOPTS_VALUE ? TicksOf(ts, tb_) - setup_.originTicks : 0;
            __int128 n = static_cast<__int128>(ticks) * rate_;
            std::int64_t idx =
                static_cast<std::int64_t>(n >= 0 ? (n + kTicksPerSecond / 2) / kTicksPerSecond : -((-n + kTicksPerSecond / 2) / kTicksPerSecond));
            for (auto& b : buf_) b.clear();
            off_ = 0;
            bufStart_ = idx;
        }
        Append(const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
        av_frame_unref(f);
    }

    StreamSetup setup_;
    int rate_, channels_;
    std::string layout_;
    ff::FormatPtr fmt_;
    ff::CodecPtr dec_;
    ff::PacketPtr pkt_;
    ff::FramePtr frame_;
    ff::SwrPtr swr_;
    AVChannelLayout inLayout_{};
    int inFormat_ = -1, inRate_ = 0;
    AVRational tb_{1, 1};
    bool started_ = false, eof_ = false, flushed_ = false, positioned_ = false, fromStreamStart_ = false;
    bool readAny_ = false;        // a packet was read: going back to the start needs a seek
    std::int64_t sentTicks_ = 0;  // source time of the last packet sent to the decoder
    // Converted samples: buf_[c][off_ ..] are samples bufStart_ ...
    std::vector<std::vector<float>> buf_;
    std::vector<uint8_t*> ptrs_;
    std::int64_t off_ = 0, bufStart_ = 0, discarded_ = 0, retain_ = 0;
};

// ---------------------------------------------------------------- source

class FileSource final : public Source {
public:
    FileSource(const std::string& path, const SourceOptions& options) {
        ff::FormatPtr fmt = OpenContainer(path, options.cancel);
        info_.name = path;
        // What the container indexes on opening (before anything is read),
        // as every reader opens it.
        for (unsigned i = 0; i < fmt->nb_streams; ++i)
            indexBytes_ += static_cast<std::uint64_t>(std::max(0, avformat_index_get_entries_count(fmt->streams[i]))) * kIndexEntryBytes;
        int nv = CountStreams(fmt.get(), IsVideoStream), na = CountStreams(fmt.get(), IsAudioStream);
        if (options.videoStream >= nv)
            Fail(path, "has no video stream " + std::to_string(options.videoStream) + " (it has " + std::to_string(nv) + ", counted from 0)");
        if (options.audioStream >= na)
            Fail(path, "has no audio stream " + std::to_string(options.audioStream) + " (it has " + std::to_string(na) + ", counted from 0)");
        int vi = FindStream(fmt.get(), IsVideoStream, options.videoStream);
        int ai = FindStream(fmt.get(), IsAudioStream, options.audioStream);
        if (vi < 0 && ai < 0) Fail(path, "has no video or audio stream");
        std::int64_t origin = fmt->start_time != AV_NOPTS_VALUE ? TicksOf(fmt->start_time, AV_TIME_BASE_Q) : 0;
        // Sound alone starts where its decoded sound does: a container may
        // start it at the codec's priming (Opus in WebM), which the decoder
        // leaves out, and would otherwise begin the source with silence.
        if (vi < 0)
            if (const auto decoded = DecodedSound(path, ai, std::nullopt, options.cancel)) {
                if (decoded->start - origin > kTicksPerSecond / 1000) origin = decoded->start;
            }
        base_.path = path;
        base_.originTicks = origin;
        base_.skipLoopFilter = options.skipLoopFilter;
        base_.cancel = options.cancel;
        base_.damage = damage_;
        std::vector<int> sound;
        for (unsigned i = 0; i < fmt->nb_streams; ++i)
            if (const AVStream* s = fmt->streams[i]; IsAudioStream(s) && s->codecpar->sample_rate > 0 && s->codecpar->ch_layout.nb_channels > 0 &&
                                                     avcodec_find_decoder(s->codecpar->codec_id))
                sound.push_back(static_cast<int>(i));
        const PacketScan scan = ScanPackets(fmt.get(), vi, sound);
        if (vi >= 0) DescribeVideo(fmt.get(), vi, origin, scan);
        if (ai >= 0) DescribeAudio(fmt.get(), ai, origin);
        // The pictures give a file's length: sound before the first frame or
        // past the last is not played (a sequence leaves it out), and sound
        // that ends early is followed by silence. Without pictures the sound
        // gives it.
        const auto length = [this] {
            return info_.hasVideo && info_.videoDuration > info_.videoStart ? info_.videoDuration - info_.videoStart : info_.audioDuration;
        };
        info_.duration = length();
        DescribeAudioStreams(fmt.get(), origin);
        DescribeEveryStream(fmt.get());
        info_.tags = TagsOf(fmt->metadata);
        TrimToWhatItHolds(fmt.get(), scan, origin, options.cancel);
        info_.duration = length();
    }

private:
    // The video stream's picture, rate, clean starts and span.
    void DescribeVideo(AVFormatContext* fmt, int vi, std::int64_t origin, const PacketScan& scan) {
        const std::string& path = info_.name;
        AVStream* s = fmt->streams[vi];
        DecoderFor(path, s, "video");
        if (s->codecpar->width <= 0 || s->codecpar->height <= 0) Fail(path, "its video stream has no picture size");
        AVRational avg = s->avg_frame_rate.num > 0 && s->avg_frame_rate.den > 0 ? s->avg_frame_rate : s->r_frame_rate;
        info_.hasVideo = true;
        info_.videoStreamIndex = vi;
        info_.rotation = RotationOf(s);
        bool quarter = info_.rotation == 90 || info_.rotation == 270;
        info_.width = quarter ? s->codecpar->height : s->codecpar->width;
        info_.height = quarter ? s->codecpar->width : s->codecpar->height;
        const FrameTiming timing = ProbeFrameTiming(fmt, vi, avg, scan);
        info_.variableFrameRate = timing.variable;
        info_.frameRate = timing.frameRate;
        info_.missingFrames = timing.missingFrames;
        onGrid_ = timing.onGrid;
        // Keyframes on the times the reader gives their pictures.
        StreamSetup video = VideoSetup();
        const std::int64_t tolerance = GridTolerance(s->time_base, info_.frameRate);
        for (std::int64_t pts : timing.keyframes) cleanStarts_.push_back(TickTime(StreamTicks(pts, s->time_base, video, tolerance)));
        std::sort(cleanStarts_.begin(), cleanStarts_.end());
        cleanStarts_.erase(std::unique(cleanStarts_.begin(), cleanStarts_.end()), cleanStarts_.end());
        // Every packet a keyframe with a time of its own, in presentation
        // order (no reordering), one on each frame of an even rate.
        everyPictureCleanStart_ = !scan.pts.empty() && scan.keyframes.size() == scan.pts.size() &&
                                  static_cast<std::int64_t>(scan.pts.size()) == scan.videoPackets &&
                                  std::adjacent_find(scan.pts.begin(), scan.pts.end(), std::greater_equal<>()) == scan.pts.end() &&
                                  !timing.variable && timing.missingFrames == 0;
        if (info_.frameRate <= 0) Fail(path, "its video stream states no frame rate");
        // Every frame is measured: a damaged header's million frames a
        // second would have a fit of a few seconds request millions.
        if (info_.frameRate < kMinFrameTicks)
            Fail(path, "its video stream states " + std::to_string(static_cast<long long>(std::llround(av_q2d(avg)))) +
                           " frames per second, more than any video has (" + std::to_string(kMaxFramesPerSecond) + " at most): the file is damaged");
        info_.videoDuration = StreamDuration(fmt, s, origin);
        info_.video = PropertiesOf(fmt, s, info_.rotation);
        if (s->start_time != AV_NOPTS_VALUE)
            info_.videoStart = std::clamp(TickTime(TicksOf(s->start_time, s->time_base) - origin), TickTime(0), info_.videoDuration);
    }

    // The audio stream the sequence plays.
    void DescribeAudio(AVFormatContext* fmt, int ai, std::int64_t origin) {
        const std::string& path = info_.name;
        AVStream* s = fmt->streams[ai];
        DecoderFor(path, s, "audio");
        if (s->codecpar->sample_rate <= 0 || s->codecpar->ch_layout.nb_channels <= 0)
            Fail(path, "its audio stream states no sample rate or channel count");
        info_.hasAudio = true;
        info_.audioStreamIndex = ai;
        info_.sampleRate = s->codecpar->sample_rate;
        info_.channels = s->codecpar->ch_layout.nb_channels;
        info_.audioDuration = StreamDuration(fmt, s, origin);
    }

    // Every audio stream that decodes, as the outputs may carry them.
    void DescribeAudioStreams(AVFormatContext* fmt, std::int64_t origin) {
        for (unsigned i = 0; i < fmt->nb_streams; ++i) {
            const AVStream* s = fmt->streams[i];
            if (!IsAudioStream(s) || s->codecpar->sample_rate <= 0 || s->codecpar->ch_layout.nb_channels <= 0) continue;
            if (!avcodec_find_decoder(s->codecpar->codec_id)) continue;
            AudioStreamInfo a;
            a.streamIndex = static_cast<int>(i);
            a.sampleRate = s->codecpar->sample_rate;
            a.channels = s->codecpar->ch_layout.nb_channels;
            if (s->codecpar->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) {
                char text[128] = {};
                if (av_channel_layout_describe(&s->codecpar->ch_layout, text, sizeof text) > 0) a.layout = text;
            }
            a.codec = avcodec_get_name(s->codecpar->codec_id);
            a.sampleFormat = s->codecpar->format;
            a.bitsPerSample = s->codecpar->bits_per_raw_sample;
            if (a.bitsPerSample <= 0) a.bitsPerSample = av_get_bits_per_sample(s->codecpar->codec_id);
            if (const AVDictionaryEntry* e = av_dict_get(s->metadata, "language", nullptr, 0)) a.language = e->value;
            a.duration = StreamDuration(fmt, s, origin);
            a.tags = TagsOf(s->metadata);
            info_.audioStreams.push_back(std::move(a));
        }
    }

    // Every stream of the file, as messages name what an output leaves out.
    void DescribeEveryStream(AVFormatContext* fmt) {
        for (unsigned i = 0; i < fmt->nb_streams; ++i) {
            const AVCodecParameters* p = fmt->streams[i]->codecpar;
            FileStream f;
            f.index = static_cast<int>(i);
            const char* kind = av_get_media_type_string(p->codec_type);
            f.kind = kind ? kind : "unknown";
            // A picture stored with the sound (an album's cover) is no video to play.
            if (fmt->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC) f.kind = "attached picture";
            f.codecKnown = p->codec_id != AV_CODEC_ID_NONE;
            f.codec = f.codecKnown ? avcodec_get_name(p->codec_id) : "";
            // Data is told apart by its tag (tmcd, gpmd), which libavcodec knows no codec of.
            if ((f.codec.empty() || p->codec_type == AVMEDIA_TYPE_DATA) && p->codec_tag != 0) {
                char tag[AV_FOURCC_MAX_STRING_SIZE] = {};
                f.codec = av_fourcc_make_string(tag, p->codec_tag);
            }
            std::string detail = f.codec.empty() ? "of an unknown codec" : f.codec;
            if (p->codec_type == AVMEDIA_TYPE_VIDEO && p->width > 0 && p->height > 0) {
                detail += ", " + std::to_string(p->width) + "x" + std::to_string(p->height);
                const AVRational rate = fmt->streams[i]->avg_frame_rate;
                if (rate.num > 0 && rate.den > 0) {
                    char fps[32];
                    std::snprintf(fps, sizeof fps, ", %.3f fps", av_q2d(rate));
                    detail += fps;
                }
            } else if (p->codec_type == AVMEDIA_TYPE_AUDIO && p->ch_layout.nb_channels > 0) {
                detail += ", " + std::to_string(p->ch_layout.nb_channels) + " channel(s)";
            }
            if (const AVDictionaryEntry* e = av_dict_get(fmt->streams[i]->metadata, "language", nullptr, 0)) detail += std::string(", ") + e->value;
            f.description = f.kind + " stream " + std::to_string(i) + " (" + detail + ")";
            info_.streams.push_back(std::move(f));
        }
    }

    // The spans cut short by damage or padded by the encoder, taken off the lengths.
    void TrimToWhatItHolds(AVFormatContext* fmt, const PacketScan& scan, std::int64_t origin, const std::atomic<bool>* cancel) {
        const std::string& path = info_.name;
        // A file cut short is as long as what it holds: that is what a fit
        // that tolerates the damage fits.
        FindCutShort(fmt, scan, origin);
        for (const auto& [index, ends] : cutShort_) {
            const TickTime end = std::max(ends.first, index == info_.videoStreamIndex ? info_.videoStart : TickTime(0));
            if (index == info_.videoStreamIndex) info_.videoDuration = std::min(info_.videoDuration, end);
            if (index == info_.audioStreamIndex) info_.audioDuration = std::min(info_.audioDuration, end);
            for (AudioStreamInfo& a : info_.audioStreams)
                if (a.streamIndex == index) a.duration = std::min(a.duration, end);
        }
        // Sound is as long as it decodes: the padding an encoder added at the
        // end, which the container counts in its length and the decoder
        // leaves out, is no part of it.
        for (const auto& [index, lastPts] : scan.padded) {
            const std::optional<SoundSpan> decoded = DecodedSound(path, index, lastPts, cancel);
            if (!decoded) continue;
            const TickTime sound(std::max<std::int64_t>(0, decoded->end - origin));
            if (index == info_.audioStreamIndex) info_.audioDuration = std::min(info_.audioDuration, sound);
            for (AudioStreamInfo& a : info_.audioStreams)
                if (a.streamIndex == index) a.duration = std::min(a.duration, sound);
        }
    }

public:
    const SourceInfo& Info() const override { return info_; }

    std::vector<StreamDamage> Damage() const override {
        std::vector<StreamDamage> out;
        const auto marks = damage_->Marks();
        for (int index : UsedStreams()) {
            StreamDamage d;
            d.kind = info_.hasVideo && index == info_.videoStreamIndex ? StreamDamage::Kind::Video : StreamDamage::Kind::Audio;
            d.stream = StreamName(index);
            if (auto m = marks.find(index); m != marks.end() && !m->second.empty()) {
                d.damaged = static_cast<std::int64_t>(m->second.size());
                d.firstDamaged = TickTime(std::max<std::int64_t>(0, *m->second.begin()));
            }
            if (auto c = cutShort_.find(index); c != cutShort_.end()) {
                d.cutShort = true;
                d.dataEnd = c->second.first;
                d.statedEnd = c->second.second;
            }
            if (d.damaged || d.cutShort) out.push_back(std::move(d));
        }
        return out;
    }

    std::unique_ptr<VideoReader> OpenVideo(int width, int height) override { return OpenVideoThreads(width, height, 0); }

    std::unique_ptr<VideoReader> OpenVideoThreads(int width, int height, int decoderThreads) override {
        if (!info_.hasVideo) Fail(info_.name, "has no video stream");
        if (width <= 0 || height <= 0) throw std::invalid_argument("video reader: size must be positive");
        StreamSetup s = VideoSetup();
        s.decoderThreads = std::max(0, decoderThreads);
        return std::make_unique<FileVideoReader>(s, width, height);
    }

    std::vector<TickTime> CleanStartTimes() const override { return cleanStarts_; }
    bool EveryPictureCleanStart() const override { return everyPictureCleanStart_; }
    std::unique_ptr<VideoPacketReader> OpenVideoPackets() override {
        if (!everyPictureCleanStart_) return nullptr;
        return std::make_unique<FilePacketReader>(VideoSetup());
    }
    std::unique_ptr<VideoGroupReader> OpenVideoGroups() override {
        if (!info_.hasVideo || info_.video.codec != "h264" || info_.variableFrameRate) return nullptr;
        return std::make_unique<FileGroupReader>(VideoSetup());
    }
    std::uint64_t ReaderIndexBytes() const override { return indexBytes_; }

    std::unique_ptr<AudioReader> OpenAudio(int sampleRate, int channels) override {
        if (!info_.hasAudio) Fail(info_.name, "has no audio stream");
        StreamSetup s = base_;
        s.stream = info_.audioStreamIndex;
        return std::make_unique<FileAudioReader>(s, sampleRate, channels, std::string());
    }

    std::unique_ptr<AudioReader> OpenAudioStream(int n, int sampleRate, int channels, const std::string& layout) override {
        if (n < 0 || n >= static_cast<int>(info_.audioStreams.size()))
            Fail(info_.name,
                 "has no audio stream " + std::to_string(n) + " (it has " + std::to_string(info_.audioStreams.size()) + ", counted from 0)");
        StreamSetup s = base_;
        s.stream = info_.audioStreams[static_cast<std::size_t>(n)].streamIndex;
        return std::make_unique<FileAudioReader>(s, sampleRate, channels, layout);
    }

private:
    // What a video reader opens, once the stream is known.
    StreamSetup VideoSetup() const {
        StreamSetup s = base_;
        s.stream = info_.videoStreamIndex;
        s.frameRate = info_.frameRate;
        // Frames on one grid (with gaps) are placed on it like those of an even stream.
        s.variableFrameRate = info_.variableFrameRate && !onGrid_;
        s.rotation = info_.rotation;
        return s;
    }

    // An index entry's cost in an open reader, measured on MP4 (the
    // analysis of a two-hour file with 517,000 entries held about 21 MB more
    // for each further reader): libavformat's 24 bytes and the demuxer's own
    // sample tables.
    static constexpr std::uint64_t kIndexEntryBytes = 40;

    // The chosen video stream and every audio stream, by index.
    std::vector<int> UsedStreams() const {
        std::vector<int> used;
        if (info_.hasVideo) used.push_back(info_.videoStreamIndex);
        for (const AudioStreamInfo& a : info_.audioStreams) used.push_back(a.streamIndex);
        return used;
    }

    std::string StreamName(int index) const {
        if (index == info_.videoStreamIndex) return "the video stream";
        if (info_.audioStreams.size() == 1) return "the audio stream";
        for (std::size_t k = 0; k < info_.audioStreams.size(); ++k)
            if (info_.audioStreams[k].streamIndex == index) return "audio stream " + std::to_string(k);
        return "stream " + std::to_string(index);
    }

    // A stream whose packets end more than kCutShortTicks before the end
    // its own header states is cut short there; where only the file states
    // a length, it is cut short when no stream reaches that length (a stream
    // may end early by design, as sound that stops before the pictures).
    // A length the demuxer guessed from the bit rate states nothing.
    static constexpr std::int64_t kCutShortTicks = kTicksPerSecond / 5;
    void FindCutShort(const AVFormatContext* fmt, const PacketScan& scan, std::int64_t origin) {
        std::map<int, TickTime> unstated;  // the ends of streams that state no length of their own
        TickTime latest;
        for (int index : UsedStreams()) {
            const AVStream* s = fmt->streams[index];
            const auto e = scan.ends.find(index);
            const TickTime end(e == scan.ends.end() ? 0 : std::max<std::int64_t>(0, TicksOf(e->second, s->time_base) - origin));
            latest = std::max(latest, end);
            const TickTime stated = StatedStreamEnd(s, origin);
            if (!(stated > TickTime(0)))
                unstated[index] = end;
            else if ((stated - end).GetTicks() > kCutShortTicks)
                cutShort_[index] = {end, stated};
        }
        if (unstated.empty()) return;
        if (fmt->duration == AV_NOPTS_VALUE || fmt->duration <= 0 || fmt->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) return;
        const TickTime file(TicksOf(fmt->duration, AV_TIME_BASE_Q));
        if ((file - latest).GetTicks() <= kCutShortTicks) return;
        for (const auto& [index, end] : unstated)
            if ((file - end).GetTicks() > kCutShortTicks) cutShort_[index] = {end, file};
    }

    SourceInfo info_;
    std::shared_ptr<DamageLedger> damage_ = std::make_shared<DamageLedger>();
    std::map<int, std::pair<TickTime, TickTime>> cutShort_;  // stream index: where its data ends, where it is stated to end
    StreamSetup base_;
    bool onGrid_ = true;
    std::vector<TickTime> cleanStarts_;
    bool everyPictureCleanStart_ = false;
    std::uint64_t indexBytes_ = 0;
};

}  // namespace

std::shared_ptr<Source> OpenFileSource(const std::string& path, const SourceOptions& options) { return std::make_shared<FileSource>(path, options); }

}  // namespace media
