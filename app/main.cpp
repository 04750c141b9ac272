// snugfit: the command-line host. It builds sequences from media files, loads
// the module like a plug-in, runs it and writes the results.

#include <cstdio>
#include <exception>

#include "Commands.h"

int main(int argc, char** argv) {
    CLI::App cli{"snugfit: fit a video to an exact duration by removing or repeating single frames where it shows least"};
    cli.require_subcommand(1);
    app::CommonOptions common;
    cli.add_option("--module", common.modulePath, "Path of the module's shared library (default: beside this program)");
    app::CommandRun run;
    app::AddSelftestCommand(cli, common, run);
    app::AddMapCommand(cli, common, run);
    app::AddPlanCommand(cli, common, run);
    app::AddAnalyzeCommand(cli, common, run);
    app::AddFitCommand(cli, common, run);
    app::AddAlignCommand(cli, common, run);
    try {
        cli.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int code = cli.exit(e);
        return code == 0 ? app::kExitOk : app::kExitUsage;
    }
    try {
        return run ? run() : app::kExitUsage;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "snugfit: error: %s\n", e.what());
        return app::kExitFailure;
    }
}
