// snugfit join-shards OUTDIR: the summaries of a sharded fit --each's tasks
// joined into one (jobs/Shards.h).

#include <cstdio>
#include <memory>

#include "cli/Commands.h"
#include "common/FileUtil.h"
#include "jobs/Batch.h"
#include "jobs/Shards.h"

namespace app {

void AddJoinShardsCommand(CLI::App& cli, CommonOptions&, CommandRun& run) {
    CLI::App* cmd = cli.add_subcommand("join-shards", "Join the summaries of the tasks of a sharded fit --each (--shard) into one");
    struct Options {
        std::string outputDir, summaryFile;
        bool quiet = false;
    };
    // Shared by the parser and the stored command: both use the options after this function has
    // returned.
    auto o = std::make_shared<Options>();
    cmd->add_option("OUTDIR", o->outputDir, "The output folder the tasks wrote into")->required();
    cmd->add_option("--summary", o->summaryFile, "Write the joined summary here (the --each summary of all inputs)");
    cmd->add_flag("-q,--quiet", o->quiet, "No line per input");
    // Parsing only stores the work in `run`, which is held by reference and so must outlive the
    // parse. The inner lambda keeps its own hold on the options.
    cmd->callback([o, &run] {
        run = [o] {
            const std::vector<BatchOutcome> outcomes = JoinShards(o->outputDir);
            for (const auto& outcome : outcomes)
                if (!o->quiet) std::printf("%s\n", BatchLine(outcome).c_str());
            // Puts the lines per input out before the failure message that may follow on stderr.
            std::fflush(stdout);
            // Written before the exit code is looked at, so a join with failed inputs still leaves
            // its summary.
            if (!o->summaryFile.empty()) WriteFileAtomically(o->summaryFile, BatchSummaryJson(outcomes));
            const int code = BatchExitCode(outcomes);
            if (code != kExitOk) {
                std::string failed;
                int n = 0;
                // n counts the failures and also places the separator: the first name gets none,
                // so two failures read "a, b".
                for (const auto& outcome : outcomes)
                    if (outcome.result != "ok") failed += (n++ ? ", " : "") + outcome.item.input;
                std::fprintf(stderr, "snugfit: join-shards: %d of %zu input(s) did not finish: %s\n", n, outcomes.size(), failed.c_str());
            }
            return code;
        };
    });
}

}  // namespace app
