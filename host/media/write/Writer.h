#pragma once
// Encodes pictures and sound into a media file with libavcodec/libavformat.
//
// The container follows the output's extension: .mp4, .mov, .mkv carry H.264
// video (libx264) and AAC audio by default, .mxf H.264 and 24-bit PCM, .webm
// VP9 (libvpx) and Opus; .wav (16-bit PCM), .flac and .m4a (AAC) carry sound
// only. Given what the source is (WriterFormat::source, AudioTrackFormat),
// .mov, .mkv and .mxf write an intra or mezzanine source's video codec again,
// and lossless sound stays in its own codec where the container takes it.
// Video leaves in the source's pixel format where the encoder takes it, else
// the nearest it takes; a source that states none (the demo) as yuv420p (what
// every player decodes). mp4/mov/m4a are written with the index at the
// front, so a file starts playing before it has been downloaded whole.
//
// Frame k is stamped k x the frame duration and audio sample n is stamped n /
// the sample rate, both exactly: no timestamp is ever a running sum.
//
// The file is written under a temporary name in the output's folder and
// renamed onto the output only by Finish, so an interrupted or failed write
// never leaves a partial file under the output's name. Every failure is a
// std::runtime_error whose message starts with the output's path; the
// temporary file is removed before the error leaves the Writer, and a Writer
// destroyed without Finish removes it too.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media/read/Source.h"
#include "quorl/TickTime.h"

struct AVCodecParameters;
struct AVPacket;

