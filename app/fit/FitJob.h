#pragma once
// The fit as a library: a request (inputs, target, options, side outputs) is
// run (open the inputs, build the sequence, let the module process it, take
// its results, end the sequence at the target, carry timed text, export) and
// gives a result (durations, edits, lip sync, the lists, what was written).
// The fit command, fit --each's children, the fuzzer and the tests all run
// fits through it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/CutPoint.h"
#include "api/IActionData.h"
#include "api/IPictureChange.h"
#include "api/ISnugfit.h"
#include "export/Exporter.h"
#include "fit/Placement.h"
#include "fit/Settings.h"
#include "media/read/Source.h"
#include "outputs/CutListJson.h"
#include "outputs/LipSync.h"
#include "outputs/SoundStretches.h"

namespace app::fit {

// The files a fit writes besides its output; empty: not written.
struct SideOutputs {
    std::string cuts, audioCuts;           // the video and the audio edits as cut lists
    std::string subtitles;                 // a subtitle file to retime; the copy is named after the output
    std::string summary;                   // the record of the fit (FitRecord), written for a failed fit too
    std::string otio, mlt, kdenlive, edl;  // the fitted timeline for editing programs
    std::string report;                    // the HTML page
    std::string actions;                   // the action of every video frame
    bool exactActions = false;             // with every value's decimals, not three (ActionDigits::kExact)
};

// How the sound follows the picture's edits: the module's short splices at
// quiet places (the specified placement), a time stretch of all of it by
// the picture's time map (SoundStretch.h), or the splices where they are
// not heard and the stretch where they would be (SoundAuto.h).
enum class SoundPlacement { kSplice, kStretch, kAuto };

struct FitRequest {
    std::vector<std::string> inputs;  // played one after another (demo: names the synthetic source)
    std::string target;               // as the user wrote it: seconds, timecode, or relative to the inputs
    std::string output;
    SideOutputs side;
    int videoStream = -1, audioStream = -1;  // which stream of each input; -1: the first
    // The output's frame rate as the user wrote it (ParseRate); empty: the first input's.
    std::string frameRate;
    media::EncodeOptions encode;
    // The export's pictures in segments at once (media::ExportOptions::renderSegments):
    // 1, one pass (each segment holds an encoder of its own: memory grows with the
    // count); 0, as many as pay (one pass for outputs under a minute or on a few cores).
    int renderSegments = 1;
    // How the pictures leave: kCopy, those that show the first input's
    // picture as it is go out as its coded picture where it can be
    // (media::ExportOptions::copyPictures), the rest encoded, and a note says
    // why none could be; kEncode, every picture encoded; kAuto, as kCopy
    // without the note, unless the request chooses the video codec or its
    // quality (encode.videoCodec, crfChosen): then encoded, as chosen.
    enum class Render { kAuto, kCopy, kEncode };
    Render render = Render::kAuto;
    bool crfChosen = false;
    SettingsOptions settings;  // the run's tuning, handed to the module typed (nothing else is read)
    PlacementOptions placement;
    SoundPlacement sound = SoundPlacement::kSplice;
    // --keep START-END, as the user wrote them: stretches of the inputs (as
    // played one after another) that no edit may touch.
    std::vector<std::string> keep;
    std::string modulePath;  // empty: ModuleLoader's default
    // An action-data file with a value for every video frame: the fit plans
    // on it and does not measure the pictures (empty: it measures).
    std::string useActions;
    // An input that does not decode whole (cut short, pictures or sound
    // damaged) is fitted as it decodes, with a note saying so; otherwise
    // the fit fails, naming the input, the stream and the time.
    bool tolerateDamage = false;
    // Where a task of a film cut into segments takes over (jobs/Film.h):
    // called in place of the export with the fitted sequence, ended at the
    // target, and the options the export would use. It writes the output
    // and returns what it wrote, and the run goes on as after the export; or
    // it returns nothing, and the run ends there, successfully, having
    // written no file. Empty: ExportSequence.
    using ExportStep = std::function<std::optional<media::ExportResult>(Spindle::Sequence&, const media::ExportOptions&, const media::ExportProgress&,
                                                                        const std::atomic<bool>*)>;
    ExportStep exportStep;
};

// Where a run is; the job reports each stage's progress through it. Update
// may come from any thread; the others come from the thread that runs.
class FitProgress {
public:
    virtual ~FitProgress() = default;
    virtual void Begin(const std::string& /*stage: "fit" or "export"*/) {}
    virtual void Update(float /*fraction, 0 to 1*/) {}
    virtual void Finish() {}  // the stage ran to its end
    virtual void End() {}     // the stage is over, finished or not
};

enum class FitStatus { kOk, kFailed, kCancelled };
const char* FitStatusName(FitStatus status);  // "ok", "failed", "cancelled"

struct FitResult {
    FitStatus status = FitStatus::kFailed;
    std::string error;                         // why it failed (empty otherwise)
    bool badRequest = false;                   // failed on the request itself (a --keep range past the inputs' end)
    std::optional<Vesk::Result> moduleResult;  // the processor's, once it ran

