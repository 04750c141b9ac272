#pragma once
// Each command adds itself to the command line in its own file.

#include <functional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace app {

// Options every command that runs module code shares.
struct CommonOptions {
    std::string modulePath;
};

// A command's work, run after parsing; returns the process exit code.
using CommandRun = std::function<int()>;

// Exit codes (stable; documented in the README).
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;      // the run failed (bad input, I/O, a failing stage)
inline constexpr int kExitUsage = 2;        // bad command line
inline constexpr int kExitCancelled = 130;  // interrupted (Ctrl-C)

void AddSelftestCommand(CLI::App& app, CommonOptions& common, CommandRun& run);
void AddMapCommand(CLI::App& app, CommonOptions& common, CommandRun& run);
void AddPlanCommand(CLI::App& app, CommonOptions& common, CommandRun& run);
void AddAnalyzeCommand(CLI::App& app, CommonOptions& common, CommandRun& run);
void AddFitCommand(CLI::App& app, CommonOptions& common, CommandRun& run);
void AddAlignCommand(CLI::App& app, CommonOptions& common, CommandRun& run);
void AddJoinShardsCommand(CLI::App& app, CommonOptions& common, CommandRun& run);

}  // namespace app
