// fit --each: many inputs, each fitted by its own run of the real program.

#include "jobs/Batch.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include <set>
#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "cli/Commands.h"
#include "common/FileUtil.h"

namespace {

using testing_support::Quote;
using testing_support::RunCommand;
using testing_support::RunSnugfit;
using testing_support::TempDir;

// Makes a clip whose picture and tone both last the given whole seconds, at 25 fps: 4 gives 100
// frames. ASSERT_EQ returns only from this helper, so when ffmpeg fails the calling test is marked
// as failed but still runs on without its clip.
void MakeClip(const std::string& path, int seconds) {
    const std::string d = std::to_string(seconds);
    const auto r = RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x180:rate=25:duration=" + d +
                              " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=" + d +
                              " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest " + Quote(path));
    ASSERT_EQ(r.exitCode, 0) << r.output;
}

// The settings both RunBatch tests share. The lambda copies the target because it is called later,
// inside RunBatch, when the reference passed here may no longer be valid. Each child gets the
// arguments a single fit would take: input, target and output.
app::BatchOptions Options(const TempDir& scratch, const std::string& target, int jobs) {
    app::BatchOptions o;
    o.program = SNUGFIT_APP_PATH;
    o.fitArguments = [target](const app::BatchItem& item) { return std::vector<std::string>{item.input, "--target", target, "-o", item.output}; };
    o.jobs = jobs;
    o.scratchDir = scratch.path();
    return o;
}

TEST(BatchItems, OutputsKeepTheInputNamesAndNeverCollide) {
    const auto items = app::BatchItems({"clips/a.mp4", "/abs/b.mov", "demo:duration=5"}, "out");
    // ASSERT rather than EXPECT, because the lines below index the items and must not run on a
    // shorter list.
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].output, "out/a.mp4");
    EXPECT_EQ(items[1].output, "out/b.mov");
    // A demo input has no file name or extension to keep; its output is the part before the colon
    // with .mp4.
    EXPECT_EQ(items[2].output, "out/demo.mp4");
    // Only the last part of the path names the output, so inputs from different directories clash:
    // both would be out/a.mp4. The clash is an error, not a silent renaming.
    EXPECT_THROW(app::BatchItems({"one/a.mp4", "two/a.mp4"}, "out"), std::runtime_error);
    // The settings after the colon do not tell two demo inputs apart: both would be out/demo.mp4.
    EXPECT_THROW(app::BatchItems({"demo:", "demo:duration=3"}, "out"), std::runtime_error);

    // A format replaces every extension, and can make two outputs one.
    const auto webm = app::BatchItems({"clips/a.mp4", "/abs/b.mov", "demo:duration=5"}, "out", "webm");
    ASSERT_EQ(webm.size(), 3u);
    EXPECT_EQ(webm[0].output, "out/a.webm");
    EXPECT_EQ(webm[1].output, "out/b.webm");
    EXPECT_EQ(webm[2].output, "out/demo.webm");
    // Without a format these would stay apart as a.mp4 and a.mov; with one, both become out/a.mkv.
    EXPECT_THROW(app::BatchItems({"one/a.mp4", "one/a.mov"}, "out", "mkv"), std::runtime_error);
}

