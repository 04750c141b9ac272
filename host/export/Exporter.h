#pragma once
// Renders a sequence, as edited, into a media file.
//
// Video: at the sequence's size and rate, output frame k (timeline time
// k x frame duration) shows the topmost video track that has material there;
// a clip plays source time sourceIn + (t - start). A transition over the join
// of two clips blends them linearly across its duration: the clip before the
// join runs on past its end (its handle) and the clip after it starts early,
// from material before its in-point. Where no track has a clip, black.
// The pictures are stored and described as the first clip's source stores
// them (its rotation kept as the display matrix); other sources are turned
// to its orientation, scaled to fit inside the frame with their display
// aspect kept and boxed in black, and recoded to its colour matrix
// (ExportResult::notes says what was done to which).
//
// Audio: every audio track mixed at the sequence's rate and channel count.
// Over a transition the two sides are weighted by the gains the transition
// object itself gives (Cantle::IAudioTransition::GetGains at t = position /
// duration), from the same handles as video.
//
// The output runs from 0 to the sequence's end (the latest clip end),
// rounded up to whole frames; with video, the sound is exactly as long as the
// pictures. An output whose type holds sound only (.wav, .flac, .m4a), or a
// sequence without video clips, gives an audio-only file.
//
// Every source is decoded front to back once: one reader per source and
// media type for the whole export, with the few frames and the short stretch
// of sound around each join kept, so the two sides of a join (often the same
// file, a frame apart) never send a reader back.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Spindle/Sequence.h"
#include "media/write/Writer.h"

