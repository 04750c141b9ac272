// The render driver on a real sequence of real (FFmpeg-written) files.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "../../TestSupport.h"
#include "Brio/LumaRenderedFrame.h"
#include "Brio/VuyaRenderedFrame.h"
#include "Glint/FrameWatch.h"
#include "Glint/IRenderDriver.h"
#include "Spindle/Sequence.h"
#include "media/read/Source.h"
#include "Vesk/ClassRegistry.h"

namespace Glint {
namespace {

using quorl::TickTime;
using testing_support::Quote;
using Vesk::InterfaceRef;

// The times made here serve as map keys that must match exactly, so the arithmetic stays in whole
// ticks: a thousandth of a second's ticks is taken first, then multiplied.
TickTime Ms(std::int64_t ms) { return TickTime(quorl::kTicksPerSecond / 1000 * ms); }

// Collects every answer, by time.
class Client final : public Vesk::BrokerCountedObject<Client, IRenderFrameClient, Vesk::IWeakReferenceCapable> {
public:
    // The last entry answers a query for the root interface through the IRenderFrameClient base,
    // so both IDs lead to the same pointer.
    static const auto& Interfaces() {
        static constexpr Vesk::InterfaceEntry<Client> table[] = {Vesk::Entry<Client, IRenderFrameClient>(IRenderFrameClient::kIID),
                                                                 Vesk::Entry<Client, Vesk::IWeakReferenceCapable>(Vesk::kIID_IWeakReferenceCapable),
                                                                 Vesk::Entry<Client, IRenderFrameClient>(Vesk::kIID_VeskUnknown)};
        return table;
    }
    // The request number and context pointer are dropped; answers are told apart by time, and by
    // order of arrival where a time is asked for twice.
    void OnFrameRendered(std::uint64_t, void*, const TickTime& t, Vesk::InterfaceRef<Brio::IRenderedFrame> frame) override {
        Add(t, std::move(frame));
    }
    void OnRenderEvent(std::int32_t) override {}
    // A failure is stored as an empty reference, so it counts as an answer and WaitFor does not
    // sit out its timeout.
    void OnFrameFailed(std::uint64_t, void*, const TickTime& t) override { Add(t, {}); }

    // Waits (at most 60 s) until n answers have come.
    bool WaitFor(std::size_t n) {
        // The predicate is checked before sleeping and after each wake-up, so answers that came
        // before the call are not missed. On timeout the result is false, which the tests turn
        // into a fatal failure.
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(60), [&] { return answers >= n; });
    }

    // Guards answers and byTime. Tests take it too when they read those directly, and must let go
    // of it before the next WaitFor, which locks it itself.
    std::mutex mutex;
    std::condition_variable cv;
    // A running total that is not reset between rounds: a second round of 4 requests is awaited as
    // 8.
    std::size_t answers = 0;
    std::map<TickTime, std::vector<Vesk::InterfaceRef<Brio::IRenderedFrame>>> byTime;

private:
    void Add(const TickTime& t, Vesk::InterfaceRef<Brio::IRenderedFrame> frame) {
        std::lock_guard lock(mutex);
        byTime[t].push_back(std::move(frame));
        ++answers;
        cv.notify_all();
    }
};

// Fixtures: 64 x 48, 25 fps, 2 s each, written as y4m (luma passes through
// untouched at its own size): a flat mid grey and a testsrc2 pattern.
class RenderDriverTest : public testing::Test {
protected:
    void SetUp() override {
        // The two commands are joined by &&, so the single exit code covers both files.
        auto r = testing_support::RunCommand(
            "ffmpeg -nostdin -v error -y -f lavfi -i color=c=0x808080:size=64x48:rate=25:duration=2 -pix_fmt yuv420p " + Quote(dir.File("grey.y4m")) +
            " && ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=64x48:rate=25:duration=2 -pix_fmt yuv420p " + Quote(dir.File("pattern.y4m")));
        ASSERT_EQ(r.exitCode, 0) << r.output;
        grey = media::OpenSource(dir.File("grey.y4m"));
        pattern = media::OpenSource(dir.File("pattern.y4m"));
        Spindle::SequenceSettings settings;
        settings.frameRate = quorl::kFrameRate_25;
        // The same size as the fixtures, so pictures need no scaling and can be compared byte for
        // byte.
        settings.frameBounds = Brio::Rect{0, 0, 64, 48};
        sequence = Spindle::CreateSequence(settings);
    }

