// Long random edit lists run through the sequence editor against a plain
// reference: every edit worked out on whole vectors of items, copied, sorted
// and checked in full, the way the editor worked before tracks kept their
// items around a gap. After every action both must agree on whether it ran
// and on every item of every track (ids included); reads through the item
// views and the track information must agree with the reference as well.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <stdexcept>

#include "Spindle/CrossDissolve.h"
#include "Spindle/SequenceEditor.h"
#include "media/read/Source.h"

namespace {

using quorl::TickTime;
using Spindle::kMediaType_Audio;
using Spindle::kMediaType_Video;
using Spindle::TrackItemRecord;
using Items = std::vector<TrackItemRecord>;

// Frame rates count ticks per frame here, so F(n) is n * kRate ticks and a draw of 1 to kRate - 1
// extra ticks lands strictly between two frames.
constexpr quorl::FrameRate kRate = quorl::kFrameRate_25;
TickTime F(std::int64_t frames) { return TickTime(frames, kRate); }

// The reference: one video and one audio track, ids given as the sequence gives them.
struct Reference {
    // Both lists stay sorted by start between edits; InsertByStart searches them by halves and
    // depends on that order.
    Items video, audio;
    // One counter serves both tracks, so the order in which edits number their new items decides
    // which id each one gets.
    std::int64_t nextId = 1;
    quorl::FrameRate frameRate = kRate, sampleRate = kRate;

    Items& Track(const Brio::MediaType& type) { return type == kMediaType_Video ? video : audio; }
    // New items carry id 0 until this gives them the next ids in list order. It runs only after an
    // edit has gone through, so a refused edit uses up no id.
    void Number(Items& items) {
        for (auto& r : items)
            if (r.id == 0) r.id = nextId++;
    }
    // Transitions do not count, and a track without clips ends at 0.
    static quorl::TickTime LastClipEnd(const Items& items) {
        quorl::TickTime end = quorl::kTime_Zero;
        for (const auto& r : items)
            if (r.kind == Spindle::kTrackItemKind_Clip) end = std::max(end, r.end);
        return end;
    }
    // Expects the list already sorted. Each item must have a length, starts may repeat but not
    // fall, and clips may touch but not overlap: [0, 10) then [10, 20) passes, [0, 10) then [9,
    // 20) does not. Transitions lie over clips, so only their length and start order are checked.
    static bool Valid(const Items& items) {
        TickTime lastStart = quorl::kTime_Min, lastClipEnd = quorl::kTime_Min;
        for (const auto& r : items) {
            if (!(r.end > r.start) || r.start < lastStart) return false;
            if (r.kind == Spindle::kTrackItemKind_Clip) {
                if (r.start < lastClipEnd) return false;
                lastClipEnd = r.end;
            }
            lastStart = r.start;
        }
        return true;
    }
    // `change` on a copy (it throws to refuse), sorted stably, kept if valid.
    template <class Edit>
    static bool Change(Items& items, const Edit& change) {
        // Working on a copy means that an edit which throws halfway, with some items already
        // shifted, leaves the real list as it was.
        Items trial = items;
        try {
            change(trial);
        } catch (const std::logic_error&) {
            // Only std::logic_error counts as a refusal; another kind of exception passes through
            // and fails the test.
            return false;
        }
        // Sorting comes before the check because Valid refuses starts that fall, while an item may
        // legally move past another one. The stable sort keeps items with the same start, such as
        // a clip and a transition, in the order they had, which the comparison with the editor
        // depends on.
        std::stable_sort(trial.begin(), trial.end(), [](const TrackItemRecord& a, const TrackItemRecord& b) { return a.start < b.start; });
        if (!Valid(trial)) return false;
        items = std::move(trial);
        return true;
    }
    static void InsertByStart(Items& items, TrackItemRecord item) {
        // upper_bound places the new item after those that share its start, so a transition
        // starting exactly where a clip does follows that clip.
        const auto at = std::upper_bound(items.begin(), items.end(), item.start, [](TickTime t, const TrackItemRecord& r) { return t < r.start; });
        items.insert(at, std::move(item));
    }
    // The first clip with start < t < end; false without one.
    static bool SplitAt(Items& items, TickTime t, std::uint64_t* link, std::uint64_t requiredLink, bool checkLink) {
        // Both comparisons are strict, so a time on a clip's edge splits nothing and neither half
        // can be empty. Clips do not overlap, so at most one can match. For a clip [0, 1500)
        // playing from source frame 0, a split at 600 leaves [0, 600) and adds [600, 1500) playing
        // from source frame 600.
        for (auto& r : items) {
            if (r.kind != Spindle::kTrackItemKind_Clip || !(r.start < t && t < r.end)) continue;
            if (checkLink && r.link != requiredLink) return false;
            // The copy keeps the link, so both halves stay in the group of the clip they came
            // from.
            TrackItemRecord second = r;
            second.id = 0;
            second.start = t;
            second.sourceIn = r.sourceIn + (t - r.start);
            // Everything needed from r is finished before the insert below, which may move the
            // vector's storage and leave r and the loop's iterators dangling. That is also why the
            // function returns straight after it.
            r.end = t;
            *link = r.link;
            InsertByStart(items, std::move(second));
            return true;
        }
        return false;
    }

