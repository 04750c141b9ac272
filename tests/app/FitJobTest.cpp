// The fit job as a library: the record of a fit that succeeded, failed or
// was cancelled, and the output set that leaves all of a run's files or none.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "FitJobSupport.h"
#include "TestSupport.h"
#include "common/FileUtil.h"
#include "Spindle/Sequence.h"
#include "Spindle/SequenceEditor.h"
#include "fit/OutputSet.h"

namespace {

using app::fit::FitStatus;
using testing_support::RunFitJob;
using testing_support::TempDir;

std::set<std::string> Keys(const nlohmann::json& j) {
    std::set<std::string> keys;
    for (const auto& [key, value] : j.items()) keys.insert(key);
    return keys;
}

const std::set<std::string> kRecordKeys = {"input",     "output", "status",  "error", "result",   "resultName",
                                           "durations", "edits",  "lipSync", "notes", "placement"};

// A fit that fails writes its record and nothing else; one that succeeds
// writes the same keys, with the figures filled in.
TEST(FitJobRecord, AFailedFitWritesItsRecordAndNothingElse) {
    TempDir dir;
    const std::string out = dir.File("out.mp4"), summary = dir.File("summary.json"), cuts = dir.File("cuts.json");
    // 4 s at 25 fps asked to lose 60 %: far beyond what edits 3 frames apart can remove.
    const auto failed = RunFitJob({"demo:duration=4,size=64x36"}, "-60%", out, [&](app::fit::FitRequest& q) {
        q.side.summary = summary;
        q.side.cuts = cuts;
    });
    ASSERT_EQ(failed.status, FitStatus::kFailed);
    EXPECT_NE(failed.error.find("asks to remove 60 frame(s) of 100"), std::string::npos) << failed.error;
    EXPECT_NE(failed.error.find("the planner found room for"), std::string::npos) << failed.error;
    EXPECT_EQ(failed.files, (std::vector<std::string>{summary}));
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_FALSE(std::filesystem::exists(cuts));

    const auto record = nlohmann::json::parse(app::ReadTextFile(summary));
    EXPECT_EQ(Keys(record), kRecordKeys);
    EXPECT_EQ(record["status"], "failed");
    EXPECT_EQ(record["error"], failed.error);
    EXPECT_EQ(record["result"], Vesk::kResultFailed);
    EXPECT_EQ(record["resultName"], "kResultFailed");
    EXPECT_DOUBLE_EQ(record["durations"]["source"].get<double>(), 4.0);
    EXPECT_DOUBLE_EQ(record["durations"]["target"].get<double>(), 1.6);
    EXPECT_TRUE(record["durations"]["output"].is_null());
    EXPECT_TRUE(record["edits"]["video"].is_null());
    EXPECT_TRUE(record["lipSync"].is_null());

    const auto ok = RunFitJob({"demo:duration=4,size=64x36"}, "-5%", out, [&](app::fit::FitRequest& q) { q.side.summary = summary; });
    ASSERT_EQ(ok.status, FitStatus::kOk) << ok.error;
    EXPECT_EQ(ok.files, (std::vector<std::string>{out, summary}));
    const auto good = nlohmann::json::parse(app::ReadTextFile(summary));
    EXPECT_EQ(Keys(good), kRecordKeys);
    EXPECT_EQ(good["status"], "ok");
    EXPECT_EQ(good["error"], "");
    EXPECT_EQ(good["result"], Vesk::kResultSuccess);
    EXPECT_DOUBLE_EQ(good["durations"]["output"].get<double>(), 3.8);
    EXPECT_EQ(good["edits"]["video"]["removed"], ok.videoEdits.removed);
    EXPECT_EQ(ok.videoEdits.removed, 5);
    EXPECT_FALSE(good["lipSync"].is_null());
}

// A fit refused before the module runs (an input that cannot be opened)
// says why, with no module result; a summary that names an input is never
// written over it.
TEST(FitJobRecord, ARefusedFitHasNoModuleResultAndNeverWritesOverAnInput) {
    TempDir dir;
    const std::string summary = dir.File("summary.json");
    const auto missing = RunFitJob({dir.File("missing.mp4")}, "-5%", dir.File("out.mp4"), [&](app::fit::FitRequest& q) { q.side.summary = summary; });
    ASSERT_EQ(missing.status, FitStatus::kFailed);
    const auto record = nlohmann::json::parse(app::ReadTextFile(summary));
    EXPECT_EQ(record["status"], "failed");
    EXPECT_NE(record["error"].get<std::string>().find("missing.mp4"), std::string::npos) << record;
    EXPECT_TRUE(record["result"].is_null());
    EXPECT_TRUE(record["durations"]["source"].is_null());

    const std::string input = dir.File("in.wav");
    testing_support::Generate(input, "-f lavfi -i sine=frequency=300:sample_rate=48000:duration=2");
    const auto size = std::filesystem::file_size(input);
    const auto over = RunFitJob({input}, "-5%", dir.File("out.wav"), [&](app::fit::FitRequest& q) { q.side.summary = input; });
    EXPECT_EQ(over.status, FitStatus::kFailed);
    EXPECT_NE(over.error.find("one of the inputs"), std::string::npos) << over.error;
    EXPECT_EQ(std::filesystem::file_size(input), size);
    EXPECT_FALSE(std::filesystem::exists(dir.File("out.wav")));
}

// A cancel (from any thread; here before the run) ends the run as
// cancelled: no output, and the record says so.
TEST(FitJobRecord, ACancelledFitLeavesOnlyItsRecord) {
    TempDir dir;
    app::fit::FitRequest request = testing_support::FitRequestFor({"demo:duration=4,size=64x36"}, "-5%", dir.File("out.mp4"));
    request.side.summary = dir.File("summary.json");
    request.side.cuts = dir.File("cuts.json");
    app::fit::FitJob cancelled(std::move(request));
    cancelled.Cancel();
    const auto r = cancelled.Run();
    EXPECT_EQ(r.status, FitStatus::kCancelled);
    EXPECT_FALSE(r.moduleResult) << "the module is not asked to run";
    EXPECT_FALSE(std::filesystem::exists(dir.File("out.mp4")));
    EXPECT_FALSE(std::filesystem::exists(dir.File("cuts.json")));
    EXPECT_EQ(nlohmann::json::parse(app::ReadTextFile(dir.File("summary.json")))["status"], "cancelled");
}

// The set keeps its files only when committed: a write that fails part way
// leaves the set as it was, and the set then takes back all it had.
// The fit checks what it wrote against the target: an export that comes out
// a frame short (here an export step that drops the last frame before
// writing) fails the fit, and the short file is not left as if good.
TEST(FitJobRecord, AnOutputAFrameShortOfTheTargetFailsTheFit) {
    TempDir dir;
    const std::string out = dir.File("out.mp4"), summary = dir.File("summary.json");
    const auto r = RunFitJob({"demo:duration=4,size=64x36"}, "3.6", out, [&](app::fit::FitRequest& q) {
        q.side.summary = summary;
        q.exportStep = [&](Spindle::Sequence& sequence, const media::ExportOptions& options, const media::ExportProgress& progress,
                           const std::atomic<bool>* cancel) -> std::optional<media::ExportResult> {
            const quorl::TickTime end = sequence.TrackEnd(Spindle::kMediaType_Video, 0);
            Spindle::TrimToEnd(sequence, end - quorl::TickTime(sequence.Settings().frameRate));
            return media::ExportSequence(sequence, out, options, progress, cancel);
        };
    });
    EXPECT_EQ(r.status, FitStatus::kFailed);
    EXPECT_NE(r.error.find("the output came out 89 frame(s)"), std::string::npos) << r.error;
    EXPECT_NE(r.error.find("where the target is 90"), std::string::npos) << r.error;
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_EQ(nlohmann::json::parse(app::ReadTextFile(summary))["status"], "failed");
}

TEST(OutputSet, KeepsAllFilesOnCommitAndRemovesAllOtherwise) {
    TempDir dir;
    const std::string a = dir.File("a.txt"), b = dir.File("b.txt"), adopted = dir.File("video.mp4");
    {
        app::fit::OutputSet set;
        app::WriteFileAtomically(adopted, "pictures");
        set.Adopt(adopted);
        set.WriteText(a, "one");
        EXPECT_THROW(set.Write(b, [](const std::string&) { throw std::runtime_error("disk full"); }), std::runtime_error);
        EXPECT_EQ(set.Files(), (std::vector<std::string>{adopted, a}));
        EXPECT_TRUE(std::filesystem::exists(a));
    }
    EXPECT_FALSE(std::filesystem::exists(a));
    EXPECT_FALSE(std::filesystem::exists(adopted));
    {
        app::fit::OutputSet set;
        set.WriteText(a, "one");
        set.WriteText(b, "two");
        set.Commit();
    }
    EXPECT_EQ(app::ReadTextFile(a), "one");
    EXPECT_EQ(app::ReadTextFile(b), "two");
}

}  // namespace

