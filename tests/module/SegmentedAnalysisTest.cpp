// The segmented video analysis ("Orr.Pacewell.AnalysisSegments") against the
// one pass, on real encoded files through the host's render drivers: every
// action value must be the same float, bit for bit.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "Glint/IRenderDriver.h"
#include "Glint/IVideoCleanStarts.h"
#include "Spindle/Sequence.h"
#include "Vesk/ClassRegistry.h"
#include "analysis/VideoAnalyzer.h"
#include "api/IPictureChange.h"
#include "toolkit/TuningTable.h"
#include "media/read/Source.h"
#include "tessel/Cpus.h"
#include "tessel/DebugDatabase.h"
#include "../TestSupport.h"

namespace Snugfit {
namespace {

using quorl::TickTime;
using testing_support::Quote;

constexpr quorl::FrameRate kFrame = quorl::kFrameRate_25;

TickTime Frames(std::int64_t n) { return TickTime(n, kFrame); }

// Fixtures, made the first time a test asks for one:
//   gop12.mp4   640 x 360, 25 fps, 12 s, testsrc2, x264 with a keyframe every
//               12 frames (none elsewhere) and 3 B-frames
//   other.mp4   480 x 270, 25 fps, 8 s, a different pattern and GOP (25, 2 B-frames)
class SegmentedAnalysisTest : public testing::Test {
protected:
    static void SetUpTestSuite() { dir = new testing_support::TempDir(); }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    static std::shared_ptr<media::Source> Fixture(const std::string& name) {
        static const std::map<std::string, std::string> recipes = {
            {"gop12.mp4",
             "-f lavfi -i testsrc2=size=640x360:rate=25:duration=12 -c:v libx264 -preset veryfast -g 12 -sc_threshold 0 -bf 3 "
             "-pix_fmt yuv420p"},
            {"other.mp4",
             "-f lavfi -i mandelbrot=size=480x270:rate=25 -t 8 -c:v libx264 -preset veryfast -g 25 -sc_threshold 0 -bf 2 -pix_fmt yuv420p"},
        };
        const std::string path = dir->File(name);
        if (!std::filesystem::exists(path)) testing_support::Generate(path, recipes.at(name));
        return media::OpenSource(path);
    }
    void TearDown() override {
        tessel::debug::DebugDatabase::Instance().RemoveEntry(TuningKeyOf(&Tuning::analysisSegments).name);
        Vesk::RegisterClassFactory(Glint::kClassID_RenderDriver, [] { return Vesk::InterfaceRef<Vesk::VeskUnknown>(Glint::CreateRenderDriver()); });
    }

