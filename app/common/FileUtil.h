#pragma once
#include <string>
#include <vector>

#include "IActionData.h"

namespace app {

// Whole file as text; throws std::runtime_error naming the file and the problem.
std::string ReadTextFile(const std::string& path);

// Writes `contents` to a temporary file beside `path`, then renames it into
// place, so that a failed write never leaves a partial file under `path`.
void WriteFileAtomically(const std::string& path, const std::string& contents);

// A temporary name beside `path` in the same folder (same filesystem, so rename is atomic).
std::string TemporarySibling(const std::string& path);

// Whether two paths name the same file (also when neither exists yet).
bool SameFile(const std::string& a, const std::string& b);

// Every file a run writes, checked before any work: none may be an input,
// none another, each one's folder must exist and none may be a folder.
// Empty paths are skipped. Throws std::runtime_error naming the file.
void CheckOutputs(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs);

// The action values as action-data text (one "frame<TAB>value" line per
// frame), written as WriteFileAtomically writes.
void WriteActionDataFile(const std::string& path, const Vesk::InterfaceRef<Snugfit::IActionData>& actions);

}  // namespace app
