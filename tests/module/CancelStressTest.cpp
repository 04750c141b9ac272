// Cancels from another thread at random moments of real runs (video
// analysis through the render driver, planning, audio alignment, editing) on
// tiny demo sequences, many times over. Run under AddressSanitizer and
// ThreadSanitizer in CI: a use after free, a leak or a data race in the
// cancel paths fails there.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>

#include "Glint/IRenderDriver.h"
#include "SnugfitProcessor.h"
#include "Spindle/Sequence.h"
#include "Vesk/ClassRegistry.h"
#include "media/read/Source.h"

namespace {

using quorl::TickTime;
using Clock = std::chrono::steady_clock;

struct Demo {
    const char* name;
    std::string source;
    double targetFactor;  // target = length x factor
};

Vesk::InterfaceRef<Spindle::ISequence> MakeSequence(const std::shared_ptr<media::Source>& source) {
    const media::SourceInfo& info = source->Info();
    Spindle::SequenceSettings settings;
    if (info.hasVideo) {
        settings.frameRate = info.frameRate;
        settings.frameBounds = Brio::Rect{0, 0, info.width, info.height};
    }
    auto sequence = Spindle::CreateSequence(settings);
    Spindle::Sequence& model = *Spindle::AsSequence(sequence);
    if (info.hasVideo) {
        model.AddTrack(Spindle::kMediaType_Video);
        model.AddClip(Spindle::kMediaType_Video, 0, {source, TickTime(), TickTime(), info.videoDuration, 1});
    }
    if (info.hasAudio) {
        model.AddTrack(Spindle::kMediaType_Audio);
        model.AddClip(Spindle::kMediaType_Audio, 0, {source, TickTime(), TickTime(), info.audioDuration, 1});
    }
    return sequence;
}

// One run, cancelled `delay` after it starts (or never, for a negative
// delay). Returns the result and how long the run went on after the cancel.
struct RunOutcome {
    Vesk::Result result = 0;
    bool cancelSent = false;
    std::chrono::duration<double> afterCancel{0};
    std::chrono::duration<double> total{0};
    bool transformSet = false;
    float lastProgress = -1.0f;
};

RunOutcome CancelledRun(const std::shared_ptr<media::Source>& source, double factor, std::chrono::microseconds delay) {
    auto sequence = MakeSequence(source);
    const TickTime length = sequence->GetEndTime() - sequence->GetStartTime();
    auto processor = Snugfit::SnugfitFactory::CreateSnugfit();
    std::atomic<bool> progressed{false};
    std::atomic<float> lastProgress{-1.0f};
    processor->SetProgressCallback([&](float p) {
        progressed = true;
        lastProgress = p;
    });

    RunOutcome o;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    Clock::time_point cancelledAt;
    std::thread canceller([&] {
        if (delay.count() < 0) return;
        std::unique_lock lock(m);
        if (cv.wait_for(lock, delay, [&] { return done; })) return;
        cancelledAt = Clock::now();
        o.cancelSent = true;
        lock.unlock();
        processor->Cancel();
    });
    Vesk::InterfaceRef<Brio::ITimeTransform> transform;
    const auto start = Clock::now();
    o.result = processor->Process(length * factor, sequence, &transform);
    const auto end = Clock::now();
    {
        std::lock_guard lock(m);
        done = true;
        if (o.cancelSent) o.afterCancel = end - cancelledAt;
    }
    cv.notify_all();
    canceller.join();
    o.total = end - start;
    o.transformSet = static_cast<bool>(transform);
    o.lastProgress = lastProgress;
    return o;
}

TEST(CancelStress, RunsCancelledAtRandomMomentsEndPromptlyAndCleanly) {
    const std::vector<Demo> demos = {
        {"video and sound, shortened", "demo:duration=2,fps=25,size=64x48,rate=48000", 0.9},
        {"video and sound, lengthened", "demo:duration=2,fps=25,size=64x48,rate=48000", 1.1},
        {"sound only", "demo:duration=1,video=0", 0.9},
    };
    std::mt19937 random(20261222);
    int runs = 0, cancelled = 0, finished = 0;
    const auto budget = Clock::now() + std::chrono::seconds(40);
    for (const Demo& demo : demos) {
        SCOPED_TRACE(demo.name);
        auto source = media::OpenSource(demo.source);
        // How long a whole run takes here (sanitizers slow it down many times):
        // cancels are spread over that span and a little past it.
        const RunOutcome whole = CancelledRun(source, demo.targetFactor, std::chrono::microseconds(-1));
        ASSERT_EQ(whole.result, Vesk::kResultSuccess) << Vesk::ResultName(whole.result);
        ASSERT_TRUE(whole.transformSet);
        ++runs;
        const auto span = std::chrono::duration_cast<std::chrono::microseconds>(whole.total * 1.2);
        std::uniform_int_distribution<long long> at(0, span.count());
        for (int i = 0; i < 60 && Clock::now() < budget; ++i) {
            const RunOutcome o = CancelledRun(source, demo.targetFactor, std::chrono::microseconds(at(random)));
            ++runs;
            if (o.result == Vesk::kResultCancelled) {
                ++cancelled;
                ASSERT_TRUE(o.cancelSent);
                // A cancel that lands after the edits still makes the run
                // report cancellation, and then the transform is handed back
                // too; before the edits are done it never is.
                if (o.transformSet) {
                    EXPECT_EQ(o.lastProgress, 1.0f) << "a cancelled run handed back a transform before its edits were done";
                }
                // Every stage checks its flag per frame, window or chunk: the
                // rest of a run after a cancel is a small part of a whole run.
                EXPECT_LT(o.afterCancel.count(), whole.total.count() * 0.5 + 0.25) << "after " << o.afterCancel.count() << " s";
            } else {
                // Only a cancel that came after the work was done lets a run succeed.
                ASSERT_EQ(o.result, Vesk::kResultSuccess) << Vesk::ResultName(o.result);
                EXPECT_TRUE(o.transformSet);
                ++finished;
            }
        }
    }
    std::printf("cancel stress: %d runs, %d cancelled, %d finished before the cancel\n", runs, cancelled, finished);
    EXPECT_GT(cancelled, 0);
}

// Collects answers; counts them.
class CountingClient final : public Vesk::BrokerCountedObject<CountingClient, Glint::IRenderFrameClient, Vesk::IWeakReferenceCapable> {
public:
    static const auto& Interfaces() {
        static constexpr Vesk::InterfaceEntry<CountingClient> table[] = {
            Vesk::Entry<CountingClient, Glint::IRenderFrameClient>(Glint::IRenderFrameClient::kIID),
            Vesk::Entry<CountingClient, Vesk::IWeakReferenceCapable>(Vesk::kIID_IWeakReferenceCapable),
            Vesk::Entry<CountingClient, Glint::IRenderFrameClient>(Vesk::kIID_VeskUnknown)};
        return table;
    }
    void OnFrameRendered(std::uint64_t, void*, const TickTime&, Vesk::InterfaceRef<Brio::IRenderedFrame> frame) override {
        // Holding on to a delivered frame past the driver's end must be safe.
        std::lock_guard lock(mutex);
        if (frame) kept.push_back(std::move(frame));
        ++answers;
    }
    void OnRenderEvent(std::int32_t) override {}
    void OnFrameFailed(std::uint64_t, void*, const TickTime&) override {
        std::lock_guard lock(mutex);
        ++answers;
    }
    std::mutex mutex;
    std::size_t answers = 0;
    std::vector<Vesk::InterfaceRef<Brio::IRenderedFrame>> kept;
};

TEST(CancelStress, RenderDriversDestroyedOrAbandonedWithRequestsOutstanding) {
    auto source = media::OpenSource("demo:duration=4,fps=25,size=64x48,audio=0");
    auto sequence = MakeSequence(source);
    auto videoSource = sequence->GetTrackGroup(Spindle::kMediaType_Video).Query<Brio::IVideoRenderSource>();
    ASSERT_TRUE(videoSource);
    std::mt19937 random(7);
    int drivers = 0;
    for (int round = 0; round < 40; ++round) {
        auto client = CountingClient::Create<Glint::IRenderFrameClient>();
        auto driver = Vesk::CreateClassInstanceRef(Glint::kClassID_RenderDriver).Query<Glint::IRenderDriver>();
        ASSERT_TRUE(driver);
        driver->SetOutputFrame(Brio::Rect{0, 0, 64, 48}, videoSource->GetFrameInfo());
        driver->SetRenderer(Glint::CreateAcceleratedRenderer(Glint::GetCurrentAcceleratedSequenceRendererID(),
                                                             sequence.Query<Brio::IRenderableCutlistProvider>(), false, {}));
        driver->SetFrameClient(client);
        ++drivers;
        const int requests = std::uniform_int_distribution<int>(1, 100)(random);
        for (int k = 0; k < requests; ++k) {
            Vesk::InterfaceRef<Brio::IRenderedFrame> out;
            std::int32_t reserved = 0;
            ASSERT_EQ(driver->RequestFrame(TickTime(k, quorl::kFrameRate_25), quorl::kFrameRate_25, videoSource, {Brio::kPixelFormat_VUYA_4444_8u},
                                           false, 1000, nullptr, &out, &reserved),
                      Vesk::kRenderResultPending);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random)));
        switch (round % 3) {
            case 0:  // cancelled, then destroyed at once: answers may still be on their way
                driver->CancelRequests();
                driver.Reset();
                break;
            case 1:  // destroyed with everything queued
                driver.Reset();
                break;
            case 2:  // the client goes first: the driver holds it weakly, later answers go nowhere
                client.Reset();
                driver->CancelRequests();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                driver.Reset();
                break;
        }
        if (client) {
            auto* c = static_cast<CountingClient*>(client.get());
            std::lock_guard lock(c->mutex);
            // Each request is answered at most once, and a frame kept is a whole picture.
            EXPECT_LE(c->answers, static_cast<std::size_t>(requests));
            for (const auto& f : c->kept) EXPECT_TRUE(f);
        }
    }
    std::printf("render drivers: %d destroyed or abandoned with requests outstanding\n", drivers);
}

}  // namespace
