#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "api/IActionData.h"
#include "api/IPictureChange.h"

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

// Action values, and the picture change of every frame beside them where
// the analysis measured it (empty: none). In the text the changes follow the
// values, after a line the module's own reader stops at, so that it reads
// such a file as the values alone:
//
//   000000<TAB>340282346638528859811704183484516925440.000
//   000001<TAB>2.500
//   # picture change: frame<TAB>whole<TAB>local
//   000000<TAB>340282346638528859811704183484516925440.000<TAB>(the same)
//   000001<TAB>1.250<TAB>4.000
//
// (the first frame's values unknown: nothing comes before it).
struct ActionValues {
    Vesk::InterfaceRef<Snugfit::IActionData> actions;
    std::vector<Snugfit::PictureChange> changes;
};

// The line that starts the changes.
inline constexpr const char* kPictureChangeHeading = "# picture change: frame<TAB>whole<TAB>local";

// The action values (and any changes) as action-data text (one
// "frame<TAB>value" line per frame), written as WriteFileAtomically writes.
void WriteActionDataFile(const std::string& path, const Vesk::InterfaceRef<Snugfit::IActionData>& actions,
                         const std::vector<Snugfit::PictureChange>& changes = {});

// How action-data text gives each value: with three decimals, as the module
// writes it, or exactly: with as many decimals as the value needs to be read
// back as the same float (at least three; the unknown marker as with three).
enum class ActionDigits { kThree, kExact };

// Action-data text of the whole store (and of `changes`, one for each of its
// values, or none), its lines numbered from `firstFrame` (a piece of a
// longer programme keeps the programme's frame numbers, so that the pieces'
// values put one after another are the whole one's).
std::string ActionDataText(const Vesk::InterfaceRef<Snugfit::IActionData>& actions, std::uint64_t firstFrame, ActionDigits digits,
                           const std::vector<Snugfit::PictureChange>& changes = {});

// Reads action-data text strictly: every line "frame<TAB>value", the frames
// numbered one after another from `firstFrame`, the file ending with a line
// break; then, optionally, the changes' heading and one
// "frame<TAB>whole<TAB>local" line for each value, numbered the same way.
// Throws std::runtime_error naming the file and the line.
ActionValues ReadActionFile(const std::string& path, std::uint64_t firstFrame = 0);
// The same on `text` (a file's whole contents), naming it `name` in errors.
ActionValues ParseActionFile(const std::string& text, const std::string& name, std::uint64_t firstFrame = 0);

}  // namespace app
