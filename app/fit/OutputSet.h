#pragma once
// The files one run writes, kept together: each is written in place as it
// is ready (through a temporary and a rename, so no file is ever seen half
// written), and unless the run commits the set, every one of them is removed
// again, so a run that fails half way leaves none: not the video without its
// cut lists, nor one of two lists.

#include <functional>
#include <string>
#include <vector>

namespace app::fit {

class OutputSet {
public:
    OutputSet() = default;
    // Removes every file of the set unless Commit was called.
    ~OutputSet();
    OutputSet(const OutputSet&) = delete;
    OutputSet& operator=(const OutputSet&) = delete;

    // A file the run has written by other means (the exported output).
    void Adopt(const std::string& path);
    // `write(path)` writes the file; it joins the set once written. A write
    // that throws leaves the set as it was and the exception goes on.
    void Write(const std::string& path, const std::function<void(const std::string&)>& write);
    // The text as the file's whole content.
    void WriteText(const std::string& path, const std::string& text);

    // Keeps the files; the set forgets them.
    void Commit();
    // Removes the files written so far (what cannot be removed stays).
    void Discard();

    const std::vector<std::string>& Files() const { return files_; }

private:
    std::vector<std::string> files_;
    bool committed_ = false;
};

}  // namespace app::fit
