#include "media/write/Writer.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string_view>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "media/read/FFmpegPtr.h"
#include "media/read/Libraries.h"
#include "media/read/Pictures.h"
#include "media/write/AvcPackets.h"
#include "media/write/MadePictures.h"
#include "media/write/MatroskaRotation.h"
#include "media/write/SegmentFile.h"

namespace media {
namespace fs = std::filesystem;

std::string LowerExtension(const std::string& path) {
    std::string ext = fs::path(path).extension().string();
    if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

namespace {

struct Container {
    const char* extension;
    const char* muxer;
    const char* videoCodec;  // null: the container holds sound only
    const char* audioCodec;
    bool faststart;
    // The source codecs written again in kind, space-separated libavcodec
    // names, where the container's muxer does not refuse them: intra and
    // mezzanine video (VideoEncodersFor) and lossless sound (AudioEncoderFor),
    // where a name ending in '_' stands for all that begin so. MXF lists no
    // codecs to ask, so its lists are exactly what it holds.
    const char* keptVideo;
    const char* keptSound;
};

// True when `name` is one of the space-separated `list`.
bool Lists(std::string_view list, const std::string& name) {
    while (!list.empty()) {
        const std::size_t space = list.find(' ');
        const std::string_view entry = list.substr(0, space);
        if (entry.back() == '_' ? name.rfind(entry, 0) == 0 : name == entry) return true;
        list = space == std::string_view::npos ? std::string_view() : list.substr(space + 1);
    }
    return false;
}

// 16-bit PCM in .wav because every player reads it; FLAC's own 16 bits for
// the same reason. "ipod" is libavformat's name for the .m4a flavour of mp4.
constexpr Container kContainers[] = {
    {"mp4", "mp4", "libx264", "aac", true, "", ""},
    {"mov", "mov", "libx264", "aac", true, "prores dnxhd ffv1 mjpeg rawvideo", "pcm_ alac"},
    {"mkv", "matroska", "libx264", "aac", false, "prores dnxhd ffv1 mjpeg rawvideo", "pcm_ flac alac"},
    {"mxf", "mxf", "mpeg2video", "pcm_s24le", false, "prores dnxhd", "pcm_s16le pcm_s24le"},
    {"webm", "webm", "libvpx-vp9", "libopus", false, "", ""},
    {"m4a", "ipod", nullptr, "aac", true, "", ""},
    {"wav", "wav", nullptr, "pcm_s16le", false, "", "pcm_"},
    {"flac", "flac", nullptr, "flac", false, "", ""},
    {"mp3", "mp3", nullptr, "libmp3lame", false, "", ""},
    {"ogg", "ogg", nullptr, "libvorbis", false, "", ""},
    {"opus", "opus", nullptr, "libopus", false, "", ""},
};

const Container* FindContainer(const std::string& output) {
    const std::string ext = LowerExtension(output);
    for (const Container& c : kContainers)
        if (ext == c.extension) return &c;
    return nullptr;
}

struct FifoFree {
    void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};
using ff::FramePtr;
using ff::PacketPtr;
using ff::SwrPtr;
using ff::SwsPtr;
using CodecContextPtr = ff::CodecPtr;
using FifoPtr = std::unique_ptr<AVAudioFifo, FifoFree>;

std::atomic<unsigned> g_temporaryCounter{0};

// Sets an encoder option when the encoder has it; other encoders go without.
void SetIfPresent(AVCodecContext* c, const char* name, const std::string& value) {
    if (!c->priv_data || !av_opt_find(c->priv_data, name, nullptr, 0, 0)) return;
    av_opt_set(c->priv_data, name, value.c_str(), 0);
}

// libvpx knows no presets; the libx264 preset names map onto its speed
// settings, from realtime at speed 8 (ultrafast) to the best at speed 0
// (veryslow). Rows are coded on several threads; with no bit rate set, the
// CRF is a constant quality.
void SetVp9Speed(AVCodecContext* c, const std::string& preset) {
    struct Speed {
        const char* preset;
        const char* deadline;
        const char* cpuUsed;
    };
    static constexpr Speed kSpeeds[] = {{"ultrafast", "realtime", "8"}, {"superfast", "realtime", "7"}, {"veryfast", "realtime", "6"},
                                        {"faster", "good", "5"},        {"fast", "good", "4"},          {"medium", "good", "3"},
                                        {"slow", "good", "2"},          {"slower", "good", "1"},        {"veryslow", "good", "0"}};
    const Speed* speed = &kSpeeds[5];
    for (const Speed& s : kSpeeds)
        if (preset == s.preset) speed = &s;
    SetIfPresent(c, "deadline", speed->deadline);
    SetIfPresent(c, "cpu-used", speed->cpuUsed);
    SetIfPresent(c, "row-mt", "1");
}

// x265's name for the level FFmpeg logs at.
const char* X265LogLevel() {
    const int level = av_log_get_level();
    if (level < AV_LOG_ERROR) return "none";
    if (level < AV_LOG_WARNING) return "error";
    if (level < AV_LOG_INFO) return "warning";
    if (level < AV_LOG_DEBUG) return "info";
    return "debug";
}

bool Supports(const AVPixelFormat* list, AVPixelFormat f) {
    if (!list) return true;
    for (; *list != AV_PIX_FMT_NONE; ++list)
        if (*list == f) return true;
    return false;
}

}  // namespace

void VuyaToYuv420(const VuyaFrame& in, const Yuv420Planes& out) {
    for (int y = 0; y + 1 < in.height; y += 2) {
        const std::uint8_t* r0 = in.pixels.data() + static_cast<std::ptrdiff_t>(y) * in.rowBytes;
        const std::uint8_t* r1 = r0 + in.rowBytes;
        std::uint8_t* y0 = out.planes[0] + static_cast<std::ptrdiff_t>(y) * out.strides[0];
        std::uint8_t* y1 = y0 + out.strides[0];
        std::uint8_t* u = out.planes[1] + static_cast<std::ptrdiff_t>(y / 2) * out.strides[1];
        std::uint8_t* v = out.planes[2] + static_cast<std::ptrdiff_t>(y / 2) * out.strides[2];
        for (int x = 0; x + 1 < in.width; x += 2) {
            const std::uint8_t* a = r0 + 4 * x;
            const std::uint8_t* b = r1 + 4 * x;
            y0[x] = a[2];
            y0[x + 1] = a[6];
            y1[x] = b[2];
            y1[x + 1] = b[6];
            v[x / 2] = static_cast<std::uint8_t>((a[0] + a[4] + b[0] + b[4] + 2) >> 2);
            u[x / 2] = static_cast<std::uint8_t>((a[1] + a[5] + b[1] + b[5] + 2) >> 2);
        }
    }
}

bool IsKnownOutput(const std::string& output) { return FindContainer(output) != nullptr; }

bool TakesMonoTracks(const std::string& output) {
    const Container* c = FindContainer(output);
    return c && c->videoCodec;
}

bool HoldsOneAudioStream(const std::string& output) {
    const Container* c = FindContainer(output);
    return c && !c->videoCodec && std::strcmp(c->muxer, "ipod") != 0;
}

std::string KnownOutputTypes() {
    std::string video, sound;
    for (const Container& c : kContainers) {
        std::string& list = c.videoCodec ? video : sound;
        list += std::string(list.empty() ? "" : ", ") + "." + c.extension;
    }
    return "use " + video + "; for sound only " + sound;
}

bool CarriesRotation(const std::string& output) {
    const Container* c = FindContainer(output);
    if (!c || !c->videoCodec) return false;
    for (const char* muxer : {"mp4", "mov", "matroska", "webm"})
        if (std::strcmp(c->muxer, muxer) == 0) return true;
    return false;
}

bool IsAudioOnlyOutput(const std::string& output) {
    const Container* c = FindContainer(output);
    return c && !c->videoCodec;
}

bool SupportsSubtitleCodec(const std::string& output, const std::string& codec) {
    const Container* c = FindContainer(output);
    const AVCodecDescriptor* d = avcodec_descriptor_get_by_name(codec.c_str());
    if (!c || !d || d->type != AVMEDIA_TYPE_SUBTITLE) return false;
    const AVOutputFormat* f = av_guess_format(c->muxer, nullptr, nullptr);
    return f && avformat_query_codec(f, d->id, FF_COMPLIANCE_NORMAL) == 1;
}

namespace {

// Whether the muxer may hold the codec: 0 is a refusal; a muxer without a
// list of its codecs (MXF) answers below 0 and is let be.
bool MayHold(const AVOutputFormat* muxer, AVCodecID id) { return avformat_query_codec(muxer, id, FF_COMPLIANCE_NORMAL) != 0; }

// The sound tracks a format asks for: its list, or one of its rate and channels.
std::vector<AudioTrackFormat> AudioTracksOf(const WriterFormat& f) {
    if (!f.audioTracks.empty()) return f.audioTracks;
    AudioTrackFormat t;
    t.sampleRate = f.sampleRate;
    t.channels = f.channels;
    return {t};
}

bool TakesRate(const AVCodec* codec, int rate) {
    if (!codec->supported_samplerates) return true;
    for (const int* s = codec->supported_samplerates; *s; ++s)
        if (*s == rate) return true;
    return false;
}

// Lossless sound (PCM at any depth, FLAC, ALAC) is written again in its own
// codec where the container takes it; the rest gets the container's default.
std::string AudioEncoderFor(const Container& container, const AVOutputFormat* muxer, const AudioTrackFormat& track, const EncodeOptions& options) {
    if (!options.audioCodec.empty()) return options.audioCodec;
    const std::string& source = track.sourceCodec;
    if (Lists(container.keptSound, source))
        if (const AVCodec* c = avcodec_find_encoder_by_name(source.c_str()); c && MayHold(muxer, c->id)) return source;
    return container.audioCodec;
}

}  // namespace

AudioTrackFormat WritableAudioTrack(const std::string& output, const EncodeOptions& options, const AudioTrackFormat& track) {
    AudioTrackFormat w = track;
    const Container* c = FindContainer(output);
    if (!c) return w;
    const AVOutputFormat* muxer = av_guess_format(c->muxer, nullptr, nullptr);
    const AVCodec* codec = avcodec_find_encoder_by_name(AudioEncoderFor(*c, muxer, track, options).c_str());
    if (std::strcmp(c->muxer, "mxf") == 0) {
        w.sampleRate = 48000;  // MXF holds 48 kHz sound only
    } else if (codec && !TakesRate(codec, track.sampleRate)) {
        // The nearest rate the encoder takes, the higher of two equally near.
        int best = 0;
        for (const int* s = codec->supported_samplerates; *s; ++s)
            if (!best || std::abs(*s - track.sampleRate) < std::abs(best - track.sampleRate) ||
                (std::abs(*s - track.sampleRate) == std::abs(best - track.sampleRate) && *s > best))
                best = *s;
        if (best) w.sampleRate = best;
    }
    // An encoder with a list of layouts (Opus) gets the listed one of the
    // track's channel count: "5.1(side)" becomes "5.1".
    if (codec && codec->ch_layouts) {
        AVChannelLayout mine{};
        const bool parsed = !track.layout.empty() && av_channel_layout_from_string(&mine, track.layout.c_str()) >= 0;
        bool listed = false;
        const AVChannelLayout* sameCount = nullptr;
        for (const AVChannelLayout* l = codec->ch_layouts; l->nb_channels; ++l) {
            if (parsed && av_channel_layout_compare(l, &mine) == 0) listed = true;
            if (!sameCount && l->nb_channels == track.channels) sameCount = l;
        }
        av_channel_layout_uninit(&mine);
        if (!listed && sameCount) {
            char text[128] = {};
            if (av_channel_layout_describe(sameCount, text, sizeof text) > 0) w.layout = text;
        }
    }
    return w;
}

struct Writer::Impl {
    std::string output, temp;
    WriterFormat format;
    const Container* container = nullptr;
    AVFormatContext* oc = nullptr;
    bool fileCreated = false, finished = false;

    CodecContextPtr venc;
    AVStream* vst = nullptr;
    // Coded pictures copied in (format.copiedVideo), stamped in frames (copyTimeBase).
    bool copying = false;
    // The display rotation Matroska's muxer leaves out, written into the
    // finished file (counter-clockwise degrees; 0: none).
    double matroskaRoll = 0;
    AVRational copyTimeBase{1, 25};
    // Packets of a source taken beside the encoded pictures (format.sourcePackets),
    // or why not; the encoder that codes the rest, so it can be opened again
    // once it has been drained ahead of a taken packet.
    bool takesPackets = false;
    std::string packetRefusal = "no source's packets were offered";
    std::string encoderName;
    EncodeOptions encodeOptions;
    std::int64_t encodedOut = 0;  // packets the encoder has given
    // Where the encoder holds no picture back: the pictures are coded on
    // threads, an encoder each (opened with one thread of its own).
    std::unique_ptr<MadePictures> made;
    bool oneThread = false;
    // H.264 beside a source's packets: the source's decoder configuration is
    // the stream's, and the pictures made carry parameter sets of their own
    // in the stream, under an id the source's do not use.
    avc::Configuration sourceAvc;
    int avcId = -1;
    bool MakesAvc() const { return takesPackets && venc && venc->codec_id == AV_CODEC_ID_H264; }
    // A piece of a video stream (format.segmentFor) goes here instead of a container.
    std::unique_ptr<SegmentFileWriter> segment;
    FramePtr vframe;          // what the encoder takes
    FramePtr yuv;             // 4:2:0 staging, when the encoder wants another format
    FramePtr sent;            // the frame handed to the encoder: a reference to vframe or to the caller's frame
    pictures::Scaler scaler;  // 4:2:0 staging, or a caller's frame, to the encoder's format
    AVColorRange range = AVCOL_RANGE_MPEG;
    AVColorSpace colorSpace = AVCOL_SPC_UNSPECIFIED;
    std::int64_t frames = 0;

    // One per sound track.
    struct AudioOut {
        CodecContextPtr enc;
        AVStream* st = nullptr;
        int channels = 0;
        FramePtr frame;
        SwrPtr swr;    // planar float to the encoder's sample format
        FifoPtr fifo;  // planar float, gathers samples into encoder-sized frames
        int frameSize = 0;
        std::int64_t samplesIn = 0, samplesEncoded = 0;
        std::vector<float> clipScratch;
        std::vector<float*> clipPointers;
        std::vector<float> convScratch;
        std::vector<std::uint8_t*> convPointers;
    };
    std::vector<AudioOut> audio;
    // The first of `audio` that each sound track asked for is written to
    // (the track's channels from there on, one or all of them an output).
    std::vector<std::size_t> audioTrackStart;

    PacketPtr pkt;

    TimedText timedText;
    std::vector<AVStream*> subtitleStreams;  // one per timedText.subtitles entry
    std::vector<std::size_t> nextCue;
    PacketPtr cuePkt;

    [[noreturn]] void Fail(const std::string& problem) const { throw std::runtime_error(output + ": " + problem); }
    // Before anything is written: a codec the container is known not to hold.
    void RefuseIfNotHeld(const AVCodec* codec, const char* kind) const {
        if (MayHold(oc->oformat, codec->id)) return;
        Fail(std::string("a .") + LowerExtension(output) + " file cannot hold " + avcodec_get_name(codec->id) + " " + kind + " (the encoder " +
             codec->name + "); choose another --" + kind + "-codec or output type");
    }

    void CheckWritable() const {
        if (finished) Fail("the file is already complete");
        if (!oc) Fail("the file was discarded after an earlier error");
    }

    void CheckIo() const {
        if (oc && oc->pb && oc->pb->error < 0) Fail("cannot write (" + ff::ErrorText(oc->pb->error) + ")");
    }

    // Frees everything; removes the temporary file unless it became the output.
    void Close() noexcept {
        if (oc) {
            if (oc->pb && !(oc->oformat->flags & AVFMT_NOFILE)) avio_closep(&oc->pb);
            avformat_free_context(oc);
            oc = nullptr;
        }
        segment.reset();
        copying = false;
        made.reset();
        venc.reset();
        audio.clear();
        vframe.reset();
        yuv.reset();
        sent.reset();
        pkt.reset();
        cuePkt.reset();
        if (fileCreated && !finished) {
            std::error_code ec;
            fs::remove(temp, ec);
        }
        fileCreated = false;
    }

    void Open(const std::string& out, const WriterFormat& f, const EncodeOptions& options);
    void OpenVideo(const EncodeOptions& options);
    int OpenVideoEncoderTrying(const std::string& name, const EncodeOptions& options, bool quiet);
    int OpenVideoEncoder(const std::string& name, const EncodeOptions& options, std::int64_t bitRate);
    void KeepSourceSettings(const AVCodec* codec);
    void SetBroadcastMpeg2();
    void SetDnxhrProfile();
    void OpenVideoStream();
    void OpenCopiedVideo();
    std::string SourcePacketDifference(const AVCodecParameters& source) const;
    void TakeSourcePackets(const EncodeOptions& options);
    void WriteSourcePacket(AVPacket& packet);
    void WriteSourceGroup(AVPacket* const* packets, const int* order, std::size_t n);
    void DrainEncoder();
    void OpenMadePictures(const EncodeOptions& options);
    void HandMade(bool all);
    void DescribeVideoStream(AVCodecID codec);
    void Mux(AVPacket* packet, AVRational from, AVStream* st);
    void OpenAudio(const AudioTrackFormat& track, const EncodeOptions& options);
    void Encode(AVCodecContext* c, AVStream* st, AVFrame* frame);
    void OpenTimedText(const TimedText& text);
    void WriteCuesUntil(quorl::TickTime t);
    void SendVideoFrame();
    void SendVideoFrame(const AVFrame& picture);
    void EncodeAudioFrames(AudioOut& out, bool flush);
    void WriteAudio(std::size_t track, const float* const* channels, std::int64_t count);
    void Finish();
};

void Writer::Impl::Open(const std::string& out, const WriterFormat& f, const EncodeOptions& options) {
    // libx264 and the AAC encoder print statistics at level "info" on every
    // file; a command-line host wants only errors.
    PrepareLibraries();
    output = out;
    format = f;
    std::error_code ec;
    if (fs::is_directory(output, ec)) Fail("is a folder, not a file name");
    // Written by renaming a temporary file over it: a device node (/dev/null,
    // /dev/full) must not be replaced by a file.
    if (fs::exists(output, ec) && !fs::is_regular_file(output, ec)) Fail("exists and is not a regular file; refusing to replace it");
    if (fs::exists(output, ec)) {
        for (const std::string& input : options.inputs) {
            std::error_code eq;
            if (fs::equivalent(output, input, eq))
                Fail("is one of the inputs; writing it would destroy the material being read (choose another output name)");
        }
    }
    const bool piece = !format.segmentFor.empty();
    container = FindContainer(piece ? format.segmentFor : output);
    if (!container) Fail("unknown output type \"." + LowerExtension(piece ? format.segmentFor : output) + "\" (" + KnownOutputTypes() + ")");
    if (!container->videoCodec) format.video = false;
    if (piece && !format.video) Fail("a piece of a video stream needs video, and \"" + format.segmentFor + "\" holds sound only");
    if (piece) format.audio = false;
    if (!format.video && !format.audio) Fail("nothing to write: no video and no audio");

    fs::path folder = fs::path(output).parent_path();
    if (folder.empty()) folder = ".";
    if (!fs::is_directory(folder, ec)) Fail("the folder \"" + folder.string() + "\" does not exist");
    // Hidden, unique per process and writer, and with the output's extension
    // (the .m4a muxer checks it).
    const fs::path name = fs::path(output).filename();
    temp = (folder / ("." + name.stem().string() + ".partial-" + std::to_string(::getpid()) + "-" + std::to_string(g_temporaryCounter.fetch_add(1)) +
                      name.extension().string()))
               .string();

    int r = avformat_alloc_output_context2(&oc, nullptr, container->muxer, temp.c_str());
    if (r < 0 || !oc) Fail("cannot set up the " + std::string(container->muxer) + " container (" + ff::ErrorText(r) + ")");
    pkt.reset(av_packet_alloc());
    if (!pkt) Fail("out of memory");
    if (piece) {
        // Coded as for the container, written as a piece: the muxer is only asked what it takes.
        OpenVideo(options);
        fileCreated = true;
        const SegmentInfo info{format.segmentFirst, format.segmentEnd, container->extension, format.frameRate};
        segment = std::make_unique<SegmentFileWriter>(temp, *vst->codecpar, info);
        return;
    }
    for (const auto& [key, value] : format.tags) av_dict_set(&oc->metadata, key.c_str(), value.c_str(), 0);
    if (format.video && format.copiedVideo)
        OpenCopiedVideo();
    else if (format.video)
        OpenVideo(options);
    if (format.audio) {
        using Layout = EncodeOptions::AudioLayout;
        const bool mono =
            options.audioLayout == Layout::MonoTracks || (options.audioLayout == Layout::Default && std::strcmp(container->muxer, "mxf") == 0);
        if (mono && !container->videoCodec) Fail("one mono track per channel needs a container of several tracks (.mxf, .mov, .mp4, .mkv, .webm)");
        for (const AudioTrackFormat& track : AudioTracksOf(format)) {
            audioTrackStart.push_back(audio.size());
            if (!mono || track.channels <= 1) {
                OpenAudio(track, options);
                continue;
            }
            AudioTrackFormat channel = track;
            channel.channels = 1;
            channel.layout = "mono";
            for (int c = 0; c < track.channels; ++c) OpenAudio(channel, options);
        }
    }
    OpenTimedText(options.timedText);

    r = avio_open(&oc->pb, temp.c_str(), AVIO_FLAG_WRITE);
    if (r < 0) Fail("cannot create a file in \"" + folder.string() + "\" (" + ff::ErrorText(r) + ")");
    fileCreated = true;
    AVDictionary* muxOptions = nullptr;
    if (container->faststart) av_dict_set(&muxOptions, "movflags", "+faststart", 0);
    // The edit list that trims the encoder's priming and padding counts in
    // the movie's time scale, a millisecond by default: a file of sound
    // alone counts in samples, so that it plays exactly the samples written.
    if (container->faststart && !format.video && format.audio && format.sampleRate > 0)
        av_dict_set_int(&muxOptions, "movie_timescale", format.sampleRate, 0);
    r = avformat_write_header(oc, &muxOptions);
    av_dict_free(&muxOptions);
    if (r < 0) Fail("cannot write the file header (" + ff::ErrorText(r) + ")");
    CheckIo();
}

// The encoders a source's own codec is written with again, in the
// containers that carry it: intra-frame and mezzanine codecs, whose files
// are made to be edited and re-encoded in kind. The rest become H.264.
struct KeptCodec {
    const char* source;  // libavcodec's codec name
    const char* encoder;
};
constexpr KeptCodec kKeptCodecs[] = {
    {"prores", "prores_ks"}, {"dnxhd", "dnxhd"}, {"ffv1", "ffv1"}, {"mjpeg", "mjpeg"}, {"rawvideo", "rawvideo"},
};

// The video encoders to try, in order: the one asked for; else the source's
// own codec where it is kept and the container takes it, then the container's default.
std::vector<std::string> VideoEncodersFor(const Container& container, const AVOutputFormat* muxer, const VideoProperties& source,
                                          const EncodeOptions& options) {
    if (!options.videoCodec.empty()) return {options.videoCodec};
    std::vector<std::string> names;
    for (const KeptCodec& k : kKeptCodecs)
        if (source.codec == k.source && Lists(container.keptVideo, source.codec))
            if (const AVCodec* c = avcodec_find_encoder_by_name(k.encoder); c && MayHold(muxer, c->id)) names.push_back(k.encoder);
    names.push_back(container.videoCodec);
    return names;
}

std::vector<std::string> VideoEncodersFor(const std::string& output, const VideoProperties& source, const EncodeOptions& options) {
    const Container* c = FindContainer(output);
    if (!c || !c->videoCodec) return {};
    return VideoEncodersFor(*c, av_guess_format(c->muxer, nullptr, nullptr), source, options);
}

void Writer::Impl::OpenVideo(const EncodeOptions& options) {
    if (format.width <= 0 || format.height <= 0) Fail("no picture size for the video");
    if (format.frameRate <= 0) Fail("no frame rate for the video");
    const std::vector<std::string> names = VideoEncodersFor(*container, oc->oformat, format.source, options);
    for (std::size_t i = 0; i < names.size(); ++i) {
        // A source codec the encoder cannot write at this size or rate (DNxHD
        // has a fixed list of them) gives way to the container's default.
        const bool last = i + 1 == names.size();
        const int r = OpenVideoEncoderTrying(names[i], options, !last);
        if (r >= 0) {
            encoderName = names[i];
            break;
        }
        if (last) Fail("cannot open the video encoder \"" + names[i] + "\" (" + ff::ErrorText(r) + ")");
        venc.reset();
    }
    if (format.sourcePackets && format.segmentFor.empty()) TakeSourcePackets(options);
    OpenVideoStream();
}

// Why the encoder's stream cannot carry the source's packets as they are
// (empty: it can): another codec, size, pixel format, profile, field order
// or stream header.
std::string Writer::Impl::SourcePacketDifference(const AVCodecParameters& source) const {
    const auto name = [](AVCodecID id) { return std::string(avcodec_get_name(id)); };
    if (source.codec_id != venc->codec_id)
        return "the output's pictures are coded as " + name(venc->codec_id) + ", the source's as " + name(source.codec_id);
    if (source.width != venc->width || source.height != venc->height) return "the output's pictures are of another size than the source's";
    const auto plain = [](int f) { return pictures::PlainTwin(static_cast<AVPixelFormat>(f)); };
    if (plain(source.format) != plain(venc->pix_fmt)) {
        const char* theirs = av_get_pix_fmt_name(static_cast<AVPixelFormat>(source.format));
        return std::string("the output's pictures are stored as ") + av_get_pix_fmt_name(venc->pix_fmt) + ", the source's as " +
               (theirs ? theirs : "unknown");
    }
    if (source.profile != FF_PROFILE_UNKNOWN && venc->profile != FF_PROFILE_UNKNOWN && source.profile != venc->profile)
        return "the output's pictures are coded in another profile than the source's";
    if (source.field_order != AV_FIELD_UNKNOWN && source.field_order != venc->field_order)
        return "the output's pictures are coded in another field order than the source's";
    // The header of codecs that keep their coding state there (FFV1's slices
    // and tables, H.264's parameter sets); the others' pictures carry all of
    // theirs, and the container's description of them is its own.
    if (venc->codec_id == AV_CODEC_ID_H264 && (sourceAvc.lengthSize == 0 || avcId < 0))
        return "the source's H.264 is not stored with a decoder configuration the pictures made can stand beside";
    const bool ownHeader = venc->codec_id == AV_CODEC_ID_FFV1 || venc->codec_id == AV_CODEC_ID_HEVC;
    const bool sameHeader =
        !ownHeader ||
        (source.extradata_size == venc->extradata_size &&
         (source.extradata_size == 0 || std::memcmp(source.extradata, venc->extradata, static_cast<std::size_t>(source.extradata_size)) == 0));
    if (!sameHeader) return "the output's stream header differs from the source's (coded with other settings)";
    return {};
}

// The source's packets are taken where the encoder, opened again to code
// every picture on its own, codes a stream they belong to.
void Writer::Impl::TakeSourcePackets(const EncodeOptions& options) {
    const AVCodec* codec = venc->codec;
    // Intra-frame codecs, and those that code each picture on its own with a group of one.
    const AVCodecDescriptor* d = codec ? avcodec_descriptor_get(codec->id) : nullptr;
    const bool intra = d && ((d->props & AV_CODEC_PROP_INTRA_ONLY) || codec->id == AV_CODEC_ID_FFV1 || codec->id == AV_CODEC_ID_H264 ||
                             codec->id == AV_CODEC_ID_HEVC);
    if (!intra) {
        packetRefusal = std::string("the output's pictures (") + avcodec_get_name(venc->codec_id) + ") are coded in groups, not each on its own";
        return;
    }
    // Another codec is told at once, without opening the encoder again.
    if (format.sourcePackets->codec_id != venc->codec_id) {
        packetRefusal = SourcePacketDifference(*format.sourcePackets);
        return;
    }
    if (venc->codec_id == AV_CODEC_ID_H264) {
        sourceAvc = avc::ConfigurationOf(*format.sourcePackets);
        avcId = avc::FreeParameterSetId(sourceAvc);
    }
    CodecContextPtr plain = std::move(venc);
    takesPackets = true;
    encodeOptions = options;
    const int r = OpenVideoEncoderTrying(encoderName, options, true);
    packetRefusal = r < 0 ? "the encoder cannot code pictures one by one" : SourcePacketDifference(*format.sourcePackets);
    if (packetRefusal.empty()) return OpenMadePictures(options);
    takesPackets = false;
    venc = std::move(plain);
}

// An encoder that codes each picture into a packet at once codes the
// pictures to make on threads, one encoder each: the pictures of one
// dissolve and the next side by side, on the cores the copying leaves idle.
// Those that hold pictures back (FFV1's slices, libx264's look-ahead) code
// them in turn, and are drained ahead of every packet taken.
void Writer::Impl::OpenMadePictures(const EncodeOptions& options) {
    if (venc->codec->capabilities & AV_CODEC_CAP_DELAY) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    const int count = std::clamp(options.threads > 0 ? options.threads : cpus, 1, 16);
    CodecContextPtr checked = std::move(venc);
    std::vector<CodecContextPtr> encoders;
    oneThread = true;
    for (int i = 0; i < count; ++i) {
        const int r = OpenVideoEncoderTrying(encoderName, options, true);
        if (r < 0 || !SourcePacketDifference(*format.sourcePackets).empty()) break;
        encoders.push_back(std::move(venc));
    }
    oneThread = false;
    venc = std::move(checked);
    if (static_cast<int>(encoders.size()) == count) made = std::make_unique<MadePictures>(std::move(encoders));
}

// The made pictures and taken packets ready, in frame order, into the file.
void Writer::Impl::HandMade(bool all) {
    made->Hand(
        [this](std::int64_t index, AVPacket& packet) {
            packet.pts = index;
            packet.dts = index - format.decodeDelay;
            packet.duration = 1;
            packet.flags |= AV_PKT_FLAG_KEY;
            Mux(&packet, venc->time_base, vst);
            av_packet_unref(&packet);
        },
        all);
}

// DNxHD's profiles are nominal bit rates (in whole Mbit/s) for each picture
// size and rate, and a file states the rate its frames make, a few percent
// above: 720p25 "90 Mbit/s" is 91.75 Mbit/s. The encoder is tried at the
// whole rates near the stated one, nearest first; the rest of the codecs at
// their own settings. `quiet`: the refusals are not logged.
int Writer::Impl::OpenVideoEncoderTrying(const std::string& name, const EncodeOptions& options, bool quiet) {
    const VideoProperties& src = format.source;
    std::vector<std::int64_t> rates{0};
    if (name == "dnxhd" && src.codec == "dnxhd" && src.profile == 0 && src.bitRate > 0) {
        rates.clear();
        const double mbps = static_cast<double>(src.bitRate) / 1e6;
        for (std::int64_t m = static_cast<std::int64_t>(mbps * 0.9); m <= static_cast<std::int64_t>(mbps * 1.05) + 1; ++m) rates.push_back(m);
        std::sort(rates.begin(), rates.end(), [&](std::int64_t a, std::int64_t b) { return std::abs(a - mbps) < std::abs(b - mbps); });
    }
    const int level = av_log_get_level();
    int r = AVERROR(EINVAL);
    for (std::size_t k = 0; k < rates.size(); ++k) {
        venc.reset();
        if (quiet || k + 1 < rates.size()) av_log_set_level(AV_LOG_QUIET);
        r = OpenVideoEncoder(name, options, rates[k] * 1000000);
        av_log_set_level(level);
        if (r >= 0) return r;
    }
    return r;
}

int Writer::Impl::OpenVideoEncoder(const std::string& name, const EncodeOptions& options, std::int64_t bitRate) {
    const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
    if (!codec || codec->type != AVMEDIA_TYPE_VIDEO) Fail("no video encoder named \"" + name + "\"");
    RefuseIfNotHeld(codec, "video");
    const VideoProperties& src = format.source;
    range = src.colorRange == AVCOL_RANGE_JPEG ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    // The source's own pixel format where the encoder takes it, else the
    // nearest it takes; a source that states none (the demo) is written 4:2:0.
    AVPixelFormat pixelFormat = AV_PIX_FMT_NONE;
    if (src.pixelFormat >= 0)
        pixelFormat = pictures::EncoderFormatFor(codec->pix_fmts, static_cast<AVPixelFormat>(src.pixelFormat), range);
    else
        pixelFormat = Supports(codec->pix_fmts, AV_PIX_FMT_YUV420P) ? AV_PIX_FMT_YUV420P : codec->pix_fmts[0];
    // MXF's MPEG-2 is the broadcast long-GOP kind: 4:2:2, 8 bits, limited range.
    const bool broadcastMpeg2 = codec->id == AV_CODEC_ID_MPEG2VIDEO && std::strcmp(container->muxer, "mxf") == 0;
    if (broadcastMpeg2) {
        pixelFormat = AV_PIX_FMT_YUV422P;
        range = AVCOL_RANGE_MPEG;
    }
    if (pictures::PlainTwin(pixelFormat) != pixelFormat) range = AVCOL_RANGE_JPEG;
    // Pictures that change colour model on the way (RGB to YUV or back) get
    // the matrix they are converted with: BT.601 for standard definition,
    // BT.709 above; RGB is full range, YUV made from it limited.
    colorSpace = static_cast<AVColorSpace>(src.colorSpace);
    const auto isRgb = [](int f) {
        const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f));
        return d && (d->flags & AV_PIX_FMT_FLAG_RGB);
    };
    if (src.pixelFormat >= 0 && isRgb(src.pixelFormat) != isRgb(pixelFormat)) {
        if (isRgb(pixelFormat)) {
            colorSpace = AVCOL_SPC_RGB;
            range = AVCOL_RANGE_JPEG;
        } else {
            colorSpace = format.height > 576 ? AVCOL_SPC_BT709 : AVCOL_SPC_SMPTE170M;
            range = AVCOL_RANGE_MPEG;
        }
    }
    // Subsampled chroma needs whole blocks, and libx264 refuses an odd size outright.
    if (const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(pixelFormat);
        d && ((d->log2_chroma_w && format.width % 2) || (d->log2_chroma_h && format.height % 2)))
        Fail("the picture size " + std::to_string(format.width) + "x" + std::to_string(format.height) + " is odd; " +
             (d->log2_chroma_h ? "4:2:0" : "4:2:2") + " video needs an even " + (d->log2_chroma_h ? "width and height" : "width"));

