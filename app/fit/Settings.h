#pragma once
// The tuning overrides of one run: --set KEY=VALUE (repeatable) and
// --settings FILE, read into the typed tuning the module is handed.
//
// A settings file holds one KEY=VALUE per line; blank lines and lines whose
// first non-blank character is '#' are skipped; blanks around the key and the
// value are dropped. Entries of the file are set first, then each --set in
// command-line order, so the command line wins.

#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "api/Tuning.h"

namespace app {

struct SettingsOptions {
    std::vector<std::string> sets;  // KEY=VALUE
    std::string file;
};

// One KEY=VALUE split at the first '=', blanks around both dropped; false
// when there is no '=' or the key is empty.
bool SplitPair(const std::string& text, std::pair<std::string, std::string>& out);

// The KEY=VALUE pairs of a settings text. Throws std::runtime_error naming
// `origin` and the line number for a line that is not KEY=VALUE.
std::vector<std::pair<std::string, std::string>> ParseSettingsText(const std::string& text, const std::string& origin);

// What is wrong with one --set KEY=VALUE (empty: nothing): not a pair, a
// key the module does not read (naming the nearest one it does), or a value
// its key does not take.
std::string SetOptionProblem(const std::string& text);

// The tuning of the file (if any) and the --set pairs, each value checked
// and converted by the module's table of keys (toolkit/TuningTable.h). A key
// of the file the module does not read draws a warning on `warnings` naming
// it, the nearest known key and all of them, and the run goes on; such a key
// of --set throws std::runtime_error naming the nearest. Throws std::runtime_error for an unreadable
// file, a malformed line or a value its key does not take, naming where it
// came from. The analysis is segmented (AnalysisSegments 0, the count chosen
// by the module) unless the file or a --set names that key.
Snugfit::Tuning TuningFromSettings(const SettingsOptions& options, std::ostream& warnings);

}  // namespace app