    static testing_support::TempDir* dir;
};
testing_support::TempDir* SegmentedAnalysisTest::dir = nullptr;

// A 640 x 360 sequence at 25 fps with the given clips on one video track.
Vesk::InterfaceRef<Spindle::ISequence> SequenceOf(const std::vector<Spindle::ClipPlacement>& clips) {
    Spindle::SequenceSettings settings;
    settings.frameRate = kFrame;
    settings.frameBounds = Brio::Rect{0, 0, 640, 360};
    auto seq = Spindle::CreateSequence(settings);
    auto* model = Spindle::AsSequence(seq);
    model->AddTrack(Spindle::kMediaType_Video);
    for (const auto& clip : clips) model->AddClip(Spindle::kMediaType_Video, 0, clip);
    return seq;
}

// The analysis of `seq` with the key at `segments` (empty: absent, the one
// pass); the picture changes beside it into *changes (whole, local, frame by frame).
std::vector<float> Analyse(const Vesk::InterfaceRef<Spindle::ISequence>& seq, const std::string& segments, std::vector<float>* changes = nullptr) {
    auto& db = tessel::debug::DebugDatabase::Instance();
    if (segments.empty())
        db.RemoveEntry(TuningKeyOf(&Tuning::analysisSegments).name);
    else
        db.SetEntry(TuningKeyOf(&Tuning::analysisSegments).name, segments);
    // The changes are measured only where the tuning asks for them.
    if (changes) db.SetEntry(TuningKeyOf(&Tuning::pictureChange).name, "true");
    Vesk::InterfaceRef<IActionData> out;
    auto analyzer = CreateVideoAnalyzer();
    const Vesk::Result r = analyzer->Analyze(seq, 512, &out);
    db.RemoveEntry(TuningKeyOf(&Tuning::analysisSegments).name);
    db.RemoveEntry(TuningKeyOf(&Tuning::pictureChange).name);
    if (changes) {
        changes->clear();
        for (const PictureChange& c : analyzer.Query<IPictureChanges>()->GetPictureChanges()) changes->insert(changes->end(), {c.whole, c.local});
    }
    EXPECT_EQ(r, Vesk::kResultSuccess) << "segments " << segments;
    std::vector<float> v;
    if (out)
        for (std::uint64_t i = 0; i < out->GetFrameCount(); ++i) v.push_back(out->GetAction(i));
    return v;
}

// Equal as bytes, with the first differing frame named.
void ExpectSameBytes(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    if (std::memcmp(got.data(), want.data(), want.size() * sizeof(float)) == 0) return;
    for (std::size_t k = 0; k < want.size(); ++k)
        if (std::memcmp(&got[k], &want[k], sizeof(float)) != 0) {
            ADD_FAILURE() << what << ": frame " << k << " is " << got[k] << ", the one pass gives " << want[k];
            return;
        }
}

std::vector<TickTime> CleanStarts(const Vesk::InterfaceRef<Spindle::ISequence>& seq) {
    Vesk::InterfaceRef<Spindle::ITrackGroup> group = seq->GetTrackGroup(Spindle::kMediaType_Video);
    auto starts = group.Query<Glint::IVideoCleanStarts>();
    EXPECT_TRUE(starts);
    return starts ? starts->GetCleanStartTimes() : std::vector<TickTime>{};
}

TEST(SegmentStarts, EvenPartsMovedToTheNearestCleanStartWithinHalfAPart) {
    struct Case {
        std::uint64_t frames, count;
        std::vector<std::uint64_t> clean, want;
    };
    const Case cases[] = {
        {300, 3, {}, {0, 100, 200}},                   // no clean starts: even
        {300, 3, {96, 108, 192, 204}, {0, 96, 204}},   // the nearest (96 before 100, 204 after 200)
        {300, 3, {90, 110}, {0, 90, 200}},             // a tie goes to the earlier; 200 has none within 50
        {300, 3, {40}, {0, 100, 200}},                 // 60 away from 100: too far
        {300, 4, {70, 71}, {0, 71, 150, 225}},         // 75 moves to 71, the nearer; the others stay
        {300, 3, {150}, {0, 150}},                     // both move to 150 (50 away): they meet, one is left
        {100, 3, {50}, {0, 33, 50}},                   // 33 is 17 from 50, past half a part (16); 66 is 16 from it
        {10, 10, {}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},  // single-frame segments
        {3, 7, {}, {0, 1, 2}},                         // never more segments than frames
        {1, 4, {}, {0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VideoAnalyzer::SegmentStarts(c.frames, c.count, c.clean), c.want) << c.frames << " frames, " << c.count << " segments";
    // Clean starts only (the automatic count): a boundary without one within reach is left out.
    const Case cleanOnly[] = {
        {300, 3, {96, 204}, {0, 96, 204}}, {300, 3, {40}, {0}},  // none near 100 or 200
        {500, 5, {250}, {0, 250}},                               // 20 s of 25 fps in two groups of pictures
        {300, 3, {90, 110}, {0, 90}},                            // 200 has none within 50
        {300, 3, {}, {0, 100, 200}},                             // not known: even
    };
    for (const Case& c : cleanOnly)
        EXPECT_EQ(VideoAnalyzer::SegmentStarts(c.frames, c.count, c.clean, true), c.want) << c.frames << " frames, " << c.count << " segments";
}

TEST(SegmentStarts, TheAutomaticCountTakesOneCoreEachAndNoPartUnderFourSeconds) {
    EXPECT_EQ(VideoAnalyzer::AutomaticSegmentCount(15000, kFrame, 15), 15u);
    EXPECT_EQ(VideoAnalyzer::AutomaticSegmentCount(15000, kFrame, 4), 4u);
    EXPECT_EQ(VideoAnalyzer::AutomaticSegmentCount(15000, kFrame, 1), 1u);
    EXPECT_EQ(VideoAnalyzer::AutomaticSegmentCount(300, kFrame, 15), 3u);  // 12 s: three of 4 s
    EXPECT_EQ(VideoAnalyzer::AutomaticSegmentCount(99, kFrame, 15), 1u);
    EXPECT_EQ(VideoAnalyzer::AutomaticSegmentCount(100, kFrame, 64), 1u);
    // Readers that hold a long file's index: as many as the budget allows.
    const std::uint64_t budget = VideoAnalyzer::kReaderBudgetBytes;
    EXPECT_EQ(VideoAnalyzer::AutomaticSegmentCount(180000, kFrame, 15, budget / 6), 6u);
    EXPECT_EQ(VideoAnalyzer::AutomaticSegmentCount(180000, kFrame, 15, budget / 40), 15u);
    EXPECT_EQ(VideoAnalyzer::AutomaticSegmentCount(180000, kFrame, 15, 2 * budget), 1u);
    // The parts the lanes take in turn: four each, none under 2 s, never fewer than the lanes.
    EXPECT_EQ(VideoAnalyzer::AutomaticPartCount(15000, kFrame, 15), 60u);
    EXPECT_EQ(VideoAnalyzer::AutomaticPartCount(300, kFrame, 3), 6u);
    EXPECT_EQ(VideoAnalyzer::AutomaticPartCount(120, kFrame, 2), 2u);
    EXPECT_EQ(VideoAnalyzer::AutomaticPartCount(90, kFrame, 2), 2u);
}

TEST_F(SegmentedAnalysisTest, TheCleanStartsAreTheKeyframesOfEachClipWhereItIsShown) {
    auto gop = Fixture("gop12.mp4");
    auto other = Fixture("other.mp4");
    // gop12 from its frame 5 for 100 frames, then other.mp4 from its frame 30 for 50.
    auto seq = SequenceOf({{gop, Frames(5), Frames(0), Frames(100)}, {other, Frames(30), Frames(100), Frames(150)}});
    std::vector<TickTime> want{Frames(0)};
    for (int k = 12; k < 105; k += 12) want.push_back(Frames(k - 5));  // gop12's keyframes after its frame 5
    want.push_back(Frames(100));                                       // the second clip's start
    want.push_back(Frames(100 + 50 - 30));                             // other.mp4's keyframes at its frames 50 and 75
    want.push_back(Frames(100 + 75 - 30));
    EXPECT_EQ(CleanStarts(seq), want);
    // The source's own list: every 12th frame over its 300.
    const std::vector<TickTime> keys = gop->CleanStartTimes();
    ASSERT_EQ(keys.size(), 25u);
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i], Frames(12 * static_cast<std::int64_t>(i)));
}

TEST_F(SegmentedAnalysisTest, ShortGopsWithBFramesGiveTheOnePassValuesForEverySegmentCount) {
    auto gop = Fixture("gop12.mp4");
    auto seq = SequenceOf({{gop, Frames(0), Frames(0), Frames(300)}});
    const std::vector<float> one = Analyse(seq, "");
    ASSERT_EQ(one.size(), 300u);
    EXPECT_EQ(one[0], kUnknownAction);
    ExpectSameBytes(Analyse(seq, "1"), one, "1 segment");
    for (const char* n : {"2", "3", "7", "0"}) ExpectSameBytes(Analyse(seq, n), one, std::string(n) + " segments");
}

TEST_F(SegmentedAnalysisTest, TwoDifferentInputsGiveTheOnePassValues) {
    auto gop = Fixture("gop12.mp4");
    auto other = Fixture("other.mp4");
    // Both clips start inside a group of pictures; the join is a clean start
    // the even split does not fall on.
    auto seq = SequenceOf({{gop, Frames(7), Frames(0), Frames(130)}, {other, Frames(13), Frames(130), Frames(290)}});
    const std::vector<float> one = Analyse(seq, "");
    ASSERT_EQ(one.size(), 290u);
    for (const char* n : {"2", "3", "5", "0"}) ExpectSameBytes(Analyse(seq, n), one, std::string(n) + " segments");
}

TEST_F(SegmentedAnalysisTest, SingleFrameSegmentsGiveTheOnePassValues) {
    auto gop = Fixture("gop12.mp4");
    auto seq = SequenceOf({{gop, Frames(20), Frames(0), Frames(10)}});
    const std::vector<float> one = Analyse(seq, "");
    ASSERT_EQ(one.size(), 10u);
    ExpectSameBytes(Analyse(seq, "10"), one, "10 segments of one frame");
    ExpectSameBytes(Analyse(seq, "64"), one, "more segments asked than frames");
}

// Threads of this process now.
std::ptrdiff_t ProcessThreads() {
    std::ptrdiff_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) n += entry.is_directory() ? 1 : 0;
    return n;
}

TEST_F(SegmentedAnalysisTest, AReaderWithAThreadShareDecodesTheSamePicturesOnThatManyThreads) {
    auto gop = Fixture("gop12.mp4");
    const unsigned cpus = tessel::threads::UsableCpus();
    std::vector<std::vector<std::uint8_t>> pictures;
    for (int share : {0, 1, 3}) {
        const std::ptrdiff_t before = ProcessThreads();
        auto reader = gop->OpenVideoThreads(64, 36, share);
        const std::ptrdiff_t started = ProcessThreads() - before;
        if (share == 1) {
            EXPECT_LE(started, 0);
        } else if (share == 3) {
            EXPECT_LE(started, 3);
        } else if (cpus > 2) {
            EXPECT_GT(started, 1) << "one thread per core";
        }
        media::VuyaFrame f;
        ASSERT_TRUE(reader->FrameAt(Frames(37), f));
        pictures.push_back(f.pixels);
    }
    EXPECT_EQ(pictures[1], pictures[0]);
    EXPECT_EQ(pictures[2], pictures[0]);
}

// --- failed frames: a driver around the host's that fails the requests for
// chosen times (answering them at once) and passes all others on.

class FailingDriver final : public Vesk::CountedObject<FailingDriver, Glint::IRenderDriver> {
public:
    static const auto& Interfaces() {
        static constexpr Vesk::InterfaceEntry<FailingDriver> table[] = {Vesk::Entry<FailingDriver, Glint::IRenderDriver>(Glint::IRenderDriver::kIID),
                                                                        Vesk::Entry<FailingDriver, Glint::IRenderDriver>(Vesk::kIID_VeskUnknown)};
        return table;
    }
    explicit FailingDriver(std::set<TickTime> failed) : inner(Glint::CreateRenderDriver()), failed(std::move(failed)) {}

