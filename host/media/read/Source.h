#pragma once
// The media engine's view of one input: a file opened with FFmpeg, or the
// synthetic demo source. Sequences (host/Spindle) place clips of Sources on
// their tracks; the renderers (Glint, Cantle, the exporter) read through it.
//
// Readers decode sequentially and seek only where the requested time jumps
// (backwards past the few frames a video reader keeps, or far ahead). A
// reader is used by one thread at a time; a Source may hand out several
// readers, each with its own decoder.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Brio/LumaPicture.h"
#include "Brio/VuyaPicture.h"
#include "quorl/TickTime.h"

struct AVFrame;
struct AVPacket;
struct AVCodecParameters;

namespace media {

// Metadata tags of a file or stream as the container gives them ("title",
// "creation_time", "language", ...), in the container's order.
using Tags = std::vector<std::pair<std::string, std::string>>;

// How the pictures of a video stream are stored and meant to be shown, in
// libavcodec's and libavutil's own numbering (AVPixelFormat, AVColorRange,
// AVColorPrimaries, AVColorTransferCharacteristic, AVColorSpace,
// AVChromaLocation, AVFieldOrder, the codec's profile), so that an output
// can carry them as they came. Zero-initialised values and -1 mean "not
// stated"; a source without a decoder of its own (the demo) states nothing.
struct VideoProperties {
    int pixelFormat = -1;                                       // of the decoded frames; full-range "yuvj" formats appear as their plain twin
    int colorRange = 0;                                         // 1 limited (video), 2 full (pc)
    int colorPrimaries = 2, colorTransfer = 2, colorSpace = 2;  // 2: unspecified
    int chromaLocation = 0;
    int sarNum = 0, sarDen = 1;  // sample aspect ratio, in display orientation; 0: unknown (square)
    int fieldOrder = 0;          // 1 progressive, 2 top field first, 3 bottom first, 4 and 5 mixed coding
    std::string codec;           // libavcodec's codec name: "h264", "prores", "ffv1", ...
    int profile = -99;           // the codec's profile (FF_PROFILE_UNKNOWN: none stated)
    std::int64_t bitRate = 0;    // as the stream states it; 0: unknown
    std::string timecode;        // the start timecode ("01:00:00:00" or with ';' for drop frame), or empty
    int rotation = 0;            // clockwise turn for display (0, 90, 180, 270): SourceInfo::rotation
    Tags tags;                   // the stream's own, less those a writer states itself (encoder, timecode, ...)
};

// One audio stream of a file as it is stored.
struct AudioStreamInfo {
    int streamIndex = -1;  // among all the file's streams
    int sampleRate = 0, channels = 0;
    std::string layout;     // libavutil's description ("stereo", "5.1(side)"), or empty when unstated
    std::string codec;      // libavcodec's codec name: "aac", "pcm_s24le", "flac", ...
    int sampleFormat = -1;  // AVSampleFormat the decoder gives
    int bitsPerSample = 0;  // significant bits of a sample, where the codec says (24 for pcm_s24le)
    std::string language;   // ISO 639-2, or empty
    quorl::TickTime duration;
    Tags tags;  // the stream's own, as VideoProperties::tags
};

// A stream of the file as a message names it, whatever its kind.
struct FileStream {
    int index = -1;           // among all the file's streams
    std::string kind;         // "video", "audio", "subtitle", "data", "attachment", "attached picture" (cover art)
    std::string codec;        // libavcodec's name, or the container's tag for a codec it does not know ("tmcd")
    bool codecKnown = false;  // libavcodec knows the codec (subtitles of a codec it does not know cannot be carried)
    std::string description;  // "video stream 3 (h264, 480x270, 29.970 fps)"
};

struct SourceInfo {
    std::string name;  // file path, or "demo:..."
    // Video (hasVideo false: the fields below it are 0).
    bool hasVideo = false;
    int width = 0, height = 0;       // display size, rotation applied
    quorl::FrameRate frameRate = 0;  // ticks per frame (exact for common rates, nearest tick otherwise)
    bool variableFrameRate = false;  // the stream's timestamps are not evenly spaced
    // With a variable rate whose frame times all lie on one frame grid (a
    // recorder that dropped frames): the grid's frames that have no picture
    // of their own (the frame before shows). frameRate is the grid's; for
    // other variable streams it is their most common step.
    std::int64_t missingFrames = 0;
    quorl::TickTime videoDuration;  // where the pictures end, in source time
    quorl::TickTime videoStart;     // where they begin: a video stream may start after the file (its sound first)
    int rotation = 0;               // 0, 90, 180 or 270: clockwise turn applied for display (the file's display matrix)
    // Audio.
    bool hasAudio = false;
    int sampleRate = 0;
    int channels = 0;
    quorl::TickTime audioDuration;
    // The input's length: its pictures' (videoDuration - videoStart) when it
    // has video (sound outside them is not played, sound ending early is
    // followed by silence), otherwise its sound's.
    quorl::TickTime duration;
    int videoStreamIndex = -1, audioStreamIndex = -1;
    VideoProperties video;
    // Every audio stream of the file, in file order (the one chosen above among them).
    std::vector<AudioStreamInfo> audioStreams;
    // Every stream of the file, whether the source reads it or not, in file order.
    std::vector<FileStream> streams;
    // The file's own tags (title, creation_time, ...), less those a writer
    // states itself (encoder, brands, timecode).
    Tags tags;
};

// One picture in 8-bit VUYA (Brio/VuyaPicture.h), with the source time of the frame shown.
using VuyaFrame = Brio::VuyaPicture;
// The luma plane alone of the same picture (Brio/LumaPicture.h): its codes are
// those of the VUYA frame's byte 2.
using LumaFrame = Brio::LumaPicture;

// A decoded picture not yet converted to VUYA (for a file: a reference to the
// decoder's frame, so holding one costs no copy). Immutable once handed out;
// any thread may read it.
class Picture {
public:
    virtual ~Picture() = default;
    quorl::TickTime sourceTime;  // presentation time of the decoded frame
    // The frame at sourceTime did not decode cleanly: either it was lost and
    // this picture is the frame shown before it (what a player shows), or the
    // decoder concealed errors in it. Fine to show, not to measure.
    bool damaged = false;
    // The decoded frame itself, in the stream's own pixel format, size and
    // orientation (before the display rotation), for readers that decode with
    // libavcodec; null for others. Read-only: shared with the reader.
    virtual const AVFrame* Frame() const { return nullptr; }
};

// Scales and converts Pictures of one reader to the reader's size. One
// converter per thread; each keeps its own scaler and scratch planes, so the
// per-frame path allocates nothing once the first frame is done.
class FrameConverter {
public:
    virtual ~FrameConverter() = default;
    virtual void Convert(const Picture& picture, VuyaFrame& out) = 0;
    // The luma of what Convert gives, byte for byte, for callers that measure
    // nothing else. The default converts to VUYA and takes the luma out;
    // converters that can scale the luma alone do so.
    virtual void ConvertLuma(const Picture& picture, LumaFrame& out);

private:
    VuyaFrame scratch_;
};

class VideoReader {
public:
    virtual ~VideoReader() = default;
    // The frame displayed at source time t (the last frame whose presentation
    // time is <= t; the first frame for t before it), scaled to the reader's
    // size. Returns false when the source has no frame (empty stream) or a
    // decode error left nothing to show.
    virtual bool FrameAt(quorl::TickTime t, VuyaFrame& out) = 0;

