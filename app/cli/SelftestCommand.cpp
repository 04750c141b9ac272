/*
 * Registers the selftest command, which loads the module, runs the registered test cases, prints a
 * line for each and then the totals.
 */
#include <cstdio>

#include "Vesk/TestRegistry.h"
#include "cli/Commands.h"
#include "fit/ModuleLoader.h"

namespace app {

void AddSelftestCommand(CLI::App& cli, CommonOptions& common, CommandRun& run) {
    CLI::App* cmd = cli.add_subcommand("selftest", "Run the module's self-check suites through the host's test registry");
    cmd->callback([&common, &run] {
        // `common` is captured by reference and its module path read when the job runs, so it must
        // outlive the job.
        run = [&common] {
            ModuleLoader module(common.modulePath);
            module.Initialize();
            int passed = 0, failed = 0;
            Vesk::TestRegistry::RunAll([&](const Vesk::TestCaseReport& r) {
                if (r.passed) {
                    ++passed;
                    std::printf("PASS %s.%s\n", r.suite.c_str(), r.name.c_str());
                } else {
                    ++failed;
                    std::printf("FAIL %s.%s: %s\n", r.suite.c_str(), r.name.c_str(), r.message.c_str());
                }
            });
            module.Terminate();
            std::printf("selftest: %d passed, %d failed\n", passed, failed);
            // A run in which no test was found counts as a failure, not as a pass.
            return (failed == 0 && passed > 0) ? kExitOk : kExitFailure;
        };
    });
}

}  // namespace app