    void SetOutputFrame(const Brio::Rect& frame, std::uint64_t info) override { inner->SetOutputFrame(frame, info); }
    Vesk::InterfaceRef<Glint::IAcceleratedSequenceRenderer> SetRenderer(const Vesk::InterfaceRef<Glint::IAcceleratedSequenceRenderer>& r) override {
        return inner->SetRenderer(r);
    }
    void SetOptionA(bool v) override { inner->SetOptionA(v); }
    void SetOptionB(std::int32_t v) override { inner->SetOptionB(v); }
    void SetOptionC(bool v) override { inner->SetOptionC(v); }
    void SetOptionD(bool v) override { inner->SetOptionD(v); }
    void SetOptionE(bool v) override { inner->SetOptionE(v); }
    void SetFrameClient(Vesk::InterfaceRef<Glint::IRenderFrameClient> c) override {
        client = Vesk::WeakReference<Glint::IRenderFrameClient>(c);
        inner->SetFrameClient(std::move(c));
    }
    Vesk::Result RequestFrame(const TickTime& time, quorl::FrameRate duration, Vesk::InterfaceRef<Brio::IVideoRenderSource> source,
                              const std::vector<quorl::PixelFormat>& formats, bool high, std::int32_t quality, void* context,
                              Vesk::InterfaceRef<Brio::IRenderedFrame>* out, std::int32_t* reserved) override {
        if (!failed.count(time)) return inner->RequestFrame(time, duration, std::move(source), formats, high, quality, context, out, reserved);
        if (auto c = client.Lock()) c->OnFrameFailed(0, context, time);
        return Vesk::kRenderResultPending;
    }
    void CancelRequests() override { inner->CancelRequests(); }

private:
    Vesk::InterfaceRef<Glint::IRenderDriver> inner;
    std::set<TickTime> failed;
    Vesk::WeakReference<Glint::IRenderFrameClient> client;
};

TEST_F(SegmentedAnalysisTest, FailedFramesAtTheBoundariesGiveTheOnePassValues) {
    auto gop = Fixture("gop12.mp4");
    auto seq = SequenceOf({{gop, Frames(0), Frames(0), Frames(300)}});
    // Where three segments start: the analyzer's own split on the keyframes.
    std::vector<std::uint64_t> clean;
    for (const TickTime& t : CleanStarts(seq))
        if (t > Frames(0)) clean.push_back(static_cast<std::uint64_t>(t.GetTicks() / kFrame));
    const std::vector<std::uint64_t> starts = VideoAnalyzer::SegmentStarts(300, 3, clean);
    ASSERT_EQ(starts.size(), 3u);
    const std::int64_t b1 = static_cast<std::int64_t>(starts[1]), b2 = static_cast<std::int64_t>(starts[2]);
    ASSERT_EQ(b1 % 12, 0);
    ASSERT_EQ(b2 % 12, 0);

    struct Case {
        const char* what;
        std::set<TickTime> failed;
    };
    std::set<TickTime> wholeMiddle;
    for (std::int64_t k = b1; k < b2; ++k) wholeMiddle.insert(Frames(k));
    const Case cases[] = {
        {"the first frame of a segment and the last of the next", {Frames(b1), Frames(b2 - 1)}},
        {"the last frame before a segment and the first two of it", {Frames(b1 - 1), Frames(b1), Frames(b1 + 1)}},
        {"the first frame of all", {Frames(0), Frames(b2)}},
        {"every frame of the middle segment", wholeMiddle},
    };
    for (const Case& c : cases) {
        Vesk::RegisterClassFactory(Glint::kClassID_RenderDriver, [failed = c.failed] {
            return Vesk::InterfaceRef<Vesk::VeskUnknown>(Vesk::CreateCounted<Glint::IRenderDriver, FailingDriver>(failed));
        });
        std::vector<float> oneChanges, changes;
        const std::vector<float> one = Analyse(seq, "", &oneChanges);
        ASSERT_EQ(one.size(), 300u) << c.what;
        ASSERT_EQ(oneChanges.size(), 600u) << c.what;
        for (const TickTime& t : c.failed) {
            const auto k = static_cast<std::size_t>(t.GetTicks() / kFrame);
            EXPECT_EQ(one[k], kUnknownAction) << c.what;
            EXPECT_EQ(oneChanges[2 * k], kUnknownAction) << c.what;
            EXPECT_EQ(oneChanges[2 * k + 1], kUnknownAction) << c.what;
        }
        // The picture changes beside the actions, the same in segments too.
        for (std::size_t k = 0; k < one.size(); ++k) EXPECT_EQ(one[k] == kUnknownAction, oneChanges[2 * k] == kUnknownAction) << k;
        ExpectSameBytes(Analyse(seq, "3", &changes), one, c.what);
        ExpectSameBytes(changes, oneChanges, std::string(c.what) + ", picture changes");
        ExpectSameBytes(Analyse(seq, "0", &changes), one, std::string(c.what) + ", automatic count");
        ExpectSameBytes(changes, oneChanges, std::string(c.what) + ", automatic count's picture changes");
    }
}

// The automatic count runs no more drivers than lanes, each taking several
// of its shorter parts in turn, with the one pass's values.
TEST_F(SegmentedAnalysisTest, TheAutomaticLanesTakeSeveralPartsEach) {
    auto gop = Fixture("gop12.mp4");
    auto seq = SequenceOf({{gop, Frames(0), Frames(0), Frames(300)}});
    const std::uint64_t lanes = VideoAnalyzer::AutomaticSegmentCount(300, kFrame, tessel::threads::UsableCpus(), gop->ReaderIndexBytes());
    if (lanes < 2) GTEST_SKIP() << "on one core the automatic count is the one pass";
    ASSERT_GT(VideoAnalyzer::AutomaticPartCount(300, kFrame, lanes), lanes);
    const std::vector<float> one = Analyse(seq, "");
    auto drivers = std::make_shared<std::atomic<std::uint64_t>>(0);
    Vesk::RegisterClassFactory(Glint::kClassID_RenderDriver, [drivers] {
        drivers->fetch_add(1);
        return Vesk::InterfaceRef<Vesk::VeskUnknown>(Vesk::CreateCounted<Glint::IRenderDriver, FailingDriver>(std::set<TickTime>{}));
    });
    ExpectSameBytes(Analyse(seq, "0"), one, "automatic count");
    // One driver per lane, and the analyzer's own for the one pass.
    EXPECT_EQ(drivers->load(), lanes + 1);
}

TEST_F(SegmentedAnalysisTest, ACancelEndsEverySegment) {
    auto gop = Fixture("gop12.mp4");
    // Twelve minutes of the 12-second file, far more than is decoded before the cancel.
    std::vector<Spindle::ClipPlacement> clips;
    for (int i = 0; i < 60; ++i) clips.push_back({gop, Frames(0), Frames(300 * i), Frames(300 * (i + 1))});
    auto seq = SequenceOf(clips);
    tessel::debug::DebugDatabase::Instance().SetEntry(TuningKeyOf(&Tuning::analysisSegments).name, "4");
    auto analyzer = CreateVideoAnalyzer();
    std::atomic<int> reports{0};
    analyzer->SetProgressCallback([&](float p) {
        EXPECT_GE(p, 0.0f);
        EXPECT_LT(p, 1.0f);
        if (++reports == 3) analyzer->Cancel();
    });
    auto before = CreateActionData(2);
    Vesk::InterfaceRef<IActionData> out = before;
    EXPECT_EQ(analyzer->Analyze(seq, 512, &out), Vesk::kResultCancelled);
    EXPECT_EQ(out, before);
    // The drivers hold the analyzer weakly: it goes once the last reference does.
    Vesk::WeakReference<IVideoAnalyzer> weak(analyzer);
    analyzer.Reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!weak.Lock().IsEmpty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(weak.Lock().IsEmpty());
}

}  // namespace
}  // namespace Snugfit
