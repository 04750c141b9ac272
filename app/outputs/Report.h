#pragma once
// fit --report FILE.html: one self-contained page showing where the edits of
// a fit went. Everything the page needs is inside it (data as JSON, the
// drawing script, thumbnails as data URIs), so it opens offline and can be
// mailed or archived on its own.
//
// The page draws from reduced data: every curve is at most a few thousand
// columns of (min, max) pairs, whatever the length of the input, so a long
// film gives a page of the same size and drawing speed as a short clip. The
// edit markers are one element each.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/Tuning.h"
#include "api/CutPoint.h"
#include "api/IActionData.h"
#include "media/read/Source.h"
#include "outputs/SoundStretches.h"
#include "quorl/TickTime.h"

namespace app {

// A curve reduced to (min, max) pairs per column; column k covers
// [start + k * step, start + (k + 1) * step) seconds.
struct Envelope {
    double start = 0.0, step = 0.0;
    std::vector<float> lo, hi;
    bool empty() const { return lo.empty(); }
};

// The values v[0..n) (value i at i * secondsPerValue) in at most `columns`
// columns; fewer values than columns give one column per value.
Envelope ReduceMinMax(const float* v, std::size_t n, double secondsPerValue, std::size_t columns);

struct ReportThumbnail {
    double time = 0.0;  // source seconds
    std::string label;  // what it shows ("removed 2 frames at ...")
    std::string mime;   // image/jpeg or image/png
    std::vector<std::uint8_t> data;
    // The frame the output shows right after the edit (data: the one
    // right before it); empty when there is none.
    double afterTime = 0.0;
    std::vector<std::uint8_t> afterData;
};

struct ReportData {
    std::string title;   // the inputs, for the heading
    std::string output;  // the file written
    double sourceSeconds = 0.0, targetSeconds = 0.0, outputSeconds = 0.0;
    double frameRate = 0.0;  // frames per second of the sequence (0 for sound only)
    Envelope action;         // the action curve (may be empty: no source for it)
    Envelope smoothed;       // the smoothed action curve (may be empty)
    Envelope waveform;       // the sound, -1..1 (may be empty: no audio)
    // The planned (video) and aligned (audio) edits, times in source seconds
    // through `videoRate` / `sampleRate` as the lists carry them.
    Snugfit::CutPointList videoEdits, audioEdits;
    // The sound stretched along the picture (fit --sound stretch) in place of
    // audio edits, or beside them where they would be heard (--sound auto).
    std::optional<std::vector<SoundStretch>> stretches = std::nullopt;
    bool stretchesBesideEdits = false;
    std::vector<ReportThumbnail> thumbnails;
    std::vector<std::string> notes;  // shown under the durations
    // The stretches kept as they are (--keep), [start, end) in source seconds:
    // listed with the durations and shaded on every panel.
    std::vector<std::pair<double, double>> kept;
};

// The page. Deterministic for the same data.
std::string RenderReport(const ReportData& data);
// Writes the page under a temporary name and renames it into place; throws
// std::runtime_error when the file cannot be written.
void WriteReport(const std::string& path, const ReportData& data);

// A VUYA picture (video levels, as the readers give them) as a JPEG file
// image, encoded with libavcodec's mjpeg encoder. Throws on encoder failure.
std::vector<std::uint8_t> EncodeJpeg(const media::VuyaFrame& frame);

// One input as the fitted sequence placed it: from `start` seconds on, for
// `duration` seconds.
struct Placement {
    std::shared_ptr<media::Source> source;
    double start = 0.0, duration = 0.0;
};

// The sound of the inputs, one after another, as a waveform envelope of at
// most `columns` columns over `totalSeconds` (all channels together). Reads
// each input's sound once, front to back, at a low rate: a report costs one
// extra pass over the audio, never over the video.
// Stops early, with what it has, once *cancel is true.
Envelope WaveformOf(const std::vector<Placement>& inputs, double totalSeconds, std::size_t columns, const std::atomic<bool>* cancel = nullptr);

// Thumbnails of the `count` edits of `cuts` most likely to show: those at
// the highest action (the picture changes most there; among equals, taken
// evenly over the programme), `width` pixels wide, in time order. Each is
// the pair of frames the output shows on either side of the edit: before
// a removal the frame before the removed ones and after it the frame after
// them; at a repeat the repeated frame and the one after it.
std::vector<ReportThumbnail> ThumbnailsAtLargestEdits(const std::vector<Placement>& inputs, const Snugfit::CutPointList& cuts, std::size_t count,
                                                      int width);

// What a finished fit hands its report: the inputs as placed, the
// durations, the edits as applied (source times) and the action value of
// every frame (one per frame at videoRate; empty for sound only).
struct FitReportInputs {
    std::vector<Placement> inputs;
    std::string title, output;
    quorl::TickTime source, target, written;
    quorl::FrameRate videoRate = 0;  // 0: sound only
    Snugfit::CutPointList video, audio;
    std::optional<std::vector<SoundStretch>> stretches = std::nullopt;
    bool stretchesBesideEdits = false;  // --sound auto: the audio edits stay where the stretches are not
    Vesk::InterfaceRef<Snugfit::IActionData> actions;
    Vesk::InterfaceRef<Snugfit::IActionData> smoothed;  // the same smoothed as the planner weighs them (may be empty)
    std::vector<Snugfit::KeptRange> kept;               // source times
};

// The action curve and its smoothed form as the planner's calm-stretch pass
// sees it (`smoothedActions`, as the module hands it out; may be empty),
// reduced to `columns` columns. Frames without a value (the first one,
// frames that failed to decode) are drawn at the value before them.
void ActionEnvelopes(const Vesk::InterfaceRef<Snugfit::IActionData>& actions, const Vesk::InterfaceRef<Snugfit::IActionData>& smoothedActions,
                     double secondsPerFrame, std::size_t columns, Envelope* action, Envelope* smoothed);

// Gathers the waveform and eight thumbnails and writes the page. Returns
// false, having written nothing, when *cancel became true on the way.
bool WriteFitReport(const std::string& path, const FitReportInputs& fit, const std::atomic<bool>* cancel);

}  // namespace app