    venc.reset(avcodec_alloc_context3(codec));
    if (!venc) Fail("out of memory");
    // One tick of the time base is one frame: frame k is stamped k. Every common
    // rate reduces to a small fraction (1/25, 1001/30000, ...).
    int num = 0, den = 0;
    av_reduce(&num, &den, format.frameRate, quorl::kTicksPerSecond, INT_MAX);
    venc->time_base = AVRational{num, den};
    venc->framerate = AVRational{den, num};
    venc->width = format.width;
    venc->height = format.height;
    // The source states its aspect as shown; the pictures are coded before their turn.
    venc->sample_aspect_ratio = src.sarNum > 0 && src.sarDen > 0 ? AVRational{src.sarNum, src.sarDen} : AVRational{1, 1};
    if (src.rotation == 90 || src.rotation == 270) std::swap(venc->sample_aspect_ratio.num, venc->sample_aspect_ratio.den);
    venc->pix_fmt = pixelFormat;
    venc->color_range = range;
    venc->color_primaries = static_cast<AVColorPrimaries>(src.colorPrimaries);
    venc->color_trc = static_cast<AVColorTransferCharacteristic>(src.colorTransfer);
    venc->colorspace = colorSpace;
    // Motion JPEG is full range by its standard; limited-range pictures stay as they are, marked so.
    if (codec->id == AV_CODEC_ID_MJPEG && range != AVCOL_RANGE_JPEG) venc->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;
    venc->chroma_sample_location = static_cast<AVChromaLocation>(src.chromaLocation);
    venc->field_order = static_cast<AVFieldOrder>(src.fieldOrder);
    // Interlaced pictures are coded as fields, so each field stays whole.
    if (src.fieldOrder > AV_FIELD_PROGRESSIVE) venc->flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
    venc->thread_count = options.threads > 0 ? options.threads : 0;
    const bool avcBeside = takesPackets && codec->id == AV_CODEC_ID_H264;
    if ((oc->oformat->flags & AVFMT_GLOBALHEADER) && !avcBeside) venc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    SetIfPresent(venc.get(), "crf", std::to_string(options.crf));
    SetIfPresent(venc.get(), "preset", options.preset);
    if (codec->id == AV_CODEC_ID_VP9) SetVp9Speed(venc.get(), options.preset);
    // libx265 prints its own lines to stderr, past FFmpeg's log level: it gets the same level.
    if (codec->id == AV_CODEC_ID_HEVC) SetIfPresent(venc.get(), "x265-params", std::string("log-level=") + X265LogLevel());
    if (broadcastMpeg2) {
        SetBroadcastMpeg2();
    } else if (std::strcmp(container->muxer, "mxf") == 0) {
        // MXF indexes H.264 and the rest in coding order without reordering them back: no B-frames there.
        venc->max_b_frames = 0;
    }
    if (src.codec == avcodec_get_name(codec->id))
        KeepSourceSettings(codec);
    else if (codec->id == AV_CODEC_ID_DNXHD)
        SetDnxhrProfile();
    if (bitRate > 0) venc->bit_rate = bitRate;
    // Beside packets of a source: every picture coded on its own. An encoder
    // that holds pictures on its threads is drained ahead of each packet taken.
    if (takesPackets) venc->gop_size = 1;
    if (oneThread) venc->thread_count = 1;
    if (avcBeside) {
        // The source's profile and level, every picture an IDR picture with
        // its parameter sets before it, under an id of their own.
        SetIfPresent(venc.get(), "x264-params", "keyint=1:sps-id=" + std::to_string(avcId));
        venc->profile = format.sourcePackets->profile;
        venc->level = format.sourcePackets->level;
    }
    return avcodec_open2(venc.get(), codec, nullptr);
}

