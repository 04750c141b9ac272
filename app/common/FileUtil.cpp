#include "common/FileUtil.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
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
    if (fs::is_directory(path, ec)) throw std::runtime_error(path + ": is a directory");
    // Opening a pipe would wait for a writer.
    if (const char* once = media::ReadOnlyOnce(path)) throw std::runtime_error(path + ": is " + once + ", not a file (save it to a file first)");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(path + ": cannot open (" + std::strerror(errno) + ")");
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) throw std::runtime_error(path + ": read error");
    return ss.str();
}

std::string TemporarySibling(const std::string& path) {
    fs::path p(path);
    std::string name = "." + p.filename().string() + ".partial-" + std::to_string(::getpid());
    return (p.parent_path() / name).string();
}

void WriteFileAtomically(const std::string& path, const std::string& contents) {
    // The rename below would replace whatever `path` names: a device node or a
    // folder must not be swapped for a file.
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    if (!ec && std::filesystem::exists(st) && !std::filesystem::is_regular_file(st))
        throw std::runtime_error(path + ": exists and is not a regular file; refusing to replace it");
    const std::string tmp = TemporarySibling(path);
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) throw std::runtime_error(path + ": cannot write (" + std::strerror(errno) + ")");
    bool ok = std::fwrite(contents.data(), 1, contents.size(), f) == contents.size();
    ok = (std::fflush(f) == 0) && ok;
    int err = errno;
    ok = (std::fclose(f) == 0) && ok;
    if (!ok) {
        std::remove(tmp.c_str());
        throw std::runtime_error(path + ": write failed (" + std::strerror(err ? err : EIO) + ")");
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        err = errno;
        std::remove(tmp.c_str());
        throw std::runtime_error(path + ": cannot rename into place (" + std::strerror(err) + ")");
    }
}

bool SameFile(const std::string& a, const std::string& b) {
    std::error_code ec;
    if (std::filesystem::exists(a, ec) && std::filesystem::exists(b, ec)) return std::filesystem::equivalent(a, b, ec);
    std::error_code ecA, ecB;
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
        for (std::size_t j = 0; j < i; ++j)
            if (!outputs[j].empty() && SameFile(outputs[j], out)) throw std::runtime_error(out + ": named for two outputs");
        std::error_code ec;
        const std::filesystem::path folder = std::filesystem::path(out).parent_path();
        if (!folder.empty() && !std::filesystem::is_directory(folder, ec))
            throw std::runtime_error(out + ": the folder \"" + folder.string() + "\" does not exist");
        if (std::filesystem::is_directory(out, ec)) throw std::runtime_error(out + ": is a folder");
    }
}

void WriteActionDataFile(const std::string& path, const Vesk::InterfaceRef<Snugfit::IActionData>& actions) {
    std::ostringstream text;
    text << actions;
    WriteFileAtomically(path, text.str());
}

std::string ActionDataText(const Vesk::InterfaceRef<Snugfit::IActionData>& actions, std::uint64_t firstFrame, ActionDigits digits) {
    std::ostringstream text;
    const std::uint64_t count = actions.Required()->GetFrameCount();
    for (std::uint64_t i = 0; i < count; ++i) {
        const float value = actions->GetAction(i);
        text << std::setfill('0') << std::setw(6) << firstFrame + i << '\t';
        if (digits == ActionDigits::kThree || value == Snugfit::kUnknownAction) {
            text << std::fixed << std::setprecision(3) << value << '\n';
            continue;
        }
        // The shortest fixed form that reads back as this float, with at least three decimals.
        char buffer[64];
        const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
        std::string number(buffer, written.ptr);
        const std::size_t point = number.find('.');
        const std::size_t decimals = point == std::string::npos ? 0 : number.size() - point - 1;
        if (point == std::string::npos) number += '.';
        if (decimals < 3) number.append(3 - decimals, '0');
        text << number << '\n';
    }
    return text.str();
}

Vesk::InterfaceRef<Snugfit::IActionData> ReadActionDataFile(const std::string& path, std::uint64_t firstFrame) {
    const std::string text = ReadTextFile(path);
    auto actions = Snugfit::CreateActionData(0);
    std::size_t at = 0, line = 0;
    while (at < text.size()) {
        ++line;
        const std::size_t end = text.find('\n', at);
        const auto bad = [&](const std::string& why) {
            return std::runtime_error(path + ": line " + std::to_string(line) + ": " + why + " (action-data text: frame<TAB>value per line)");
        };
        if (end == std::string::npos) throw bad("the file ends without a line break: cut short?");
        const std::string row = text.substr(at, end - at);
        at = end + 1;
        const std::size_t tab = row.find('\t');
        if (tab == std::string::npos || tab == 0 || row.find_first_not_of("0123456789") != tab) throw bad("not a frame number and a value");
        const std::uint64_t expected = firstFrame + actions->GetFrameCount();
        std::uint64_t frame = 0;
        const auto parsed = std::from_chars(row.data(), row.data() + tab, frame);
        if (parsed.ec != std::errc() || frame != expected)
            throw bad("frame " + row.substr(0, tab) + " where frame " + std::to_string(expected) + " comes next");
        const std::string number = row.substr(tab + 1);
        char* stop = nullptr;
        errno = 0;
        const float value = number.empty() ? 0.0f : std::strtof(number.c_str(), &stop);
        if (number.empty() || stop != number.c_str() + number.size() || errno == ERANGE) throw bad("\"" + number + "\" is not a value");
        actions->AppendAction(value);
    }
    return actions;
}

}  // namespace app