// Exact action text reads back as the same values, beside their picture
// changes: a value's shortest decimals, the unknown marker, and values
// that are no number (written as the three-decimal form writes them).
TEST(ActionFile, ExactTextReadsBackAsTheSameValues) {
    auto actions = Snugfit::CreateActionData(0);
    const std::vector<float> values = {Snugfit::kUnknownAction, 0.1f, 123.456789f, 1e-7f, std::numeric_limits<float>::infinity()};
    for (float v : values) actions->AppendAction(v);
    std::vector<Snugfit::PictureChange> changes;
    for (float v : values) changes.push_back({v, v * 2.0f});
    changes[2].local = std::numeric_limits<float>::quiet_NaN();
    const std::string text = app::ActionDataText(actions, 7, app::ActionDigits::kExact, changes);
    const app::ActionValues read = app::ParseActionFile(text, "exact.txt", 7);
    ASSERT_EQ(read.actions->GetFrameCount(), values.size());
    ASSERT_EQ(read.changes.size(), values.size());
    for (std::size_t k = 0; k < values.size(); ++k) {
        EXPECT_EQ(read.actions->GetAction(k), values[k]) << k;
        EXPECT_EQ(read.changes[k].whole, changes[k].whole) << k;
        if (k != 2) {
            EXPECT_EQ(read.changes[k].local, changes[k].local) << k;
        }
    }
    EXPECT_TRUE(std::isnan(read.changes[2].local));
    // Without the changes the text is the values alone, as the module reads them.
    EXPECT_EQ(app::ActionDataText(actions, 7, app::ActionDigits::kExact).find('#'), std::string::npos);
    EXPECT_THROW(app::ParseActionFile(text.substr(0, text.size() - 1), "cut.txt", 7), std::runtime_error);
    EXPECT_THROW(app::ParseActionFile(text, "numbered.txt", 0), std::runtime_error);
}