// MPEG-2 4:2:2 long GOP at 50 Mbit/s as broadcasters take it in MXF:
// 422 profile at high level, a constant rate held by a 17.8 Mbit buffer,
// closed GOPs of 12 (IBBPBBPBBPBP) with 2 B-frames (the MXF muxer indexes MPEG-2's
// reordering), 10-bit DC precision, non-linear quantiser and the intra VLC
// table. Interlaced pictures are coded as fields by the flags set above.
void Writer::Impl::SetBroadcastMpeg2() {
    constexpr std::int64_t kRate = 50000000;
    constexpr int kBuffer = 17825792;
    venc->profile = FF_PROFILE_MPEG2_422;
    venc->level = 2;  // high
    venc->bit_rate = kRate;
    venc->rc_min_rate = kRate;
    venc->rc_max_rate = kRate;
    venc->rc_buffer_size = kBuffer;
    venc->rc_initial_buffer_occupancy = kBuffer;
    venc->gop_size = 12;
    venc->max_b_frames = 2;
    venc->flags |= AV_CODEC_FLAG_CLOSED_GOP;
    // Without it a closed GOP ends early, on the last whole run of B-frames and their P (10 frames).
    SetIfPresent(venc.get(), "mpv_flags", "+strict_gop");
    venc->intra_dc_precision = 2;
    venc->qmax = 28;  // the most the encoder's non-linear quantiser takes
    SetIfPresent(venc.get(), "non_linear_quant", "1");
    SetIfPresent(venc.get(), "intra_vlc", "1");
    SetIfPresent(venc.get(), "sc_threshold", "1000000000");
}