    // A driver set up as the video analyzer sets it up, rendering `sequence`.
    InterfaceRef<IRenderDriver> Driver(const Vesk::InterfaceRef<IRenderFrameClient>& client) {
        auto driver = Vesk::CreateClassInstanceRef(kClassID_RenderDriver).Query<IRenderDriver>();
        // A fatal ASSERT needs a function returning void, so this one can only be an EXPECT.
        EXPECT_TRUE(driver);
        // Kept in the fixture because Request passes it on; until Driver has run, Request sends an
        // empty source.
        source = sequence->GetTrackGroup(Spindle::kMediaType_Video).Query<Brio::IVideoRenderSource>();
        driver->SetOutputFrame(Brio::Rect{0, 0, 64, 48}, source->GetFrameInfo());
        driver->SetRenderer(
            CreateAcceleratedRenderer(GetCurrentAcceleratedSequenceRendererID(), sequence.Query<Brio::IRenderableCutlistProvider>(), false, {}));
        driver->SetFrameClient(client);
        return driver;
    }
    // Returns only the immediate status. The frame itself is expected through the client, so the
    // out parameters are thrown away.
    Vesk::Result Request(IRenderDriver& driver, TickTime t) {
        InterfaceRef<Brio::IRenderedFrame> out;
        std::int32_t reserved = 0;
        return driver.RequestFrame(t, quorl::kFrameRate_25, source, {Brio::kPixelFormat_VUYA_4444_8u}, false, 1000, nullptr, &out, &reserved);
    }

