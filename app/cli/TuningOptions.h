#pragma once
// The command-line form of a run's tuning: --set and --settings (fit/Settings.h)
// and the placement options (fit/Placement.h) added to a subcommand.

#include <functional>
#include <string>

#include <CLI/CLI.hpp>

#include "fit/Placement.h"
#include "fit/Settings.h"

namespace app {

// Adds --set and --settings to a subcommand; their values land in `options`.
// A --set without '=' or with an empty key is a usage error.
void AddSettingsOptions(CLI::App& command, SettingsOptions& options);

// Adds --sync-limit, and with `withPlanner` --planner and --sound-weight.
void AddPlacementOptions(CLI::App& command, PlacementOptions& options, bool withPlanner);

// An option's check from its parser: empty when `parse` takes the text,
// else the message of the std::invalid_argument it throws.
std::function<std::string(const std::string&)> ParserCheck(std::function<void(const std::string&)> parse);

}  // namespace app
