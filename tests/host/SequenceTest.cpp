// The sequence model: layout, lookups, edits through EditTrack, link groups,
// extensions, and concurrent readers.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "Spindle/Sequence.h"
#include "media/read/Source.h"

namespace {

using namespace Spindle;
using quorl::TickTime;

// A frame rate is stored as the length of one frame in ticks, so a larger value means a slower
// rate. At 25 fps this is 254016000000 / 25 = 10160640000.
constexpr quorl::FrameRate kFrame = quorl::kFrameRate_25;

// Gives the exact start of a frame, so F(50) is also the end of a clip whose last frame is 49.
TickTime F(std::int64_t frames) { return TickTime(frames * kFrame); }

// The static local opens the source once and shares it between the clips of these tests. Several
// clips run past its 100 frames, which works because AddClip accepts a placement longer than its
// media.
std::shared_ptr<media::Source> Demo() {
    // 4 s of the synthetic source, 25 fps 64x36 with 48 kHz stereo; the model reads only its info.
    static auto source = media::OpenSource("demo:duration=4,size=64x36");
    return source;
}

// The audio rate is also a duration, 5760000 ticks per sample at 44.1 kHz. It differs from the 48
// kHz of the demo source, so a getter that returned the source's rate would be noticed.
SequenceSettings Settings() {
    SequenceSettings s;
    s.frameRate = kFrame;
    s.frameBounds = {0, 0, 64, 36};
    s.audioSampleRate = quorl::kTicksPerSecond / 44100;
    return s;
}

// The argument order differs from ClipPlacement, which takes the source in point before the
// timeline start and end. A link of 0 leaves the clip out of any link group.
ClipPlacement Clip(std::int64_t startFrame, std::int64_t endFrame, std::int64_t inFrame = 0, std::uint64_t link = 0) {
    return ClipPlacement{Demo(), F(inFrame), F(startFrame), F(endFrame), link};
}

// {start frame, end frame, kind} of every item of a track, in order.
struct Span {
    std::int64_t start, end;
    int kind;
    friend bool operator==(const Span&, const Span&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Span& s) { return os << "{" << s.start << ", " << s.end << ", " << s.kind << "}"; }
};

// Reads a track as whole frames so that expected layouts stay short. The division drops any
// remainder, so a time a few ticks off a frame boundary would still compare equal; tests that care
// about single ticks compare TickTime values directly.
std::vector<Span> Layout(Sequence& seq, const Brio::MediaType& type, std::size_t track) {
    std::vector<Span> out;
    for (const auto& r : seq.Items(type, track)) out.push_back({r.start.GetTicks() / kFrame, r.end.GetTicks() / kFrame, r.kind});
    return out;
}

TEST(Sequence, ReportsItsSettingsAndAnEmptyLayout) {
    auto seq = CreateSequence(Settings());
    ASSERT_TRUE(seq);
    ASSERT_NE(AsSequence(seq), nullptr);
    // A null reference is allowed here and gives a null pointer.
    EXPECT_EQ(AsSequence({}), nullptr);
    EXPECT_EQ(seq->GetFrameRate(), kFrame);
    EXPECT_EQ(seq->GetAudioFrameRate(), quorl::kTicksPerSecond / 44100);
    Brio::Rect r;
    seq->GetFrameBounds(&r);
    EXPECT_EQ(r, (Brio::Rect{0, 0, 64, 36}));
    EXPECT_EQ(seq->GetStartTime(), quorl::kTime_Zero);
    EXPECT_EQ(seq->GetEndTime(), quorl::kTime_Zero);
    EXPECT_EQ(seq->GetRenderHint(), 0);
    // Both groups exist before any track is added. Asking a group for a missing track gives an
    // empty reference, whereas the editing calls on the model throw std::out_of_range for a bad
    // type or index.
    for (const auto& type : {kMediaType_Video, kMediaType_Audio}) {
        auto group = seq->GetTrackGroup(type);
        ASSERT_TRUE(group);
        EXPECT_EQ(group->GetTrackCount(), 0u);
        EXPECT_FALSE(group->GetTrack(0));
    }
    EXPECT_FALSE(seq->GetTrackGroup(Brio::MediaType{"01234567-89AB-CDEF-0123-456789ABCDEF"}));
    EXPECT_THROW(AsSequence(seq)->AddTrack(Brio::MediaType{"01234567-89AB-CDEF-0123-456789ABCDEF"}), std::out_of_range);
}

TEST(Sequence, ClipsAreKeptInTimelineOrderAndFoundByTime) {
    auto seq = CreateSequence(Settings());
    Sequence& model = *AsSequence(seq);
    // Track indexes are counted separately for each media type, so the first audio track is 0
    // again.
    ASSERT_EQ(model.AddTrack(kMediaType_Video), 0u);
    ASSERT_EQ(model.AddTrack(kMediaType_Audio), 0u);
    ASSERT_EQ(model.AddTrack(kMediaType_Audio), 1u);
    // Added out of order on purpose: the clip at 50 goes in before the one at 0, and the layout
    // below must still come back sorted by start.
    model.AddClip(kMediaType_Video, 0, Clip(50, 100, 10));
    model.AddClip(kMediaType_Video, 0, Clip(0, 50));
    model.AddClip(kMediaType_Video, 0, Clip(120, 130));  // a gap from 100 to 120
    model.AddClip(kMediaType_Audio, 1, Clip(0, 140));    // the audio runs longest

    EXPECT_EQ(Layout(model, kMediaType_Video, 0), (std::vector<Span>{{0, 50, 1}, {50, 100, 1}, {120, 130, 1}}));
    EXPECT_EQ(model.Clips(kMediaType_Video, 0)[1].sourceIn, F(10));
    EXPECT_EQ(model.TrackCount(kMediaType_Audio), 2u);
    // The end is the latest one over both media types: audio track 1 ends at 140 while the video
    // ends at 130.
    EXPECT_EQ(seq->GetEndTime(), F(140));
    EXPECT_EQ(seq->GetTrackGroup(kMediaType_Audio)->GetTrackCount(), 2u);

    auto track = seq->GetTrackGroup(kMediaType_Video)->GetTrack(0);
    ASSERT_TRUE(track);
    struct Probe {
        TickTime t;
        std::int64_t start, end;  // -1: no clip there
    };
    // Clips cover [start, end). One tick before F(50) still finds the first clip, F(50) itself
    // finds the second, and F(100) finds none because the gap begins there. A negative time is a
    // plain miss, not an error.
    const Probe probes[] = {{F(0), 0, 50},    {F(50) - TickTime(1), 0, 50}, {F(50), 50, 100}, {F(99), 50, 100},      {F(100), -1, -1},
                            {F(110), -1, -1}, {F(120), 120, 130},           {F(130), -1, -1}, {TickTime(-1), -1, -1}};
    for (const auto& p : probes) {
        SCOPED_TRACE(p.t.GetTicks());
        auto item = track->GetItemAt(kTrackItemKind_Clip, p.t);
        if (p.start < 0) {
            EXPECT_FALSE(item);
            continue;
        }
        ASSERT_TRUE(item);
        EXPECT_EQ(item->GetStart(), F(p.start));
        EXPECT_EQ(item->GetEnd(), F(p.end));
        EXPECT_TRUE(item->IsEditable());
    }
    // Times 0 and 60 fall in different clips, which must be told apart by value even though they
    // share one source.
    EXPECT_NE(track->GetItemAt(1, F(0))->GetItemValue(), track->GetItemAt(1, F(60))->GetItemValue());
    // The kind filters the lookup: a clip lies at frame 10, but no transition does.
    EXPECT_FALSE(track->GetItemAt(kTrackItemKind_Transition, F(10)));
}

TEST(Sequence, RejectsClipsThatCannotBePlaced) {
    auto seq = CreateSequence(Settings());
    Sequence& model = *AsSequence(seq);
    model.AddTrack(kMediaType_Video);
    model.AddClip(kMediaType_Video, 0, Clip(10, 20));
    EXPECT_THROW(model.AddClip(kMediaType_Video, 0, Clip(15, 25)), std::invalid_argument);  // overlaps the end
    EXPECT_THROW(model.AddClip(kMediaType_Video, 0, Clip(5, 11)), std::invalid_argument);   // overlaps the start
    EXPECT_THROW(model.AddClip(kMediaType_Video, 0, Clip(12, 18)), std::invalid_argument);  // inside
    EXPECT_THROW(model.AddClip(kMediaType_Video, 0, Clip(30, 30)), std::invalid_argument);  // empty
    EXPECT_THROW(model.AddClip(kMediaType_Video, 0, ClipPlacement{nullptr, F(0), F(30), F(40)}), std::invalid_argument);
    // Only video track 0 exists, so index 1 is out of range, and so is index 0 for audio.
    EXPECT_THROW(model.AddClip(kMediaType_Video, 1, Clip(30, 40)), std::out_of_range);
    EXPECT_THROW(model.AddClip(kMediaType_Audio, 0, Clip(30, 40)), std::out_of_range);
    model.AddClip(kMediaType_Video, 0, Clip(0, 10));  // touching is fine
    model.AddClip(kMediaType_Video, 0, Clip(20, 30));
    // The five refused clips left nothing behind, and the accepted ones share boundaries at 10 and
    // 20.
    EXPECT_EQ(Layout(model, kMediaType_Video, 0), (std::vector<Span>{{0, 10, 1}, {10, 20, 1}, {20, 30, 1}}));
}

TEST(Sequence, EditTrackStoresValidEditsAndItemViewsFollowThem) {
    auto seq = CreateSequence(Settings());
    Sequence& model = *AsSequence(seq);
    model.AddTrack(kMediaType_Video);
    model.AddClip(kMediaType_Video, 0, Clip(0, 100));
    model.AddClip(kMediaType_Video, 0, Clip(100, 200));
    auto track = seq->GetTrackGroup(kMediaType_Video)->GetTrack(0);
    // Taken before the edit and held across it, to show that a view is tied to its item and not to
    // a position. The item moves from index 1 to index 3 below.
    auto second = track->GetItemAt(1, F(150));

    // Remove frame 49 of the first clip with a 4-frame transition over the join,
    // rippling the second clip one frame earlier:
    //   before  |0------------A------------100|100-----------B-----------200|
    //   after   |0---A---49|49---A'---99|99-----------B-----------199|
    //                    |47 T 51|
    model.EditTrack(kMediaType_Video, 0, [](std::vector<TrackItemRecord>& items) {
        // Copied before items[0] is shortened, so the tail inherits the source and the link of the
        // clip it is cut from.
        TrackItemRecord tail = items[0];
        // Zero asks EditTrack to assign an id. Keeping the copied id would make two items share
        // one, which is refused as in the "duplicate id" case below.
        tail.id = 0;  // a new item
        // The tail starts at timeline frame 49 but shows source frame 50, and that difference is
        // what removes source frame 49.
        tail.sourceIn = tail.sourceIn + F(50);
        tail.start = F(49);
        tail.end = F(99);
        items[0].end = F(49);
        // The neighbour is moved before the inserts, while it is still at index 1. Afterwards
        // index 1 is the transition.
        items[1].start = F(99);
        items[1].end = F(199);
        TrackItemRecord t;
        t.kind = kTrackItemKind_Transition;
        t.start = F(47);
        t.end = F(51);
        // Items are kept in order of start: 0, 47, 49, 99. The transition therefore goes in front
        // of the tail, and the second insert position already counts it.
        items.insert(items.begin() + 1, t);
        items.insert(items.begin() + 2, tail);
    });
    // A transition may overlap the clips on both sides of a join, unlike two clips, which may not
    // overlap each other.
    EXPECT_EQ(Layout(model, kMediaType_Video, 0), (std::vector<Span>{{0, 49, 1}, {47, 51, 2}, {49, 99, 1}, {99, 199, 1}}));
    EXPECT_EQ(second->GetStart(), F(99));  // the view reads the item's new place
    EXPECT_EQ(second->GetEnd(), F(199));
    EXPECT_EQ(seq->GetEndTime(), F(199));
    ASSERT_EQ(model.Transitions(kMediaType_Video, 0).size(), 1u);
    EXPECT_EQ(track->GetItemAt(kTrackItemKind_Transition, F(50))->GetStart(), F(47));
    EXPECT_EQ(track->GetItemAt(kTrackItemKind_Clip, F(50))->GetStart(), F(49));  // a transition does not hide the clip under it
    // Four distinct ids with no zero among them mean that the tail and the transition each
    // received a new one.
    std::set<std::int64_t> ids;
    for (const auto& r : model.Items(kMediaType_Video, 0)) ids.insert(r.id);
    EXPECT_EQ(ids.size(), 4u);
    EXPECT_EQ(ids.count(0), 0u);

    // Invalid results are refused and the track stays as it was.
    const auto before = Layout(model, kMediaType_Video, 0);
    using Edit = std::function<void(std::vector<TrackItemRecord>&)>;
    // Each edit breaks one rule of a valid track. In the first, the clip at index 2 starts at 40
    // while the clip at index 0 ends at 49. The foreign id is neither zero nor the id of an item
    // on this track, so it can't be matched to an existing item.
    const std::pair<const char*, Edit> bad[] = {
        {"overlapping clips", [](auto& items) { items[2].start = F(40); }}, {"unsorted", [](auto& items) { std::swap(items[0], items[3]); }},
        {"duplicate id", [](auto& items) { items[3].id = items[0].id; }},   {"foreign id", [](auto& items) { items[3].id = 999999; }},
        {"empty item", [](auto& items) { items[1].end = items[1].start; }}, {"clip without source", [](auto& items) { items[0].source = nullptr; }},
    };
    for (const auto& [name, edit] : bad) {
        // std::logic_error is the base of std::invalid_argument and std::out_of_range, so this
        // accepts either of them.
        EXPECT_THROW(model.EditTrack(kMediaType_Video, 0, edit), std::logic_error) << name;
        EXPECT_EQ(Layout(model, kMediaType_Video, 0), before) << name;
    }

    // A removed item's view is no longer editable and has no times.
    model.EditTrack(kMediaType_Video, 0, [](auto& items) { items.pop_back(); });
    // The popped item is the one from 99 to 199, which this view refers to. Code that holds a view
    // across edits has to expect an invalid time from it.
    EXPECT_FALSE(second->IsEditable());
    EXPECT_EQ(second->GetStart(), quorl::kTime_Invalid);

    // In place: an added item gets an id; an edit that breaks the track is
    // reported, not stored quietly.
    model.EditTrackInPlace(kMediaType_Video, 0, [](auto& items) {
        TrackItemRecord t;
        t.kind = kTrackItemKind_Transition;
        t.start = F(95);
        t.end = F(99);
        items.push_back(t);
    });
    // The new transition starts at 95, after the tail's start at 49, so appending it keeps the
    // order and back() finds it.
    const auto added = model.Items(kMediaType_Video, 0).back();
    EXPECT_EQ(added.start, F(95));
    EXPECT_GT(added.id, 0);
    // The set still holds the id of the item removed above, so this also shows that a freed id is
    // not handed out again at once.
    EXPECT_FALSE(ids.count(added.id));
    // Stays last in the test: for EditTrackInPlace nothing here checks that a refused edit leaves
    // the track as it was, as the loop above does for EditTrack.
    EXPECT_THROW(model.EditTrackInPlace(kMediaType_Video, 0, [](auto& items) { items[0].end = items[0].start; }), std::logic_error);
}

TEST(Sequence, LinkGroupsSpanTracksOfBothMediaTypes) {
    auto seq = CreateSequence(Settings());
    Sequence& model = *AsSequence(seq);
    model.AddTrack(kMediaType_Video);
    model.AddTrack(kMediaType_Audio);
    model.AddClip(kMediaType_Video, 0, Clip(0, 50, 0, 7));
    model.AddClip(kMediaType_Audio, 0, Clip(0, 50, 0, 7));
    model.AddClip(kMediaType_Video, 0, Clip(50, 60));
    // Starting from the video clip is enough to reach the audio clip, because both were placed
    // with link 7. The clip at 50 has link 0 and yields no group.
    auto linked = seq->GetTrackGroup(kMediaType_Video)->GetTrack(0)->GetItemAt(1, F(10));
    auto group = seq->GetItemGroup(linked, kTrackItemKind_Clip);
    ASSERT_TRUE(group);
    EXPECT_EQ(group->GetItemCount(), 2u);
    EXPECT_FALSE(seq->GetItemGroup(seq->GetTrackGroup(kMediaType_Video)->GetTrack(0)->GetItemAt(1, F(55)), 1));
    EXPECT_FALSE(seq->GetItemGroup({}, 1));
    // An item of another sequence is not one of this sequence's.
    auto other = CreateSequence(Settings());
    // The other sequence repeats the link number and the position, so a lookup that compared just
    // those would wrongly find a group.
    AsSequence(other)->AddTrack(kMediaType_Video);
    AsSequence(other)->AddClip(kMediaType_Video, 0, Clip(0, 50, 0, 7));
    EXPECT_FALSE(seq->GetItemGroup(other->GetTrackGroup(kMediaType_Video)->GetTrack(0)->GetItemAt(1, F(10)), 1));
}

// An extension object that counts its lives and reads the sequence when it goes.
class ProbeInterface : public Vesk::VeskUnknown {
public:
    static constexpr Vesk::Guid kIID{"A1E70001-0000-4000-8000-000000000001"};
    virtual int Answer() = 0;
};
// The id under which track groups hand out a probe.
constexpr Vesk::Guid kGroupProbeIID{"A1E70001-0000-4000-8000-000000000002"};

// Atomic counters outside the object, since they are read after the probes are gone.
std::atomic<int> gProbeAlive{0};
std::atomic<int> gProbeMade{0};
std::atomic<std::size_t> gTracksSeenAtDestruction{0};

class Probe final : public Vesk::CountedObject<Probe, ProbeInterface> {
public:
    static const auto& Interfaces() {
        // Three ids lead to the same ProbeInterface base. The second lets a track group hand out a
        // probe under an id that differs from the interface's own kIID, so the two kinds of
        // extension can be told apart.
        static constexpr Vesk::InterfaceEntry<Probe> table[] = {Vesk::Entry<Probe, ProbeInterface>(ProbeInterface::kIID),
                                                                Vesk::Entry<Probe, ProbeInterface>(kGroupProbeIID),
                                                                Vesk::Entry<Probe, ProbeInterface>(Vesk::kIID_VeskUnknown)};
        return table;
    }
    Probe(Sequence& seq, int answer) : seq_(seq), answer_(answer) {
        ++gProbeAlive;
        ++gProbeMade;
    }
    int Answer() override { return answer_; }

private:
    // The destructor is private, so probes can't live on the stack or be deleted by test code. The
    // friend declaration lets the counting base destroy them.
    friend class Vesk::CountedObject<Probe, ProbeInterface>;
    ~Probe() override {
        gTracksSeenAtDestruction = seq_.TrackCount(kMediaType_Video);  // the sequence is still whole
        --gProbeAlive;
    }
    // A plain reference, because the sequence keeps its extension objects. A counted reference
    // back to it would form a cycle, and neither would be released.
    Sequence& seq_;
    int answer_;
};

TEST(SequenceExtensions, AnswerRegisteredIdsOncePerSequenceAndGoWithIt) {
    // Registers a factory, not an object. It is called with the sequence that is being queried, so
    // each sequence gets its own probe.
    RegisterSequenceExtension(ProbeInterface::kIID, [](Sequence& seq) {
        return Vesk::InterfaceRef<Vesk::VeskUnknown>(Vesk::CreateCounted<ProbeInterface, Probe>(seq, 42));
    });
    const Vesk::Guid groupOnly = kGroupProbeIID;
    RegisterTrackGroupExtension(groupOnly, [](Sequence& seq, const Brio::MediaType& type) {
        return Vesk::InterfaceRef<Vesk::VeskUnknown>(Vesk::CreateCounted<ProbeInterface, Probe>(seq, type == kMediaType_Video ? 1 : 2));
    });
    const Vesk::Guid refused{"A1E70001-0000-4000-8000-000000000003"};
    // A factory may decline by returning an empty reference, and the query then answers as if the
    // id were unknown.
    RegisterSequenceExtension(refused, [](Sequence&) { return Vesk::InterfaceRef<Vesk::VeskUnknown>(); });
    gProbeMade = 0;
    {
        auto seq = CreateSequence(Settings());
        AsSequence(seq)->AddTrack(kMediaType_Video);
        auto probe = seq.Query<ProbeInterface>();
        ASSERT_TRUE(probe);
        EXPECT_EQ(probe->Answer(), 42);
        EXPECT_EQ(seq.Query<ProbeInterface>().get(), probe.get());  // the same object every time
        void* uncounted = nullptr;
        EXPECT_EQ(seq->QueryInterfaceUncounted(ProbeInterface::kIID, &uncounted), Vesk::kResultSuccess);
        EXPECT_EQ(uncounted, probe.get());
        // One, although the group extension is registered too: its factory has not run yet, since
        // no group has been asked for it.
        EXPECT_EQ(gProbeMade, 1);

        // Track groups answer their own extensions, one object per media type.
        auto video = seq->GetTrackGroup(kMediaType_Video).QueryId<ProbeInterface>(groupOnly);
        auto audio = seq->GetTrackGroup(kMediaType_Audio).QueryId<ProbeInterface>(groupOnly);
        ASSERT_TRUE(video && audio);
        EXPECT_EQ(video->Answer(), 1);
        EXPECT_EQ(audio->Answer(), 2);
        // The group is fetched anew and still answers with the same object, so the probe belongs
        // to the sequence and media type, not to one query.
        EXPECT_EQ(seq->GetTrackGroup(kMediaType_Video).QueryId<ProbeInterface>(groupOnly).get(), video.get());
        // The two registries are separate: an id registered for track groups is unknown to the
        // sequence, and the next line checks the reverse.
        EXPECT_FALSE(seq.QueryId<ProbeInterface>(groupOnly));  // not a sequence extension
        EXPECT_FALSE(seq->GetTrackGroup(kMediaType_Video).Query<ProbeInterface>());

        // Own ids come first; unknown and refused ids give no interface and null.
        EXPECT_TRUE(seq->GetTrackGroup(kMediaType_Video).Query<ITrackGroup>());
        for (const Vesk::Guid& id : {refused, Vesk::Guid{"A1E70001-0000-4000-8000-0000000000FF"}}) {
            // Preset to a non-null value, so the null check below proves that the failed query
            // wrote to it.
            void* out = reinterpret_cast<void*>(1);
            EXPECT_EQ(seq->QueryInterface(id, &out), Vesk::kResultNoInterface);
            EXPECT_EQ(out, nullptr);
        }
        // One probe from the sequence and one for each media type; the refused factory made none.
        EXPECT_EQ(gProbeAlive, 3);
    }
    // The local references go before seq does, being declared after it, and the sequence then
    // drops its own.
    EXPECT_EQ(gProbeAlive, 0);
    EXPECT_EQ(gTracksSeenAtDestruction, 1u);
}

TEST(Sequence, ViewsKeepTheSequenceAlive) {
    Vesk::InterfaceRef<ITrack> track;
    {
        auto seq = CreateSequence(Settings());
        AsSequence(seq)->AddTrack(kMediaType_Audio);
        AsSequence(seq)->AddClip(kMediaType_Audio, 0, Clip(0, 25));
        track = seq->GetTrackGroup(kMediaType_Audio)->GetTrack(0);
    }
    // The track is now the last reference left from the block above, and lookups through it must
    // still reach live data.
    auto item = track->GetItemAt(1, F(3));
    ASSERT_TRUE(item);
    EXPECT_EQ(item->GetEnd(), F(25));
}

TEST(Sequence, ReadersOnOtherThreadsSeeWholeTracksWhileItIsEdited) {
    auto seq = CreateSequence(Settings());
    Sequence& model = *AsSequence(seq);
    model.AddTrack(kMediaType_Video);
    model.AddClip(kMediaType_Video, 0, Clip(0, 1000));
    std::atomic<bool> stop{false};
    std::atomic<int> badReads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        // Readers count bad results instead of asserting, because a fatal assertion would just
        // leave the thread's function. The total is checked after the join.
        readers.emplace_back([&] {
            auto track = seq->GetTrackGroup(kMediaType_Video)->GetTrack(0);
            while (!stop) {
                // Every edit below keeps the track covering [0, end) without a gap.
                const TickTime end = seq->GetEndTime();
                // Edits only move the end forward from 1000, so a smaller value would mean that a
                // half-made edit was seen.
                if (end < F(1000)) ++badReads;
                // Frame 500 stays inside the first clip, which the first edit shortens to [0, 999)
                // and later edits leave alone.
                if (!track->GetItemAt(1, F(500))) ++badReads;
                if (model.Clips(kMediaType_Video, 0).empty()) ++badReads;
            }
        });
    }
    for (int k = 1; k <= 200; ++k) {
        model.EditTrack(kMediaType_Video, 0, [k](std::vector<TrackItemRecord>& items) {
            // Split the last clip one frame before its end and grow the track by one frame.
            TrackItemRecord& last = items.back();
            TrackItemRecord tail = last;
            tail.id = 0;
            // For k = 1 the clip [0, 1000) becomes [0, 999) and the tail covers [999, 1001). For k
            // = 2 that tail is cut to [999, 1000) and a new one covers [1000, 1002).
            tail.start = last.end - F(1);
            tail.end = F(1000 + k);
            last.end = tail.start;
            items.push_back(tail);
        });
    }
    // Has to come before the joins, since the readers loop until they see it.
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(badReads, 0);
    // The first clip plus one tail for each of the 200 edits.
    EXPECT_EQ(model.Items(kMediaType_Video, 0).size(), 201u);
    EXPECT_EQ(seq->GetEndTime(), F(1200));
}

}  // namespace