    // Declared first and so destroyed last, after the sources opened from its files and the
    // sequence that uses them.
    testing_support::TempDir dir;
    std::shared_ptr<media::Source> grey, pattern;
    InterfaceRef<Spindle::ISequence> sequence;
    InterfaceRef<Brio::IVideoRenderSource> source;
};

std::vector<std::uint8_t> Pixels(const InterfaceRef<Brio::IRenderedFrame>& frame) {
    void* out = nullptr;
    // The query hands back an untyped pointer to the IRenderedFrame base, so it is cast to that
    // first and only then down to the concrete class. It is uncounted: nothing is released here,
    // and the caller's reference keeps the frame alive.
    EXPECT_EQ(frame->QueryInterfaceUncounted(Brio::VuyaRenderedFrame::kClassID, &out), Vesk::kResultSuccess);
    return static_cast<Brio::VuyaRenderedFrame*>(static_cast<Brio::IRenderedFrame*>(out))->Picture().pixels;
}

// Reads the expected picture through a new reader on each call, without the driver, so the two
// results are reached separately.
std::vector<std::uint8_t> SourcePixels(media::Source& s, TickTime t) {
    media::VuyaFrame f;
    EXPECT_TRUE(s.OpenVideo(64, 48)->FrameAt(t, f));
    return f.pixels;
}

TEST_F(RenderDriverTest, ShowsTheTopmostClipCoveringEachTimeAndBlackElsewhere) {
    auto* model = Spindle::AsSequence(sequence);
    model->AddTrack(Spindle::kMediaType_Video);
    model->AddTrack(Spindle::kMediaType_Video);
    // Track 0: grey over [0, 1 s) and, from its 0.5 s on, over [2 s, 3 s).
    // Track 1 (on top): the pattern from its 1 s, over [0.4 s, 0.6 s).
    model->AddClip(Spindle::kMediaType_Video, 0, Spindle::ClipPlacement{grey, quorl::kTime_Zero, Ms(0), Ms(1000)});
    // Leaves [1 s, 2 s) uncovered on both tracks, which is where the 1.5 s request falls.
    model->AddClip(Spindle::kMediaType_Video, 0, Spindle::ClipPlacement{grey, Ms(500), Ms(2000), Ms(3000)});
    model->AddClip(Spindle::kMediaType_Video, 1, Spindle::ClipPlacement{pattern, Ms(1000), Ms(400), Ms(600)});

    auto client = Vesk::BrokerCountedObject<Client, IRenderFrameClient, Vesk::IWeakReferenceCapable>::Create<IRenderFrameClient>();
    // A plain pointer that adds no reference, so the count of 1 expected below is the one held by
    // client.
    auto* c = static_cast<Client*>(client.get());
    auto driver = Driver(client);
    // The driver holds its client weakly.
    EXPECT_EQ(c->RefCountForTesting(), 1);

    // One time per case: the lower clip alone, both tracks covered, the gap, and a clip that
    // starts inside its source.
    const TickTime times[] = {Ms(200), Ms(480), Ms(1500), Ms(2400)};
    for (TickTime t : times) EXPECT_EQ(Request(*driver, t), Vesk::kRenderResultPending);
    ASSERT_TRUE(c->WaitFor(4));

    std::vector<std::uint8_t> black(64 * 48 * 4);
    // Four bytes per pixel in the order V, U, Y, A: neutral chroma, limited-range black and full
    // opacity.
    for (std::size_t i = 0; i < black.size(); i += 4) black[i] = 128, black[i + 1] = 128, black[i + 2] = 16, black[i + 3] = 255;
    // At 40 ms a frame, 1080 ms is exactly pattern frame 27. 900 ms lies between frames 22 and 23,
    // which does not matter because the grey clip is flat.
    const std::vector<std::uint8_t> expected[] = {
        SourcePixels(*grey, Ms(200)), SourcePixels(*pattern, Ms(1080)),  // 1 s + (480 - 400) ms
        black, SourcePixels(*grey, Ms(900)),                             // 0.5 s + (2400 - 2000) ms
    };
    {
        // Held only for this block, since the second round's answers need the same mutex to be
        // stored.
        std::lock_guard lock(c->mutex);
        for (std::size_t i = 0; i < 4; ++i) {
            SCOPED_TRACE(quorl::FormatSeconds(times[i]));
            ASSERT_EQ(c->byTime[times[i]].size(), 1u);
            ASSERT_TRUE(c->byTime[times[i]][0]);
            Brio::Rect bounds;
            c->byTime[times[i]][0]->GetBounds(&bounds);
            EXPECT_EQ(bounds, (Brio::Rect{0, 0, 64, 48}));
            EXPECT_EQ(Pixels(c->byTime[times[i]][0]), expected[i]);
        }
    }
    // If the two clips looked alike, the check at 480 ms could not tell which track was on top.
    EXPECT_NE(expected[0], expected[1]);

    // The luma alone, where it is the first format asked for: the same
    // pictures' luma, black as Y 16.
    for (TickTime t : times) {
        InterfaceRef<Brio::IRenderedFrame> out;
        std::int32_t reserved = 0;
        // Asks for the same four times again, so each of these answers lands at index 1 of its
        // time's list.
        EXPECT_EQ(driver->RequestFrame(t, quorl::kFrameRate_25, source, {Brio::kPixelFormat_Y_8u, Brio::kPixelFormat_VUYA_4444_8u}, false, 1000,
                                       nullptr, &out, &reserved),
                  Vesk::kRenderResultPending);
    }
    ASSERT_TRUE(c->WaitFor(8));
    std::lock_guard lock(c->mutex);
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(quorl::FormatSeconds(times[i]));
        ASSERT_EQ(c->byTime[times[i]].size(), 2u);
        void* out = nullptr;
        ASSERT_EQ(c->byTime[times[i]][1]->QueryInterfaceUncounted(Brio::LumaRenderedFrame::kClassID, &out), Vesk::kResultSuccess);
        const Brio::LumaPicture& luma = static_cast<Brio::LumaRenderedFrame*>(static_cast<Brio::IRenderedFrame*>(out))->Picture();
        std::vector<std::uint8_t> expectedLuma;
        // Y is the third byte of each pixel, so this takes offsets 2, 6, 10 and so on: 64 x 48 =
        // 3072 values from 12288 bytes.
        for (std::size_t k = 2; k < expected[i].size(); k += 4) expectedLuma.push_back(expected[i][k]);
        EXPECT_EQ(luma.pixels, expectedLuma);
    }
}