// DNxHD asked for from another codec: its profiles proper are fixed pairs of
// size and bit rate, so DNxHR, which takes any size, at the quality of the
// pixel format: HQ for 8-bit 4:2:2, HQX for 10-bit 4:2:2, 444 above.
void Writer::Impl::SetDnxhrProfile() {
    int profile = FF_PROFILE_DNXHR_HQ;
    const char* name = "dnxhr_hq";
    if (venc->pix_fmt == AV_PIX_FMT_YUV422P10) {
        profile = FF_PROFILE_DNXHR_HQX;
        name = "dnxhr_hqx";
    } else if (venc->pix_fmt == AV_PIX_FMT_YUV444P10 || venc->pix_fmt == AV_PIX_FMT_GBRP10) {
        profile = FF_PROFILE_DNXHR_444;
        name = "dnxhr_444";
    }
    SetIfPresent(venc.get(), "profile", name);
    venc->profile = profile;
}

// A source's own codec is written again with the source's profile (ProRes
// 422 HQ stays HQ, DNxHR HQX stays HQX) and, for DNxHD, whose profiles are
// bit rates, its bit rate.
void Writer::Impl::KeepSourceSettings(const AVCodec* codec) {
    const VideoProperties& src = format.source;
    switch (codec->id) {
        case AV_CODEC_ID_PRORES:
        case AV_CODEC_ID_DNXHD:
            // The encoders take it as an option of their own; the stream states it too (MXF needs it).
            if (src.profile >= 0 && venc->priv_data && av_opt_find(venc->priv_data, "profile", nullptr, 0, 0)) {
                av_opt_set_int(venc->priv_data, "profile", src.profile, 0);
                venc->profile = src.profile;
            }
            if (codec->id == AV_CODEC_ID_DNXHD && src.bitRate > 0) venc->bit_rate = src.bitRate;
            break;
        case AV_CODEC_ID_FFV1:
            // Version 3 codes slices that the encoder runs on several threads, each checked by a CRC.
            venc->level = 3;
            SetIfPresent(venc.get(), "slicecrc", "1");
            break;
        case AV_CODEC_ID_MJPEG:
            // A fixed quantiser (2: near the best) rather than the encoder's default 200 kbit/s.
            venc->flags |= AV_CODEC_FLAG_QSCALE;
            venc->global_quality = FF_QP2LAMBDA * 2;
            break;
        default:
            break;
    }
}