    // The track that was asked for decides the result. If the linked clip on the other track is
    // missing, has another link or does not span t, that track stays whole and the split still
    // counts as done. The first track is numbered before the second, so its new half gets the
    // lower id.
    bool Split(const Brio::MediaType& type, TickTime t, bool linked) {
        std::uint64_t link = 0;
        if (!SplitAt(Track(type), t, &link, 0, false)) return false;
        Number(Track(type));
        if (linked && link != 0) {
            const Brio::MediaType other = type == kMediaType_Video ? kMediaType_Audio : kMediaType_Video;
            std::uint64_t ignored;
            if (SplitAt(Track(other), t, &ignored, link, true)) Number(Track(other));
        }
        return true;
    }
    // A link joins clips across tracks, so both lists are searched; transitions are left alone.
    void Unlink(std::uint64_t link) {
        for (auto* items : {&video, &audio})
            for (auto& r : *items)
                if (r.kind == Spindle::kTrackItemKind_Clip && r.link == link) r.link = 0;
    }
    bool Move(const Brio::MediaType& type, const std::set<std::int64_t>& ids, TickTime by, bool ripple) {
        return Change(Track(type), [&](Items& all) {
            // The pivot is the earliest start among the chosen items. With ripple, everything
            // starting there or later moves too, transitions included, and not just what follows
            // the last chosen item. It is found in a pass of its own because the second pass
            // changes the starts.
            TickTime pivot = quorl::kTime_Max;
            for (const auto& r : all)
                if (ids.count(r.id)) pivot = std::min(pivot, r.start);
            for (auto& r : all) {
                if (!ids.count(r.id) && !(ripple && r.start >= pivot)) continue;
                r.start += by;
                r.end += by;
                // Valid looks at order and overlap but not at the sign, so a move to before the
                // start of the timeline has to be refused here.
                if (r.start < quorl::kTime_Zero) throw std::logic_error("before 0");
            }
        });
    }
    // Neighbours do not give way: a trim that runs into the next clip is refused by the overlap
    // check in Change. Given a clip [10, 20) playing from source frame 5, trimming its start by 2
    // gives [12, 20) from 7, while trimming by -6 is refused because the source would begin at -1.
    bool Trim(const Brio::MediaType& type, const std::set<std::int64_t>& ids, bool atEnd, TickTime by) {
        return Change(Track(type), [&](Items& all) {
            for (auto& r : all) {
                if (!ids.count(r.id)) continue;
                if (atEnd) {
                    r.end += by;
                } else {
                    r.start += by;
                    // Start and source in move together, so the frames that remain keep their
                    // places on the timeline.
                    r.sourceIn += by;
                    if (r.sourceIn < quorl::kTime_Zero) throw std::logic_error("before the source");
                }
                if (!(r.end > r.start)) throw std::logic_error("empty");
            }
        });
    }
    bool AddTransition(const Brio::MediaType& type, TickTime join, TickTime duration, double alignment) {
        // The alignment is the share of the duration that lies before the join, rounded to the
        // grid. With 5 frames at 0.25 the lead is 1.25 frames, rounded to 1, so a join at 100
        // gives [99, 104). The duration itself is kept, and the rounding only shifts the whole
        // item.
        TickTime lead = duration * alignment;
        lead.AlignToNearestFrame(type == kMediaType_Video ? frameRate : sampleRate);
        const TickTime start = join - lead, end = start + duration;
        Items& items = Track(type);
        const TrackItemRecord* before = nullptr;
        const TrackItemRecord* after = nullptr;
        for (const auto& r : items) {
            if (r.kind != Spindle::kTrackItemKind_Clip) continue;
            if (r.end == join) before = &r;
            if (r.start == join) after = &r;
        }
        // A transition needs a clip ending and a clip starting exactly at the join, and it may not
        // reach beyond the far edge of either. Both pointers are read here, before the insert can
        // make them stale.
        if (!before || !after || !(end > start) || start < before->start || end > after->end) return false;
        TrackItemRecord t;
        t.kind = Spindle::kTrackItemKind_Transition;
        t.start = start;
        t.end = end;
        InsertByStart(items, std::move(t));
        Number(items);
        return true;
    }
};

// Times are held as plain ticks, so two lists compare field by field and a failure shows
// differences smaller than a frame.
struct Brief {
    std::int64_t id;
    int kind;
    std::int64_t start, end, sourceIn;
    std::uint64_t link;
    friend bool operator==(const Brief&, const Brief&) = default;
};
std::ostream& operator<<(std::ostream& os, const Brief& b) {
    return os << "{id " << b.id << ", kind " << b.kind << ", [" << b.start << ", " << b.end << "), in " << b.sourceIn << ", link " << b.link << "}";
}
std::vector<Brief> Briefly(const Items& items) {
    std::vector<Brief> out;
    for (const auto& r : items) out.push_back({r.id, r.kind, r.start.GetTicks(), r.end.GetTicks(), r.sourceIn.GetTicks(), r.link});
    return out;
}

// How the positions of a list are drawn: walking along the track as a fit
// does (with a step back now and then), or anywhere.
enum class Walk { Forward, Anywhere };
// GoogleTest finds this by the argument's type and uses it when it prints the parameters of a
// case.
void PrintTo(Walk w, std::ostream* os) { *os << (w == Walk::Forward ? "forward" : "anywhere"); }

// Holds a real sequence and its reference side by side. Each action is run through the executor
// and worked out in ref, then ExpectSame compares the two.
class EditReferenceTest : public ::testing::TestWithParam<std::tuple<Walk, unsigned>> {
protected:
    void SetUp() override {
        Spindle::SequenceSettings settings;
        settings.frameBounds = Brio::Rect{0, 0, 64, 36};
        settings.audioSampleRate = kRate;  // one grid for both tracks keeps the draws simple
        sequence = Spindle::CreateSequence(settings);
        seq = Spindle::AsSequence(sequence);
        auto source = media::OpenSource("demo:duration=600,size=64x36");
        seq->AddTrack(kMediaType_Video);
        seq->AddTrack(kMediaType_Audio);
        // Two files' worth of clips, each linked to its sound.
        seq->AddClip(kMediaType_Video, 0, {source, F(0), F(0), F(1500), 1});
        seq->AddClip(kMediaType_Video, 0, {source, F(0), F(1500), F(3000), 2});
        seq->AddClip(kMediaType_Audio, 0, {source, F(0), F(0), F(1500), 1});
        seq->AddClip(kMediaType_Audio, 0, {source, F(0), F(1500), F(3000), 2});
        // The reference takes its first items from the sequence itself, so both sides begin with
        // the same ids and order, and only the edits are under test.
        ref.video = seq->Items(kMediaType_Video, 0);
        ref.audio = seq->Items(kMediaType_Audio, 0);
        // The four clips above took ids 1 to 4, so the next new item on either side must be 5.
        ref.nextId = 5;
        editor = sequence.Query<Spindle::ISequenceEditor>();
        executor = editor.Query<Spindle::IActionExecutor>();
        ASSERT_TRUE(editor && executor);
    }

