/*
 * Reads and replaces whole files, reporting failures as exceptions that begin with the path; a
 * write goes to a sibling temporary file that is renamed over the target only after flush and
 * close succeed.
 */
#include "FileUtil.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace app {
namespace fs = std::filesystem;

std::string ReadTextFile(const std::string& path) {
    std::error_code ec;
    // A path that does not exist gives false here and fails at the open below, which reports the
    // system's reason.
    if (fs::is_directory(path, ec)) throw std::runtime_error(path + ": is a directory");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(path + ": cannot open (" + std::strerror(errno) + ")");
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) throw std::runtime_error(path + ": read error");
    return ss.str();
}

std::string TemporarySibling(const std::string& path) {
    fs::path p(path);
    // In process 412, "out/cuts.json" becomes "out/.cuts.json.partial-412"; the process id keeps
    // two processes writing the same path apart.
    std::string name = "." + p.filename().string() + ".partial-" + std::to_string(::getpid());
    return (p.parent_path() / name).string();
}

void WriteFileAtomically(const std::string& path, const std::string& contents) {
    // The rename below would replace whatever `path` names: a device node or a
    // folder must not be swapped for a file.
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    // A path that does not exist yet passes, so new files can be created.
    if (!ec && std::filesystem::exists(st) && !std::filesystem::is_regular_file(st))
        throw std::runtime_error(path + ": exists and is not a regular file; refusing to replace it");
    const std::string tmp = TemporarySibling(path);
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) throw std::runtime_error(path + ": cannot write (" + std::strerror(errno) + ")");
    bool ok = std::fwrite(contents.data(), 1, contents.size(), f) == contents.size();
    ok = (std::fflush(f) == 0) && ok;
    int err = errno;
    // The call stands left of && so that the handle is closed even after a failed write.
    ok = (std::fclose(f) == 0) && ok;
    if (!ok) {
        std::remove(tmp.c_str());
        throw std::runtime_error(path + ": write failed (" + std::strerror(err ? err : EIO) + ")");
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        // Saved first, since the remove may change errno.
        err = errno;
        std::remove(tmp.c_str());
        throw std::runtime_error(path + ": cannot rename into place (" + std::strerror(err) + ")");
    }
}

}  // namespace app