TEST_F(RenderDriverTest, AnswersEveryRequestOnceAlsoAfterACancel) {
    auto* model = Spindle::AsSequence(sequence);
    model->AddTrack(Spindle::kMediaType_Video);
    // Sixty clips of 2 s laid end to end make 120 s, or 3000 frames at 25 fps, so each request
    // below falls on a clip.
    for (int i = 0; i < 60; ++i)
        model->AddClip(Spindle::kMediaType_Video, 0, Spindle::ClipPlacement{pattern, quorl::kTime_Zero, Ms(2000 * i), Ms(2000 * (i + 1))});
    auto client = Vesk::BrokerCountedObject<Client, IRenderFrameClient, Vesk::IWeakReferenceCapable>::Create<IRenderFrameClient>();
    auto* c = static_cast<Client*>(client.get());
    auto driver = Driver(client);

    // 3000 requests (2 minutes) are queued at once; the cancel fails what is
    // not decoded yet and delivers what is.
    for (int k = 0; k < 3000; ++k) ASSERT_EQ(Request(*driver, TickTime(k, quorl::kFrameRate_25)), Vesk::kRenderResultPending);
    driver->CancelRequests();
    ASSERT_TRUE(c->WaitFor(3000));
    {
        std::lock_guard lock(c->mutex);
        // WaitFor is content with 3000 or more; this also catches a surplus answer that has
        // already come.
        EXPECT_EQ(c->answers, 3000u);
        ASSERT_EQ(c->byTime.size(), 3000u);
        for (const auto& [t, answers] : c->byTime) ASSERT_EQ(answers.size(), 1u) << quorl::FormatSeconds(t);
        EXPECT_FALSE(c->byTime.rbegin()->second[0]) << "the last request should have been failed by the cancel";
    }
    // Destroying a driver with requests queued ends its threads.
    for (int k = 0; k < 500; ++k) Request(*driver, TickTime(k, quorl::kFrameRate_25));
    driver.Reset();
}

