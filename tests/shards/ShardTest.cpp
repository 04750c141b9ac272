// fit --each --shard: tasks that each fit their share of a batch into one
// folder, and join-shards, which gives the summary one --each would have.

#include "jobs/Shards.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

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

TEST(ParseShard, NumbersAndTheJobArraysPlace) {
    struct Case {
        std::string text;
        std::map<std::string, std::string> env;
        int index, count;  // count 0: refused
    };
    const std::vector<Case> cases = {
        {"0/1", {}, 0, 1},
        {"2/3", {}, 2, 3},
        {"3/3", {}, 0, 0},
        {"-1/3", {}, 0, 0},
        {"1/0", {}, 0, 0},
        {"1", {}, 0, 0},
        {"a/b", {}, 0, 0},
        {"slurm", {{"SLURM_ARRAY_TASK_ID", "5"}, {"SLURM_ARRAY_TASK_COUNT", "8"}, {"SLURM_ARRAY_TASK_MIN", "0"}}, 5, 8},
        // An array submitted as --array=1-4: task 1 is the first shard.
        {"slurm", {{"SLURM_ARRAY_TASK_ID", "1"}, {"SLURM_ARRAY_TASK_COUNT", "4"}, {"SLURM_ARRAY_TASK_MIN", "1"}}, 0, 4},
        // Not a task of an array, or a stepped one (--array=0-6:2 gives ids 0, 2, 4, 6 and a count of 4).
        {"slurm", {{"SLURM_ARRAY_TASK_ID", "5"}}, 0, 0},
        {"slurm", {{"SLURM_ARRAY_TASK_ID", "6"}, {"SLURM_ARRAY_TASK_COUNT", "4"}, {"SLURM_ARRAY_TASK_MIN", "0"}}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " with " + std::to_string(c.env.size()) + " variable(s)");
        auto env = [&](const char* name) -> const char* {
            const auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        };
        if (c.count == 0) {
            EXPECT_THROW(app::ParseShard(c.text, env), app::BatchUsageError);
            EXPECT_FALSE(app::ShardOptionCheck(c.text).empty());
            continue;
        }
        const app::ShardSpec s = app::ParseShard(c.text, env);
        EXPECT_EQ(s.index, c.index);
        EXPECT_EQ(s.count, c.count);
    }
}

// Every output in exactly one shard, the shards within one of each other in
// size, and the same outputs in a shard whatever order the inputs came in.
TEST(ShardMembers, EveryInputOnceWhateverTheOrder) {
    std::vector<std::string> inputs = {"x/e.mp4", "x/a.mov", "y/c.mkv", "x/g.mp4", "y/b.mp4", "x/f.webm", "x/d.mp4"};
    std::vector<std::string> reversed(inputs.rbegin(), inputs.rend());
    for (int n : {1, 3, 7, 10}) {
        SCOPED_TRACE("shards: " + std::to_string(n));
        std::set<std::string> seen;
        std::size_t smallest = inputs.size(), largest = 0;
        for (int k = 0; k < n; ++k) {
            auto outputs = [&](const std::vector<std::string>& in) {
                const auto items = app::BatchItems(in, "out");
                std::set<std::string> names;
                for (std::size_t i : app::ShardMembers(items, {k, n})) names.insert(items[i].output);
                return names;
            };
            const auto mine = outputs(inputs);
            EXPECT_EQ(mine, outputs(reversed));
            for (const auto& o : mine) EXPECT_TRUE(seen.insert(o).second) << o << " in two shards";
            smallest = std::min(smallest, mine.size());
            largest = std::max(largest, mine.size());
        }
        EXPECT_EQ(seen.size(), inputs.size());
        EXPECT_LE(largest - smallest, 1u);
    }
}

std::string FrameMd5(const std::string& path) {
    const auto r = RunCommand("ffmpeg -nostdin -v error -i " + Quote(path) + " -map 0 -f framemd5 -");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return r.output;
}

// The summary with what differs between two runs of the same batch left
// out: the time taken and the folder.
nlohmann::json Comparable(const std::string& summaryPath, const std::string& folder) {
    auto j = nlohmann::json::parse(app::ReadTextFile(summaryPath));
    for (auto& record : j["inputs"]) {
        record.erase("wallSeconds");
        std::string out = record["output"];
        if (out.rfind(folder, 0) == 0) record["output"] = out.substr(folder.size());
    }
    return j;
}

