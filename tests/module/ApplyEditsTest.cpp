// The processor's edit application on a real sequence model through the
// host's real editor. Video layouts are in frames at 25 fps, audio layouts in
// samples at 48 kHz; sequences are 20 s of the demo source (no pixels read).

#include <gtest/gtest.h>

#include "../CutPointTestSupport.h"
#include "ConstantGainConstantPowerMixingAudioTransition.h"
#include "EditLayout.h"
#include "SnugfitProcessor.h"
#include "Spindle/Sequence.h"
#include "media/Source.h"

namespace {

using edit_layout::Layout;
using edit_layout::Piece;
using quorl::TickTime;
using Snugfit::CutPoint;
using Snugfit::CutPointListRef;
using Spindle::kMediaType_Audio;
using Spindle::kMediaType_Video;

using testing_support::Cut;
using testing_support::F;
using testing_support::kRate;
using testing_support::kSample;
using testing_support::S;

CutPointListRef List(std::vector<CutPoint> cuts) {
    auto list = CutPointListRef::Create();
    *list = std::move(cuts);
    return list;
}

class ApplyEditsTest : public ::testing::Test {
protected:
    void SetUp() override {
        snugfit = Snugfit::SnugfitFactory::CreateSnugfit();
        void* p = nullptr;
        ASSERT_EQ(snugfit->QueryInterfaceUncounted(Snugfit::SnugfitProcessor::kClassID, &p), Vesk::kResultSuccess);
        processor = static_cast<Snugfit::SnugfitProcessor*>(static_cast<Snugfit::ISnugfit*>(p));
        Spindle::SequenceSettings settings;
        settings.frameBounds = Brio::Rect{0, 0, 64, 36};
        sequence = Spindle::CreateSequence(settings);
        seq = Spindle::AsSequence(sequence);
        source = media::OpenSource("demo:duration=20,size=64x36");
    }
    // A track of `type` with one clip of the source from 0 to `end`.
    void AddTrack(const Brio::MediaType& type, TickTime end) {
        const std::size_t k = seq->AddTrack(type);
        seq->AddClip(type, k, {source, quorl::kTime_Zero, quorl::kTime_Zero, end, 1});
    }
    std::vector<Piece> Video(std::size_t k) { return Layout(*seq, kMediaType_Video, k, kRate); }
    std::vector<Piece> Audio(std::size_t k) { return Layout(*seq, kMediaType_Audio, k, kSample); }

