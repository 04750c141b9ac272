// snugfit: the command-line host. It builds sequences from media files, loads
// the module like a plug-in, runs it and writes the results.

#include <cctype>
#include <cstdio>
#include <exception>
#include <string>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "cli/Commands.h"
#include "media/read/Libraries.h"

namespace {

// The first option of the chosen subcommand's arguments that it does not
// know, if any: CLI11 reports a missing required option before an unknown
// one, and "--target is required" says nothing of the "--taget" typed.
std::string UnknownOption(CLI::App& cli, int argc, char** argv) {
    CLI::App* sub = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!sub) {
            for (CLI::App* c : cli.get_subcommands([](CLI::App*) { return true; }))
                if (c->get_name() == arg) sub = c;
            continue;
        }
        if (arg == "--") break;
        if (arg.size() < 2 || arg[0] != '-' || (arg[1] != '-' && std::isdigit(static_cast<unsigned char>(arg[1])))) continue;
        const std::string name = arg.substr(0, arg.find('='));
        if (!sub->get_option_no_throw(name) && !cli.get_option_no_throw(name)) return name;
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
#if defined(__GLIBC__)
    // Pictures of a megabyte or more are mapped from the system and given
    // back when freed. Left to itself the allocator raises this threshold
    // after the first picture is freed, and later pictures come from heaps
    // that stay as large as the most they ever held, on every thread's arena.
    // Smaller blocks (the analysis's frames, coded packets) stay on the heap,
    // where they are reused without a trip to the system.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
    CLI::App cli{"snugfit: fit a video to an exact duration by removing or repeating single frames where it shows least"};
    cli.name("snugfit");
    cli.require_subcommand(1);
    app::CommonOptions common;
    cli.add_option("--module", common.modulePath, "Path of the module's shared library (default: beside this program)");
    cli.add_option("--ffmpeg-log", common.ffmpegLog,
                   "Show FFmpeg's own log at LEVEL or more severe. By default its lines on reading an input are left out (the program "
                   "names what is damaged itself) and its errors on writing shown")
        ->check(CLI::IsMember(media::LibraryLogLevels()));
    app::CommandRun run;
    app::AddSelftestCommand(cli, common, run);
    app::AddMapCommand(cli, common, run);
    app::AddPlanCommand(cli, common, run);
    app::AddAnalyzeCommand(cli, common, run);
    app::AddFitCommand(cli, common, run);
    app::AddAlignCommand(cli, common, run);
    app::AddJoinShardsCommand(cli, common, run);
    app::AddFilmCommand(cli, common, run);
    // Without arguments: what the program does and its commands.
    if (argc <= 1) {
        std::fputs(cli.help().c_str(), stdout);
        return app::kExitOk;
    }
    try {
        cli.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (dynamic_cast<const CLI::RequiredError*>(&e)) {
            const std::string unknown = UnknownOption(cli, argc, argv);
            if (!unknown.empty()) {
                std::fprintf(stderr, "snugfit: error: unknown option %s (see --help)\n", unknown.c_str());
                return app::kExitUsage;
            }
        }
        int code = cli.exit(e);
        return code == 0 ? app::kExitOk : app::kExitUsage;
    }
    if (!common.ffmpegLog.empty()) media::ShowLibraryLog(common.ffmpegLog);
    try {
        return run ? run() : app::kExitUsage;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "snugfit: error: %s\n", e.what());
        return app::kExitFailure;
    }
}
