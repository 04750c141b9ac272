/*
 * Reads and replaces whole files, refuses output paths that would clobber something, and turns
 * per-frame action values into text and back. Writing goes to a temporary in the same folder and
 * then a rename, so a reader of the path sees the old contents or the new. ActionDataText and
 * ParseActionFile are two halves of one format: a block of numbered values, then optionally a
 * heading and a second block numbered from the same first frame. ActionLines carries the position
 * and line number through that parse.
 */
#include "common/FileUtil.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <stdexcept>

#include "media/read/Source.h"
#include "toolkit/ActionData.h"

namespace app {
namespace fs = std::filesystem;

std::string ReadTextFile(const std::string& path) {
    std::error_code ec;
    // The error_code overload keeps a missing path from throwing here; the open below reports it
    // with the system's reason.
    if (fs::is_directory(path, ec)) throw std::runtime_error(path + ": is a directory");
    // Opening a pipe would wait for a writer.
    if (const char* once = media::ReadOnlyOnce(path)) throw std::runtime_error(path + ": is " + once + ", not a file (save it to a file first)");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(path + ": cannot open (" + std::strerror(errno) + ")");
    std::ostringstream ss;
    // An empty file inserts nothing, which sets the fail bit on `ss` and not on `in`, so the
    // result is an empty string and no error.
    ss << in.rdbuf();
    if (in.bad()) throw std::runtime_error(path + ": read error");
    return ss.str();
}

std::string TemporarySibling(const std::string& path) {
    fs::path p(path);
    // For "out/a.txt" in process 42 this gives "out/.a.txt.partial-42". The process id keeps two
    // running programs apart; within one process the same path gives the same name.
    std::string name = "." + p.filename().string() + ".partial-" + std::to_string(::getpid());
    return (p.parent_path() / name).string();
}

void WriteFileAtomically(const std::string& path, const std::string& contents) {
    // The rename below would replace whatever `path` names: a device node or a
    // folder must not be swapped for a file.
    std::error_code ec;
    // status follows symbolic links, so a link to a folder or device is refused too. A path that
    // does not exist yet passes on to the open below.
    const auto st = std::filesystem::status(path, ec);
    if (!ec && std::filesystem::exists(st) && !std::filesystem::is_regular_file(st))
        throw std::runtime_error(path + ": exists and is not a regular file; refusing to replace it");
    const std::string tmp = TemporarySibling(path);
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) throw std::runtime_error(path + ": cannot write (" + std::strerror(errno) + ")");
    // fwrite may only fill the buffer, so a full disk can first show at the flush or the close.
    // Each result is therefore checked, with the call placed before `&& ok` so that it runs even
    // after an earlier failure.
    bool ok = std::fwrite(contents.data(), 1, contents.size(), f) == contents.size();
    ok = (std::fflush(f) == 0) && ok;
    // Saved before fclose and remove can change errno. It may still be 0, in which case the
    // message falls back to EIO.
    int err = errno;
    ok = (std::fclose(f) == 0) && ok;
    if (!ok) {
        std::remove(tmp.c_str());
        throw std::runtime_error(path + ": write failed (" + std::strerror(err ? err : EIO) + ")");
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        // Taken before remove, which may set errno itself.
        err = errno;
        std::remove(tmp.c_str());
        throw std::runtime_error(path + ": cannot rename into place (" + std::strerror(err) + ")");
    }
}

bool SameFile(const std::string& a, const std::string& b) {
    std::error_code ec;
    // For two existing paths the file system decides, so links to one file count as the same even
    // when the names differ.
    if (std::filesystem::exists(a, ec) && std::filesystem::exists(b, ec)) return std::filesystem::equivalent(a, b, ec);
    std::error_code ecA, ecB;
    // weakly_canonical resolves the part of a path that exists and tidies the rest by its text, so
    // "out/../a.txt" and "a.txt" match before either is created.
    const auto canonicalA = std::filesystem::weakly_canonical(a, ecA), canonicalB = std::filesystem::weakly_canonical(b, ecB);
    // A path that cannot be resolved (a folder on the way that may not be
    // read) gives an empty result: two such must not count as the same file.
    if (ecA || ecB) return std::filesystem::absolute(a, ecA).lexically_normal() == std::filesystem::absolute(b, ecB).lexically_normal();
    return canonicalA == canonicalB;
}

