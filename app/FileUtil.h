#pragma once
#include <string>

namespace app {

// Whole file as text; throws std::runtime_error naming the file and the problem.
std::string ReadTextFile(const std::string& path);

// Writes `contents` to a temporary file beside `path`, then renames it into
// place, so that a failed write never leaves a partial file under `path`.
void WriteFileAtomically(const std::string& path, const std::string& contents);

// A temporary name beside `path` in the same folder (same filesystem, so rename is atomic).
std::string TemporarySibling(const std::string& path);

}  // namespace app
