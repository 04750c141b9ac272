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
};

struct ExportResult {
    bool cancelled = false;             // stopped by the cancel flag; no file was left
    bool video = false, audio = false;  // what the file carries
    std::int64_t frames = 0;            // pictures written
    std::int64_t samples = 0;           // sound samples per channel written (to the first sound track)
    int sampleRate = 0;                 // of the first sound track: the sequence's, or the nearest the output takes
    quorl::TickTime duration;           // the sequence's end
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

}  // namespace media