// Two good inputs and one that cannot be read: the good ones are fitted in
// full, the bad one fails with the child's message, and the batch says so.
TEST(RunBatch, EveryInputFinishesAndAFailureIsReported) {
    TempDir dir, scratch;
    std::filesystem::create_directory(dir.File("out"));
    MakeClip(dir.File("a.mp4"), 4);
    MakeClip(dir.File("b.mp4"), 6);
    app::WriteFileAtomically(dir.File("broken.mp4"), "this is not a media file");
    // The broken input stands between the good ones, so a batch that stopped at its first failure
    // would be likely to show up at index 2.
    const auto items = app::BatchItems({dir.File("a.mp4"), dir.File("broken.mp4"), dir.File("b.mp4")}, dir.File("out"));
    auto options = Options(scratch, "-10%", 2);
    // Has to agree with the "-10%" given to the children: the expected target in each outcome is
    // checked against 0.9 of the source, 3.6 s for the 4 s clip.
    options.targetOf = [](double s) { return s * 0.9; };
    // Filled in the order the inputs finish, which two jobs side by side do not fix, so only its
    // size is checked. The vector has no lock: the test relies on the callback never running twice
    // at once.
    std::vector<std::string> order;
    const auto outcomes = app::RunBatch(
        items, options, [&](const app::BatchOutcome& o) { order.push_back(o.item.input); }, nullptr);

    // The outcomes, unlike the callbacks, are expected in the order of the items, whichever child
    // ends first; the fixed indexes below depend on it.
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(order.size(), 3u);
    for (int i : {0, 2}) {
        SCOPED_TRACE(outcomes[i].item.input);
        EXPECT_EQ(outcomes[i].result, "ok") << outcomes[i].error;
        EXPECT_EQ(outcomes[i].exitCode, 0);
        // 10 % of 4 s and 6 s at 25 fps: 10 and 15 frames.
        EXPECT_NEAR(outcomes[i].outputSeconds, outcomes[i].targetSeconds, 0.021);
        EXPECT_NEAR(outcomes[i].targetSeconds, outcomes[i].sourceSeconds * 0.9, 1e-6);
        EXPECT_EQ(outcomes[i].video.removed, i == 0 ? 10 : 15);
        EXPECT_EQ(outcomes[i].video.repeated, 0);
        EXPECT_GT(outcomes[i].audio.removed, 0);
        EXPECT_TRUE(std::filesystem::exists(outcomes[i].item.output));
    }
    EXPECT_EQ(outcomes[1].result, "failed");
    EXPECT_EQ(outcomes[1].exitCode, app::kExitFailure);
    EXPECT_NE(outcomes[1].error.find("broken.mp4"), std::string::npos) << outcomes[1].error;
    // A failed fit leaves nothing under the output's name, so a file there can be taken as a
    // result.
    EXPECT_FALSE(std::filesystem::exists(outcomes[1].item.output));
    // One failure decides the exit code of the whole batch, even with two inputs fitted.
    EXPECT_EQ(app::BatchExitCode(outcomes), app::kExitFailure);
    EXPECT_NE(app::BatchLine(outcomes[0]).find("video 10 removed 0 repeated"), std::string::npos) << app::BatchLine(outcomes[0]);
    // With a start position of 0, rfind matches only at the beginning, so the line has to open
    // with the status.
    EXPECT_EQ(app::BatchLine(outcomes[1]).rfind("failed", 0), 0u);

    const auto summary = nlohmann::json::parse(app::BatchSummaryJson(outcomes));
    EXPECT_EQ(summary["ok"], 2);
    EXPECT_EQ(summary["failed"], 1);
    // Each record is the one a single fit writes, with the child's exit code
    // and wall time: the same keys for a fit that failed.
    for (const auto& record : summary["inputs"]) {
        std::set<std::string> keys;
        for (const auto& [key, value] : record.items()) keys.insert(key);
        // Comparing whole sets catches a key that was added as well as one that is missing.
        EXPECT_EQ(keys, (std::set<std::string>{"input", "output", "status", "error", "result", "resultName", "durations", "edits", "lipSync", "notes",
                                               "placement", "exitCode", "wallSeconds"}))
            << record.dump();
    }
    EXPECT_EQ(summary["inputs"][1]["status"], "failed");
    EXPECT_NE(summary["inputs"][1]["error"].get<std::string>().find("broken.mp4"), std::string::npos) << summary["inputs"][1];
    EXPECT_EQ(summary["inputs"][1]["exitCode"], app::kExitFailure);
    EXPECT_EQ(summary["inputs"][2]["status"], "ok");
    EXPECT_EQ(summary["inputs"][2]["result"], Vesk::kResultSuccess);
    EXPECT_EQ(summary["inputs"][2]["edits"]["video"]["removed"], 15);
    // The scratch files of the children are gone.
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
}

