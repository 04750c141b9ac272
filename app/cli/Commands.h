#pragma once
// Each command adds itself to the command line in its own file.

#include <functional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "jobs/Workflow.h"

namespace app {

// Options every command that runs module code shares.
struct CommonOptions {
    std::string modulePath;
    std::string ffmpegLog;  // --ffmpeg-log: empty, the libraries' default
};

// A command's work, run after parsing; returns the process exit code.
using CommandRun = std::function<int()>;

void AddSelftestCommand(CLI::App& app, CommonOptions& common, CommandRun& run);
void AddMapCommand(CLI::App& app, CommonOptions& common, CommandRun& run);
void AddPlanCommand(CLI::App& app, CommonOptions& common, CommandRun& run);
void AddAnalyzeCommand(CLI::App& app, CommonOptions& common, CommandRun& run);
void AddFitCommand(CLI::App& app, CommonOptions& common, CommandRun& run);
void AddAlignCommand(CLI::App& app, CommonOptions& common, CommandRun& run);
void AddJoinShardsCommand(CLI::App& app, CommonOptions& common, CommandRun& run);
// snugfit film probe|analyze|plan|render|join (jobs/Film.h).
void AddFilmCommand(CLI::App& app, CommonOptions& common, CommandRun& run);

}  // namespace app
