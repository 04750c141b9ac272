// The film's steps as separate tasks would run them on a shared folder, here
// one after another on this machine: probe, two analysis tasks, plan, two
// render tasks, join. The film is the fit one pass gives: the same edits,
// the same pictures and the same sound.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "cli/Commands.h"
#include "common/FileUtil.h"

namespace {

using testing_support::Generate;
using testing_support::Quote;
using testing_support::RunCommand;
using testing_support::RunSnugfit;
using testing_support::TempDir;

// A decoded stream's frames, one checksum each (ffmpeg's framemd5 lines
// without their timing columns).
std::vector<std::string> FrameChecksums(const std::string& path, const char* stream) {
    const auto r = RunCommand("ffmpeg -nostdin -v error -i " + Quote(path) + " -map 0:" + stream + " -f framemd5 -");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::vector<std::string> sums;
    std::size_t at = 0;
    for (std::size_t nl; (nl = r.output.find('\n', at)) != std::string::npos; at = nl + 1) {
        const std::string line = r.output.substr(at, nl - at);
        if (!line.empty() && line[0] != '#') sums.push_back(line.substr(line.rfind(',') + 1));
    }
    return sums;
}

TEST(FilmSteps, TasksOneAfterAnotherGiveTheLocalFit) {
    TempDir dir;
    const std::string film = dir.File("film.mp4"), job = dir.File("job"), out = dir.File("film.mkv"), local = dir.File("local.mkv");
    // 8 s with a keyframe every second, so that the analysis ranges start
    // on clean decodes, and sound.
    Generate(film,
             "-f lavfi -i testsrc2=size=160x90:rate=25:duration=8 -f lavfi -i sine=frequency=440:sample_rate=48000:duration=8 -c:v libx264 "
             "-preset ultrafast -g 25 -pix_fmt yuv420p -c:a aac -shortest");
    std::filesystem::create_directory(job);
    // Lossless pictures: the joined segments' decoded frames are the one pass's exactly.
    const std::string fit = " -- " + Quote(film) + " --target -10% -o " + Quote(out) + " --video-codec ffv1 --audio-codec flac";
    const std::vector<std::string> steps = {
        "probe --analysis-tasks 2 --render-tasks 2 --min-segment-frames 25",
        "analyze --task 0",
        "analyze --task 1",
        "plan",
        "render --task 0",
        "render --task 1",
        "join",
    };
    for (const std::string& step : steps) {
        const auto r = RunSnugfit("film " + step + " -q " + Quote(job) + fit);
        ASSERT_EQ(r.exitCode, app::kExitOk) << step << ": " << r.output;
    }
    const auto plan = nlohmann::json::parse(app::ReadTextFile(job + "/plan.json"));
    ASSERT_EQ(plan["segments"].size(), 2u) << plan.dump();

    const auto r = RunSnugfit("fit -q " + Quote(film) + " --target -10% -o " + Quote(local) + " --video-codec ffv1 --audio-codec flac --cuts " +
                              Quote(dir.File("cuts.json")) + " --audio-cuts " + Quote(dir.File("audio-cuts.json")));
    ASSERT_EQ(r.exitCode, app::kExitOk) << r.output;
    EXPECT_EQ(app::ReadTextFile(job + "/cuts.json"), app::ReadTextFile(dir.File("cuts.json")));
    EXPECT_EQ(app::ReadTextFile(job + "/audio-cuts.json"), app::ReadTextFile(dir.File("audio-cuts.json")));
    const auto pictures = FrameChecksums(out, "v:0");
    EXPECT_EQ(pictures.size(), 180u);
    EXPECT_EQ(pictures, FrameChecksums(local, "v:0"));
    EXPECT_EQ(FrameChecksums(out, "a:0"), FrameChecksums(local, "a:0"));
}

}  // namespace
