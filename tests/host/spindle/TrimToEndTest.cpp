// Spindle::TrimToEnd on tracks with clips and transitions over their joins.
// Layouts are in frames at 25 fps.

#include <gtest/gtest.h>

#include "EditLayout.h"
#include "Spindle/SequenceEditor.h"
#include "media/read/Source.h"

namespace {

using edit_layout::Layout;
using edit_layout::Piece;
using quorl::TickTime;
using Spindle::kMediaType_Audio;
using Spindle::kMediaType_Video;

constexpr quorl::FrameRate kRate = quorl::kFrameRate_25;
TickTime F(std::int64_t frames) { return TickTime(frames, kRate); }

struct TrimCase {
    const char* name;
    std::int64_t end;
    std::vector<Piece> video;  // track 0 after the trim
    std::vector<Piece> audio;
};

class TrimToEndTest : public ::testing::TestWithParam<TrimCase> {};

// Video: A [0, 8) T [7, 9) B [8, 16) U [15, 17) C [16, 24), each clip playing
// the demo source from frame 100 x its index. Audio: one clip [0, 12), which
// a trim past 12 leaves alone.
TEST_P(TrimToEndTest, EndsEveryTrackThere) {
    const TrimCase& c = GetParam();
    auto sequence = Spindle::CreateSequence({});
    Spindle::Sequence& seq = *Spindle::AsSequence(sequence);
    auto source = media::OpenSource("demo:duration=30,size=64x36");
    seq.AddTrack(kMediaType_Video);
    seq.AddTrack(kMediaType_Audio);
    seq.AddClip(kMediaType_Video, 0, {source, F(0), F(0), F(8), 1});
    seq.AddClip(kMediaType_Video, 0, {source, F(100), F(8), F(16), 2});
    seq.AddClip(kMediaType_Video, 0, {source, F(200), F(16), F(24), 3});
    seq.AddClip(kMediaType_Audio, 0, {source, F(0), F(0), F(12), 1});
    seq.EditTrack(kMediaType_Video, 0, [](std::vector<Spindle::TrackItemRecord>& items) {
        for (std::int64_t join : {8, 16}) {
            Spindle::TrackItemRecord t;
            t.kind = Spindle::kTrackItemKind_Transition;
            t.start = F(join - 1);
            t.end = F(join + 1);
            items.push_back(t);
        }
        std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
    });

    Spindle::TrimToEnd(seq, F(c.end));
    EXPECT_EQ(Layout(seq, kMediaType_Video, 0, kRate), c.video);
    EXPECT_EQ(Layout(seq, kMediaType_Audio, 0, kRate), c.audio);
    EXPECT_EQ(sequence->GetEndTime(), F(std::min<std::int64_t>(c.end, 24)));
}

INSTANTIATE_TEST_SUITE_P(
    Ends, TrimToEndTest,
    ::testing::Values(
        TrimCase{"PastEverything", 30, {{0, 8, 'C', 0}, {7, 9, 'T', 0}, {8, 16, 'C', 100}, {15, 17, 'T', 0}, {16, 24, 'C', 200}}, {{0, 12, 'C', 0}}},
        TrimCase{
            "InsideTheLastClip", 20, {{0, 8, 'C', 0}, {7, 9, 'T', 0}, {8, 16, 'C', 100}, {15, 17, 'T', 0}, {16, 20, 'C', 200}}, {{0, 12, 'C', 0}}},
        // U runs on past the join at 16 into C, which goes: U has nothing to blend into.
        TrimCase{"AtAJoinUnderATransition", 16, {{0, 8, 'C', 0}, {7, 9, 'T', 0}, {8, 16, 'C', 100}}, {{0, 12, 'C', 0}}},
        TrimCase{"WhereATransitionEnds", 9, {{0, 8, 'C', 0}, {7, 9, 'T', 0}, {8, 9, 'C', 100}}, {{0, 9, 'C', 0}}},
        TrimCase{"ShortensEveryTrack", 10, {{0, 8, 'C', 0}, {7, 9, 'T', 0}, {8, 10, 'C', 100}}, {{0, 10, 'C', 0}}},
        TrimCase{"InsideTheFirstJoinsTransition", 8, {{0, 8, 'C', 0}}, {{0, 8, 'C', 0}}}),
    [](const ::testing::TestParamInfo<TrimCase>& info) { return std::string(info.param.name); });

}  // namespace