// Every file the run writes, checked before any work: none may be an input
// (the cut lists are written last, and one naming an input would replace the
// media with text), none another, and each one's folder must exist, so that
// a long run does not end in an error after the video was written.
void CheckOutputs(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs) {
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const std::string& out = outputs[i];
        if (out.empty()) continue;
        for (const auto& input : inputs)
            if (SameFile(input, out)) throw std::runtime_error("the output " + out + " is one of the inputs; refusing to overwrite it");
        // Looking only at earlier outputs compares each pair once and never an output with itself.
        for (std::size_t j = 0; j < i; ++j)
            if (!outputs[j].empty() && SameFile(outputs[j], out)) throw std::runtime_error(out + ": named for two outputs");
        std::error_code ec;
        // A bare file name has an empty parent, meaning the current folder, and needs no check.
        const std::filesystem::path folder = std::filesystem::path(out).parent_path();
        if (!folder.empty() && !std::filesystem::is_directory(folder, ec))
            throw std::runtime_error(out + ": the folder \"" + folder.string() + "\" does not exist");
        if (std::filesystem::is_directory(out, ec)) throw std::runtime_error(out + ": is a folder");
    }
}

void WriteActionDataFile(const std::string& path, const Vesk::InterfaceRef<Snugfit::IActionData>& actions,
                         const std::vector<Snugfit::PictureChange>& changes) {
    // With changes the text is built here, numbered from 0 with three decimals; without them the
    // store's own stream operator writes it.
    if (!changes.empty()) {
        WriteFileAtomically(path, ActionDataText(actions, 0, ActionDigits::kThree, changes));
        return;
    }
    std::ostringstream text;
    text << actions;
    WriteFileAtomically(path, text.str());
}

namespace {

// A value as the text gives it: three decimals, or the shortest fixed form
// that reads back as this float, with at least three decimals.
std::string ValueText(float value, ActionDigits digits) {
    // The largest float prints as 39 digits, a point and three decimals, 43 characters, so 64 are
    // enough.
    char buffer[64];
    // The unknown marker keeps its three-decimal spelling in both modes, and infinities and NaN
    // skip the padding below, which only suits plain digits.
    if (digits == ActionDigits::kThree || value == Snugfit::kUnknownAction || !std::isfinite(value)) {
        std::snprintf(buffer, sizeof buffer, "%.3f", static_cast<double>(value));
        return buffer;
    }
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    std::string number(buffer, written.ptr);
    const std::size_t point = number.find('.');
    // Counted before a missing point is added: "2" has 0 decimals and becomes "2.000", "0.1" has 1
    // and becomes "0.100", while "0.12345" is left as it is.
    const std::size_t decimals = point == std::string::npos ? 0 : number.size() - point - 1;
    if (point == std::string::npos) number += '.';
    if (decimals < 3) number.append(3 - decimals, '0');
    return number;
}

// The lines of an action file one after another, each checked for its frame
// number; throws naming the file and the line.
class ActionLines {
public:
    ActionLines(const std::string& path, std::string text) : path_(path), text_(std::move(text)) {}

    bool AtEnd() const { return at_ >= text_.size(); }
    // Compares only the start of the line; ParseActionFile then checks the whole row. `at_` never
    // passes the end of the text, which compare would answer with an exception.
    bool AtHeading() const { return text_.compare(at_, std::strlen(kPictureChangeHeading), kPictureChangeHeading) == 0; }

    // Returns the error so that the caller writes `throw` itself. The line named is the one Next
    // took last, counted from 1.
    std::runtime_error Bad(const std::string& why, const char* form) const {
        return std::runtime_error(path_ + ": line " + std::to_string(line_) + ": " + why + " (action-data text: " + form + " per line)");
    }

    // The next line, its line break dropped.
    std::string Next(const char* form) {
        ++line_;
        const std::size_t end = text_.find('\n', at_);
        // A last line without its break is refused even if it would parse: "7\t3.25" may be what
        // is left of "7\t3.256".
        if (end == std::string::npos) throw Bad("the file ends without a line break: cut short?", form);
        std::string row = text_.substr(at_, end - at_);
        at_ = end + 1;
        return row;
    }