void Writer::Impl::OpenVideoStream() {
    vst = avformat_new_stream(oc, nullptr);
    if (!vst) Fail("out of memory");
    avcodec_parameters_from_context(vst->codecpar, venc.get());
    if (MakesAvc()) {
        // The source's decoder configuration, which its packets need.
        const AVCodecParameters& p = *format.sourcePackets;
        av_freep(&vst->codecpar->extradata);
        vst->codecpar->extradata = static_cast<std::uint8_t*>(av_mallocz(static_cast<std::size_t>(p.extradata_size) + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!vst->codecpar->extradata) Fail("out of memory");
        std::memcpy(vst->codecpar->extradata, p.extradata, static_cast<std::size_t>(p.extradata_size));
        vst->codecpar->extradata_size = p.extradata_size;
    }
    DescribeVideoStream(venc->codec_id);
    vst->time_base = venc->time_base;
    vst->avg_frame_rate = venc->framerate;
    vst->sample_aspect_ratio = venc->sample_aspect_ratio;

    vframe.reset(av_frame_alloc());
    sent.reset(av_frame_alloc());
    if (!vframe || !sent) Fail("out of memory");
    vframe->format = venc->pix_fmt;
    vframe->width = format.width;
    vframe->height = format.height;
    if (av_frame_get_buffer(vframe.get(), 0) < 0) Fail("out of memory");
    if (pictures::PlainTwin(venc->pix_fmt) != AV_PIX_FMT_YUV420P) {
        yuv.reset(av_frame_alloc());
        if (!yuv) Fail("out of memory");
        yuv->format = AV_PIX_FMT_YUV420P;
        yuv->width = format.width;
        yuv->height = format.height;
        if (av_frame_get_buffer(yuv.get(), 0) < 0) Fail("out of memory");
    }
}

// The stream of pictures coded elsewhere, in the time base an encoder of
// this rate would have (one tick a frame), described as OpenVideoStream
// describes an encoded one.
void Writer::Impl::OpenCopiedVideo() {
    const AVCodecParameters& p = *format.copiedVideo;
    if (p.codec_type != AVMEDIA_TYPE_VIDEO) Fail("the pictures to copy are not video");
    if (format.frameRate <= 0) Fail("no frame rate for the video");
    if (p.width != format.width || p.height != format.height)
        Fail("the pictures to copy are " + std::to_string(p.width) + "x" + std::to_string(p.height) + ", not " + std::to_string(format.width) + "x" +
             std::to_string(format.height));
    vst = avformat_new_stream(oc, nullptr);
    if (!vst) Fail("out of memory");
    if (avcodec_parameters_copy(vst->codecpar, &p) < 0) Fail("out of memory");
    int num = 0, den = 0;
    av_reduce(&num, &den, format.frameRate, quorl::kTicksPerSecond, INT_MAX);
    copyTimeBase = AVRational{num, den};
    copying = true;
    range = p.color_range == AVCOL_RANGE_JPEG ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    colorSpace = p.color_space;
    DescribeVideoStream(p.codec_id);
    vst->time_base = copyTimeBase;
    vst->avg_frame_rate = AVRational{den, num};
    vst->sample_aspect_ratio = p.sample_aspect_ratio;
}

void Writer::Impl::DescribeVideoStream(AVCodecID codec) {
    const VideoProperties& src = format.source;
    // QuickTime's muxer tags 1080-line 10-bit 4:2:2 H.264 as AVC-Intra (ai12,
    // ai15, ...), and decoders then read it as AVC-Intra, without the stream's
    // own headers: this is plain AVC. The muxer keeps a tag it is given only
    // below normal strictness.
    if (codec == AV_CODEC_ID_H264 && std::strcmp(container->muxer, "mov") == 0) {
        vst->codecpar->codec_tag = MKTAG('a', 'v', 'c', '1');
        oc->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;
    }
    // HEVC in MP4 and QuickTime as Apple's players take it: parameter sets in the
    // sample description only (hvc1), not the muxer's default hev1.
    if (codec == AV_CODEC_ID_HEVC && (std::strcmp(container->muxer, "mp4") == 0 || std::strcmp(container->muxer, "mov") == 0))
        vst->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');
    if (src.rotation != 0) {
        // The same matrix as the source's: av_display_rotation_get reads the
        // counter-clockwise angle, the opposite of what av_display_rotation_set is given.
        auto* matrix = reinterpret_cast<std::int32_t*>(av_stream_new_side_data(vst, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(std::int32_t)));
        if (!matrix) Fail("out of memory");
        av_display_rotation_set(matrix, src.rotation);
        if (std::strcmp(container->muxer, "matroska") == 0 || std::strcmp(container->muxer, "webm") == 0)
            matroskaRoll = av_display_rotation_get(matrix);
    }
    for (const auto& [key, value] : src.tags) av_dict_set(&vst->metadata, key.c_str(), value.c_str(), 0);
    if (!src.timecode.empty()) {
        // On the picture stream (QuickTime writes it as a tmcd track) and on the
        // file (Matroska keeps it as a tag).
        av_dict_set(&vst->metadata, "timecode", src.timecode.c_str(), 0);
        av_dict_set(&oc->metadata, "timecode", src.timecode.c_str(), 0);
    }
}

void Writer::Impl::OpenAudio(const AudioTrackFormat& track, const EncodeOptions& options) {
    const std::string name = AudioEncoderFor(*container, oc->oformat, track, options);
    const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
    if (!codec || codec->type != AVMEDIA_TYPE_AUDIO) Fail("no audio encoder named \"" + name + "\"");
    RefuseIfNotHeld(codec, "audio");
    if (track.sampleRate <= 0 || track.channels <= 0) Fail("no sample rate or channel count for the audio");

    AudioOut& out = audio.emplace_back();
    out.channels = track.channels;
    out.enc.reset(avcodec_alloc_context3(codec));
    CodecContextPtr& aenc = out.enc;
    if (!aenc) Fail("out of memory");
    // Planar float is what arrives; among the rest, 16-bit integer keeps PCM and
    // FLAC at the size every player expects, unless the source's samples are
    // deeper: then 32-bit integer, which carries 24 bits exactly.
    const bool deep = track.bitsPerSample > 16;
    AVSampleFormat chosen = AV_SAMPLE_FMT_NONE;
    static constexpr AVSampleFormat kShallow[] = {AV_SAMPLE_FMT_FLTP, AV_SAMPLE_FMT_FLT, AV_SAMPLE_FMT_S16,
                                                  AV_SAMPLE_FMT_S16P, AV_SAMPLE_FMT_S32, AV_SAMPLE_FMT_S32P};
    static constexpr AVSampleFormat kDeep[] = {AV_SAMPLE_FMT_FLTP, AV_SAMPLE_FMT_FLT, AV_SAMPLE_FMT_S32,
                                               AV_SAMPLE_FMT_S32P, AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_S16P};
    for (AVSampleFormat want : deep ? kDeep : kShallow) {
        if (!codec->sample_fmts) {
            chosen = AV_SAMPLE_FMT_FLTP;
            break;
        }
        for (const AVSampleFormat* s = codec->sample_fmts; *s != AV_SAMPLE_FMT_NONE; ++s)
            if (*s == want) chosen = want;
        if (chosen != AV_SAMPLE_FMT_NONE) break;
    }
    if (chosen == AV_SAMPLE_FMT_NONE) chosen = codec->sample_fmts[0];
    if (!TakesRate(codec, track.sampleRate)) Fail("the audio encoder \"" + name + "\" cannot encode " + std::to_string(track.sampleRate) + " Hz");
    aenc->sample_fmt = chosen;
    aenc->sample_rate = track.sampleRate;
    if (track.layout.empty() || av_channel_layout_from_string(&aenc->ch_layout, track.layout.c_str()) < 0 ||
        aenc->ch_layout.nb_channels != track.channels) {
        av_channel_layout_uninit(&aenc->ch_layout);
        av_channel_layout_default(&aenc->ch_layout, track.channels);
    }
    if (deep && av_get_bytes_per_sample(chosen) >= 4 && track.bitsPerSample <= 32) aenc->bits_per_raw_sample = track.bitsPerSample;
    aenc->time_base = AVRational{1, track.sampleRate};
    aenc->bit_rate = options.audioBitRate;
    aenc->thread_count = 0;
    if (oc->oformat->flags & AVFMT_GLOBALHEADER) aenc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int r = avcodec_open2(aenc.get(), codec, nullptr);
    if (r < 0) Fail("cannot open the audio encoder \"" + name + "\" (" + ff::ErrorText(r) + ")");

    out.st = avformat_new_stream(oc, nullptr);
    if (!out.st) Fail("out of memory");
    avcodec_parameters_from_context(out.st->codecpar, aenc.get());
    out.st->time_base = aenc->time_base;
    for (const auto& [key, value] : track.tags) av_dict_set(&out.st->metadata, key.c_str(), value.c_str(), 0);
    if (!track.language.empty()) av_dict_set(&out.st->metadata, "language", track.language.c_str(), 0);

    // PCM takes frames of any size; 4096 samples keeps the packet count low.
    out.frameSize = (aenc->frame_size > 0 && !(codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE)) ? aenc->frame_size : 4096;
    out.frame.reset(av_frame_alloc());
    if (!out.frame) Fail("out of memory");
    out.frame->format = aenc->sample_fmt;
    out.frame->sample_rate = aenc->sample_rate;
    out.frame->nb_samples = out.frameSize;
    if (av_channel_layout_copy(&out.frame->ch_layout, &aenc->ch_layout) < 0) Fail("out of memory");
    if (av_frame_get_buffer(out.frame.get(), 0) < 0) Fail("out of memory");
    out.fifo.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, track.channels, out.frameSize * 2));
    if (!out.fifo) Fail("out of memory");
    if (chosen != AV_SAMPLE_FMT_FLTP) {
        SwrContext* s = nullptr;
        r = swr_alloc_set_opts2(&s, &aenc->ch_layout, chosen, track.sampleRate, &aenc->ch_layout, AV_SAMPLE_FMT_FLTP, track.sampleRate, 0, nullptr);
        out.swr.reset(s);
        if (r < 0 || !out.swr || swr_init(out.swr.get()) < 0) Fail("cannot convert audio for the encoder \"" + name + "\"");
        out.convScratch.resize(static_cast<std::size_t>(out.frameSize) * track.channels);
        out.convPointers.resize(track.channels);
        for (int c = 0; c < track.channels; ++c)
            out.convPointers[c] = reinterpret_cast<std::uint8_t*>(out.convScratch.data() + static_cast<std::size_t>(c) * out.frameSize);
    }
}