class ShardedBatch : public testing::Test {
protected:
    void SetUp() override {
        Generate(dir.File("a.mp4"),
                 "-f lavfi -i testsrc2=size=160x90:rate=25:duration=2 -f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 "
                 "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest");
        Generate(dir.File("b.mkv"), "-f lavfi -i testsrc2=size=160x90:rate=25:duration=3 -c:v libx264 -preset ultrafast -pix_fmt yuv420p");
        Generate(dir.File("c.wav"), "-f lavfi -i sine=frequency=300:sample_rate=8000:duration=3");
        app::WriteFileAtomically(dir.File("d.mp4"), "this is not a media file");
        for (const char* n : {"a.mp4", "b.mkv", "c.wav", "d.mp4"}) inputs += " " + Quote(dir.File(n));
        std::filesystem::create_directory(dir.File("out"));
    }
    testing_support::CommandResult Task(const std::string& shard, const std::string& target = "-10%") {
        return RunSnugfit("fit --each" + inputs + " -t " + target + " -o " + Quote(dir.File("out")) + " --shard " + shard + " --preset ultrafast -q");
    }
    TempDir dir;
    std::string inputs;
};

TEST_F(ShardedBatch, TasksJoinedGiveWhatOneBatchGives) {
    // The tasks in any order; the one with the broken input fails alone.
    int failed = 0;
    for (const char* shard : {"1/2", "0/2"}) {
        const auto r = Task(shard);
        EXPECT_TRUE(r.exitCode == app::kExitOk || r.exitCode == app::kExitFailure) << r.output;
        failed += r.exitCode == app::kExitFailure;
    }
    EXPECT_EQ(failed, 1);
    const auto joined = RunSnugfit("join-shards " + Quote(dir.File("out")) + " --summary " + Quote(dir.File("joined.json")));
    EXPECT_EQ(joined.exitCode, app::kExitFailure) << joined.output;
    EXPECT_NE(joined.output.find("failed     " + dir.File("d.mp4")), std::string::npos) << joined.output;

    const auto local = RunSnugfit("fit --each" + inputs + " -t -10% -o " + Quote(dir.File("local")) + " --preset ultrafast -q --summary " +
                                  Quote(dir.File("local.json")));
    EXPECT_EQ(local.exitCode, app::kExitFailure) << local.output;
    const auto want = Comparable(dir.File("local.json"), dir.File("local"));
    EXPECT_EQ(Comparable(dir.File("joined.json"), dir.File("out")), want);
    EXPECT_EQ(want["ok"], 3);
    for (const char* n : {"a.mp4", "b.mkv", "c.wav"})
        EXPECT_EQ(FrameMd5(dir.File(std::string("out/") + n)), FrameMd5(dir.File(std::string("local/") + n))) << n;
    EXPECT_FALSE(std::filesystem::exists(dir.File("out/d.mp4")));

    // A task run again (its node failed while it wrote b.mkv) writes the
    // same, and removes what the first run left half written.
    const auto items = app::BatchItems({dir.File("a.mp4"), dir.File("b.mkv"), dir.File("c.wav"), dir.File("d.mp4")}, dir.File("out"));
    const int bShard = app::ShardMembers(items, {0, 2}) == std::vector<std::size_t>{0, 2} ? 1 : 0;
    const std::string partial = dir.File("out/.b.mkv.partial-999");
    app::WriteFileAtomically(partial, "half a file");
    const std::string bBefore = FrameMd5(dir.File("out/b.mkv"));
    Task(std::to_string(bShard) + "/2");
    EXPECT_FALSE(std::filesystem::exists(partial));
    EXPECT_EQ(FrameMd5(dir.File("out/b.mkv")), bBefore);
    EXPECT_EQ(RunSnugfit("join-shards -q " + Quote(dir.File("out")) + " --summary " + Quote(dir.File("again.json"))).exitCode, app::kExitFailure);
    EXPECT_EQ(Comparable(dir.File("again.json"), dir.File("out")), want);

    // Other settings into the same folder are refused, the outputs left alone.
    struct Refused {
        std::string shard, target, extraInput, says;
    };
    Generate(dir.File("e.mp4"), "-f lavfi -i testsrc2=size=160x90:rate=25:duration=1 -c:v libx264 -preset ultrafast -pix_fmt yuv420p");
    for (const Refused& c : {Refused{"0/2", "-5%", "", "target \"-10%\" there, \"-5%\" here"}, Refused{"0/3", "-10%", "", "shards 2 there, 3 here"},
                             Refused{"0/2", "-10%", dir.File("e.mp4"), "the inputs differ (" + dir.File("e.mp4") + " only here)"}}) {
        SCOPED_TRACE(c.says);
        const auto r = RunSnugfit("fit --each" + inputs + (c.extraInput.empty() ? "" : " " + Quote(c.extraInput)) + " -t " + c.target + " -o " +
                                  Quote(dir.File("out")) + " --shard " + c.shard + " --preset ultrafast -q");
        EXPECT_EQ(r.exitCode, app::kExitFailure) << r.output;
        EXPECT_NE(r.output.find("other settings (" + c.says), std::string::npos) << r.output;
    }
    EXPECT_EQ(FrameMd5(dir.File("out/b.mkv")), bBefore);
    EXPECT_FALSE(std::filesystem::exists(dir.File("out/e.mp4")));

    // A task that left no summary: its inputs are reported, naming it.
    std::filesystem::remove(app::ShardSummaryPath(dir.File("out"), {bShard, 2}));
    const auto lost = RunSnugfit("join-shards " + Quote(dir.File("out")));
    EXPECT_EQ(lost.exitCode, app::kExitFailure) << lost.output;
    EXPECT_NE(lost.output.find("failed     " + dir.File("b.mkv") + ": its task (shard " + std::to_string(bShard) + "/2) ended without a summary"),
              std::string::npos)
        << lost.output;
}

