/*
 * Records each path after its file is written, so the destructor can delete them all unless Commit
 * came first.
 */
#include "fit/OutputSet.h"

#include <filesystem>

#include "common/FileUtil.h"

namespace app::fit {

OutputSet::~OutputSet() {
    if (!committed_) Discard();
}

void OutputSet::Adopt(const std::string& path) { files_.push_back(path); }

void OutputSet::Write(const std::string& path, const std::function<void(const std::string&)>& write) {
    write(path);
    files_.push_back(path);
}

void OutputSet::WriteText(const std::string& path, const std::string& text) {
    Write(path, [&text](const std::string& p) { WriteFileAtomically(p, text); });
}

void OutputSet::Commit() { committed_ = true; }

void OutputSet::Discard() {
    std::error_code ec;
    // With ec, a failed removal doesn't throw: the loop goes on to the next file, and the
    // destructor can call this during unwinding.
    for (const auto& f : files_) std::filesystem::remove(f, ec);
    files_.clear();
}

}  // namespace app::fit