void Writer::Impl::Encode(AVCodecContext* c, AVStream* st, AVFrame* frame) {
    int r = avcodec_send_frame(c, frame);
    if (r < 0) Fail("encoding failed (" + ff::ErrorText(r) + ")");
    for (;;) {
        r = avcodec_receive_packet(c, pkt.get());
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
        if (r < 0) Fail("encoding failed (" + ff::ErrorText(r) + ")");
        // Each picture lasts one frame; without it the last frame of the file
        // would have no length and the file would end a frame early.
        if (c == venc.get() && pkt->duration == 0) pkt->duration = 1;
        if (c == venc.get() && takesPackets && pkt->dts != AV_NOPTS_VALUE) pkt->dts -= format.decodeDelay;
        if (c == venc.get()) ++encodedOut;
        if (c == venc.get() && MakesAvc() && !avc::ToLengthPrefixed(*pkt, sourceAvc.lengthSize))
            Fail("a picture made is too long for the source's NAL unit lengths");
        if (segment && c == venc.get()) {
            segment->Write(*pkt);
            av_packet_unref(pkt.get());
            continue;
        }
        Mux(pkt.get(), c->time_base, st);
    }
}

// A packet stamped in `from` into the file, on stream `st`.
void Writer::Impl::Mux(AVPacket* packet, AVRational from, AVStream* st) {
    av_packet_rescale_ts(packet, from, st->time_base);
    packet->stream_index = st->index;
    // Cues go in just ahead of the pictures and sound of their time, so the
    // muxer interleaves them without holding the whole programme back.
    if (!subtitleStreams.empty()) {
        const std::int64_t ts = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
        if (ts != AV_NOPTS_VALUE)
            WriteCuesUntil(quorl::TickTime(av_rescale(ts, static_cast<std::int64_t>(st->time_base.num) * quorl::kTicksPerSecond, st->time_base.den)));
    }
    const int r = av_interleaved_write_frame(oc, packet);
    if (r < 0) Fail("cannot write (" + ff::ErrorText(r) + ")");
    CheckIo();
}

