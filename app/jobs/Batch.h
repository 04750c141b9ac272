#pragma once
// fit --each: every input fitted on its own, to the same target, several at a
// time. Each fit runs in a process of its own (this program again, with the
// single-input fit command line), so one input that crashes the decoder or
// runs out of memory fails that input only, and the others finish.

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "jobs/Workflow.h"
#include "outputs/CutListJson.h"

namespace app {

struct BatchItem {
    std::string input, output;
};

// What one child was asked to write besides its output: the record of its
// fit (the single fit's --summary), which the batch reads back.
struct BatchChildFiles {
    std::string summary;
};

struct BatchOutcome {
    BatchItem item;
    int exitCode = -1;           // the child's; -1 when it could not be started, 128 + N when killed by signal N
    std::string result;          // "ok", "failed" or "cancelled"
    std::string error;           // the child's last message line when it failed
    double sourceSeconds = 0.0;  // the input's duration (0 when it cannot be opened)
    double targetSeconds = 0.0;  // the target for this input
    double outputSeconds = 0.0;  // the written file's duration (0 when none)
    bool hasVideo = false, hasAudio = false;
    EditCounts video, audio;
    std::vector<std::string> notes;  // the fit's warnings and notes (its record's)
    double wallSeconds = 0.0;
    // The fit's record (fit::FitRecord): the child's own, or, for a child
    // that left none (it could not start, crashed or never ran), one made
    // here from the fields above.
    nlohmann::json record;
};

struct BatchOptions {
    std::string program;              // the program to run (this one: /proc/self/exe)
    std::vector<std::string> prefix;  // arguments before "fit" (--module ...)
    // The fit arguments after "fit" for one item (input, --target, -o and
    // the shared options; the batch adds --quiet and the edit lists).
    std::function<std::vector<std::string>(const BatchItem&)> fitArguments;
    // The target for an input of the given duration, in seconds (for the summary).
    std::function<double(double sourceSeconds)> targetOf;
    int jobs = 1;
    std::string scratchDir;  // where the children's edit lists and messages go
};

// The default --jobs: the cores divided by the cores one fit keeps busy.
// A fit decodes on FFmpeg's threads, converts and blends on up to three
// workers and encodes on libx264's threads; a single fit of a 10 s 1080p
// clip on 15 cores used about five of them on average (CPU time over wall
// time), less while it analyses. Four per fit slightly oversubscribes the
// machine, which keeps the cores busy through each fit's quieter stretches.
int DefaultBatchJobs();

// Runs every item, at most `jobs` at a time, in input order, calling
// `onDone` (on this thread) as each finishes. When `cancel` becomes true the
// running children are sent SIGINT (they stop and remove their partial
// output), no new ones start, and the ones not started are "cancelled".
std::vector<BatchOutcome> RunBatch(const std::vector<BatchItem>& items, const BatchOptions& options,
                                   const std::function<void(const BatchOutcome&)>& onDone, const std::atomic<bool>* cancel);

// The output of an input inside `outputDir`: the input's file name (demo
// inputs become demo.mp4), with its extension replaced by `format` when one
// is given ("webm": a.mov becomes a.webm). Throws std::runtime_error when two
// inputs would give the same output.
std::vector<BatchItem> BatchItems(const std::vector<std::string>& inputs, const std::string& outputDir, const std::string& format = "");

// The figures and notes of a fit's record (fit::FitRecord) into *o.
void TakeRecord(const nlohmann::json& record, BatchOutcome* o);

// The lines for a finished item: one, then one more per note of its fit,
// under the input's name, e.g.
//   ok         clips/a.mp4 -> out/a.mp4  20.000 s -> 19.000 s, video 25 removed 0 repeated 3 dissolves, 14.2 s
//              warning: the sound runs up to 72.6 ms early and 0.0 ms late ...
//   failed     clips/b.mp4: cannot open clips/b.mp4: No such file or directory
std::string BatchLine(const BatchOutcome& o);

// The machine-readable summary: {"inputs": [record, ...], "ok": N,
// "failed": N, "cancelled": N}, each record the one a single fit's --summary
// writes (fit::FitRecord) with the child's "exitCode" and "wallSeconds"
// added.
std::string BatchSummaryJson(const std::vector<BatchOutcome>& outcomes);

// The exit code of the whole batch: cancelled if any input was, otherwise
// failure if any input failed, otherwise success.
int BatchExitCode(const std::vector<BatchOutcome>& outcomes);

// A command line that --each cannot run (exit code kExitUsage).
struct BatchUsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct EachOptions {
    std::vector<std::string> inputs;
    std::string outputDir;
    std::string format;       // --format: every output's type by its extension (empty: each input's own)
    std::string target;       // as given; every input's own duration is what it is relative to
    int jobs = 0;             // 0: DefaultBatchJobs()
    std::string summaryFile;  // --summary (empty: none)
    bool quiet = false;
    std::string modulePath;           // --module, passed on
    std::string ffmpegLog;            // --ffmpeg-log, passed on
    std::vector<std::string> shared;  // the fit options every input's fit takes as they are
    std::string shard;                // --shard I/N or slurm: this task's share only (Shards.h)
    InterruptScope interrupts;        // how Ctrl-C reaches the running batch
};

// fit --each, whole: makes the output folder, runs the batch with Ctrl-C
// wired to cancel it (through options.interrupts), prints one line per input on standard output (unless
// quiet), writes the summary, and returns the batch's exit code.
int RunEachFit(const EachOptions& options);

}  // namespace app
