#pragma once
// The fit command line turned into the fit job's request, for running a fit
// as the command would without starting the program.

#include <string>
#include <vector>

#include "fit/FitJob.h"

namespace app {

// The request the words after "fit" ask for, parsed and checked as the
// command parses them (module path and --quiet aside). Throws
// CLI::ParseError for a command line the command refuses, and
// std::invalid_argument for --each and --format (they ask for many fits).
fit::FitRequest FitRequestFromArguments(const std::vector<std::string>& arguments);

}  // namespace app