// Chapters are set before the header (mp4 writes them at the end, mkv at the
// start); each subtitle stream keeps the codec and header it came with.
void Writer::Impl::OpenTimedText(const TimedText& text) {
    timedText = text;
    auto ticksPerMs = quorl::kTicksPerSecond / 1000;
    if (!timedText.chapters.empty()) {
        oc->chapters = static_cast<AVChapter**>(av_calloc(timedText.chapters.size(), sizeof(AVChapter*)));
        if (!oc->chapters) Fail("out of memory");
        for (const CarriedChapter& c : timedText.chapters) {
            AVChapter* ch = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
            if (!ch) Fail("out of memory");
            oc->chapters[oc->nb_chapters++] = ch;
            ch->id = oc->nb_chapters;
            ch->time_base = AVRational{1, 1000};
            ch->start = av_rescale_rnd(c.start.GetTicks(), 1, ticksPerMs, AV_ROUND_NEAR_INF);
            ch->end = std::max(ch->start, av_rescale_rnd(c.end.GetTicks(), 1, ticksPerMs, AV_ROUND_NEAR_INF));
            if (!c.title.empty()) av_dict_set(&ch->metadata, "title", c.title.c_str(), 0);
        }
    }
    for (const CarriedSubtitles& sub : timedText.subtitles) {
        if (!SupportsSubtitleCodec(output, sub.codec)) Fail("cannot hold " + sub.codec + " subtitles");
        AVStream* st = avformat_new_stream(oc, nullptr);
        if (!st) Fail("out of memory");
        st->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
        st->codecpar->codec_id = avcodec_descriptor_get_by_name(sub.codec.c_str())->id;
        if (!sub.extradata.empty()) {
            st->codecpar->extradata = static_cast<std::uint8_t*>(av_mallocz(sub.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
            if (!st->codecpar->extradata) Fail("out of memory");
            std::memcpy(st->codecpar->extradata, sub.extradata.data(), sub.extradata.size());
            st->codecpar->extradata_size = static_cast<int>(sub.extradata.size());
        }
        st->time_base = AVRational{1, 1000};
        if (!sub.language.empty()) av_dict_set(&st->metadata, "language", sub.language.c_str(), 0);
        subtitleStreams.push_back(st);
        nextCue.push_back(0);
    }
    if (!subtitleStreams.empty()) {
        cuePkt.reset(av_packet_alloc());
        if (!cuePkt) Fail("out of memory");
    }
}

// Every cue starting at or before `t` not yet written.
void Writer::Impl::WriteCuesUntil(quorl::TickTime t) {
    for (std::size_t k = 0; k < subtitleStreams.size(); ++k) {
        AVStream* st = subtitleStreams[k];
        const auto& cues = timedText.subtitles[k].cues;
        auto toPts = [st](quorl::TickTime x) {
            return av_rescale_rnd(x.GetTicks(), st->time_base.den, static_cast<std::int64_t>(st->time_base.num) * quorl::kTicksPerSecond,
                                  AV_ROUND_NEAR_INF);
        };
        for (; nextCue[k] < cues.size() && cues[nextCue[k]].start <= t; ++nextCue[k]) {
            const CarriedCue& cue = cues[nextCue[k]];
            av_packet_unref(cuePkt.get());
            if (av_new_packet(cuePkt.get(), static_cast<int>(cue.data.size())) < 0) Fail("out of memory");
            if (!cue.data.empty()) std::memcpy(cuePkt->data, cue.data.data(), cue.data.size());
            cuePkt->stream_index = st->index;
            cuePkt->pts = cuePkt->dts = toPts(cue.start);
            cuePkt->duration = std::max<std::int64_t>(toPts(cue.end) - cuePkt->pts, 1);
            cuePkt->flags |= AV_PKT_FLAG_KEY;
            int r = av_interleaved_write_frame(oc, cuePkt.get());
            if (r < 0) Fail("cannot write (" + ff::ErrorText(r) + ")");
        }
    }
}

void Writer::Impl::SendVideoFrame() {
    if (yuv) scaler.Scale(*yuv, range, *vframe, range);
    SendVideoFrame(*vframe);
}

// The encoder gets its own reference, stamped and described as the stream
// is: a decoded frame's picture type would make libx264 place keyframes
// where the source had them, and its side data (captions, the source's
// encoder settings) belongs to the source.
void Writer::Impl::SendVideoFrame(const AVFrame& picture) {
    av_frame_unref(sent.get());
    if (av_frame_ref(sent.get(), &picture) < 0) Fail("out of memory");
    AVFrame* f = sent.get();
    // Each call removes every entry of its type: a frame may hold several of
    // one (an H.264 stream's SEI messages at every keyframe).
    while (f->nb_side_data > 0) av_frame_remove_side_data(f, f->side_data[f->nb_side_data - 1]->type);
    f->format = venc->pix_fmt;
    f->pts = frames;
    f->pict_type = AV_PICTURE_TYPE_NONE;
    f->key_frame = 0;
    f->color_range = venc->color_range;
    f->color_primaries = venc->color_primaries;
    f->color_trc = venc->color_trc;
    f->colorspace = venc->colorspace;
    f->chroma_location = venc->chroma_sample_location;
    f->sample_aspect_ratio = venc->sample_aspect_ratio;
    if (venc->field_order > AV_FIELD_PROGRESSIVE) {
        f->interlaced_frame = 1;
        f->top_field_first = venc->field_order == AV_FIELD_TT || venc->field_order == AV_FIELD_TB;
    }
    if (made)
        made->Code(*f);
    else
        Encode(venc.get(), vst, f);
    av_frame_unref(f);
    ++frames;
    if (made) HandMade(false);
}

void Writer::Impl::EncodeAudioFrames(AudioOut& out, bool flush) {
    for (;;) {
        int available = av_audio_fifo_size(out.fifo.get());
        if (available == 0 || (available < out.frameSize && !flush)) return;
        const int n = std::min(available, out.frameSize);
        if (av_frame_make_writable(out.frame.get()) < 0) Fail("out of memory");
        if (out.swr) {
            if (av_audio_fifo_read(out.fifo.get(), reinterpret_cast<void**>(out.convPointers.data()), n) != n) Fail("audio buffer error");
            const std::uint8_t** in = const_cast<const std::uint8_t**>(out.convPointers.data());
            if (swr_convert(out.swr.get(), out.frame->data, n, in, n) != n) Fail("audio conversion failed");
        } else if (av_audio_fifo_read(out.fifo.get(), reinterpret_cast<void**>(out.frame->data), n) != n) {
            Fail("audio buffer error");
        }
        out.frame->nb_samples = n;
        out.frame->pts = out.samplesEncoded;
        Encode(out.enc.get(), out.st, out.frame.get());
        out.samplesEncoded += n;
        out.frame->nb_samples = out.frameSize;
    }
}

void Writer::Impl::Finish() {
    CheckWritable();
    for (AudioOut& out : audio) {
        // The last frame may be short: AAC, FLAC and PCM all accept that, and
        // padding it would make the sound longer than what was written.
        EncodeAudioFrames(out, true);
        Encode(out.enc.get(), out.st, nullptr);
    }
    if (made) {
        HandMade(true);
        made.reset();
    }
    if (venc) Encode(venc.get(), vst, nullptr);
    std::error_code ec;
    if (segment) {
        if (frames != format.segmentEnd - format.segmentFirst)
            Fail(std::to_string(frames) + " pictures written of the " + std::to_string(format.segmentEnd - format.segmentFirst) + " the piece holds");
        segment->Close();
        segment.reset();
        fs::rename(temp, output, ec);
        if (ec) Fail("cannot rename the finished file into place (" + ec.message() + ")");
        finished = true;
        Close();
        return;
    }
    WriteCuesUntil(quorl::kTime_Max);
    int r = av_write_trailer(oc);
    if (r < 0) Fail("cannot complete the file (" + ff::ErrorText(r) + ")");
    CheckIo();
    r = avio_closep(&oc->pb);
    if (r < 0) Fail("cannot write (" + ff::ErrorText(r) + ")");
    if (matroskaRoll != 0) {
        try {
            WriteMatroskaRotation(temp, matroskaRoll);
        } catch (const std::exception& e) {
            Fail(e.what());
        }
    }
    fs::rename(temp, output, ec);
    if (ec) Fail("cannot rename the finished file into place (" + ec.message() + ")");
    finished = true;
    Close();
}

Writer::Writer(const std::string& output, const WriterFormat& format, const EncodeOptions& options) : impl_(std::make_unique<Impl>()) {
    try {
        impl_->Open(output, format, options);
    } catch (...) {
        impl_->Close();
        throw;
    }
}

Writer::~Writer() { impl_->Close(); }

bool Writer::HasVideo() const { return impl_->venc != nullptr || impl_->copying; }
bool Writer::HasAudio() const { return !impl_->audio.empty(); }
std::size_t Writer::AudioTracks() const { return impl_->audioTrackStart.size(); }
std::int64_t Writer::FramesWritten() const { return impl_->frames; }
std::int64_t Writer::SamplesWritten() const { return impl_->audio.empty() ? 0 : impl_->audio.front().samplesIn; }
const std::string& Writer::TemporaryPath() const { return impl_->temp; }

void Writer::WriteVideo(const Yuv420View& in) {
    Impl& m = *impl_;
    try {
        m.CheckWritable();
        if (!m.venc) m.Fail("the file has no video stream");
        AVFrame* dst = m.yuv ? m.yuv.get() : m.vframe.get();
        if (av_frame_make_writable(dst) < 0) m.Fail("out of memory");
        const int w[3] = {m.format.width, (m.format.width + 1) / 2, (m.format.width + 1) / 2};
        const int h[3] = {m.format.height, (m.format.height + 1) / 2, (m.format.height + 1) / 2};
        for (int p = 0; p < 3; ++p)
            for (int y = 0; y < h[p]; ++y)
                std::memcpy(dst->data[p] + static_cast<std::ptrdiff_t>(y) * dst->linesize[p],
                            in.planes[p] + static_cast<std::ptrdiff_t>(y) * in.strides[p], static_cast<std::size_t>(w[p]));
        m.SendVideoFrame();
    } catch (...) {
        m.Close();
        throw;
    }
}

void Writer::WriteVideo(const VuyaFrame& in) {
    Impl& m = *impl_;
    try {
        m.CheckWritable();
        if (!m.venc) m.Fail("the file has no video stream");
        if (in.width != m.format.width || in.height != m.format.height)
            m.Fail("a " + std::to_string(in.width) + "x" + std::to_string(in.height) + " picture for a " + std::to_string(m.format.width) + "x" +
                   std::to_string(m.format.height) + " video");
        AVFrame* dst = m.yuv ? m.yuv.get() : m.vframe.get();
        if (av_frame_make_writable(dst) < 0) m.Fail("out of memory");
        VuyaToYuv420(in, Yuv420Planes{{dst->data[0], dst->data[1], dst->data[2]}, {dst->linesize[0], dst->linesize[1], dst->linesize[2]}});
        m.SendVideoFrame();
    } catch (...) {
        m.Close();
        throw;
    }
}

void Writer::WriteVideo(const AVFrame& in) {
    Impl& m = *impl_;
    try {
        m.CheckWritable();
        if (!m.venc) m.Fail("the file has no video stream");
        const bool same = pictures::PlainTwin(static_cast<AVPixelFormat>(in.format)) == pictures::PlainTwin(m.venc->pix_fmt) &&
                          in.width == m.format.width && in.height == m.format.height && pictures::RangeOf(in) == m.range;
        if (same) {
            m.SendVideoFrame(in);
        } else {
            if (av_frame_make_writable(m.vframe.get()) < 0) m.Fail("out of memory");
            m.vframe->colorspace = m.venc->colorspace;
            m.scaler.Scale(in, pictures::RangeOf(in), *m.vframe, m.range);
            m.SendVideoFrame(*m.vframe);
        }
    } catch (...) {
        m.Close();
        throw;
    }
}

// An encoder still holding pictures is drained (and opened again) before a
// source's packet is written, so the frames stay in order.
void Writer::Impl::DrainEncoder() {
    if (encodedOut >= frames) return;
    Encode(venc.get(), vst, nullptr);
    if (encodedOut < frames) Fail("the encoder lost pictures");
    venc.reset();
    const int r = OpenVideoEncoderTrying(encoderName, encodeOptions, false);
    if (r < 0) Fail("cannot open the video encoder \"" + encoderName + "\" again (" + ff::ErrorText(r) + ")");
}

// A source's packet as the next frame.
void Writer::Impl::WriteSourcePacket(AVPacket& packet) {
    av_packet_free_side_data(&packet);
    packet.pos = -1;
    packet.flags = AV_PKT_FLAG_KEY;
    if (made) {
        made->Take(packet);
        ++frames;
        return HandMade(false);
    }
    DrainEncoder();
    packet.pts = frames;
    packet.dts = frames - format.decodeDelay;
    packet.duration = 1;
    Mux(&packet, venc->time_base, vst);
    ++frames;
    ++encodedOut;
}

// A group of a source's packets as the next frames, stamped in the group's
// own order, after what the encoder still holds.
void Writer::Impl::WriteSourceGroup(AVPacket* const* packets, const int* order, std::size_t n) {
    if (made) Fail("groups of pictures are taken only beside an encoder that codes in turn");
    DrainEncoder();
    for (std::size_t i = 0; i < n; ++i) {
        AVPacket& packet = *packets[i];
        av_packet_free_side_data(&packet);
        packet.pos = -1;
        packet.pts = frames + order[i];
        packet.dts = frames + static_cast<std::int64_t>(i) - format.decodeDelay;
        packet.duration = 1;
        Mux(&packet, venc->time_base, vst);
    }
    frames += static_cast<std::int64_t>(n);
    encodedOut += static_cast<std::int64_t>(n);
}

void Writer::WriteVideoPacket(AVPacket& packet) {
    Impl& m = *impl_;
    try {
        m.CheckWritable();
        if (m.takesPackets) return m.WriteSourcePacket(packet);
        if (!m.copying) m.Fail("the file's pictures are encoded here, not copied");
        m.Mux(&packet, m.copyTimeBase, m.vst);
        ++m.frames;
    } catch (...) {
        m.Close();
        throw;
    }
}

void Writer::WriteVideoPackets(AVPacket* const* packets, const int* order, std::size_t n) {
    Impl& m = *impl_;
    try {
        m.CheckWritable();
        if (!m.takesPackets) m.Fail("the file takes no source's packets");
        m.WriteSourceGroup(packets, order, n);
    } catch (...) {
        m.Close();
        throw;
    }
}

const std::string& Writer::SourcePacketRefusal() const { return impl_->packetRefusal; }
bool Writer::TakesSourcePackets() const { return impl_->takesPackets; }

int Writer::VideoPixelFormat() const {
    if (impl_->copying) return impl_->vst->codecpar->format;
    return impl_->venc ? impl_->venc->pix_fmt : -1;
}
int Writer::VideoColorRange() const { return impl_->range; }
int Writer::VideoColorSpace() const { return impl_->colorSpace; }

void Writer::WriteAudio(const float* const* channels, std::int64_t count) { WriteAudio(0, channels, count); }

void Writer::WriteAudio(std::size_t track, const float* const* channels, std::int64_t count) {
    Impl& m = *impl_;
    try {
        m.CheckWritable();
        if (m.audio.empty()) m.Fail("the file has no audio stream");
        if (track >= m.audioTrackStart.size()) m.Fail("the file has no audio track " + std::to_string(track));
        const std::size_t end = track + 1 < m.audioTrackStart.size() ? m.audioTrackStart[track + 1] : m.audio.size();
        for (std::size_t k = m.audioTrackStart[track]; k < end; ++k) {
            m.WriteAudio(k, channels, count);
            channels += m.audio[k].channels;
        }
    } catch (...) {
        m.Close();
        throw;
    }
}

void Writer::Impl::WriteAudio(std::size_t track, const float* const* channels, std::int64_t count) {
    AudioOut& out = audio[track];
    const int nch = out.channels;
    // In slices no larger than one encoder frame, so the buffers stay small.
    std::int64_t done = 0;
    out.clipScratch.resize(static_cast<std::size_t>(out.frameSize) * nch);
    out.clipPointers.resize(nch);
    while (done < count) {
        const int n = static_cast<int>(std::min<std::int64_t>(count - done, out.frameSize));
        for (int c = 0; c < nch; ++c) {
            float* dst = out.clipScratch.data() + static_cast<std::size_t>(c) * out.frameSize;
            const float* src = channels[c] + done;
            for (int i = 0; i < n; ++i) dst[i] = std::clamp(src[i], -1.0f, 1.0f);
            out.clipPointers[c] = dst;
        }
        if (av_audio_fifo_write(out.fifo.get(), reinterpret_cast<void**>(out.clipPointers.data()), n) != n) Fail("out of memory");
        done += n;
        out.samplesIn += n;
        EncodeAudioFrames(out, false);
    }
}

void Writer::Finish() {
    try {
        impl_->Finish();
    } catch (...) {
        impl_->Close();
        throw;
    }
}

void Writer::Discard() { impl_->Close(); }

}  // namespace media