// A watch on a sequence sees every answer its drivers give, the very frame
// objects the client gets (empty for a failure), and nothing of another
// sequence; once destroyed it is not called again.
TEST_F(RenderDriverTest, AWatchSeesEveryAnswerForItsSequenceOnly) {
    // The second clip's file is gone by the time it is read: its frames fail.
    std::filesystem::copy_file(dir.File("pattern.y4m"), dir.File("gone.y4m"));
    // Opened before the removal, so the source exists and the failure shows up only when frames
    // are requested.
    auto gone = media::OpenSource(dir.File("gone.y4m"));
    std::filesystem::remove(dir.File("gone.y4m"));
    auto* model = Spindle::AsSequence(sequence);
    model->AddTrack(Spindle::kMediaType_Video);
    model->AddClip(Spindle::kMediaType_Video, 0, Spindle::ClipPlacement{pattern, quorl::kTime_Zero, Ms(0), Ms(1000)});
    model->AddClip(Spindle::kMediaType_Video, 0, Spindle::ClipPlacement{gone, quorl::kTime_Zero, Ms(1000), Ms(2000)});

    std::mutex mutex;
    // The pointers are only compared, not followed. The client keeps its frames in byTime, so an
    // address cannot be reused by a later frame meanwhile.
    std::map<TickTime, std::vector<Brio::IRenderedFrame*>> seen;
    std::atomic<int> otherCalls{0};
    Spindle::SequenceSettings settings;
    settings.frameRate = quorl::kFrameRate_25;
    settings.frameBounds = Brio::Rect{0, 0, 64, 48};
    auto other = Spindle::CreateSequence(settings);
    // The mutex and map it writes to are declared earlier, so they outlive the watch.
    FrameWatch watch(*model, [&](const TickTime& t, const InterfaceRef<Brio::IRenderedFrame>& f) {
        std::lock_guard lock(mutex);
        seen[t].push_back(f.get());
    });
    FrameWatch elsewhere(*Spindle::AsSequence(other), [&](const TickTime&, const InterfaceRef<Brio::IRenderedFrame>&) { ++otherCalls; });

    auto client = Vesk::BrokerCountedObject<Client, IRenderFrameClient, Vesk::IWeakReferenceCapable>::Create<IRenderFrameClient>();
    auto* c = static_cast<Client*>(client.get());
    auto driver = Driver(client);
    for (int k = 0; k < 50; ++k) ASSERT_EQ(Request(*driver, TickTime(k, quorl::kFrameRate_25)), Vesk::kRenderResultPending);
    // Only the client's answers are awaited, so the check of seen relies on the watch being called
    // for a frame no later than the client.
    ASSERT_TRUE(c->WaitFor(50));
    {
        std::lock_guard lockClient(c->mutex);
        std::lock_guard lock(mutex);
        ASSERT_EQ(seen.size(), 50u);
        for (const auto& [t, frames] : c->byTime) {
            SCOPED_TRACE(quorl::FormatSeconds(t));
            ASSERT_EQ(seen[t].size(), 1u);
            EXPECT_EQ(seen[t][0], frames[0].get());
            // Frame 25 is at exactly 1000 ms and is the first from the missing file: frames 0 to
            // 24 are delivered, 25 to 49 are empty.
            EXPECT_EQ(frames[0].IsEmpty(), t >= Ms(1000));
        }
    }
    EXPECT_EQ(otherCalls.load(), 0);

    // A watch ended while frames are still coming. Its calls come one at a
    // time, so at 2 ms each it cannot have seen all 1000 when it ends.
    std::atomic<int> calls{0};
    // Held by pointer so that it can be ended in the middle of the test, while the first watch
    // stays on.
    auto late = std::make_unique<FrameWatch>(*model, [&](const TickTime&, const InterfaceRef<Brio::IRenderedFrame>&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ++calls;
    });
    // k % 25 keeps the times within 0 to 960 ms, inside the readable clip; each is asked for 40
    // times.
    for (int k = 0; k < 1000; ++k) Request(*driver, TickTime(k % 25, quorl::kFrameRate_25));
    // 50 answers from before plus 10 new ones: frames are flowing, but most of the 1000 are still
    // to come.
    ASSERT_TRUE(c->WaitFor(60));
    late.reset();
    // Read only after the watch is gone, so any later change means it was called after its
    // destruction.
    const int atEnd = calls.load();
    // All 50 + 1000 answers must still reach the client, which gives a stray call every chance to
    // happen before the count is compared.
    ASSERT_TRUE(c->WaitFor(1050));
    EXPECT_EQ(calls.load(), atEnd);
    EXPECT_LT(atEnd, 1000);
}

TEST_F(RenderDriverTest, RefusesRequestsItCannotRender) {
    auto client = Vesk::BrokerCountedObject<Client, IRenderFrameClient, Vesk::IWeakReferenceCapable>::Create<IRenderFrameClient>();
    // Built by hand rather than through Driver, which would set a renderer. The source stays empty
    // as well.
    auto driver = Vesk::CreateClassInstanceRef(kClassID_RenderDriver).Query<IRenderDriver>();
    driver->SetOutputFrame(Brio::Rect{0, 0, 64, 48}, 0);
    driver->SetFrameClient(client);
    // The refusal comes back from the call itself rather than as a pending request that fails
    // later.
    EXPECT_EQ(Request(*driver, quorl::kTime_Zero), Vesk::kResultFailed) << "no renderer";
    driver->SetRenderer(CreateAcceleratedRenderer(GetCurrentAcceleratedSequenceRendererID(), {}, false, {}));
    EXPECT_EQ(Request(*driver, quorl::kTime_Zero), Vesk::kResultFailed) << "a renderer without a cut list";
    EXPECT_TRUE(CreateAcceleratedRenderer(tessel::utility::Guid{}, {}, false, {}).IsEmpty());
}

}  // namespace
}  // namespace Glint