// A cancel stops the running children (which remove their partial output)
// and starts no more.
TEST(RunBatch, CancelStopsRunningChildrenAndStartsNoMore) {
    TempDir dir, scratch;
    std::filesystem::create_directory(dir.File("out"));
    std::vector<std::string> inputs;
    // A minute or more of source each, so that the fits are still under way when the cancel comes
    // after 700 ms.
    for (int i = 0; i < 4; ++i) inputs.push_back("demo:duration=" + std::to_string(60 + i));
    std::vector<app::BatchItem> items;
    // Built by hand because BatchItems would name all four outputs demo.mp4 and throw.
    for (int i = 0; i < 4; ++i) items.push_back({inputs[i], dir.File("out/demo" + std::to_string(i) + ".mp4")});
    std::atomic<bool> cancel{false};
    // The flag is set from a second thread because RunBatch blocks this one. The thread holds a
    // reference to the flag, so it has to be joined before the test returns.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        cancel = true;
    });
    const auto started = std::chrono::steady_clock::now();
    const auto outcomes = app::RunBatch(items, Options(scratch, "-5%", 2), {}, &cancel);
    stopper.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(outcomes.size(), 4u);
    // With two jobs and four inputs, at least two inputs are still waiting if no fit ends before
    // the cancel. They are reported as cancelled too, not left out.
    for (const auto& o : outcomes) EXPECT_EQ(o.result, "cancelled") << o.item.output << ": " << o.error;
    EXPECT_EQ(app::BatchExitCode(outcomes), app::kExitCancelled);
    // A loose bound: the 700 ms before the cancel plus the time the children take to stop, with
    // room for a slow machine.
    EXPECT_LT(seconds, 20.0);
    EXPECT_TRUE(std::filesystem::is_empty(dir.File("out")));
}

}  // namespace

namespace {

// The command line: lines on standard output, the JSON summary, the exit code.
TEST(FitEach, CommandLineRunsEveryInputAndSummarises) {
    TempDir dir;
    MakeClip(dir.File("a.mp4"), 4);
    // Not created here, unlike in the tests above: the command has to make its output directory
    // itself.
    const std::string out = dir.File("fitted");
    // Standard output alone: the lines per input.
    const auto r = RunCommand("{ " + Quote(SNUGFIT_APP_PATH) + " fit --each " + Quote(dir.File("a.mp4")) + " " + Quote(dir.File("missing.mp4")) +
                              " demo:duration=5,size=160x90 --target -10% -o " + Quote(out) +
                              " --jobs 2 --crf 30 --preset ultrafast --set Orr.Pacewell.NumTransitionFrames=2 --summary " +
                              Quote(dir.File("summary.json")) + " 2>/dev/null; }");
    EXPECT_EQ(r.exitCode, app::kExitFailure) << r.output;
    // One line for each input, the failed one included; anything else printed to standard output
    // would change the count.
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 3) << r.output;
    // The status is padded to eleven characters, so the paths line up in a column.
    EXPECT_NE(r.output.find("failed     " + dir.File("missing.mp4")), std::string::npos) << r.output;
    const auto s = nlohmann::json::parse(app::ReadTextFile(dir.File("summary.json")));
    ASSERT_EQ(s["inputs"].size(), 3u);
    EXPECT_EQ(s["ok"], 2);
    EXPECT_EQ(s["inputs"][0]["output"], out + "/a.mp4");
    EXPECT_EQ(s["inputs"][2]["output"], out + "/demo.mp4");
    // 4.5 s is 112.5 frames: the fit ends on the frame before.
    EXPECT_NEAR(s["inputs"][2]["durations"]["output"].get<double>(), 4.48, 1e-6);
    EXPECT_EQ(s["inputs"][1]["status"], "failed");
    // A fit that failed has no output length. The key stays in the record but holds null, which a
    // reader cannot mistake for a length of 0.
    EXPECT_TRUE(s["inputs"][1]["durations"]["output"].is_null());
    EXPECT_TRUE(std::filesystem::exists(out + "/a.mp4"));

    // A file named for one fit cannot be shared by many: a usage error, nothing run.
    const auto bad = RunSnugfit("fit --each " + Quote(dir.File("a.mp4")) + " --target -10% -o " + Quote(dir.File("other")) + " --cuts " +
                                Quote(dir.File("c.json")));
    EXPECT_EQ(bad.exitCode, app::kExitUsage) << bad.output;
    EXPECT_NE(bad.output.find("--cuts"), std::string::npos) << bad.output;
    EXPECT_FALSE(std::filesystem::exists(dir.File("other/a.mp4")));
}

}  // namespace