    // The same in two steps, for pipelines that decode on one thread and
    // convert on several: PictureAt decodes (same selection and seeking rules
    // as FrameAt; nullptr where FrameAt returns false), a converter from
    // CreateConverter turns it into VUYA on any thread. Requests for the same
    // displayed frame return the same Picture. PictureAt, like FrameAt, is
    // called by one thread at a time; Pictures outlive the reader safely.
    // The defaults convert through FrameAt, for readers that decode nothing.
    virtual std::shared_ptr<const Picture> PictureAt(quorl::TickTime t);
    virtual std::unique_ptr<FrameConverter> CreateConverter() const;
    // How many decoded frames before the current one the reader keeps, so
    // that a step back among them needs no seek: 8 unless told (about 25 MB
    // at 1080p). A caller that reads strictly forwards sets 0 and leaves the
    // decoder's buffers free. Readers that decode nothing ignore it.
    virtual void KeepFramesBehind(std::size_t frames) { (void)frames; }
    // How far ahead of the frames decoded a request may jump before the
    // reader seeks instead of decoding through: about two seconds unless told.
    // A caller that skips most frames of a source whose every picture is a
    // clean start sets a frame or two. Readers that decode nothing ignore it.
    virtual void SeekBeyond(quorl::TickTime jump) { (void)jump; }

protected:
    // FrameAt for readers that decode into Pictures: PictureAt, then one
    // converter kept for this reader's calling thread.
    bool ConvertedFrameAt(quorl::TickTime t, VuyaFrame& out);

private:
    std::unique_ptr<FrameConverter> ownConverter_;
};

// The coded pictures of a video stream whose every picture decodes on its
// own, read without decoding them: a packet per frame, as the container
// stores it. Used by one thread at a time.
class VideoPacketReader {
public:
    virtual ~VideoPacketReader() = default;
    // The stream's codec parameters, as the container states them.
    virtual const AVCodecParameters& Codec() const = 0;
    // A new reference, into `out` (emptied first), to the packet of the
    // frame displayed at source time t: the frame VideoReader::PictureAt
    // gives for t. Reads forward; a step back among the last frames or a
    // jump far ahead costs no reading of the frames in between. False when
    // the stream has no packet to give.
    virtual bool PacketAt(quorl::TickTime t, AVPacket& out) = 0;
};

// One group of coded pictures of a stream coded in groups (long-GOP H.264
// as MP4 and Matroska store it), from a picture that resets decoding to
// the next such picture.
struct CodedGroup {
    std::vector<quorl::TickTime> times;  // its pictures' source times, ascending
    // Its packets in decoding order: packet i shows picture order[i] of `times`.
    std::vector<int> order;
    // It can be copied on its own: it starts with an IDR picture (nothing
    // after it refers to a picture before it), shows all its pictures from
    // that one on and before the next group, and carries no parameter sets
    // of its own.
    bool closed = false;
};

// The groups of coded pictures of such a stream, read group by group
// without decoding them. Used by one thread at a time.
class VideoGroupReader {
public:
    virtual ~VideoGroupReader() = default;
    virtual const AVCodecParameters& Codec() const = 0;
    // Every group of the stream, in order (read once, when the reader opens).
    virtual const std::vector<CodedGroup>& Groups() const = 0;
    // New references to the packets of group g in decoding order, into
    // `out` (resized to hold them; each packet emptied first). Reading goes
    // on from the group read last; going elsewhere seeks. False when they
    // cannot all be read.
    virtual bool GroupPackets(std::size_t g, std::vector<AVPacket*>& out) = 0;
};

class AudioReader {
public:
    virtual ~AudioReader() = default;
    // Fills `count` samples per channel from sample index `start` (at the
    // reader's rate; index 0 is source time 0) into planar float channels
    // (out[c][0..count)); silence where the source has no audio.
    virtual void Read(std::int64_t start, std::int64_t count, float* const* out) = 0;
};

// What one stream of a source could not give: pictures or sound that did
// not decode cleanly (the decoder reported errors, or frames were lost) and,
// for a file cut short, where its data ends before the length it states.
struct StreamDamage {
    enum class Kind { Video, Audio };
    Kind kind = Kind::Video;
    std::string stream;  // "the video stream", "the audio stream", "audio stream 1" (counted from 0)
    // Pictures, or decoded blocks of sound, that did not decode cleanly, and
    // the source time of the first of them.
    std::int64_t damaged = 0;
    quorl::TickTime firstDamaged;
    // The data ends at dataEnd, before the statedEnd the file's header gives.
    bool cutShort = false;
    quorl::TickTime dataEnd, statedEnd;
};

class Source {
public:
    virtual ~Source() = default;
    virtual const SourceInfo& Info() const = 0;
    // What could not be read of the streams a fit uses (the chosen video
    // stream and every audio stream), as far as the file has been read: a
    // file cut short is known once it is open, a picture that does not
    // decode once a reader has come to it. Empty for a sound source (the
    // demo) and while nothing is wrong. Any thread.
    virtual std::vector<StreamDamage> Damage() const { return {}; }
    // A reader producing width x height VUYA frames.
    virtual std::unique_ptr<VideoReader> OpenVideo(int width, int height) = 0;
    // The same with a decoder of at most `decoderThreads` threads (0: one per
    // core, as OpenVideo gives), for callers running several readers at
    // once. Sources that decode nothing ignore the count.
    virtual std::unique_ptr<VideoReader> OpenVideoThreads(int width, int height, int decoderThreads) {
        (void)decoderThreads;
        return OpenVideo(width, height);
    }
    // Source times (as VideoReader::PictureAt takes them) where decoding can
    // start without any picture before it, ascending: a file's keyframes.
    // Empty when the source does not know them.
    virtual std::vector<quorl::TickTime> CleanStartTimes() const { return {}; }
    // Every picture of the video stream is a clean start, in presentation
    // order, one on every frame of an even rate (intra-frame codecs: ProRes,
    // DNxHD, Motion JPEG, FFV1 and H.264 coded intra only): its packets can
    // be taken one by one. False when not, or not known.
    virtual bool EveryPictureCleanStart() const { return false; }
    // A reader of those packets; null unless EveryPictureCleanStart.
    virtual std::unique_ptr<VideoPacketReader> OpenVideoPackets() { return nullptr; }
    // A reader of the groups of coded pictures of a stream coded in groups
    // that can be read so (H.264 stored with its decoder configuration, on
    // an even rate); null for others.
    virtual std::unique_ptr<VideoGroupReader> OpenVideoGroups() { return nullptr; }
    // About the memory each open reader of this source holds before it
    // decodes anything: the container's index, which an MP4 or MOV demuxer
    // reads whole (some 20 MB for a two-hour film with its sound). 0 when
    // not known or nothing.
    virtual std::uint64_t ReaderIndexBytes() const { return 0; }
    // A reader producing float audio at sampleRate with `channels` channels
    // (resampled and remixed as needed).
    virtual std::unique_ptr<AudioReader> OpenAudio(int sampleRate, int channels) = 0;
    // The same for any audio stream: `n` counts Info().audioStreams (0 is the
    // first). `layout` (a libavutil description with `channels` channels, or
    // empty for the usual layout of that count) orders the channels read.
    // Sources with one stream answer n = 0 through OpenAudio.
    virtual std::unique_ptr<AudioReader> OpenAudioStream(int n, int sampleRate, int channels, const std::string& layout);
};

// Which streams of a file to use, counted per media type as the files list
// them (videoStream 1 = the second video stream); -1 = the first of its type.
// Attached pictures (cover art) are not video streams here.
struct SourceOptions {
    int videoStream = -1;
    int audioStream = -1;
    // Video decoding skips the in-loop deblocking filter: faster, slightly
    // blockier pictures (for analysis, never for export).
    bool skipLoopFilter = false;
    // Not null: every wait on the file (opening it, reading it, its readers'
    // too) ends as soon as this turns true, with an error.
    const std::atomic<bool>* cancel = nullptr;
};

// What Damage() found, one line for each damaged stream, naming the source,
// the stream and the time ("'in.mp4': the video stream ends at 4.520 s,
// where the file states 9.120 s (the file is cut short)").
std::vector<std::string> DescribeDamage(const Source& source);

// "a pipe", "a socket" or "a device" for a path whose bytes can be read only
// once and whose opening may wait on another process (a FIFO waits for a
// writer); nullptr for anything else (a file, a folder, nothing).
const char* ReadOnlyOnce(const std::string& path);

// Opens a media file or "demo:" (the synthetic source). Throws
// std::runtime_error with a message naming the file and the problem.
//
// "demo:" takes options after the colon, comma-separated:
//   duration=SECONDS (20), fps=25 or fps=30000/1001 (25), size=WxH (640x360),
//   rate=HZ (48000), channels=N (2), video=0 / audio=0 to leave one out.
std::shared_ptr<Source> OpenSource(const std::string& nameOrPath);

// A start timecode's label (VideoProperties::timecode) counted at frame
// rate `from`, as the pictures delivered at rate `to` carry it: the same
// hours, minutes and seconds, the frame field scaled to the new rate
// (nearest, within its second); drop frame (';') where the label was and
// `to` is 29.97 or 59.94 fps. The label as it is at the same rate; empty for
// a label that is not "HH:MM:SS:FF".
std::string TimecodeAtRate(const std::string& label, quorl::FrameRate from, quorl::FrameRate to);
std::shared_ptr<Source> OpenSource(const std::string& nameOrPath, const SourceOptions& options);

}  // namespace media
