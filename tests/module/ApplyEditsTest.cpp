// The processor's edit application on a real sequence model through the
// host's real editor. Video layouts are in frames at 25 fps, audio layouts in
// samples at 48 kHz; sequences are 20 s of the demo source (no pixels read).

#include <gtest/gtest.h>

#include <random>

#include "../CutPointTestSupport.h"
#include "audio/AudioCutAligner.h"
#include "AudioTestSignals.h"
#include "audio/ConstantGainConstantPowerMixingAudioTransition.h"
#include "EditLayout.h"
#include "SnugfitProcessor.h"
#include "Spindle/Sequence.h"
#include "media/read/Source.h"
#include "tessel/DebugDatabase.h"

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
        VideoCase{"DuplicateRepeatsTheFrameBeforeTheSplit",
                  {Cut(Snugfit::kCutPointType_Duplicate, F(250), F(1))},
                  {{0, 251, 'C', 0}, {251, 501, 'C', 250}}},
        VideoCase{"BlendedDuplicateAddsADissolveAtTheLaterJoin",
                  {Cut(Snugfit::kCutPointType_DuplicateBlend, F(250), F(2), F(2))},
                  {{0, 252, 'C', 0}, {251, 253, 'T', 0}, {252, 502, 'C', 250}}},
        // The second cut's source time 10 s is at 9.96 s of the track the
        // first cut left: it still removes source frame 249.
        VideoCase{"LaterCutsFollowTheEarlierOnes",
                  {Cut(Snugfit::kCutPointType_Cut, F(100), F(1)), Cut(Snugfit::kCutPointType_Cut, F(250), F(1))},
                  {{0, 99, 'C', 0}, {99, 248, 'C', 100}, {248, 498, 'C', 250}}}),
    [](const ::testing::TestParamInfo<VideoCase>& info) { return std::string(info.param.name); });

// A long list of random edits, a few units apart, through the module on the
// video tracks (frames) and the audio track (samples), checked piece by
// piece: the piece after cut k plays the source from cut k's time on and
// starts where cut k's position (its time moved by the edits before it)
// ends up after its own length is taken away or added; a cut with a
// transition has it laid over that join, a half (rounded up) before it.
TEST_F(ApplyEditsTest, LongRandomListLeavesEveryPieceWhereTheEditsBeforeItPutIt) {
    const std::int64_t length = 40000;  // units: frames on video, samples on audio
    std::mt19937 rng(11);
    auto uniform = [&](std::int64_t lo, std::int64_t hi) { return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng); };
    struct Draw {
        std::uint32_t kind;
        std::int64_t at, duration, transition;
    };
    std::vector<Draw> draws;
    for (std::int64_t at = uniform(6, 20); at < length - 20; at += uniform(6, 20)) {
        const std::uint32_t kind = static_cast<std::uint32_t>(uniform(1, 4));
        const bool blend = kind == Snugfit::kCutPointType_CutBlend || kind == Snugfit::kCutPointType_DuplicateBlend;
        draws.push_back({kind, at, uniform(1, 2), blend ? uniform(1, 4) : 0});
    }
    ASSERT_GT(draws.size(), 2500u);
    auto listIn = [&](auto unit) {
        std::vector<CutPoint> cuts;
        for (const auto& d : draws) cuts.push_back(Cut(d.kind, unit(d.at), unit(d.duration), unit(d.transition)));
        return List(std::move(cuts));
    };
    std::vector<Piece> expected;
    std::int64_t offset = 0, pieceStart = 0, pieceSource = 0;
    for (const auto& d : draws) {
        const std::int64_t applied = Snugfit::IsDuplicateKind(d.kind) ? d.duration : -d.duration;
        const std::int64_t join = d.at + offset + applied;
        expected.push_back({pieceStart, join, 'C', pieceSource});
        if (d.transition > 0) {
            const std::int64_t lead = (d.transition + 1) / 2;
            expected.push_back({join - lead, join - lead + d.transition, 'T', 0});
        }
        offset += applied;
        pieceStart = join;
        pieceSource = d.at;
    }
    expected.push_back({pieceStart, length + offset, 'C', pieceSource});

    AddTrack(kMediaType_Video, F(length));
    AddTrack(kMediaType_Video, F(length));
    AddTrack(kMediaType_Audio, S(length));
    ASSERT_EQ(processor->ApplyEditsForTesting(sequence, listIn(F), listIn(S)), Vesk::kResultSuccess);
    EXPECT_EQ(Video(0), expected);
    EXPECT_EQ(Video(1), expected);
    EXPECT_EQ(Audio(0), expected);
}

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
    ASSERT_EQ(transitions[0].object->QueryInterfaceUncounted(Snugfit::ConstantGainConstantPowerMixingAudioTransition::kClassID, &p),
              Vesk::kResultSuccess);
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

// Two inputs on one track, joined at frame 250: the first plays its source
// from 0, the second from source frame 100. An edit within two frames of the
// join is made on the two pieces that meet at its split, never on the
// neighbouring input's clip, and the cuts after it are placed as the track
// really is.
struct JoinCase {
    const char* name;
    std::vector<CutPoint> cuts;
    std::vector<Piece> expected;
};

