// snugfit plan: runs one planner on an action-data file and writes the cut list.

#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "toolkit/ActionData.h"
#include "api/ICutOptimizer.h"
#include "cli/Commands.h"
#include "cli/TuningOptions.h"
#include "common/TimeArgs.h"
#include "fit/ModuleLoader.h"
#include "fit/Settings.h"
#include "outputs/CutListJson.h"
#include "tessel/Strings.h"

namespace app {

namespace {

// Filled in by the parser and read by RunPlan; `planner` keeps "greedy" when the option is not
// given.
struct PlanOptions {
    std::string actions;
    std::string rate;
    std::int64_t delta = 0;
    std::string planner = "greedy";
    std::string output;
    SettingsOptions settings;
};

// Loads the action data, runs the chosen planner and writes its list. Unusable input throws before
// anything is written; a planner that fails returns kExitFailure after the list is out.
int RunPlan(const PlanOptions& o) {
    const Snugfit::Tuning tuning = TuningFromSettings(o.settings, std::cerr);
    const quorl::FrameRate rate = ParseRate(o.rate);
    Vesk::InterfaceRef<Snugfit::IActionData> actions;
    if (Snugfit::LoadActionData(Vesk::MakeString(o.actions), &actions) != Vesk::kResultSuccess)
        throw std::runtime_error("cannot open the action file " + o.actions);
    // A file can load and still hold no frames; that is refused here, before a planner sees it.
    if (actions->GetFrameCount() == 0)
        throw std::runtime_error(o.actions + " holds no action data (one frame<TAB>value line per frame, as analyze writes)");
    // Any other name falls through to greedy, so a planner added to the option's IsMember list
    // needs its case here too.
    const Snugfit::PlannerChoice choice = o.planner == "equidistant" ? Snugfit::PlannerChoice::kEquidistant
                                          : o.planner == "energy"    ? Snugfit::PlannerChoice::kEnergy
                                                                     : Snugfit::PlannerChoice::kGreedy;
    auto planner = ModuleStages()->CreatePlanner(choice, tuning);
    if (!planner) throw std::runtime_error("the " + o.planner + " planner could not be created");

    CutListFile file;
    file.rate = rate;
    // The result is kept in the file beside the cuts, so the written list carries the planner's
    // outcome as well.
    file.result = planner->Optimize(actions, rate, o.delta, &file.cuts);
    // The list is written also when planning failed: what was placed shows why.
    EmitCutList(o.output, file);
    if (Vesk::Failed(file.result)) {
        // The size of delta, negated as unsigned because negating the lowest int64 would overflow.
        // For -5 the cast gives 2^64 - 5, and 0 minus that wraps round to 5.
        const unsigned long long asked = o.delta < 0 ? 0 - static_cast<unsigned long long>(o.delta) : static_cast<unsigned long long>(o.delta);
        std::fprintf(stderr, "snugfit: error: the %s planner returned %s (%zu of %llu frames placed)\n", o.planner.c_str(),
                     Vesk::ResultName(file.result).c_str(), file.cuts.size(), asked);
        return kExitFailure;
    }
    return kExitOk;
}

}  // namespace

void AddPlanCommand(CLI::App& cli, CommonOptions&, CommandRun& run) {
    CLI::App* cmd = cli.add_subcommand("plan", "Plan frame edits on an action-data file (as written by analyze) and write the cut list");
    auto o = std::make_shared<PlanOptions>();
    cmd->add_option("--actions", o->actions, "Action-data text file")->required();
    cmd->add_option("--rate", o->rate, "Planning frame rate: 25, 30000/1001 or ticks:N (ticks per frame)")->required();
    // Signed, and required: the 0 in PlanOptions is not a default the command line can fall back
    // on.
    cmd->add_option("--delta", o->delta, "Frames to add (positive) or remove (negative)")->required();
    cmd->add_option("--planner", o->planner, "Planner: greedy (default), equidistant or energy (least summed visible cost)")
        ->check(CLI::IsMember({"greedy", "equidistant", "energy"}));
    cmd->add_option("-o,--output", o->output, "Cut-list JSON file (default: standard output)");
    AddSettingsOptions(*cmd, o->settings);
    // Both lambdas copy the shared pointer, so the options live until the plan has run.
    cmd->callback([o, &run] { run = [o] { return RunPlan(*o); }; });
}

}  // namespace app
