// The sequence editor, its executor, the track information and the video
// transition source, on a real sequence model. Layouts are in frames at 25 fps.

#include <gtest/gtest.h>

#include "EditLayout.h"
#include "Spindle/CrossDissolve.h"
#include "Spindle/SequenceEditor.h"
#include "Vesk/ClassRegistry.h"
#include "media/read/Source.h"

namespace {

using edit_layout::Layout;
using edit_layout::Piece;
using quorl::TickTime;
using Spindle::kMediaType_Audio;
using Spindle::kMediaType_Video;

// Drives edits on a small sequence and compares the resulting tracks with written-out lists of
// pieces. An edit takes two steps: the editor creates an action, which changes nothing yet, and
// the executor runs it and returns success or failure. The fixture's helpers join these steps, so
// a test reads as a list of edits. Each edit works on the layout left by the one before, so their
// order matters. A piece gives start, end, 'C' for a clip or 'T' for a transition, and the source
// frame it starts from.
constexpr quorl::FrameRate kRate = quorl::kFrameRate_25;
TickTime F(std::int64_t frames) { return TickTime(frames, kRate); }

// One video track with clips [0, 300) from source frame 0 and [300, 400) from
// source frame 0 again, linked to one audio clip [0, 400); the demo source
// (30 s, 25 fps) stands behind all of them. The model reads no pixels.
class EditActionsTest : public ::testing::Test {
protected:
    // Tracks are added before clips because a clip is placed by media type and track index. A
    // failed assertion here keeps the test body from running.
    void SetUp() override {
        Spindle::SequenceSettings settings;
        settings.frameBounds = Brio::Rect{0, 0, 64, 36};
        sequence = Spindle::CreateSequence(settings);
        seq = Spindle::AsSequence(sequence);
        auto source = media::OpenSource("demo:duration=30,size=64x36");
        seq->AddTrack(kMediaType_Video);
        seq->AddTrack(kMediaType_Audio);
        // The last value links clips: this one and the audio clip share 1, while the second
        // picture clip has 2 and stays outside their group.
        seq->AddClip(kMediaType_Video, 0, {source, F(0), F(0), F(300), 1});
        seq->AddClip(kMediaType_Video, 0, {source, F(0), F(300), F(400), 2});
        seq->AddClip(kMediaType_Audio, 0, {source, F(0), F(0), F(400), 1});
        editor = sequence.Query<Spindle::ISequenceEditor>();
        executor = editor.Query<Spindle::IActionExecutor>();
        ASSERT_TRUE(editor && executor);
        track = sequence->GetTrackGroup(kMediaType_Video)->GetTrack(0);
    }

    // Takes a frame inside the wanted clip, not its edge; the tests use 248 and 252 for the clips
    // on either side of a cut at 250.
    Vesk::InterfaceRef<Spindle::ITrackItem> ClipAt(std::int64_t frame) { return track->GetItemAt(1, F(frame)); }
    // Wraps a single item. Move and TrimEnd pass the same item again as the anchor, which has to
    // be part of the selection.
    Vesk::InterfaceRef<Spindle::ITrackItemSelection> Select(const Vesk::InterfaceRef<Spindle::ITrackItem>& item) {
        auto s = Spindle::TrackItemSelectionFactory::CreateSelection();
        s->AddItem(item);
        return s;
    }
    // The first 0 asks for no undo entry; a 1 in its place makes the executor refuse the action.
    Vesk::Result Run(const Vesk::InterfaceRef<Spindle::IAction>& action) { return executor->ExecuteAction(action, 0, 0); }
    // With 0 as the fourth argument only the picture track is cut. The link test passes 1 and the
    // audio type there to cut the linked sound as well.
    Vesk::Result Split(std::int64_t frame) { return Run(editor->CreateSplitAction(kMediaType_Video, 0, F(frame), 0, kMediaType_Video)); }
    // A negative distance moves the clip earlier. By default the later clips on the track shift
    // along with it; kMoveRipple_None leaves them where they are.
    Vesk::Result Move(const Vesk::InterfaceRef<Spindle::ITrackItem>& item, TickTime by, std::int32_t ripple = Spindle::kMoveRipple_Following) {
        return Run(editor->CreateMoveAction(Select(item), by, 0, ripple, false, false, false, false, item->GetItemValue()));
    }
    // A negative amount shortens the clip and a positive one plays on further into its source.
    // Later clips stay put, so shortening leaves a gap and lengthening needs one.
    Vesk::Result TrimEnd(const Vesk::InterfaceRef<Spindle::ITrackItem>& item, TickTime by) {
        return Run(editor->CreateTrimAction(Select(item), Spindle::kTrimEdge_End, by, false, false, false, false, false, item->GetItemValue()));
    }
    // The 0.5 centres the transition on the join: 4 frames at 249 cover [247, 251).
    Vesk::Result Dissolve(std::int64_t joinFrame, std::int64_t frames) {
        auto transition = Spindle::CrossDissolve::Create();
        auto item = Spindle::TrackItemFactory::CreateTransitionTrackItem(transition, F(frames), 0.5, {});
        return Run(editor->CreateAddTransitionAction(item, 0, F(joinFrame), 0, kMediaType_Video));
    }
    std::vector<Piece> Video() { return Layout(*seq, kMediaType_Video, 0, kRate); }

