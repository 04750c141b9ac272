// Several fits at once give what each gives alone: in one process (one
// processor per thread, sharing the host's registries, debug database and
// FFmpeg) and as parallel snugfit processes (compared through their --cuts
// and --audio-cuts files).

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "SnugfitProcessor.h"
#include "Spindle/Sequence.h"
#include "Spindle/SequenceEditor.h"
#include "TestSupport.h"
#include "media/read/Source.h"

namespace {

using quorl::TickTime;
using testing_support::Quote;
using testing_support::RunCommand;
using testing_support::RunSnugfit;
using testing_support::TempDir;

using testing_support::ReadAll;

struct Job {
    std::string input;
    std::string target;  // as typed on the command line
    double factor;       // the same target as a factor of the length, for in-process runs
};

// Four different small inputs, each with a different target: a run that read
// another run's state would plan differently.
class Load : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        const char* patterns[] = {"testsrc2=size=160x90:rate=25", "mandelbrot=size=160x90:rate=25",
                                  "life=size=160x90:rate=25:mold=10:ratio=0.2:random_seed=5", "testsrc=size=160x90:rate=25"};
        const char* targets[] = {"-10%", "+8%", "-0.3s", "+0.3s"};
        const double factors[] = {0.9, 1.08, 2.7 / 3.0, 3.3 / 3.0};
        for (int i = 0; i < 4; ++i) {
            const std::string path = dir_->File("clip" + std::to_string(i) + ".mkv");
            const auto r = RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i " + std::string(patterns[i]) +
                                      " -f lavfi -i sine=frequency=" + std::to_string(300 + 100 * i) +
                                      ":sample_rate=48000 -t 3 -ac 2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a flac " + Quote(path));
            ASSERT_EQ(r.exitCode, 0) << r.output;
            jobs_.push_back({path, targets[i], factors[i]});
        }
        ready_ = true;
    }
    // A failed suite set-up would otherwise only skip the tests.
    void SetUp() override { ASSERT_TRUE(ready_) << "the input files could not be made"; }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
        jobs_.clear();
    }
    static TempDir* dir_;
    static std::vector<Job> jobs_;
    static bool ready_;
};
TempDir* Load::dir_ = nullptr;
bool Load::ready_ = false;
std::vector<Job> Load::jobs_;

// What one fit wrote: its video and audio cut lists.
struct CutFiles {
    std::string video, audio;
    int exitCode = -1;
    std::string output;
};

CutFiles FitWithSnugfit(const Job& job, const std::string& tag, const TempDir& dir) {
    const std::string cuts = dir.File(tag + ".cuts.json"), audioCuts = dir.File(tag + ".audio-cuts.json");
    const auto r = RunSnugfit("fit -q " + Quote(job.input) + " --target " + Quote(job.target) + " -o " + Quote(dir.File(tag + ".mkv")) +
                              " --preset ultrafast --cuts " + Quote(cuts) + " --audio-cuts " + Quote(audioCuts));
    return {ReadAll(cuts), ReadAll(audioCuts), r.exitCode, r.output};
}

TEST_F(Load, ParallelProcessesWriteTheCutListsOfSingleRuns) {
    TempDir out;
    std::vector<CutFiles> alone;
    for (std::size_t i = 0; i < jobs_.size(); ++i) {
        alone.push_back(FitWithSnugfit(jobs_[i], "alone" + std::to_string(i), out));
        ASSERT_EQ(alone.back().exitCode, 0) << alone.back().output;
        ASSERT_NE(alone.back().video.find("\"frame\""), std::string::npos) << "no video edits: " << alone.back().video;
        ASSERT_NE(alone.back().audio.find("\"frame\""), std::string::npos) << "no audio edits: " << alone.back().audio;
    }
    // Each job plans differently, so a run answered with another's state shows.
    for (std::size_t i = 0; i < alone.size(); ++i)
        for (std::size_t j = 0; j < i; ++j) ASSERT_NE(alone[i].video, alone[j].video) << i << " and " << j;
    // Every job twice at once: eight processes.
    std::vector<CutFiles> together(2 * jobs_.size());
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < together.size(); ++k)
        threads.emplace_back([&, k] { together[k] = FitWithSnugfit(jobs_[k % jobs_.size()], "together" + std::to_string(k), out); });
    for (auto& t : threads) t.join();
    for (std::size_t k = 0; k < together.size(); ++k) {
        SCOPED_TRACE(jobs_[k % jobs_.size()].input);
        ASSERT_EQ(together[k].exitCode, 0) << together[k].output;
        EXPECT_EQ(together[k].video, alone[k % jobs_.size()].video);
        EXPECT_EQ(together[k].audio, alone[k % jobs_.size()].audio);
    }
}

// The edits one in-process fit made, as the sequence's edit log records
// them (the cut lists of the fit command are read from this log).
struct Edits {
    Vesk::Result result = 0;
    std::vector<std::tuple<int, bool, std::size_t, std::int64_t, std::int64_t>> log;  // kind, video?, track, time, amount
    std::int64_t mapped = 0;                                                          // the transform's answer for a time late in the sequence
};

Edits FitInProcess(const Job& job) {
    auto source = media::OpenSource(job.input);
    const media::SourceInfo& info = source->Info();
    Spindle::SequenceSettings settings;
    settings.frameRate = info.frameRate;
    settings.frameBounds = Brio::Rect{0, 0, info.width, info.height};
    auto sequence = Spindle::CreateSequence(settings);
    Spindle::Sequence& model = *Spindle::AsSequence(sequence);
    model.AddTrack(Spindle::kMediaType_Video);
    model.AddTrack(Spindle::kMediaType_Audio);
    model.AddClip(Spindle::kMediaType_Video, 0, {source, TickTime(), TickTime(), info.videoDuration, 1});
    model.AddClip(Spindle::kMediaType_Audio, 0, {source, TickTime(), TickTime(), info.audioDuration, 1});
    const TickTime length = sequence->GetEndTime() - sequence->GetStartTime();

    auto processor = Snugfit::SnugfitFactory::CreateSnugfit();
    Vesk::InterfaceRef<Brio::ITimeTransform> transform;
    Edits e;
    e.result = processor->Process(length * job.factor, sequence, &transform);
    for (const auto& entry : Spindle::EditLog(sequence))
        e.log.emplace_back(static_cast<int>(entry.kind), entry.type == Spindle::kMediaType_Video, entry.track, entry.time.GetTicks(),
                           entry.amount.GetTicks());
    if (transform) e.mapped = transform->TransformTime(length * 0.75).GetTicks();
    return e;
}

TEST_F(Load, FitsOnThreadsOfOneProcessMakeTheEditsOfSingleRuns) {
    std::vector<Edits> alone;
    for (const Job& job : jobs_) {
        alone.push_back(FitInProcess(job));
        ASSERT_EQ(alone.back().result, Vesk::kResultSuccess) << job.input;
        ASSERT_FALSE(alone.back().log.empty()) << job.input;
    }
    std::vector<Edits> together(2 * jobs_.size());
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < together.size(); ++k) threads.emplace_back([&, k] { together[k] = FitInProcess(jobs_[k % jobs_.size()]); });
    for (auto& t : threads) t.join();
    for (std::size_t k = 0; k < together.size(); ++k) {
        SCOPED_TRACE(jobs_[k % jobs_.size()].input);
        const Edits& a = alone[k % jobs_.size()];
        EXPECT_EQ(together[k].result, Vesk::kResultSuccess);
        EXPECT_EQ(together[k].log, a.log);
        EXPECT_EQ(together[k].mapped, a.mapped);
    }
}

}  // namespace