    Vesk::InterfaceRef<Spindle::ITrack> Track(const Brio::MediaType& type) { return sequence->GetTrackGroup(type)->GetTrack(0); }
    // Any result other than success counts as a refusal, to be matched with the reference's false.
    bool Run(const Vesk::InterfaceRef<Spindle::IAction>& action) { return executor->ExecuteAction(action, 0, 0) == Vesk::kResultSuccess; }

    // Both tracks are compared after an edit to one, since linked splits and unlinking reach the
    // other track and the remaining edits must leave it untouched.
    void ExpectSame(const char* what, int step) {
        for (const auto& type : {kMediaType_Video, kMediaType_Audio}) {
            ASSERT_EQ(Briefly(seq->Items(type, 0)), Briefly(ref.Track(type))) << what << " at step " << step;
            ASSERT_EQ(Track(type).Query<Spindle::ITrackInfo>()->GetTrackEnd(), Reference::LastClipEnd(ref.Track(type)))
                << what << " at step " << step;
        }
    }

    Vesk::InterfaceRef<Spindle::ISequence> sequence;
    Spindle::Sequence* seq = nullptr;
    Vesk::InterfaceRef<Spindle::ISequenceEditor> editor;
    Vesk::InterfaceRef<Spindle::IActionExecutor> executor;
    Reference ref;
};

TEST_P(EditReferenceTest, EveryActionOfALongRandomListEndsAsTheReferenceSays) {
    const auto [walk, seed] = GetParam();
    // The seed fixes the whole list of draws. Adding, removing or reordering a draw below changes
    // every later step for that seed.
    std::mt19937 rng(seed);
    auto uniform = [&](std::int64_t lo, std::int64_t hi) { return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng); };
    std::int64_t cursor = 10;  // frames
    auto where = [&]() {
        // The video track sets the range for audio draws as well.
        const std::int64_t end = Reference::LastClipEnd(ref.video).GetTicks() / kRate;
        if (walk == Walk::Anywhere) return uniform(-5, end + 20);
        // The walk gains 2 frames a step on average. It is held at frame 3 or later and starts
        // again from 10 once it is more than 5 frames past the end.
        cursor += uniform(-8, 12);
        if (cursor < 3) cursor = 3;
        if (cursor > end + 5) cursor = 10;
        return cursor;
    };
    // Zero is drawn again, so a move or trim is always asked to change something.
    auto amount = [&]() {
        std::int64_t a = 0;
        while (a == 0) a = uniform(-4, 4);
        return F(a);
    };
    int ran = 0;
    const int steps = 3000;
    for (int step = 0; step < steps; ++step) {
        const Brio::MediaType type = uniform(0, 3) == 0 ? kMediaType_Audio : kMediaType_Video;
        const Brio::MediaType other = type == kMediaType_Video ? kMediaType_Audio : kMediaType_Video;
        // Fetched before the action and read again after it, so the checks at the end of the step
        // also cover a track reference that has lived through an edit.
        auto track = Track(type);
        const std::int64_t at = where();
        // Off the frame grid now and then: items end up between frames too.
        const TickTime t = F(at) + TickTime(uniform(0, 9) == 0 ? uniform(1, kRate - 1) : 0);
        // Ten equal draws set the mix: 0 to 2 split, 3 unlinks, 4 and 5 ripple, 6 moves, 7 and 8
        // trim, 9 adds a transition.
        const int op = static_cast<int>(uniform(0, 9));
        const char* what = "";
        bool done = false, expected = false;
        if (op <= 2) {
            what = "split";
            const bool linked = uniform(0, 2) == 0;
            done = Run(editor->CreateSplitAction(type, 0, t, linked ? 1 : 0, other));
            expected = ref.Split(type, t, linked);
        } else if (op == 3) {
            what = "unlink";
            auto item = track->GetItemAt(1, t);
            auto group = sequence->GetItemGroup(item, 1);
            // Without a group there is nothing to run, so the step is skipped and does not count
            // towards ran.
            if (!group) continue;
            // The link is read while the group still exists; the action then dissolves it.
            const std::uint64_t link = Spindle::GroupLinkValue(group);
            done = Run(editor->CreateGroupAction(group));
            ref.Unlink(link);
            expected = true;
        } else if (op <= 8) {
            auto item = track->GetItemAt(1, t);
            if (!item) continue;
            auto selection = Spindle::TrackItemSelectionFactory::CreateSelection();
            selection->AddItem(item);
            // Item values are the same ids the reference holds, which lets one selection be named
            // on both sides.
            std::set<std::int64_t> ids{item->GetItemValue()};
            if (uniform(0, 5) == 0) {
                // A second clip of the same track a little later.
                auto more = track->GetItemAt(1, item->GetEnd() + F(uniform(0, 30)));
                if (more) {
                    selection->AddItem(more);
                    ids.insert(more->GetItemValue());
                }
            }
            const TickTime by = amount();
            if (op <= 5) {
                what = "ripple move";
                // The module's way of closing a gap: by exactly its width.
                auto before = track->GetItemAt(1, item->GetStart() - TickTime(1));
                const TickTime close = before ? before->GetEnd() - item->GetStart() : quorl::kTime_Zero;
                const TickTime move = op == 4 && close != quorl::kTime_Zero ? close : by;
                done = Run(
                    editor->CreateMoveAction(selection, move, 0, Spindle::kMoveRipple_Following, false, false, false, false, item->GetItemValue()));
                expected = ref.Move(type, ids, move, true);
            } else if (op == 6) {
                what = "move";
                done = Run(editor->CreateMoveAction(selection, by, 0, Spindle::kMoveRipple_None, false, false, false, false, item->GetItemValue()));
                expected = ref.Move(type, ids, by, false);
            } else {
                // Draw 7 always trims the end and draw 8 trims the start one time in three, so
                // about one trim in six is at the start.
                const bool atEnd = op == 7 || uniform(0, 2) != 0;
                what = atEnd ? "trim end" : "trim start";
                done = Run(editor->CreateTrimAction(selection, atEnd ? Spindle::kTrimEdge_End : Spindle::kTrimEdge_Start, by, false, false, false,
                                                    false, false, item->GetItemValue()));
                expected = ref.Trim(type, ids, atEnd, by);
            }
        } else {
            what = "transition";
            // At the start of a clip mostly (a join or not), else anywhere.
            auto item = track->GetItemAt(1, t);
            const TickTime join = item && uniform(0, 3) != 0 ? item->GetStart() : t;
            // 0.5 is listed twice to be drawn twice as often. At 0.0 the transition begins at the
            // join and at 1.0 it ends there.
            static const double kAlignments[] = {0.0, 0.25, 0.5, 0.5, 1.0};
            const double alignment = kAlignments[uniform(0, 4)];
            const TickTime duration = F(uniform(1, 6));
            auto transitionItem = Spindle::TrackItemFactory::CreateTransitionTrackItem(Spindle::CrossDissolve::Create(), duration, alignment, {});
            done = Run(editor->CreateAddTransitionAction(transitionItem, 0, join, 0, type));
            expected = ref.AddTransition(type, join, duration, alignment);
        }
        // Refusals must agree too: an edit that only one side accepts fails here, before the items
        // are compared.
        ASSERT_EQ(done, expected) << what << " at step " << step;
        ran += done;
        ExpectSame(what, step);
        // The item views read the same places as the reference holds.
        if (auto view = track->GetItemAt(1, t)) {
            const auto& items = ref.Track(type);
            const auto it = std::find_if(items.begin(), items.end(), [&](const TrackItemRecord& r) { return r.id == view->GetItemValue(); });
            ASSERT_NE(it, items.end());
            EXPECT_TRUE(view->IsEditable());
            EXPECT_EQ(view->GetStart(), it->start);
            EXPECT_EQ(view->GetEnd(), it->end);
            // Items cover [start, end), so at a join the view has to be the clip that starts
            // there.
            EXPECT_TRUE(it->start <= t && t < it->end);
        }
    }
    // Most draws must be edits that ran, or the list tests little.
    EXPECT_GT(ran, steps / 3);
    // The track began with two clips, so this shows that the splits made it long enough for the
    // edits to work in the middle of many items.
    EXPECT_GT(seq->Items(kMediaType_Video, 0).size(), 200u);
}

// Two walks with three seeds give six cases, named like ForwardSeed1. GoogleTest needs these names
// to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Lists, EditReferenceTest,
                         ::testing::Combine(::testing::Values(Walk::Forward, Walk::Anywhere), ::testing::Values(1u, 2u, 3u)),
                         [](const ::testing::TestParamInfo<std::tuple<Walk, unsigned>>& info) {
                             return std::string(std::get<0>(info.param) == Walk::Forward ? "Forward" : "Anywhere") + "Seed" +
                                    std::to_string(std::get<1>(info.param));
                         });

}  // namespace