    Vesk::InterfaceRef<Spindle::ISequence> sequence;
    // A plain pointer to the object behind sequence, for calls the interface lacks; it is valid
    // only while that object lives.
    Spindle::Sequence* seq = nullptr;
    Vesk::InterfaceRef<Spindle::ISequenceEditor> editor;
    Vesk::InterfaceRef<Spindle::IActionExecutor> executor;
    Vesk::InterfaceRef<Spindle::ITrack> track;
};

// Removing the frame before 250 with a 4-frame dissolve, the way the module
// does it: split, release the links, trim the clip before, close the gap by
// moving the clip after (everything later follows), dissolve over the join.
TEST_F(EditActionsTest, RemovingAFrameTrimsTheClipBeforeAndRipplesTheRestBack) {
    ASSERT_EQ(Split(250), Vesk::kResultSuccess);
    // Both references are taken once and used through the later edits, so they follow their clips
    // as these move. At this point the clips are [0, 250) and [250, 300).
    auto before = ClipAt(248), after = ClipAt(252);
    auto group = sequence->GetItemGroup(after, 1);
    ASSERT_TRUE(group);
    EXPECT_EQ(group->GetItemCount(), 3u);  // both halves and the audio clip
    // Run on a group that is already linked, this action releases it; the log below records it as
    // an unlink.
    ASSERT_EQ(Run(editor->CreateGroupAction(group)), Vesk::kResultSuccess);
    EXPECT_FALSE(sequence->GetItemGroup(before, 1));

    ASSERT_EQ(TrimEnd(before, -F(1)), Vesk::kResultSuccess);
    // The distance is 249 - 250 = -1 frame. It is read from the clips after the trim, so this line
    // must come second; before the trim it would be 0.
    ASSERT_EQ(Move(after, before->GetEnd() - after->GetStart()), Vesk::kResultSuccess);
    // The join has moved from 250 to 249 by now.
    ASSERT_EQ(Dissolve(249, 4), Vesk::kResultSuccess);

    // The second piece still starts from source frame 250, so source frame 249 is the one removed.
    // The picture track ends at 399 while the released audio keeps its 400 frames.
    EXPECT_EQ(Video(), (std::vector<Piece>{{0, 249, 'C', 0}, {247, 251, 'T', 0}, {249, 299, 'C', 250}, {299, 399, 'C', 0}}));
    EXPECT_EQ(Layout(*seq, kMediaType_Audio, 0, kRate), (std::vector<Piece>{{0, 400, 'C', 0}}));

    const auto log = Spindle::EditLog(sequence);
    std::vector<Spindle::EditKind> kinds;
    for (const auto& e : log) kinds.push_back(e.kind);
    // The log lists the five edits in the order they ran. The tracks and clips added directly in
    // SetUp leave no entry.
    EXPECT_EQ(kinds, (std::vector<Spindle::EditKind>{Spindle::kEditKind_Split, Spindle::kEditKind_Unlink, Spindle::kEditKind_Trim,
                                                     Spindle::kEditKind_Move, Spindle::kEditKind_AddTransition}));
    EXPECT_EQ(log[2].amount, -F(1));
    EXPECT_EQ(log[4].time, F(249));
    EXPECT_EQ(log[4].amount, F(4));
    EXPECT_TRUE(log[4].transition.Query<Spindle::ITransition>());
}

// Repeating the frame before 250: open the gap first (the move ripples what
// follows), then let the clip before play on into it.
TEST_F(EditActionsTest, RepeatingAFrameOpensAGapAndPlaysTheClipBeforeOnIntoIt) {
    ASSERT_EQ(Split(250), Vesk::kResultSuccess);
    auto before = ClipAt(248), after = ClipAt(252);
    // The move has to come first: with the next clip still at 250, lengthening the clip before
    // would run onto it and be refused.
    ASSERT_EQ(Move(after, F(1)), Vesk::kResultSuccess);
    ASSERT_EQ(TrimEnd(before, F(1)), Vesk::kResultSuccess);
    // Source frame 250 now plays at 250 (end of the first half) and at 251.
    EXPECT_EQ(Video(), (std::vector<Piece>{{0, 251, 'C', 0}, {251, 301, 'C', 250}, {301, 401, 'C', 0}}));
}

TEST_F(EditActionsTest, ThreeFrameDissolveStartsOnAFrame) {
    ASSERT_EQ(Split(250), Vesk::kResultSuccess);
    // The transition starts at 250 - 2 = 248 and keeps its full length of 3, so it ends at 251,
    // with two frames before the join and one after it.
    ASSERT_EQ(Dissolve(250, 3), Vesk::kResultSuccess);
    // 1.5 frames before the join round to 2 (halves go up).
    EXPECT_EQ(Video(), (std::vector<Piece>{{0, 250, 'C', 0}, {248, 251, 'T', 0}, {250, 300, 'C', 250}, {300, 400, 'C', 0}}));
}

TEST_F(EditActionsTest, SplitCanFollowTheLinkToTheOtherGroup) {
    ASSERT_EQ(Run(editor->CreateSplitAction(kMediaType_Video, 0, F(100), 1, kMediaType_Audio)), Vesk::kResultSuccess);
    EXPECT_EQ(Video(), (std::vector<Piece>{{0, 100, 'C', 0}, {100, 300, 'C', 100}, {300, 400, 'C', 0}}));
    // The sound is cut at the same frame, and its second half continues from source frame 100.
    EXPECT_EQ(Layout(*seq, kMediaType_Audio, 0, kRate), (std::vector<Piece>{{0, 100, 'C', 0}, {100, 400, 'C', 100}}));
}

// Every refused edit fails when run and leaves the track exactly as it was.
TEST_F(EditActionsTest, RefusedEditsFailAndLeaveTheTrackAsItWas) {
    ASSERT_EQ(Split(250), Vesk::kResultSuccess);
    // The baseline is taken after the split: clips at [0, 250), [250, 300) and [300, 400).
    const auto start = Video();
    auto before = ClipAt(248), after = ClipAt(252);

    struct Case {
        const char* what;
        // Stored as a callable so that the edit runs inside the loop, under its own trace. The
        // lambdas capture the test's locals by reference.
        std::function<Vesk::Result()> run;
    };
    auto other = Spindle::CreateSequence(seq->Settings());
    // The amounts are chosen to cross a boundary. Trimming 250 frames would leave the first clip
    // with no length, and a dissolve of 202 frames at 300 needs 101 on either side, where the
    // clips are only 50 and 100 long.
    const std::vector<Case> cases = {
        {"a move onto the clip before", [&] { return Move(after, -F(5), Spindle::kMoveRipple_None); }},
        {"a move before 0", [&] { return Move(before, -F(1)); }},
        {"a trim past the clip's start", [&] { return TrimEnd(before, -F(250)); }},
        {"a trim onto the next clip", [&] { return TrimEnd(before, F(1)); }},
        {"a dissolve where no clips meet", [&] { return Dissolve(100, 4); }},
        {"a dissolve longer than the clips around the join", [&] { return Dissolve(300, 202); }},
        {"a split where there is no clip", [&] { return Split(450); }},
        {"a split where a clip already starts", [&] { return Split(250); }},
        {"another sequence's action",
         [&] {
             auto otherEditor = other.Query<Spindle::ISequenceEditor>();
             return Run(otherEditor->CreateSplitAction(kMediaType_Video, 0, F(10), 0, kMediaType_Video));
         }},
        {"an action with an undo entry",
         [&] { return executor->ExecuteAction(editor->CreateSplitAction(kMediaType_Video, 0, F(10), 0, kMediaType_Video), 1, 0); }},
        {"a track past the end", [&] { return Run(editor->CreateSplitAction(kMediaType_Video, 3, F(10), 0, kMediaType_Video)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.run(), Vesk::kResultFailed);
        // Checked after every case, so a refused edit that still changed something is caught at
        // once and cannot disturb the next case.
        EXPECT_EQ(Video(), start);
    }
    // An action runs once.
    auto split = editor->CreateSplitAction(kMediaType_Video, 0, F(10), 0, kMediaType_Video);
    EXPECT_EQ(Run(split), Vesk::kResultSuccess);
    EXPECT_EQ(Run(split), Vesk::kResultFailed);
    // The first run turned one clip into two, and the refused second run added nothing.
    EXPECT_EQ(Video().size(), start.size() + 1);

    // Flags this host does not support give no action at all.
    EXPECT_FALSE(editor->CreateMoveAction(Select(after), F(1), 1, 0, false, false, false, false, after->GetItemValue()));
    // Unlike the cases above, these are turned down at creation: the returned reference is empty
    // and there is nothing to run.
    EXPECT_FALSE(editor->CreateMoveAction(Select(after), F(1), 0, 0, true, false, false, false, after->GetItemValue()));
    EXPECT_FALSE(editor->CreateMoveAction(Select(after), F(1), 0, 0, false, false, false, false, before->GetItemValue()));  // anchor not selected
    EXPECT_FALSE(editor->CreateTrimAction(Select(after), 1, F(1), true, false, false, false, false, after->GetItemValue()));
    EXPECT_FALSE(Spindle::TrackItemFactory::CreateTransitionTrackItem(Spindle::CrossDissolve::Create(), F(0), 0.5, {}));
    // A missing transition is treated more strictly than a zero length: it throws, where the zero
    // length gives an empty reference.
    EXPECT_THROW(Spindle::TrackItemFactory::CreateTransitionTrackItem({}, F(4), 0.5, {}), Vesk::NullInterfaceException);
}

TEST_F(EditActionsTest, TrackInformationFollowsTheTrack) {
    auto info = track.Query<Spindle::ITrackInfo>();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->GetTrackEnd(), F(400));
    seq->AddTrack(kMediaType_Video);
    auto second = sequence->GetTrackGroup(kMediaType_Video)->GetTrack(1).Query<Spindle::ITrackInfo>();
    ASSERT_TRUE(second);
    // Track numbers count from 0 within their group. A track without clips reports its end as time
    // zero.
    EXPECT_EQ(second->GetTrackNumber(), 1u);
    EXPECT_EQ(second->GetTrackEnd(), quorl::kTime_Zero);
    // Read live: an edit shows at once through the same object.
    ASSERT_EQ(Split(250), Vesk::kResultSuccess);
    // Frame 350 lies in the last clip, [300, 400), so the trim brings the track's end to 390. The
    // split before it leaves the end unchanged.
    ASSERT_EQ(TrimEnd(ClipAt(350), -F(10)), Vesk::kResultSuccess);
    EXPECT_EQ(info->GetTrackEnd(), F(390));
    EXPECT_EQ(info->GetTrackNumber(), 0u);
}

TEST(TransitionSourceTest, FindsTheCrossDissolveByItsMatchName) {
    // The source is created by class ID through the registry, so this also depends on the class
    // being registered.
    auto source = Vesk::CreateClassInstanceRef(Spindle::kClassID_VideoTransitionSource).Query<Spindle::ITransitionSource>();
    ASSERT_TRUE(source);
    const auto name = tessel::ImmutableString::CreateDynamic(u"QF.ZNTH Cross Dissolve New");
    const std::int32_t handle = source->FindByMatchName(name);
    EXPECT_NE(handle, -1);
    // The whole name has to match: the same name without its last word finds nothing and gives -1,
    // and that handle creates no transition.
    EXPECT_EQ(source->FindByMatchName(tessel::ImmutableString::CreateDynamic(u"QF.ZNTH Cross Dissolve")), -1);
    EXPECT_FALSE(source->CreateTransition(-1));

    auto transition = source->CreateTransition(handle).Query<Spindle::ITransition>();
    ASSERT_TRUE(transition);
    EXPECT_EQ(transition->GetMediaType(), Brio::kMediaType_Video);
    EXPECT_EQ(transition->GetIdentifier(), name);
    auto clone = transition->Clone();
    ASSERT_TRUE(clone);
    // The clone must be a separate object that still carries the same identifier.
    EXPECT_NE(clone.get(), transition.get());
    EXPECT_EQ(clone->GetIdentifier(), name);
}

}  // namespace