    // Known once the inputs are open (source) and the target read (target).
    std::optional<quorl::TickTime> source, target;
    quorl::TickTime written = quorl::kTime_Zero;  // the output's length as exported
    bool video = false, audio = false;
    quorl::FrameRate videoRate = 0, sampleRate = 0;
    Snugfit::CutPointList videoCuts, audioCuts;  // the module's planned and aligned lists
    EditCounts videoEdits, audioEdits;
    std::optional<LipSync> lipSync;  // with both picture and sound
    // With SoundPlacement::kStretch or kAuto: where the sound was stretched,
    // and by how much (with kStretch audioCuts is then empty: the sound has
    // no splices; with kAuto it holds the splices kept).
    std::optional<std::vector<SoundStretch>> stretches;
    SoundPlacement sound = SoundPlacement::kSplice;
    Vesk::InterfaceRef<Snugfit::IActionData> actions;  // per video frame; empty for sound only
    // The picture change of every frame beside them, where the placement
    // weighed it (measured, or read with --use-actions); empty: not weighed.
    std::vector<Snugfit::PictureChange> pictureChanges;
    std::string planner;  // the planner the run used
    // The sound's bound, if one was set (the tuning's SyncLimit).
    std::optional<Snugfit::SyncBound> syncLimit;
    std::vector<Snugfit::KeptRange> kept;  // the --keep ranges, in the inputs' time, in order and apart
    std::vector<std::string> files;        // everything the run left, output first

    // For the messages of a finished run.
    std::vector<media::SourceInfo> inputs;
    std::vector<quorl::TickTime> soundLeftOut;  // per input: its sound past its last frame, not placed
    std::size_t chapters = 0, subtitleStreams = 0, sidecarCues = 0;
    std::vector<std::string> subtitleCodecsLeftOut;
    std::string editListNote;  // how an edit list too long for its format was split
    // Every warning (they begin "warning: ") and note of the fit, in the order
    // the fit command prints them: sound beyond the limits, sound left out,
    // rates conformed, what the export conformed, damage tolerated, streams
    // left out, how the edit lists were split.
    std::vector<std::string> notes;
    std::string sidecar;                   // the retimed subtitle file (empty: none)
    std::int64_t frames = 0, samples = 0;  // exported
    // Pictures copied as the input coded them (the rest of `frames` were
    // encoded), and whether the messages and the record say so: where any
    // were, or where the request named how the pictures leave.
    std::int64_t copiedFrames = 0;
    bool renderShown = false;
    std::string output;
    std::vector<std::string> inputNames;
};

// The record of a fit, as --summary writes it for one fit and fit --each for
// every input: input, output, status ("ok", "failed", "cancelled"), error,
// result and resultName (the module's; null before it ran), durations
// {source, target, output} (seconds; null where unknown), edits {video,
// audio} ({removed, repeated, transitions}; null for a failed fit and for a
// kind of track the inputs lack), lipSync
// ({leadMs, lagMs, withinLimits} or null), notes (FitResult::notes: every
// warning and note of the fit), placement {planner, syncLimit}.
nlohmann::json FitRecord(const FitResult& result);

// What a fit's cut lists say of its source (CutListSource): the first
// input's start timecode in the sequence's frames, and the inputs' length.
CutListSource CutListSourceOf(const FitResult& result);

// One fit. Run once; Cancel from any thread (Ctrl-C) makes Run stop at the
// next point it looks and leave nothing but the summary.
class FitJob {
public:
    explicit FitJob(FitRequest request);
    ~FitJob();
    FitJob(const FitJob&) = delete;
    FitJob& operator=(const FitJob&) = delete;

    // Runs the fit. A failure or a cancel is the result's status, not an
    // exception; files are written only when the whole run succeeded (all of
    // them, or none), and the summary, when asked for, in every case.
    // Throws only when even the summary cannot be written.
    FitResult Run(FitProgress* progress = nullptr);
    void Cancel();

private:
    // The run's steps, in order; each throws where the run stops.
    struct Fitting;
    void RunInside(FitResult& result, FitProgress& progress);
    void CheckRequest(Fitting& run);
    void OpenInputs(Fitting& run);
    void ApplyTuning(Fitting& run);
    void RunModule(Fitting& run, FitProgress& progress);
    void TakeResults(Fitting& run);
    void FinishSequence(Fitting& run);
    void StretchSound(Fitting& run);
    void MixSound(Fitting& run);
    bool Export(Fitting& run, FitProgress& progress);
    void CheckWrittenLength(Fitting& run);
    void WriteSideFiles(Fitting& run);
    void WriteReport(Fitting& run);
    void TakeNotes(Fitting& run);

    FitRequest request_;
    std::atomic<bool> cancel_{false};
    std::mutex processorMutex_;  // the processor is let go once it has run
    Vesk::InterfaceRef<Snugfit::ISnugfit> processor_;
};

}  // namespace app::fit