namespace media {

struct ExportOptions {
    // Encoders, quality and files never to overwrite. The sequence's own
    // media files are added to `inputs` by the exporter.
    EncodeOptions encode;
    // Every audio stream of the first source with sound becomes a sound track
    // of its own, at the stream's own rate, layout and (for lossless sound)
    // sample depth; each plays the same stream of every clip's source with
    // the audio tracks' edits. False: one track of the sequence's rate and
    // channels, from the stream each source was opened with.
    bool everyAudioStream = false;
    // Pictures rendered in segments at once, joined by copying their coded
    // pictures (ExportVideoSegment, ExportJoined): 1, one pass; N, up to N
    // segments; 0, as many as pay on this machine for this output (one pass
    // where they would not). Outputs that cannot be joined by copy
    // (SegmentJoinRefusal) and sound-only outputs are always one pass.
    int renderSegments = 1;
    // ExportVideoSegment: the file the segment is part of. Its pictures are
    // coded as a one-pass export to this name would code them (its
    // container's encoder and settings, the first source's format kept).
    std::string joinedOutput;
    // Threads of each source's picture decoder (0: the decoder's own choice,
    // one per core); segments rendered at once each take their share.
    int decoderThreads = 0;
    // Frames that show one picture of the first source as it is (no
    // transition, no conforming) leave as that picture's coded packet, not
    // decoded and encoded again, where every picture of the source is a
    // clean start and the output codes its pictures as the source does
    // (media::Writer, WriterFormat::sourcePackets); the rest are encoded in
    // the same stream. Such an output is written in one pass. Where the
    // packets cannot be taken every frame is encoded, as without it, and
    // ExportResult::copyRefusal says why.
    bool copyPictures = false;
    // With copyPictures, a first source coded in groups of pictures (H.264
    // stored in MP4 or Matroska) has each closed group (from an IDR picture
    // to the next group) copied as coded where the output shows every picture
    // of it once, in order, untouched; the pictures of the other groups are
    // encoded, each on its own.
    bool copyGroups = false;
};

struct ExportResult {
    bool cancelled = false;             // stopped by the cancel flag; no file was left
    bool video = false, audio = false;  // what the file carries
    std::int64_t frames = 0;            // pictures written
    std::int64_t samples = 0;           // sound samples per channel written (to the first sound track)
    int sampleRate = 0;                 // of the first sound track: the sequence's, or the nearest the output takes
    quorl::TickTime duration;           // the sequence's end
    // Pictures that left as their source's coded packets (copyPictures); the
    // rest of `frames` were encoded. Why none were, when copying was asked
    // for and could not be (empty otherwise).
    std::int64_t copiedFrames = 0;
    std::string copyRefusal;
    // One line per input whose pictures were conformed to the first's
    // (turned, scaled and boxed, colour matrix, pixel format, range, rate),
    // naming it and what was done.
    std::vector<std::string> notes;
};

// Progress from 0 to 1, called on the exporting thread.
using ExportProgress = std::function<void(float)>;

// Runs on the calling thread, which alone uses the readers, the writer and
// the callback; pictures are composed on a few threads of its own, all ended
// before it returns or throws. `cancel` (may be null) is read before every
// frame and every stretch of sound: when it is set the export stops, the
// partial file is removed and the result says cancelled. Errors (unreadable
// source, refused or unwritable output) are std::runtime_error naming the
// file, and leave no file either.
ExportResult ExportSequence(Spindle::Sequence& sequence, const std::string& output, const ExportOptions& options = {},
                            const ExportProgress& progress = {}, const std::atomic<bool>* cancel = nullptr);

// ---- Rendering in segments, joined by stream copy ----
//
// The pictures of a long output are rendered in pieces, each its own encode
// (starting with a keyframe, a closed group of pictures), at once on threads
// (ExportSequence with renderSegments) or in other processes (one
// ExportVideoSegment each); ExportJoined then writes the file with the sound
// rendered as ExportSequence renders it and the pieces' coded pictures
// copied in order. Every function works from the sequence alone, so each
// process may rebuild it: the same sequence and count give the same plan.

// Output frames [first, end).
struct FrameRange {
    std::int64_t first = 0, end = 0;
    std::int64_t Frames() const { return end - first; }
    bool operator==(const FrameRange&) const = default;
};

struct SegmentPlanOptions {
    // No segment shorter than this (0: 2 s of frames); fewer segments than
    // asked for when the output is too short for them.
    std::int64_t minimumFrames = 0;
    // Prefer a boundary where the picture shown is at or just after a
    // keyframe of its source (Source::CleanStartTimes, known from its
    // opening): that segment's decoder then starts there instead of before it.
    bool preferKeyframes = true;
};

// The output's frames cut into at most `count` segments (count < 1: one) in
// order, covering [0, frames of the output) without gap or overlap. Every
// boundary b lies where frames b - 1 and b of every video track play the
// same clip, contiguously, and no transition touches either; near the even
// division of the output, preferring a source keyframe within a few seconds
// of it. Deterministic: the same sequence and options give the same ranges.
// An output without video (or a sequence where no boundary is allowed) is
// one segment.
std::vector<FrameRange> PlanRenderSegments(const Spindle::Sequence& sequence, int count, const SegmentPlanOptions& options = {});

// Why `output` cannot be written from segments joined by copy, or empty when
// it can: sound-only outputs, sequences without video, and codecs or
// containers whose coded pictures are not joined soundly by copy (those are
// rendered in one pass whatever renderSegments says).
std::string SegmentJoinRefusal(const Spindle::Sequence& sequence, const std::string& output, const ExportOptions& options = {});

// Renders output frames `range` (per-frame rules as ExportSequence: blends
// at transitions, other inputs conformed, formats kept) into `segmentFile`,
// a piece of a video stream (media/write/SegmentFile.h; its extension is not
// looked at) that keeps the packets, timestamps (frame k of the segment
// stamped k, one tick a frame) and codec header of the encoder an export to
// options.joinedOutput would use, with the range recorded in it. Written
// under a temporary name and renamed into place, so a re-run gives the same
// file and a stopped one leaves nothing under the name. Threads for the
// encoder: options.encode.threads (pieces to be joined must be coded with
// the same count where the codec's header depends on it). Result: frames
// written, notes as ExportSequence's; cancelling and errors as
// ExportSequence's (nothing left).
ExportResult ExportVideoSegment(Spindle::Sequence& sequence, const FrameRange& range, const std::string& segmentFile, const ExportOptions& options,
                                const ExportProgress& progress = {}, const std::atomic<bool>* cancel = nullptr);

// Writes `output` as ExportSequence would (sound rendered and encoded,
// subtitles, chapters, tags and stream descriptions as it writes them), its
// pictures copied from `segmentFiles` in order, each segment's timestamps
// offset by its first frame. Refused (std::runtime_error naming the file,
// nothing written) when a segment is missing or unreadable, when the
// segments' codec parameters or headers differ, or when their ranges do not
// cover the output's frames exactly, in order.
ExportResult ExportJoined(Spindle::Sequence& sequence, const std::string& output, const std::vector<std::string>& segmentFiles,
                          const ExportOptions& options = {}, const ExportProgress& progress = {}, const std::atomic<bool>* cancel = nullptr);

}  // namespace media
