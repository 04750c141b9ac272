// The video analyzer on real encoded files, through the host's render driver,
// and through a scripted driver where the delivery order or a failure must be
// chosen by the test.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "analysis/ActionAnalyzer.h"
#include "Brio/VuyaRenderedFrame.h"
#include "Glint/IRenderDriver.h"
#include "Spindle/Sequence.h"
#include "media/read/Source.h"
#include "../TestSupport.h"
#include "Vesk/ClassRegistry.h"
#include "SnugfitProcessor.h"
#include "analysis/VideoAnalyzer.h"

namespace Snugfit {
namespace {

using quorl::TickTime;
using testing_support::Quote;

// Fixtures, each made with FFmpeg's encoders the first time a test asks for it:
//   h264.mp4  720 x 480, 25 fps, 2 s (50 frames), testsrc2 pattern, libx264
//   small.y4m 320 x 240, 25 fps, 1 s (25 frames), testsrc2 pattern, 4:2:0
//   still.mp4 1280 x 720, 25 fps, 6 s: 2 s of testsrc2, then its last frame held for 4 s, libx264
class VideoAnalyzerTest : public testing::Test {
protected:
    static void SetUpTestSuite() { dir = new testing_support::TempDir(); }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    static std::string Fixture(const std::string& name) {
        static const std::map<std::string, std::string> recipes = {
            {"h264.mp4", "-f lavfi -i testsrc2=size=720x480:rate=25:duration=2 -c:v libx264 -pix_fmt yuv420p"},
            {"small.y4m", "-f lavfi -i testsrc2=size=320x240:rate=25:duration=1 -pix_fmt yuv420p"},
            {"still.mp4",
             "-f lavfi -i testsrc2=size=1280x720:rate=25:duration=2 -vf tpad=stop_mode=clone:stop_duration=4 "
             "-c:v libx264 -pix_fmt yuv420p"},
        };
        const std::string path = dir->File(name);
        if (!std::filesystem::exists(path)) {
            auto r = testing_support::RunCommand("ffmpeg -nostdin -v error -y " + recipes.at(name) + " " + Quote(path));
            EXPECT_EQ(r.exitCode, 0) << r.output;
        }
        return path;
    }
    void TearDown() override {
        Vesk::RegisterClassFactory(Glint::kClassID_RenderDriver, [] { return Vesk::InterfaceRef<Vesk::VeskUnknown>(Glint::CreateRenderDriver()); });
    }

