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

#include <CLI/CLI.hpp>

#include "cli/Commands.h"

namespace app {

void AddFilmCommand(CLI::App& app, CommonOptions& common, CommandRun& run);

}  // namespace app