void PrintTo(const JoinCase& c, std::ostream* os) { *os << c.name; }

class ApplyEditsAtJoinTest : public ApplyEditsTest, public ::testing::WithParamInterface<JoinCase> {};

TEST_P(ApplyEditsAtJoinTest, EditIsMadeOnThePiecesAtTheSplit) {
    const std::size_t k = seq->AddTrack(kMediaType_Video);
    seq->AddClip(kMediaType_Video, k, {source, quorl::kTime_Zero, quorl::kTime_Zero, F(250), 1});
    seq->AddClip(kMediaType_Video, k, {source, F(100), F(250), F(500), 2});
    ASSERT_EQ(processor->ApplyEditsForTesting(sequence, List(GetParam().cuts), {}), Vesk::kResultSuccess);
    EXPECT_EQ(Video(0), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ApplyEditsAtJoinTest,
                         ::testing::Values(
                             // Source frame 101 (the second input's second frame) is shown twice.
                             JoinCase{"RepeatOneFrameAfterTheJoin",
                                      {Cut(Snugfit::kCutPointType_Duplicate, F(251), F(1))},
                                      {{0, 250, 'C', 0}, {250, 252, 'C', 100}, {252, 501, 'C', 101}}},
                             JoinCase{"RepeatWithADissolveOneFrameAfterTheJoin",
                                      {Cut(Snugfit::kCutPointType_DuplicateBlend, F(251), F(1), F(2))},
                                      {{0, 250, 'C', 0}, {250, 252, 'C', 100}, {251, 253, 'T', 0}, {252, 501, 'C', 101}}},
                             // The first input's last frame but one (249) is shown twice.
                             JoinCase{"RepeatOneFrameBeforeTheJoin",
                                      {Cut(Snugfit::kCutPointType_Duplicate, F(249), F(1))},
                                      {{0, 250, 'C', 0}, {250, 251, 'C', 249}, {251, 501, 'C', 100}}},
                             // Source frame 101 goes; the rest of the second input follows at once.
                             JoinCase{"RemovalTwoFramesAfterTheJoin",
                                      {Cut(Snugfit::kCutPointType_Cut, F(252), F(1))},
                                      {{0, 250, 'C', 0}, {250, 251, 'C', 100}, {251, 499, 'C', 102}}},
                             // Source frame 248 goes; the first input's last frame and all of the
                             // second play one frame earlier.
                             JoinCase{"RemovalOneFrameBeforeTheJoin",
                                      {Cut(Snugfit::kCutPointType_Cut, F(249), F(1))},
                                      {{0, 248, 'C', 0}, {248, 249, 'C', 249}, {249, 499, 'C', 100}}},
                             // Removing the frame before a split one frame after the join would
                             // use up that piece: the frame goes from the end of the first input
                             // instead, and the next cut (at frame 300, one frame earlier now)
                             // removes source frame 149 as planned.
                             JoinCase{"RemovalThatWouldUseUpAPieceIsMadeAtTheJoin",
                                      {Cut(Snugfit::kCutPointType_Cut, F(251), F(1)), Cut(Snugfit::kCutPointType_Cut, F(300), F(1))},
                                      {{0, 249, 'C', 0}, {249, 298, 'C', 100}, {298, 498, 'C', 150}}},
                             // Two frames removed at a split one frame after the join: both from the first input.
                             JoinCase{"LongerRemovalAfterTheJoinIsMadeAtTheJoin",
                                      {Cut(Snugfit::kCutPointType_CutBlend, F(251), F(2), F(2))},
                                      {{0, 248, 'C', 0}, {247, 249, 'T', 0}, {248, 498, 'C', 100}}}),
                         [](const ::testing::TestParamInfo<JoinCase>& info) { return std::string(info.param.name); });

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

// Edits placed for one planned cut may end just before the next planned
// cut's search starts; when that search forgets them, an edit can land so
// close that its crossfade would begin before the earlier join, and the
// editor lays no crossfade there: a hard join. With JoinMatch (or
// ExactLevels) every aligned edit keeps its crossfade on the track. The sound
// swells every 0.23 s from near silence, so the quietest places sit at the
// ends of the search ranges.
TEST_F(ApplyEditsTest, JoinMatchKeepsEveryAudioJoinCrossfaded) {
    const audio_test::Signal swells = [](std::int64_t k, std::uint32_t channel) {
        const double t = static_cast<double>(k) / 48000.0;
        const double envelope = 0.02 + 0.5 * (0.5 - 0.5 * std::cos(2.0 * M_PI * std::fmod(t, 0.23) / 0.23));
        return static_cast<float>(envelope * (0.6 * std::sin(2.0 * M_PI * 68.5714 * t) + 0.4 * audio_test::Noise(k, channel)));
    };
    // One frame at 30 fps every 9 frames.
    std::vector<CutPoint> cuts;
    for (int i = 1; i < 30; ++i)
        cuts.push_back(Cut(Snugfit::kCutPointType_Cut, TickTime(9 * i, quorl::kFrameRate_30), TickTime(quorl::kFrameRate_30)));
    for (const char* key : {static_cast<const char*>(nullptr), "Orr.Pacewell.JoinMatch", "Orr.Pacewell.ExactLevels"}) {
        SCOPED_TRACE(key ? key : "default");
        const bool keptInView = key != nullptr;
        tessel::debug::DebugDatabase::Instance().Clear();
        if (key) tessel::debug::DebugDatabase::Instance().SetEntry(key, "true");
        auto aligner = Snugfit::AudioCutAligner::Create(kSample, 2);
        auto aligned = CutPointListRef::Create();
        ASSERT_EQ(aligner->AlignCuts(List(cuts), audio_test::RenderOf(swells), TickTime(), F(250), aligned), Vesk::kResultSuccess);
        ASSERT_GT(aligned->size(), 50u);

        SetUp();
        AddTrack(kMediaType_Audio, F(250));
        ASSERT_EQ(processor->ApplyEditsForTesting(sequence, List({}), aligned), Vesk::kResultSuccess);
        const std::size_t laid = seq->Transitions(kMediaType_Audio, 0).size();
        if (keptInView)
            EXPECT_EQ(laid, aligned->size());
        else
            EXPECT_LT(laid, aligned->size()) << "the default leaves some joins without a crossfade";
    }
    tessel::debug::DebugDatabase::Instance().Clear();
}

}  // namespace

