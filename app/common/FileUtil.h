#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "api/IActionData.h"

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

// How action-data text gives each value: with three decimals, as the module
// writes it, or exactly: with as many decimals as the value needs to be read
// back as the same float (at least three; the unknown marker as with three).
enum class ActionDigits { kThree, kExact };

// Action-data text of the whole store, its lines numbered from `firstFrame`
// (a piece of a longer programme keeps the programme's frame numbers, so
// that the pieces' files put one after another are the whole one's).
std::string ActionDataText(const Vesk::InterfaceRef<Snugfit::IActionData>& actions, std::uint64_t firstFrame, ActionDigits digits);

// Reads action-data text strictly: every line "frame<TAB>value", the frames
// numbered one after another from `firstFrame`, the file ending with a line
// break. Throws std::runtime_error naming the file and the line.
Vesk::InterfaceRef<Snugfit::IActionData> ReadActionDataFile(const std::string& path, std::uint64_t firstFrame = 0);

}  // namespace app
