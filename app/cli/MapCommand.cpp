#include <cinttypes>
#include <cstdio>

#include "cli/Commands.h"
#include "common/TimeArgs.h"
#include "fit/ModuleLoader.h"
#include "outputs/CutListJson.h"

namespace app {

void AddMapCommand(CLI::App& cli, CommonOptions&, CommandRun& run) {
    CLI::App* cmd = cli.add_subcommand("map", "Map source times to output times through the time transform of a cut list");
    auto cuts = std::make_shared<std::string>();
    auto times = std::make_shared<std::vector<std::string>>();
    cmd->add_option("--cuts", *cuts, "Cut-list JSON file (as written by plan, align or fit)")->required();
    cmd->add_option("TIME", *times,
                    "Source times: seconds (12.5), timecode (00:00:12.500, or 00:00:12:12 and drop-frame 00:00:12;12 in frames of the cut "
                    "list's rate) or ticks (ticks:N)")
        ->required();
    cmd->callback([cuts, times, &run] {
        run = [cuts, times] {
            CutListFile file = ReadCutListFile(*cuts);
            std::vector<quorl::TickTime> in;
            for (const std::string& t : *times) in.push_back(ParseTime(t, file.rate));
            Snugfit::CutPointListRef list = Snugfit::CutPointListRef::Create();
            *list = file.cuts;
            auto transform = ModuleStages()->CreateTimeTransform(list);
            for (quorl::TickTime t : in) {
                quorl::TickTime out = transform->TransformTime(t);
                std::printf("%" PRId64 "\t%s\n", out.GetTicks(), FormatTime(out).c_str());
            }
            return kExitOk;
        };
    });
}

}  // namespace app