TEST_F(ShardedBatch, CommandLinesThatCannotRun) {
    // No folder made for the tasks: one missing on a node must not become a local one.
    auto r = RunSnugfit("fit --each" + inputs + " -t -10% -o " + Quote(dir.File("missing")) + " --shard 0/2 -q");
    EXPECT_EQ(r.exitCode, app::kExitFailure) << r.output;
    EXPECT_NE(r.output.find("the output folder " + dir.File("missing") + " does not exist"), std::string::npos) << r.output;
    EXPECT_FALSE(std::filesystem::exists(dir.File("missing")));

    r = RunSnugfit("fit " + Quote(dir.File("a.mp4")) + " -t -10% -o " + Quote(dir.File("one.mp4")) + " --shard 0/2");
    EXPECT_EQ(r.exitCode, app::kExitUsage) << r.output;
    r = Task("2/2");
    EXPECT_EQ(r.exitCode, app::kExitUsage) << r.output;
    r = RunCommand("env -u SLURM_ARRAY_TASK_ID " + Quote(SNUGFIT_APP_PATH) + " fit --each" + inputs + " -t -10% -o " + Quote(dir.File("out")) +
                   " --shard slurm");
    EXPECT_EQ(r.exitCode, app::kExitUsage) << r.output;
    EXPECT_NE(r.output.find("SLURM_ARRAY_TASK_ID is not set"), std::string::npos) << r.output;
    r = RunSnugfit("join-shards " + Quote(dir.File("out")));
    EXPECT_EQ(r.exitCode, app::kExitFailure) << r.output;
    EXPECT_NE(r.output.find("holds no sharded batch"), std::string::npos) << r.output;
    EXPECT_TRUE(std::filesystem::is_empty(dir.File("out")));
}

}  // namespace

namespace {

// A task killed as a lost node would be: it dropped its old summary when it
// started, so the join cannot take the earlier run's word for it; it left
// nothing under the output's name but the earlier complete output; and a
// run after it cleans up and gives the same output again.
TEST(ShardedRerun, ATaskKilledHalfwayLeavesNoWordAndNoPartialOutput) {
    TempDir dir;
    const std::string out = dir.File("out");
    std::filesystem::create_directory(out);
    const std::string task =
        Quote(SNUGFIT_APP_PATH) + " fit --each demo:duration=40,size=160x90 -t -5% -o " + Quote(out) + " --shard 0/1 -q --preset ultrafast";
    ASSERT_EQ(RunCommand(task).exitCode, app::kExitOk);
    const std::string summary = app::ShardSummaryPath(out, {0, 1});
    ASSERT_TRUE(std::filesystem::exists(summary));
    const std::string first = FrameMd5(out + "/demo.mp4");

    // In a session of its own, so that the kill takes its child fit too.
    ASSERT_EQ(std::system(("setsid " + task + " & echo $! > " + Quote(dir.File("pid"))).c_str()), 0);
    bool dropped = false;
    for (int i = 0; i < 2000 && !dropped; ++i) {
        dropped = !std::filesystem::exists(summary);
        if (!dropped) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(dropped) << "the old summary is still there";
    RunCommand("kill -9 -- -$(cat " + Quote(dir.File("pid")) + ")");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto lost = RunSnugfit("join-shards " + Quote(out));
    EXPECT_EQ(lost.exitCode, app::kExitFailure) << lost.output;
    EXPECT_NE(lost.output.find("failed     demo:duration=40,size=160x90: its task (shard 0/1) ended without a summary"), std::string::npos)
        << lost.output;
    EXPECT_EQ(FrameMd5(out + "/demo.mp4"), first);

    ASSERT_EQ(RunCommand(task).exitCode, app::kExitOk);
    EXPECT_EQ(RunSnugfit("join-shards -q " + Quote(out)).exitCode, app::kExitOk);
    EXPECT_EQ(FrameMd5(out + "/demo.mp4"), first);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(out)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".snugfit-each", "demo.mp4"}));
}

}  // namespace