    Vesk::InterfaceRef<Snugfit::ISnugfit> snugfit;
    Snugfit::SnugfitProcessor* processor = nullptr;
    Vesk::InterfaceRef<Spindle::ISequence> sequence;
    Spindle::Sequence* seq = nullptr;
    std::shared_ptr<media::Source> source;
};

struct VideoCase {
    const char* name;
    std::vector<CutPoint> cuts;
    std::vector<Piece> expected;  // every video track
};

void PrintTo(const VideoCase& c, std::ostream* os) { *os << c.name; }

class ApplyVideoEditsTest : public ApplyEditsTest, public ::testing::WithParamInterface<VideoCase> {};

TEST_P(ApplyVideoEditsTest, EveryVideoTrackGetsTheEdits) {
    AddTrack(kMediaType_Video, F(500));
    AddTrack(kMediaType_Video, F(500));
    AddTrack(kMediaType_Audio, F(500));
    ASSERT_EQ(processor->ApplyEditsForTesting(sequence, List(GetParam().cuts), {}), Vesk::kResultSuccess);
    EXPECT_EQ(Video(0), GetParam().expected);
    EXPECT_EQ(Video(1), GetParam().expected);
    // Without an aligned list the audio stays as it was.
    EXPECT_EQ(Audio(0), (std::vector<Piece>{{0, 960000, 'C', 0}}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyVideoEditsTest,
    ::testing::Values(
        // The frame before the split at 10 s goes; what follows plays one frame earlier.
        VideoCase{"HardCutRemovesTheFrameBeforeTheSplit", {Cut(Snugfit::kCutPointType_Cut, F(250), F(1))}, {{0, 249, 'C', 0}, {249, 499, 'C', 250}}},
        VideoCase{"BlendedCutAddsAFourFrameDissolveAtTheJoin",
                  {Cut(Snugfit::kCutPointType_CutBlend, F(250), F(1), F(4))},
                  {{0, 249, 'C', 0}, {247, 251, 'T', 0}, {249, 499, 'C', 250}}},
        // Source frame 250 is shown at 250 and again at 251.
        VideoCase{"DuplicateRepeatsTheFrameBeforeTheSplit", {Cut(Snugfit::kCutPointType_Duplicate, F(250), F(1))}, {{0, 251, 'C', 0}, {251, 501, 'C', 250}}},
        VideoCase{"BlendedDuplicateAddsADissolveAtTheLaterJoin",
                  {Cut(Snugfit::kCutPointType_DuplicateBlend, F(250), F(2), F(2))},
                  {{0, 252, 'C', 0}, {251, 253, 'T', 0}, {252, 502, 'C', 250}}},
        // The second cut's source time 10 s is at 9.96 s of the track the
        // first cut left: it still removes source frame 249.
        VideoCase{"LaterCutsFollowTheEarlierOnes",
                  {Cut(Snugfit::kCutPointType_Cut, F(100), F(1)), Cut(Snugfit::kCutPointType_Cut, F(250), F(1))},
                  {{0, 99, 'C', 0}, {99, 248, 'C', 100}, {248, 498, 'C', 250}}}),
    [](const ::testing::TestParamInfo<VideoCase>& info) { return std::string(info.param.name); });

TEST_F(ApplyEditsTest, AudioEditGetsADynamicFadeWithTheCutsMix) {
    AddTrack(kMediaType_Audio, F(500));
    // 10 ms removed at sample 240000 (5 s), a 5 ms crossfade over the join.
    auto aligned = List({Cut(Snugfit::kCutPointType_CutBlend, S(240000), S(480), S(240), 0.8f)});
    ASSERT_EQ(processor->ApplyEditsForTesting(sequence, List({}), aligned), Vesk::kResultSuccess);
    EXPECT_EQ(Audio(0), (std::vector<Piece>{{0, 239520, 'C', 0}, {239400, 239640, 'T', 0}, {239520, 959520, 'C', 240000}}));

    const auto transitions = seq->Transitions(kMediaType_Audio, 0);
    ASSERT_EQ(transitions.size(), 1u);
    auto fade = transitions[0].object.Query<Spindle::ITransition>();
    ASSERT_TRUE(fade);
    EXPECT_EQ(fade->GetDisplayName(), u"Dynamic Fade");
    void* p = nullptr;
    ASSERT_EQ(transitions[0].object->QueryInterfaceUncounted(Snugfit::ConstantGainConstantPowerMixingAudioTransition::kClassID, &p), Vesk::kResultSuccess);
    auto* crossfade = static_cast<Snugfit::ConstantGainConstantPowerMixingAudioTransition*>(static_cast<Cantle::IAudioTransition*>(p));
    EXPECT_EQ(crossfade->GetMix(), 0.8f);
}

TEST_F(ApplyEditsTest, VideoDissolveIsTheCataloguesCrossDissolve) {
    AddTrack(kMediaType_Video, F(500));
    ASSERT_EQ(processor->ApplyEditsForTesting(sequence, List({Cut(Snugfit::kCutPointType_CutBlend, F(250), F(1), F(4))}), {}), Vesk::kResultSuccess);
    const auto transitions = seq->Transitions(kMediaType_Video, 0);
    ASSERT_EQ(transitions.size(), 1u);
    auto dissolve = transitions[0].object.Query<Spindle::ITransition>();
    ASSERT_TRUE(dissolve);
    EXPECT_EQ(dissolve->GetMediaType(), Brio::kMediaType_Video);
    EXPECT_EQ(dissolve->GetIdentifier(), tessel::ImmutableString::CreateDynamic(u"QF.ZNTH Cross Dissolve New"));
}

// The short track takes the first cut; the cuts at 10 s and 15 s lie past its
// material, so it skips them, while the long track takes all three.
TEST_F(ApplyEditsTest, TrackEndingBeforeACutSkipsItAndEveryLaterOne) {
    AddTrack(kMediaType_Video, F(500));
    AddTrack(kMediaType_Video, F(200));
    auto planned = List({Cut(Snugfit::kCutPointType_Cut, F(100), F(1)), Cut(Snugfit::kCutPointType_Cut, F(250), F(1)),
                         Cut(Snugfit::kCutPointType_Cut, F(375), F(1))});
    ASSERT_EQ(processor->ApplyEditsForTesting(sequence, planned, {}), Vesk::kResultSuccess);
    EXPECT_EQ(Video(0), (std::vector<Piece>{{0, 99, 'C', 0}, {99, 248, 'C', 100}, {248, 372, 'C', 250}, {372, 497, 'C', 375}}));
    EXPECT_EQ(Video(1), (std::vector<Piece>{{0, 99, 'C', 0}, {99, 199, 'C', 100}}));
}

TEST_F(ApplyEditsTest, ResultComesFromTheLastGroupThatHadTracks) {
    // No video tracks: the video pass leaves a failure that the audio tracks' result replaces.
    AddTrack(kMediaType_Audio, F(500));
    auto planned = List({Cut(Snugfit::kCutPointType_Cut, F(250), F(1))});
    EXPECT_EQ(processor->ApplyEditsForTesting(sequence, planned, List({Cut(Snugfit::kCutPointType_Cut, S(240000), S(480))})), Vesk::kResultSuccess);
    EXPECT_EQ(Audio(0), (std::vector<Piece>{{0, 239520, 'C', 0}, {239520, 959520, 'C', 240000}}));
    // With no aligned list, nothing replaces the video pass's failure.
    EXPECT_EQ(processor->ApplyEditsForTesting(sequence, planned, {}), Vesk::kResultFailed);
}

TEST_F(ApplyEditsTest, ReportsHalfWayAndEndOfItsShareAndStopsWhenCancelled) {
    AddTrack(kMediaType_Video, F(500));
    std::vector<float> reports;
    snugfit->SetProgressCallback([&](float p) { reports.push_back(p); });
    ASSERT_EQ(processor->ApplyEditsForTesting(sequence, List({Cut(Snugfit::kCutPointType_Cut, F(250), F(1))}), {}), Vesk::kResultSuccess);
    // Default weights: video 0.6, audio 0.3, edits 0.1.
    EXPECT_EQ(reports, (std::vector<float>{0.6f + 0.3f + 0.1f * 0.5f, 0.6f + 0.3f + 0.1f}));

    const auto before = Video(0);
    snugfit->Cancel();
    EXPECT_EQ(processor->ApplyEditsForTesting(sequence, List({Cut(Snugfit::kCutPointType_Cut, F(100), F(1))}), {}), Vesk::kResultCancelled);
    EXPECT_EQ(Video(0), before);
}

}  // namespace
