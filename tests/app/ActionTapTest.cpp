// The fit's own copy of the action values: measured from the frames the
// module's analysis renders, on the driver's threads, it must come out equal
// to what the analysis itself hands back, value for value.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "ActionTap.h"
#include "Glint/FrameWatch.h"
#include "IVideoAnalyzer.h"
#include "Spindle/Sequence.h"
#include "media/Source.h"

namespace {

// The demo source's picture (stills, motion and cuts) as a two-clip sequence
// with a gap between the clips (black frames) and a range that is not whole
// frames long.
// `seconds`: the length of the demo source; the second clip runs to its end.
Vesk::InterfaceRef<Spindle::ISequence> DemoSequence(int seconds = 3) {
    auto source = media::OpenSource("demo:duration=" + std::to_string(seconds) + ",size=192x108,audio=0");
    Spindle::SequenceSettings settings;
    settings.frameRate = quorl::kFrameRate_25;
    settings.frameBounds = Brio::Rect{0, 0, 192, 108};
    auto sequence = Spindle::CreateSequence(settings);
    Spindle::Sequence* model = Spindle::AsSequence(sequence);
    model->AddTrack(Spindle::kMediaType_Video);
    const quorl::TickTime second = quorl::TickTime::FromSeconds(1.0);
    model->AddClip(Spindle::kMediaType_Video, 0, Spindle::ClipPlacement{source, quorl::kTime_Zero, quorl::kTime_Zero, second * 2});
    model->AddClip(Spindle::kMediaType_Video, 0,
                   Spindle::ClipPlacement{source, second, second * 2 + quorl::TickTime(3, quorl::kFrameRate_25),
                                          second * (seconds + 1) + quorl::TickTime(quorl::kFrameRate_25 / 2)});
    return sequence;
}

TEST(ActionTap, MeasuresTheSameValuesAsTheAnalysisItWatches) {
    auto sequence = DemoSequence();
    app::ActionTap tap(sequence, *Spindle::AsSequence(sequence));
    EXPECT_FALSE(tap.Actions()) << "nothing seen yet";
    auto analyzer = Snugfit::CreateVideoAnalyzer();
    Vesk::InterfaceRef<Snugfit::IActionData> measured;
    ASSERT_EQ(analyzer->Analyze(sequence, 512, &measured), Vesk::kResultSuccess);
    auto tapped = tap.Actions();
    ASSERT_TRUE(tapped);
    // 4.5 frames past 4 s: 100 frames and a last one that starts before the end.
    ASSERT_EQ(measured->GetFrameCount(), 101u);
    ASSERT_EQ(tapped->GetFrameCount(), measured->GetFrameCount());
    int moving = 0;
    for (std::uint64_t i = 0; i < measured->GetFrameCount(); ++i) {
        EXPECT_EQ(tapped->GetAction(i), measured->GetAction(i)) << "frame " << i;
        moving += measured->GetAction(i) > 0.5f && measured->GetAction(i) != Snugfit::kUnknownAction;
    }
    EXPECT_GT(moving, 10) << "the fixture should have motion to measure";
}

TEST(ActionTap, AnAnalysisCancelledHalfWayLeavesNoValues) {
    auto sequence = DemoSequence(60);
    app::ActionTap tap(sequence, *Spindle::AsSequence(sequence));
    auto analyzer = Snugfit::CreateVideoAnalyzer();
    // The frame at 1 s is held back on its driver thread until a cancel made
    // on another thread has returned, so the analysis cannot end before it.
    std::mutex m;
    std::condition_variable cv;
    bool cancelled = false;
    std::thread canceller;
    Glint::FrameWatch hold(*Spindle::AsSequence(sequence), [&](const quorl::TickTime& time, const Vesk::InterfaceRef<Brio::IRenderedFrame>&) {
        if (time != quorl::TickTime::FromSeconds(1.0)) return;
        std::unique_lock lock(m);
        canceller = std::thread([&] {
            analyzer->Cancel();
            std::lock_guard done(m);
            cancelled = true;
            cv.notify_all();
        });
        cv.wait(lock, [&] { return cancelled; });
    });
    Vesk::InterfaceRef<Snugfit::IActionData> measured;
    const Vesk::Result r = analyzer->Analyze(sequence, 512, &measured);
    // The observer sets up the canceller under the lock; the canceller takes
    // the lock to say it is done, so it is joined outside it.
    std::thread started;
    {
        std::lock_guard lock(m);
        started = std::move(canceller);
    }
    ASSERT_TRUE(started.joinable()) << "the frame at 1 s was never delivered";
    started.join();
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(r, Vesk::kResultCancelled);
    EXPECT_FALSE(tap.Actions());
}

}  // namespace
