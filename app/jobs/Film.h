#pragma once
// snugfit film: one long film fitted by many tasks, on machines that share a
// folder (a scheduler's job array, or any runner), in five steps:
//
//   film probe   JOBDIR [--analysis-tasks N] [--render-tasks M] -- FIT-ARGUMENT...
//   film analyze JOBDIR --task K|slurm -- FIT-ARGUMENT...     (N of them, at once)
//   film plan    JOBDIR -- FIT-ARGUMENT...
//   film render  JOBDIR --task K|slurm -- FIT-ARGUMENT...     (M of them, at once)
//   film join    JOBDIR -- FIT-ARGUMENT...
//
// FIT-ARGUMENT... is one fit's command line (INPUT -t TARGET -o OUTPUT and
// options, as for snugfit fit), the same for every step. The job folder keeps:
//   job.json              probe: the settings (the fit command line, the
//                         paths made absolute), their hash, the input's
//                         frames and the analysis ranges; every later step
//                         compares its own settings with it and is refused
//                         when they differ
//   actions/part-K.txt    analyze K: the action of frames [first, end) of
//                         range K, exactly as one pass over the film gives
//                         them (analyze --frames --exact)
//   actions.txt           plan: the parts joined (every frame, in order)
//   cuts.json, audio-cuts.json
//                         plan: the edits, as fit --cuts / --audio-cuts write them
//   plan.json             plan: the output's render segments (frame ranges)
//   segments/segment-K.nut
//                         render K: the coded pictures of render segment K
// and the join writes the output (and any side file the fit arguments ask
// for) from the segments, with the sound rendered whole. Every task rebuilds
// the fit from the same settings and the joined actions without measuring
// again, so each gets the same edits; each writes only its own files, under
// a temporary name renamed into place, so a task run again writes the same
// files and a task that dies leaves nothing under a file's name.

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "api/IActionData.h"
#include "api/Tuning.h"
#include "common/FileUtil.h"
#include "fit/FitJob.h"
#include "jobs/Workflow.h"
#include "media/read/Source.h"
#include "Vesk/InterfaceRef.h"
#include "Vesk/Result.h"

namespace app {

// How a film's analysis task measures its range: the frames an analysis of
// the input's video measures, and the values of frames [first, end) exactly
// as one pass over the whole video gives them (analyze --frames --exact),
// the module's analyzer run with `tuning`.
struct FilmAnalysis {
    std::function<std::uint64_t(const media::Source&)> frameCount;
    std::function<Vesk::Result(const std::shared_ptr<media::Source>&, std::uint64_t first, std::uint64_t end, const Snugfit::Tuning& tuning,
                               ActionValues* out)>
        measure;
};

struct FilmOptions {
    std::string step;  // probe, analyze, plan, render, join
    std::string jobDir;
    std::string task;  // analyze, render: K or slurm
    int analysisTasks = 1, renderTasks = 1;
    std::int64_t minimumFrames = 0;  // render segments' shortest (0: the exporter's default)
    bool quiet = false;
    FilmAnalysis analysis;
    InterruptScope interrupts;  // how Ctrl-C reaches a step's fit
};

// A command line the film's steps cannot run (exit code kExitUsage).
struct FilmUsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Runs step `o.step` of the film the fit `request` describes (its module
// path set, the rest as the fit arguments ask). Says what went wrong on
// standard error and returns the exit code: kExitUsage for a film the
// steps cannot run, kExitCancelled after Ctrl-C or SIGTERM.
int RunFilm(const FilmOptions& o, fit::FitRequest request);

// The message and exit code of a film step that could not start.
int FilmStepFailed(const FilmOptions& o, const std::string& message, int exitCode);

}  // namespace app