namespace media {

// One sound track: its rate, channels and their layout, and what its source
// is (lossless sound is written again in its own codec: 24-bit PCM stays
// 24-bit PCM where the container takes it).
struct AudioTrackFormat {
    int sampleRate = 0;
    int channels = 0;
    std::string layout;       // libavutil's description ("5.1(side)"); empty: the usual one for the count
    std::string sourceCodec;  // libavcodec's name of the source's codec, or empty
    int bitsPerSample = 0;    // the source's significant bits a sample (0: unknown)
    std::string language;     // ISO 639-2, or empty
    Tags tags;                // the source stream's tags (title, handler name, ...), written to the track
};

// What the file carries. A stream whose flag is false is left out; a
// container that holds sound only leaves out the video whatever the flag says.
struct WriterFormat {
    bool video = false;
    // The pictures as they are stored, before the display rotation
    // (source.rotation, written as the stream's display matrix); even: 4:2:0 halves both.
    int width = 0, height = 0;
    quorl::FrameRate frameRate = 0;  // ticks per frame
    bool audio = false;
    int sampleRate = 0;
    int channels = 0;
    // What the pictures' source states about them: its colour description
    // (primaries, transfer, matrix, range), sample aspect ratio, field order,
    // rotation, start timecode and tags are written as they are; an unstated
    // range is limited (video) range, an unstated aspect square.
    VideoProperties source = {};
    // Every sound track, in order, each with its own format; empty: one track
    // of sampleRate and channels.
    std::vector<AudioTrackFormat> audioTracks = {};
    // The file's tags (title, creation_time, ...), written where the container has them.
    Tags tags = {};
    // Not empty: the file is a piece of a video stream (media/write/SegmentFile.h)
    // holding output frames [segmentFirst, segmentEnd), its pictures coded as
    // for a file named `segmentFor` (that container's encoder and settings);
    // no sound, tags or timed text. Finish checks that every frame came.
    std::string segmentFor = {};
    std::int64_t segmentFirst = 0, segmentEnd = 0;
    // Not null: the pictures arrive coded in these parameters (WriteVideoPacket)
    // and are copied into the file, not encoded; the stream is described as
    // an encoded one would be. Read while the Writer is made, not kept.
    const AVCodecParameters* copiedVideo = nullptr;
    // Not null: besides the pictures it encodes, the file may take coded
    // pictures of a source coded in these parameters (WriteVideoPacket), each
    // copied into the stream as it is. They are taken only where every
    // picture of the stream decodes on its own and the encoder codes pictures
    // of the same codec, size, pixel format, profile and stream header, so
    // the stream stays one (SourcePacketRefusal says whether, and why not);
    // H.264 keeps the source's decoder configuration, and each picture made
    // is an IDR picture with parameter sets of its own in the stream, under
    // an id the source's do not use. Read while the Writer is made, not kept.
    const AVCodecParameters* sourcePackets = nullptr;
    // With sourcePackets: how many frames the decoding of the groups of
    // pictures taken (WriteVideoPackets) runs ahead of their showing; every
    // frame is decoded at its presentation time less this.
    std::int64_t decodeDelay = 0;
};

// Chapter marks and subtitle streams carried into the file as they are, with
// their final times (those of the written sequence). Subtitle cues are copied,
// not re-encoded, so the codec must be one the container takes
// (SupportsSubtitleCodec); chapters go wherever the container has room for
// them (mkv, mp4, mov, m4a).
struct CarriedChapter {
    quorl::TickTime start, end;
    std::string title;
};
struct CarriedCue {
    quorl::TickTime start, end;
    std::vector<std::uint8_t> data;
};
struct CarriedSubtitles {
    std::string codec;                    // libavcodec's name: "subrip", "ass", "webvtt", "mov_text", ...
    std::vector<std::uint8_t> extradata;  // the codec's header (ASS styles, mov_text defaults)
    std::string language;                 // ISO 639-2, or empty
    std::vector<CarriedCue> cues;         // starts in non-decreasing order
};
struct TimedText {
    std::vector<CarriedChapter> chapters;
    std::vector<CarriedSubtitles> subtitles;
};

// True when the container chosen for `output` takes subtitles of `codec` as they are.
bool SupportsSubtitleCodec(const std::string& output, const std::string& codec);

struct EncodeOptions {
    // Encoder names as libavcodec knows them; empty: the container's default above.
    std::string videoCodec;
    std::string audioCodec;
    // Passed to encoders that have these options (libx264, libx265); ignored by others.
    int crf = 20;
    std::string preset = "medium";
    std::int64_t audioBitRate = 192000;  // lossy audio encoders only
    // Threads of the video encoder; 0: the encoder's own choice (one pass).
    int threads = 0;
    // How each sound track is laid out in the file: as one track of all its
    // channels, or as one mono track per channel, in order (what broadcast
    // deliveries want). By default mono tracks in .mxf, one track elsewhere.
    // Mono tracks need a container of several tracks (not .wav, .flac, .m4a).
    enum class AudioLayout { Default, OneTrack, MonoTracks };
    AudioLayout audioLayout = AudioLayout::Default;
    // Files the output must not be (compared as files, so another spelling of
    // the same path or a hard link is caught too).
    std::vector<std::string> inputs;
    // Chapters and subtitles to write beside the pictures and sound.
    TimedText timedText;
};

// One picture in planar 8-bit 4:2:0: Y at full size, U and V at half width and
// height (rounded up).
struct Yuv420View {
    const std::uint8_t* planes[3] = {nullptr, nullptr, nullptr};
    int strides[3] = {0, 0, 0};
};

// Writable planes of the same layout.
struct Yuv420Planes {
    std::uint8_t* planes[3] = {nullptr, nullptr, nullptr};
    int strides[3] = {0, 0, 0};
};

// VUYA to 4:2:0 at the same (even) size: luma passes through untouched, each
// chroma sample is the rounded mean of its 2x2 block. Any thread.
void VuyaToYuv420(const VuyaFrame& in, const Yuv420Planes& out);

// A track as it can be written in `output`: its own rate where the encoder
// and container take it, else the nearest they take (Opus, MXF: 48 kHz), and
// its layout, or the encoder's own of that channel count for encoders that
// take only some.
AudioTrackFormat WritableAudioTrack(const std::string& output, const EncodeOptions& options, const AudioTrackFormat& track);

// The video encoders a Writer for `output` tries for pictures from `source`,
// in order (the first that opens is used); empty for sound-only outputs.
std::vector<std::string> VideoEncodersFor(const std::string& output, const VideoProperties& source, const EncodeOptions& options);

// The extension of `path` without its dot, in lower case ("mp4"; empty: none).
std::string LowerExtension(const std::string& path);

// True for the extensions a Writer writes.
bool IsKnownOutput(const std::string& output);
// Whether `output`'s container can hold one mono track per channel
// (EncodeOptions::AudioLayout::MonoTracks): the containers with pictures
// (.m4a holds sound only).
bool TakesMonoTracks(const std::string& output);

// True for the extensions whose container holds one sound track and no more
// (.wav, .flac, .mp3, .ogg, .opus).
bool HoldsOneAudioStream(const std::string& output);

// The extensions a Writer writes, as a message lists them ("use .mp4, ...;
// for sound only .wav, ...").
std::string KnownOutputTypes();

// True for the extensions whose container carries a display rotation
// (.mp4, .mov, .mkv, .webm); pictures for others are stored upright.
bool CarriesRotation(const std::string& output);

// True for the extensions whose container holds sound only (.wav, .flac, .m4a, .mp3, .ogg, .opus).
bool IsAudioOnlyOutput(const std::string& output);

class Writer {
public:
    // Checks the output (not an input, not a folder, a container known by its
    // extension), opens the encoders and creates the temporary file.
    Writer(const std::string& output, const WriterFormat& format, const EncodeOptions& options);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    bool HasVideo() const;
    bool HasAudio() const;