    static testing_support::TempDir* dir;
};
testing_support::TempDir* VideoAnalyzerTest::dir = nullptr;

// A sequence holding the whole file on one video track, ending at `end` if given.
Vesk::InterfaceRef<Spindle::ISequence> SequenceOf(const std::shared_ptr<media::Source>& source, TickTime end = quorl::kTime_Invalid) {
    const auto& info = source->Info();
    Spindle::SequenceSettings settings;
    settings.frameRate = info.frameRate;
    settings.frameBounds = Brio::Rect{0, 0, info.width, info.height};
    auto seq = Spindle::CreateSequence(settings);
    auto* model = Spindle::AsSequence(seq);
    model->AddTrack(Spindle::kMediaType_Video);
    model->AddClip(Spindle::kMediaType_Video, 0,
                   Spindle::ClipPlacement{source, quorl::kTime_Zero, quorl::kTime_Zero, end == quorl::kTime_Invalid ? info.videoDuration : end});
    return seq;
}

// The values the analyzer must give: the source's frames at w x h measured in order.
std::vector<float> ReferenceValues(media::Source& source, int w, int h, int frames, const std::set<int>& skipped = {}) {
    auto reader = source.OpenVideo(w, h);
    auto analyzer = CreateActionAnalyzer(w, h, 5, 0.1f);
    std::vector<float> values;
    for (int k = 0; k < frames; ++k) {
        if (skipped.count(k)) {
            values.push_back(kUnknownAction);
            continue;
        }
        media::VuyaFrame f;
        EXPECT_TRUE(reader->FrameAt(TickTime(k, source.Info().frameRate), f));
        values.push_back(analyzer->AnalyzeFrame(Brio::VuyaRenderedFrame::Create(std::move(f))));
    }
    return values;
}

std::vector<float> Values(const Vesk::InterfaceRef<IActionData>& data) {
    std::vector<float> v;
    for (std::uint64_t i = 0; i < data->GetFrameCount(); ++i) v.push_back(data->GetAction(i));
    return v;
}

TEST_F(VideoAnalyzerTest, AnEncodedFileGetsOneValuePerFrameAtTheReducedSize) {
    auto source = media::OpenSource(Fixture("h264.mp4"));
    auto analyzer = CreateVideoAnalyzer();
    Vesk::InterfaceRef<IActionData> out;
    ASSERT_EQ(analyzer->Analyze(SequenceOf(source), 512, &out), Vesk::kResultSuccess);
    ASSERT_TRUE(out);
    const std::vector<float> values = Values(out);
    ASSERT_EQ(values.size(), 50u);
    EXPECT_EQ(values[0], kUnknownAction);
    // 720 x 480 is measured at 512 x 341 (pixel aspect not considered): a
    // frame of any other size would give kUnknownAction.
    EXPECT_EQ(values, ReferenceValues(*source, 512, 341, 50));
    for (std::size_t k = 1; k < values.size(); ++k) EXPECT_LT(values[k], 255.0f) << k;
    EXPECT_GT(*std::max_element(values.begin() + 1, values.end()), 0.0f);
}

TEST_F(VideoAnalyzerTest, ARangeOfTenAndAHalfFramesGetsElevenValues) {
    auto source = media::OpenSource(Fixture("h264.mp4"));
    const TickTime end(quorl::kFrameRate_25 * 21 / 2);
    auto analyzer = CreateVideoAnalyzer();
    Vesk::InterfaceRef<IActionData> out;
    ASSERT_EQ(analyzer->Analyze(SequenceOf(source, end), 512, &out), Vesk::kResultSuccess);
    EXPECT_EQ(Values(out), ReferenceValues(*source, 512, 341, 11));
}

TEST_F(VideoAnalyzerTest, AY4mNoWiderThan512IsMeasuredOnItsOwnLuma) {
    // Reads the file's luma planes directly: the measure must not depend on a scaler.
    std::ifstream in(Fixture("small.y4m"), std::ios::binary);
    std::string header;
    std::getline(in, header);
    auto analyzer = CreateActionAnalyzer(320, 240, 5, 0.1f);
    std::vector<float> expected;
    std::string frameHeader;
    while (std::getline(in, frameHeader)) {
        std::vector<char> planes(320 * 240 * 3 / 2);
        in.read(planes.data(), static_cast<std::streamsize>(planes.size()));
        media::VuyaFrame f;
        f.width = 320, f.height = 240, f.rowBytes = 4 * 320;
        f.pixels.assign(static_cast<std::size_t>(f.rowBytes) * 240, 128);
        for (int i = 0; i < 320 * 240; ++i) f.pixels[4 * i + 2] = static_cast<std::uint8_t>(planes[i]);
        expected.push_back(analyzer->AnalyzeFrame(Brio::VuyaRenderedFrame::Create(std::move(f))));
    }
    ASSERT_EQ(expected.size(), 25u);

    Vesk::InterfaceRef<IActionData> out;
    ASSERT_EQ(CreateVideoAnalyzer()->Analyze(SequenceOf(media::OpenSource(Fixture("small.y4m"))), 512, &out), Vesk::kResultSuccess);
    EXPECT_EQ(Values(out), expected);

    // The program writes the same values as action-data text (three decimals).
    const std::string text = dir->File("small.txt");
    auto run = testing_support::RunSnugfit("analyze -q " + Quote(Fixture("small.y4m")) + " -o " + Quote(text));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    std::ifstream written(text);
    std::string line;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_TRUE(std::getline(written, line)) << i;
        char want[96];
        std::snprintf(want, sizeof want, "%06zu\t%.3f", i, static_cast<double>(expected[i]));
        EXPECT_EQ(line, want);
    }
    EXPECT_FALSE(std::getline(written, line));
}

TEST_F(VideoAnalyzerTest, ACancelFromAnotherThreadEndsTheAnalysisAndLeavesTheStore) {
    auto source = media::OpenSource(Fixture("h264.mp4"));
    auto analyzer = CreateVideoAnalyzer();
    std::atomic<int> reports{0};
    analyzer->SetProgressCallback([&](float) { ++reports; });
    auto before = CreateActionData(3);
    Vesk::InterfaceRef<IActionData> out = before;
    // The sequence repeats the 2-second file for 10 minutes, far more than
    // can be decoded before the cancel.
    auto seq = SequenceOf(source, TickTime(quorl::kTicksPerSecond * 2));
    auto* model = Spindle::AsSequence(seq);
    for (int i = 1; i < 300; ++i)
        model->AddClip(Spindle::kMediaType_Video, 0,
                       Spindle::ClipPlacement{source, quorl::kTime_Zero, TickTime(quorl::kTicksPerSecond * 2 * i),
                                              TickTime(quorl::kTicksPerSecond * 2 * (i + 1))});
    // Cancels once the caller has begun waiting (its first progress report).
    std::thread canceller([&] {
        while (reports.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        analyzer->Cancel();
    });
    EXPECT_EQ(analyzer->Analyze(seq, 512, &out), Vesk::kResultCancelled);
    canceller.join();
    EXPECT_EQ(out, before);
    EXPECT_EQ(out->GetFrameCount(), 3u);

    // The driver holds the analyzer only weakly: once the last reference is
    // dropped, the analyzer dies as soon as the driver's threads finish the
    // answer they are giving (the cancelled requests are still being failed).
    Vesk::WeakReference<IVideoAnalyzer> weak(analyzer);
    analyzer.Reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!weak.Lock().IsEmpty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(weak.Lock().IsEmpty());
}

// --- a scripted driver: it answers nothing until every request is in, then
// delivers the real decoded frames in the order the script gives.

struct Script {
    std::shared_ptr<media::Source> source;
    int expected = 0;        // requests to wait for before delivering
    std::vector<int> order;  // delivery order, by request index
    std::set<int> failed;    // requests answered with OnFrameFailed
    std::function<void(int)> onRequest;
    std::function<void(int)> beforeDelivery;  // on the delivery thread, before each answer
    std::mutex mutex;
    std::vector<TickTime> times;  // requests as made
    Brio::Rect outputFrame;
    int cancels = 0;
};

class ScriptedDriver final : public Vesk::CountedObject<ScriptedDriver, Glint::IRenderDriver> {
public:
    static const auto& Interfaces() {
        static constexpr Vesk::InterfaceEntry<ScriptedDriver> table[] = {
            Vesk::Entry<ScriptedDriver, Glint::IRenderDriver>(Glint::IRenderDriver::kIID),
            Vesk::Entry<ScriptedDriver, Glint::IRenderDriver>(Vesk::kIID_VeskUnknown)};
        return table;
    }
    explicit ScriptedDriver(std::shared_ptr<Script> s) : script(std::move(s)) {}
    ~ScriptedDriver() override {
        if (delivery.joinable()) {
            if (delivery.get_id() == std::this_thread::get_id())
                delivery.detach();
            else
                delivery.join();
        }
    }

    void SetOutputFrame(const Brio::Rect& frame, std::uint64_t) override { script->outputFrame = frame; }
    Vesk::InterfaceRef<Glint::IAcceleratedSequenceRenderer> SetRenderer(const Vesk::InterfaceRef<Glint::IAcceleratedSequenceRenderer>&) override {
        return {};
    }
    void SetOptionA(bool) override {}
    void SetOptionB(std::int32_t) override {}
    void SetOptionC(bool) override {}
    void SetOptionD(bool) override {}
    void SetOptionE(bool) override {}
    void SetFrameClient(Vesk::InterfaceRef<Glint::IRenderFrameClient> c) override { client = Vesk::WeakReference<Glint::IRenderFrameClient>(c); }
    Vesk::Result RequestFrame(const TickTime& time, quorl::FrameRate, Vesk::InterfaceRef<Brio::IVideoRenderSource>,
                              const std::vector<quorl::PixelFormat>&, bool, std::int32_t, void*, Vesk::InterfaceRef<Brio::IRenderedFrame>*,
                              std::int32_t*) override {
        int index;
        {
            std::lock_guard lock(script->mutex);
            index = static_cast<int>(script->times.size());
            script->times.push_back(time);
        }
        if (script->onRequest) script->onRequest(index);
        if (index + 1 == script->expected) {
            // Frames decoded before the delivery starts, so the order is the script's alone.
            const Brio::Rect r = script->outputFrame;
            auto reader = script->source->OpenVideo(r.right, r.bottom);
            std::vector<Vesk::InterfaceRef<Brio::IRenderedFrame>> frames;
            for (const TickTime& t : script->times) {
                media::VuyaFrame f;
                reader->FrameAt(t, f);
                frames.push_back(Brio::VuyaRenderedFrame::Create(std::move(f)));
            }
            delivery = std::thread([s = script, c = client, frames = std::move(frames)] {
                auto target = c.Lock();
                for (int k : s->order) {
                    if (s->beforeDelivery) s->beforeDelivery(k);
                    if (s->failed.count(k))
                        target->OnFrameFailed(0, nullptr, s->times[k]);
                    else
                        target->OnFrameRendered(0, nullptr, s->times[k], frames[k]);
                }
            });
        }
        return Vesk::kRenderResultPending;
    }
    void CancelRequests() override {
        std::lock_guard lock(script->mutex);
        ++script->cancels;
    }

private:
    std::shared_ptr<Script> script;
    Vesk::WeakReference<Glint::IRenderFrameClient> client;
    std::thread delivery;
};

void UseScriptedDriver(const std::shared_ptr<Script>& script) {
    Vesk::RegisterClassFactory(Glint::kClassID_RenderDriver, [script] {
        return Vesk::InterfaceRef<Vesk::VeskUnknown>(Vesk::CreateCounted<Glint::IRenderDriver, ScriptedDriver>(script));
    });
}

std::shared_ptr<Script> ScriptFor(std::shared_ptr<media::Source> source, int frames) {
    auto s = std::make_shared<Script>();
    s->source = std::move(source);
    s->expected = frames;
    for (int k = 0; k < frames; ++k) s->order.push_back(k);
    return s;
}

TEST_F(VideoAnalyzerTest, FramesDeliveredInReverseOrderGiveTheSameValues) {
    auto source = media::OpenSource(Fixture("h264.mp4"));
    auto script = ScriptFor(source, 50);
    std::reverse(script->order.begin(), script->order.end());
    UseScriptedDriver(script);
    Vesk::InterfaceRef<IActionData> out;
    ASSERT_EQ(CreateVideoAnalyzer()->Analyze(SequenceOf(source), 512, &out), Vesk::kResultSuccess);
    EXPECT_EQ(script->outputFrame, (Brio::Rect{0, 0, 512, 341}));
    EXPECT_EQ(Values(out), ReferenceValues(*source, 512, 341, 50));
}

TEST_F(VideoAnalyzerTest, AFailedFrameHasNoValueAndTheNextIsMeasuredAgainstTheLastDelivered) {
    auto source = media::OpenSource(Fixture("h264.mp4"));
    auto script = ScriptFor(source, 50);
    script->failed = {7};
    UseScriptedDriver(script);
    Vesk::InterfaceRef<IActionData> out;
    ASSERT_EQ(CreateVideoAnalyzer()->Analyze(SequenceOf(source), 512, &out), Vesk::kResultSuccess);
    const std::vector<float> values = Values(out);
    EXPECT_EQ(values[7], kUnknownAction);
    // Frame 8 against frame 6: the reference skips frame 7 too.
    EXPECT_EQ(values, ReferenceValues(*source, 512, 341, 50, {7}));
    EXPECT_NE(values[8], ReferenceValues(*source, 512, 341, 50)[8]);
}

TEST_F(VideoAnalyzerTest, ACancelDuringTheRequestsEndsWithCancelledEvenIfNothingIsAnswered) {
    auto source = media::OpenSource(Fixture("h264.mp4"));
    auto script = ScriptFor(source, 50);  // would deliver only after all 50 requests
    UseScriptedDriver(script);
    Vesk::InterfaceRef<IVideoAnalyzer> analyzer = CreateVideoAnalyzer();
    script->onRequest = [&](int index) {
        if (index == 5) analyzer->Cancel();
    };
    auto before = CreateActionData(2);
    Vesk::InterfaceRef<IActionData> out = before;
    EXPECT_EQ(analyzer->Analyze(SequenceOf(source), 512, &out), Vesk::kResultCancelled);
    EXPECT_EQ(script->times.size(), 6u);
    EXPECT_EQ(script->cancels, 1);
    EXPECT_EQ(out, before);
    EXPECT_EQ(out->GetFrameCount(), 2u);
}

TEST_F(VideoAnalyzerTest, ProcessAnalysesTheVideoAndPlansOnTheMeasuredValues) {
    auto source = media::OpenSource(Fixture("still.mp4"));
    auto seq = SequenceOf(source);
    const TickTime duration = seq->GetEndTime();
    auto processor = SnugfitFactory::CreateSnugfit();
    std::vector<float> reports;
    processor->SetProgressCallback([&](float p) { reports.push_back(p); });
    Vesk::InterfaceRef<Brio::ITimeTransform> transform;
    // Remove 10 frames (0.4 s).
    const TickTime target = duration - TickTime(10, quorl::kFrameRate_25);
    ASSERT_EQ(processor->Process(target, seq, &transform), Vesk::kResultSuccess);

    // The analysis takes the first 0.6 of the progress.
    // (reported between 50 ms waits, so 150 frames of 720p give a few).
    ASSERT_FALSE(reports.empty());
    EXPECT_GE(reports.front(), 0.0f);
    EXPECT_TRUE(std::any_of(reports.begin(), reports.end(), [](float p) { return p > 0.0f && p <= 0.6f; }));
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
    EXPECT_LE(reports.back(), 1.0f);
    // The frames removed are in the still stretch, where the measure is about
    // 0: the moving part (before 2 s; 1.5 s leaves room for a dissolve around
    // a cut) plays unchanged, and the whole 10 frames have gone by the end.
    ASSERT_TRUE(transform);
    EXPECT_EQ(transform->TransformTime(TickTime(quorl::kTicksPerSecond * 3 / 2)), TickTime(quorl::kTicksPerSecond * 3 / 2));
    EXPECT_EQ(transform->TransformTime(duration), target);
}

// The share of each stage in a whole run with video, as the processor sets
// it: the analysis 0.6, the audio alignment 0.3, the edits 0.1. The driver
// holds back the answer to the middle request until the analysis has
// reported, so that the analysis reports at exactly half of its frames.
TEST_F(VideoAnalyzerTest, ARunWithVideoSharesItsProgressSixThreeOne) {
    auto source = media::OpenSource("demo:duration=4,size=64x36,fps=25,rate=48000");
    auto seq = SequenceOf(source);
    Spindle::AsSequence(seq)->AddTrack(Spindle::kMediaType_Audio);
    Spindle::AsSequence(seq)->AddClip(Spindle::kMediaType_Audio, 0,
                                      Spindle::ClipPlacement{source, quorl::kTime_Zero, quorl::kTime_Zero, source->Info().audioDuration});
    auto script = ScriptFor(source, 100);
    std::mutex m;
    std::condition_variable cv;
    std::vector<float> reports;
    script->beforeDelivery = [&](int k) {
        if (k != 50) return;
        std::unique_lock lock(m);
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return !reports.empty(); })) << "the analysis never reported";
    };
    UseScriptedDriver(script);
    auto processor = SnugfitFactory::CreateSnugfit();
    processor->SetProgressCallback([&](float p) {
        {
            std::lock_guard lock(m);
            reports.push_back(p);
        }
        cv.notify_all();
    });
    Vesk::InterfaceRef<Brio::ITimeTransform> transform;
    ASSERT_EQ(processor->Process(seq->GetEndTime() - TickTime(4, quorl::kFrameRate_25), seq, &transform), Vesk::kResultSuccess);

    std::lock_guard lock(m);
    ASSERT_GE(reports.size(), 4u);
    // 50 of 100 frames measured: half of the analysis's 0.6.
    EXPECT_FLOAT_EQ(reports.front(), 0.3f);
    // Then the aligner, from 0.6 up to below 0.9, and the edits at 0.95 and 1.
    const auto alignment = std::find_if(reports.begin(), reports.end(), [](float p) { return p >= 0.6f; });
    ASSERT_LT(alignment - reports.begin(), static_cast<std::ptrdiff_t>(reports.size()) - 2);
    // Later analysis reports (a slow machine makes some) are 0.6 of the
    // share of frames measured: 0.6 k / 100 for a whole k, below 0.6.
    for (auto it = reports.begin(); it != alignment; ++it) {
        const float frames = *it / 0.6f * 100.0f;
        EXPECT_GE(*it, 0.3f) << "analysis report " << it - reports.begin();
        EXPECT_LT(*it, 0.6f) << "analysis report " << it - reports.begin();
        EXPECT_NEAR(frames, std::round(frames), 1e-3f) << "analysis report " << it - reports.begin() << ": " << *it;
    }
    for (auto it = alignment; it != reports.end() - 2; ++it) {
        EXPECT_GE(*it, 0.6f);
        EXPECT_LT(*it, 0.9f);
    }
    EXPECT_FLOAT_EQ(reports[reports.size() - 2], 0.95f);
    EXPECT_EQ(reports.back(), 1.0f);
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
}

}  // namespace
}  // namespace Snugfit
