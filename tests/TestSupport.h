#pragma once
// Helpers shared by the test suites: running the snugfit program, temporary folders.

#include <sys/wait.h>

#include <array>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace testing_support {

struct CommandResult {
    int exitCode = -1;
    std::string output;  // stdout and stderr together
};

// Runs a shell command line and captures its output.
inline CommandResult RunCommand(const std::string& commandLine) {
    CommandResult r;
    std::FILE* p = ::popen((commandLine + " 2>&1").c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
    int status = ::pclose(p);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

inline std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs the built snugfit program with the given arguments (already quoted where needed).
inline CommandResult RunSnugfit(const std::string& args) { return RunCommand(Quote(SNUGFIT_APP_PATH) + " " + args); }

// Makes `path` with the ffmpeg program from `arguments` (inputs and codec
// options); a failure fails the test.
inline void Generate(const std::string& path, const std::string& arguments) {
    const auto r = RunCommand("ffmpeg -nostdin -v error -y " + arguments + " " + Quote(path));
    ASSERT_EQ(r.exitCode, 0) << r.output;
}

// The whole file (empty if it cannot be read).
inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A fresh folder removed at the end of the test.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "snugfit-test-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return (std::filesystem::path(path_) / name).string(); }

private:
    std::string path_;
};

// One audio stream decoded by ffmpeg as interleaved 32-bit float.
inline std::vector<float> DecodeSound(const std::string& file, int stream, const TempDir& dir) {
    const std::string raw = dir.File("sound.f32");
    const auto r = RunCommand("ffmpeg -nostdin -v error -y -i " + Quote(file) + " -map 0:a:" + std::to_string(stream) + " -f f32le -c:a pcm_f32le " +
                              Quote(raw));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const std::string bytes = ReadAll(raw);
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    std::filesystem::remove(raw);
    return samples;
}

}  // namespace testing_support
