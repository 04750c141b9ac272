/*
 * Declares the tuning and placement options that commands share, and checks their values while the
 * command line is parsed. The functions bind each option to a field of the caller's struct, which
 * must therefore outlive the parse. ParserCheck lets a parser that throws serve as an option
 * check, so a bad value is refused before the command runs.
 */
#include "cli/TuningOptions.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "toolkit/TuningTable.h"

namespace app {

void AddSettingsOptions(CLI::App& command, SettingsOptions& options) {
    // The example key's name comes from the tuning table through the member pointer, so the help
    // text follows a change of the key's name there.
    const Snugfit::TuningKey& example = Snugfit::TuningKeyOf(&Snugfit::Tuning::numTransitionFrames);
    // expected(1) holds each --set to one value; a vector option would otherwise also take the
    // words after it. take_all keeps the values of every repeat, in order.
    command
        .add_option("--set", options.sets,
                    std::string("Tuning override KEY=VALUE for this run (repeatable), e.g. ") + example.name + "=6; the keys are listed below")
        ->check(SetOptionProblem, "KEY=VALUE")
        ->expected(1)
        ->take_all();
    command.add_option("--settings", options.file, "File of tuning overrides, one KEY=VALUE per line ('#' starts a comment line)");
    command.footer(
        "Tuning keys (--set, --settings), each with the module's default, what it sets and the values it takes (the program "
        "analyses in segments, AnalysisSegments 0, unless told otherwise; a fit measures the sound with ExactLevels):\n" +
        Snugfit::TuningHelp());
}

// Without `withPlanner` only --sync-limit is added, and the planner, sound weight and render cost
// keep the values the caller's struct came with.
void AddPlacementOptions(CLI::App& command, PlacementOptions& options, bool withPlanner) {
    if (withPlanner) {
        command
            .add_option("--planner", options.planner,
                        "Which frames to edit: energy (the least visible and audible set; a fit's default) or greedy (spread over the whole "
                        "sequence, as earlier versions placed them)")
            ->check(CLI::IsMember({"greedy", "energy"}));
        command
            .add_option("--sound-weight", options.soundWeight,
                        "With the energy placement: how much quiet sound counts against still picture (0: the picture alone; default 1)")
            ->check(CLI::NonNegativeNumber);
        command
            .add_option("--render-cost", options.renderCost,
                        "With the energy placement: what each group of pictures (from one keyframe to the next) an edit touches costs, in "
                        "mean edits, so that the edits gather in fewer groups where untouched groups are copied as coded (0: nothing; default 0)")
            ->check(CLI::NonNegativeNumber);
    }
    // The check runs ParseSyncLimit only to see whether it throws; what is stored is the text,
    // which has to be parsed again where it is used.
    command
        .add_option("--sync-limit", options.syncLimit,
                    "How far the sound may run from the picture: none, r37 (40 ms early, 60 ms late), atsc (15/45) or EARLY/LATE in ms "
                    "(default: atsc with the energy placement where there are pictures, else none)")
        ->check(ParserCheck([](const std::string& text) { ParseSyncLimit(text); }), "BOUND");
}

// Follows CLI11's rule for checks: an empty string accepts the value, any other text is the error
// shown. The returned function owns `parse`, so it can outlive this call.
std::function<std::string(const std::string&)> ParserCheck(std::function<void(const std::string&)> parse) {
    return [parse = std::move(parse)](const std::string& text) {
        try {
            parse(text);
            return std::string();
        } catch (const std::invalid_argument& e) {
            // Only std::invalid_argument becomes a message; another exception type leaves the
            // check and passes on through the parse.
            return std::string(e.what());
        }
    };
}

}  // namespace app