    // The fields of a numbered line of `count` values after the frame
    // number, which must be `expected`.
    std::vector<float> Values(const std::string& row, std::uint64_t expected, std::size_t count, const char* form) const {
        const std::size_t tab = row.find('\t');
        // The first character that is not a digit must be the tab, which rules out signs, spaces
        // and an empty number.
        if (tab == std::string::npos || tab == 0 || row.find_first_not_of("0123456789") != tab) throw Bad("not a frame number and a value", form);
        std::uint64_t frame = 0;
        const auto parsed = std::from_chars(row.data(), row.data() + tab, frame);
        // Leading zeros do not matter, so "000012" is 12. A number too large for 64 bits fails
        // through `ec`.
        if (parsed.ec != std::errc() || frame != expected)
            throw Bad("frame " + row.substr(0, tab) + " where frame " + std::to_string(expected) + " comes next", form);
        std::vector<float> values;
        std::size_t from = tab + 1;
        for (std::size_t k = 0; k < count; ++k) {
            // The last value takes the rest of the row, so a surplus field leaves a tab inside it
            // and fails the full-length test below.
            const std::size_t stop = k + 1 < count ? row.find('\t', from) : row.size();
            if (stop == std::string::npos) throw Bad("fewer values than " + std::to_string(count), form);
            const std::string number = row.substr(from, stop - from);
            char* end = nullptr;
            // strtof leaves errno alone on success, so an old ERANGE would otherwise be taken for
            // this value's.
            errno = 0;
            const float value = number.empty() ? 0.0f : std::strtof(number.c_str(), &end);
            if (number.empty() || end != number.c_str() + number.size() || errno == ERANGE) throw Bad("\"" + number + "\" is not a value", form);
            values.push_back(value);
            from = stop + 1;
        }
        return values;
    }

private:
    std::string path_;
    std::string text_;
    std::size_t at_ = 0, line_ = 0;
};

}  // namespace

std::string ActionDataText(const Vesk::InterfaceRef<Snugfit::IActionData>& actions, std::uint64_t firstFrame, ActionDigits digits,
                           const std::vector<Snugfit::PictureChange>& changes) {
    std::ostringstream text;
    const std::uint64_t count = actions.Required()->GetFrameCount();
    // A count that does not match is a mistake of the calling code, not of a file, hence
    // logic_error.
    if (!changes.empty() && changes.size() != count)
        throw std::logic_error("picture changes for " + std::to_string(changes.size()) + " of " + std::to_string(count) + " frames");
    // Six digits are a minimum width: frame 12 after a first frame of 100 prints as "000112", and
    // longer numbers are not cut.
    const auto number = [&](std::uint64_t frame) {
        std::ostringstream n;
        n << std::setfill('0') << std::setw(6) << firstFrame + frame;
        return n.str();
    };
    for (std::uint64_t i = 0; i < count; ++i) text << number(i) << '\t' << ValueText(actions->GetAction(i), digits) << '\n';
    if (changes.empty()) return text.str();
    // The second block starts again at `firstFrame`, as ParseActionFile expects.
    text << kPictureChangeHeading << '\n';
    for (std::uint64_t i = 0; i < count; ++i)
        text << number(i) << '\t' << ValueText(changes[i].whole, digits) << '\t' << ValueText(changes[i].local, digits) << '\n';
    return text.str();
}

ActionValues ReadActionFile(const std::string& path, std::uint64_t firstFrame) { return ParseActionFile(ReadTextFile(path), path, firstFrame); }

ActionValues ParseActionFile(const std::string& text, const std::string& name, std::uint64_t firstFrame) {
    ActionLines lines(name, text);
    ActionValues read{Snugfit::CreateActionData(0), {}};
    constexpr const char* kValues = "frame<TAB>value";
    constexpr const char* kChanges = "frame<TAB>whole<TAB>local";
    // The store's own size gives the next frame number: with `firstFrame` 100 and three values
    // read, the line must say 103. Empty text yields an empty store.
    while (!lines.AtEnd() && !lines.AtHeading())
        read.actions->AppendAction(lines.Values(lines.Next(kValues), firstFrame + read.actions->GetFrameCount(), 1, kValues)[0]);
    if (lines.AtEnd()) return read;
    // AtHeading matched only the beginning, so a heading with anything after it is caught here.
    if (lines.Next(kValues) != kPictureChangeHeading) throw lines.Bad("not the picture change's heading", kValues);
    const std::uint64_t count = read.actions->GetFrameCount();
    while (!lines.AtEnd()) {
        if (read.changes.size() == count) throw lines.Bad("more picture changes than the " + std::to_string(count) + " values", kChanges);
        const std::vector<float> v = lines.Values(lines.Next(kChanges), firstFrame + read.changes.size(), 2, kChanges);
        read.changes.push_back({v[0], v[1]});
    }
    // Catches a block that stops early, including a heading with no rows under it when there are
    // values.
    if (read.changes.size() != count)
        throw std::runtime_error(name + ": holds " + std::to_string(read.changes.size()) + " picture change(s) for its " + std::to_string(count) +
                                 " value(s)");
    return read;
}

}  // namespace app