namespace {

Snugfit::CutPointList Applied(const Vesk::InterfaceRef<Snugfit::ISnugfit>& snugfit, const Brio::MediaType& type) {
    auto results = snugfit.Query<Snugfit::ISnugfitResults>();
    Snugfit::CutPointList cuts;
    if (results) results->GetAppliedCuts(type, &cuts);
    return cuts;
}

CutPoint WithFrame(CutPoint c, quorl::FrameRate rate) {
    c.frame = static_cast<std::uint64_t>(c.time.ToFrame64(rate));
    return c;
}

// What the first track of each type took, as the processor hands it out:
// the edits made, each where it was made and with a blend kind only where
// its transition was laid; the edits past the track's end are not there.
TEST_F(ApplyEditsTest, AppliedListsHoldWhatTheFirstTracksTook) {
    AddTrack(kMediaType_Video, F(200));
    AddTrack(kMediaType_Video, F(500));
    AddTrack(kMediaType_Audio, F(500));
    CutPoint dissolve = Cut(Snugfit::kCutPointType_CutBlend, F(100), F(1), F(4));
    dissolve.action = 0.25f;
    // A dissolve of four frames where one frame is left after the split.
    const CutPoint atTheEnd = Cut(Snugfit::kCutPointType_CutBlend, F(199), F(1), F(4));
    const CutPoint pastTheEnd = Cut(Snugfit::kCutPointType_Cut, F(250), F(1));
    const CutPoint fade = Cut(Snugfit::kCutPointType_CutBlend, S(240000), S(480), S(240), 0.8f);
    ASSERT_EQ(processor->ApplyEditsForTesting(sequence, List({dissolve, atTheEnd, pastTheEnd}), List({fade})), Vesk::kResultSuccess);

    // The short first track: the dissolve, the edit at its end without its
    // dissolve (the layout shows none laid), and nothing past its end.
    const std::vector<Piece> video = Video(0);
    EXPECT_EQ(std::count_if(video.begin(), video.end(), [](const Piece& p) { return p.kind == 'T'; }), 1) << ::testing::PrintToString(video);
    CutPoint hard = atTheEnd;
    hard.type = Snugfit::kCutPointType_Cut;
    hard.transitionDuration = quorl::kTime_Zero;
    EXPECT_EQ(Applied(snugfit, kMediaType_Video), (Snugfit::CutPointList{WithFrame(dissolve, kRate), WithFrame(hard, kRate)}));
    EXPECT_EQ(Applied(snugfit, kMediaType_Audio), (Snugfit::CutPointList{WithFrame(fade, kSample)}));
}

// An edit moved to the join (it would have used up the piece after it) is
// listed where it was made: at the join, at the first input's end.
TEST_F(ApplyEditsTest, AppliedListNamesTheJoinForAnEditMadeThere) {
    const std::size_t k = seq->AddTrack(kMediaType_Video);
    seq->AddClip(kMediaType_Video, k, {source, quorl::kTime_Zero, quorl::kTime_Zero, F(250), 1});
    seq->AddClip(kMediaType_Video, k, {source, F(100), F(250), F(500), 2});
    const CutPoint second = Cut(Snugfit::kCutPointType_Cut, F(300), F(1));
    ASSERT_EQ(processor->ApplyEditsForTesting(sequence, List({Cut(Snugfit::kCutPointType_Cut, F(251), F(1)), second}), {}), Vesk::kResultSuccess);
    EXPECT_EQ(Applied(snugfit, kMediaType_Video),
              (Snugfit::CutPointList{WithFrame(Cut(Snugfit::kCutPointType_Cut, F(250), F(1)), kRate), WithFrame(second, kRate)}));
}

}  // namespace