    // The next frame, at the format's size.
    void WriteVideo(const VuyaFrame& frame);
    void WriteVideo(const Yuv420View& frame);
    // The next frame in any pixel format and size: one of the encoder's own
    // format (VideoPixelFormat, or its "yuvj" twin), size and range goes to
    // the encoder as it is, without a copy; any other is converted once.
    void WriteVideo(const AVFrame& frame);
    // The next coded picture of a file whose pictures are copied, its
    // timestamps in frames (one tick a frame), in decoding order; the packet
    // is taken (left empty). With WriterFormat::sourcePackets taken, the
    // next frame (stamped here) from a packet of that source, as it is.
    void WriteVideoPacket(AVPacket& packet);
    // The next n frames from a group of a source's coded pictures, taken as
    // they are: `packets` in decoding order, packet i showing the group's
    // picture order[i] (from 0). The packets are taken (left empty).
    void WriteVideoPackets(AVPacket* const* packets, const int* order, std::size_t n);
    // Whether the file takes the packets of WriterFormat::sourcePackets
    // beside its encoded pictures: empty when it does, else why not.
    const std::string& SourcePacketRefusal() const;
    bool TakesSourcePackets() const;
    // The AVPixelFormat the encoder takes (-1 without video) and the range
    // the pictures are written in (AVColorRange: 1 limited, 2 full).
    int VideoPixelFormat() const;
    int VideoColorRange() const;
    // The matrix (AVColorSpace) the pictures are stated in.
    int VideoColorSpace() const;
    // `count` samples per channel, planar float in [-1, 1] (out-of-range values
    // clip), to the first sound track or to track `track`.
    void WriteAudio(const float* const* channels, std::int64_t count);
    // `track` counts the sound tracks asked for, however they are laid out.
    void WriteAudio(std::size_t track, const float* const* channels, std::int64_t count);
    std::size_t AudioTracks() const;

    // Flushes the encoders, completes the file and renames it onto the output.
    void Finish();
    // Stops and removes the temporary file; nothing is left under the output's name.
    void Discard();

    std::int64_t FramesWritten() const;
    std::int64_t SamplesWritten() const;  // to the first sound track
    const std::string& TemporaryPath() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace media
