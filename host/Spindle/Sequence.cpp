/*
 * Keeps a sequence's video and audio tracks in memory and hands out counted views of its groups,
 * tracks, items and linked item groups. A view stores no times: it holds a reference to the
 * sequence and looks its track index, item id or link up again at each call, under the sequence's
 * mutex. Changes enter through AddClip or one of the three edit methods, which check the sorting
 * and overlap rules before new items get their ids. Interface queries try a class's static table
 * first; the sequence, group and track then turn to factories from a process-wide registry, whose
 * objects are cached.
 */
#include "Spindle/Sequence.h"

#include "Spindle/TrackStore.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

namespace Spindle {

namespace {

// Internal: lets the sequence recognise its own item views in GetItemGroup.
constexpr Vesk::Guid kClassID_TrackItem{"8C1A44D2-2B7E-4F61-9D0A-6E35B1C2D3FE"};
// Internal: lets GroupLinkValue recognise the groups made here.
constexpr Vesk::Guid kClassID_ItemGroup{"8C1A44D2-2B7E-4F61-9D0A-6E35B1C2D3FD"};

// One map for each level, so the same interface id can have a different factory on a sequence, a
// group and a track. The mutex covers lookup and registration only; factories are copied out and
// run after it is released.
struct ExtensionRegistry {
    std::mutex mutex;
    std::map<Vesk::Guid, SequenceExtension> sequence;
    std::map<Vesk::Guid, TrackGroupExtension> group;
    std::map<Vesk::Guid, TrackExtension> track;
};

// A function-local static is built on first use, so registering from another file's static
// initialiser works whatever the initialisation order.
ExtensionRegistry& Extensions() {
    static ExtensionRegistry registry;
    return registry;
}

// The extension cache keys the sequence's own extensions with the zero id in
// place of a media type.
constexpr Vesk::Guid kSequenceScope{};

// Declared early because the views hold references to it; their methods that call into it are
// defined after the class.
class SequenceImpl;

// Keeps the sequence alive for as long as the view exists. Each lookup creates a new view, so two
// views of one item are different objects: compare their ids, not their pointers.
class TrackItemImpl final : public Vesk::CountedObject<TrackItemImpl, ITrackItem> {
public:
    // The class id entry yields a TrackItemImpl pointer, which is what makes the static_cast from
    // void* valid in GetItemGroup and LocateTrackItem. Changing the type in that entry means
    // changing both casts.
    static const auto& Interfaces() {
        static constexpr Vesk::InterfaceEntry<TrackItemImpl> table[] = {
            Vesk::Entry<TrackItemImpl, ITrackItem>(ITrackItem::kIID),
            Vesk::Entry<TrackItemImpl, TrackItemImpl>(kClassID_TrackItem),
            Vesk::Entry<TrackItemImpl, ITrackItem>(Vesk::kIID_VeskUnknown),
        };
        return table;
    }
    TrackItemImpl(Vesk::InterfaceRef<SequenceImpl> seq, const Brio::MediaType& type, std::size_t track, std::int64_t id)
        : seq(std::move(seq)), type(type), track(track), id(id) {}

    // An item view reads the model live by id: after an edit it reports the
    // item's new place; an item that no longer exists is not editable and has
    // invalid times.
    bool IsEditable() override;
    // Needs no lock and still gives the id after the item has been removed; IsEditable tells
    // whether the item exists.
    std::int64_t GetItemValue() override { return id; }
    quorl::TickTime GetStart() override;
    quorl::TickTime GetEnd() override;

    const Vesk::InterfaceRef<SequenceImpl> seq;
    const Brio::MediaType type;
    // Tracks are only ever appended, so an index stays valid for the life of the sequence.
    const std::size_t track;
    const std::int64_t id;

private:
    friend class Vesk::CountedObject<TrackItemImpl, ITrackItem>;
    ~TrackItemImpl() override = default;
};

// A group is just a link number: no list of members is kept, so the count follows later edits.
class ItemGroupImpl final : public Vesk::CountedObject<ItemGroupImpl, ITrackItemGroup> {
public:
    static const auto& Interfaces() {
        static constexpr Vesk::InterfaceEntry<ItemGroupImpl> table[] = {
            Vesk::Entry<ItemGroupImpl, ITrackItemGroup>(ITrackItemGroup::kIID),
            Vesk::Entry<ItemGroupImpl, ItemGroupImpl>(kClassID_ItemGroup),
            Vesk::Entry<ItemGroupImpl, ITrackItemGroup>(Vesk::kIID_VeskUnknown),
        };
        return table;
    }
    ItemGroupImpl(Vesk::InterfaceRef<SequenceImpl> seq, std::uint64_t link) : seq(std::move(seq)), link(link) {}
    std::uint64_t GetItemCount() override;
    std::uint64_t Link() const { return link; }

private:
    friend class Vesk::CountedObject<ItemGroupImpl, ITrackItemGroup>;
    ~ItemGroupImpl() override = default;
    const Vesk::InterfaceRef<SequenceImpl> seq;
    const std::uint64_t link;
};

// The extension cache belongs to this view, not to the track. GetTrack makes a new view each time,
// so two views of the same track have separate extension objects.
class TrackImpl final : public Vesk::CountedObject<TrackImpl, ITrack> {
public:
    static const auto& Interfaces() {
        static constexpr Vesk::InterfaceEntry<TrackImpl> table[] = {
            Vesk::Entry<TrackImpl, ITrack>(ITrack::kIID),
            Vesk::Entry<TrackImpl, ITrack>(Vesk::kIID_VeskUnknown),
        };
        return table;
    }
    TrackImpl(Vesk::InterfaceRef<SequenceImpl> seq, const Brio::MediaType& type, std::size_t track) : seq(std::move(seq)), type(type), track(track) {}
    Vesk::InterfaceRef<ITrackItem> GetItemAt(std::int32_t kind, const quorl::TickTime& t) override;
    Vesk::Result QueryInterface(const Vesk::Guid& id, void** out) override;
    Vesk::Result QueryInterfaceUncounted(const Vesk::Guid& id, void** out) override;

private:
    friend class Vesk::CountedObject<TrackImpl, ITrack>;
    ~TrackImpl() override = default;
    Vesk::Result QueryExtension(const Vesk::Guid& id, void** out, bool counted);
    const Vesk::InterfaceRef<SequenceImpl> seq;
    const Brio::MediaType type;
    const std::size_t track;
    // Extension objects of this view, made on first query (recursive: a
    // factory may query the track again).
    std::recursive_mutex extensionMutex_;
    // A null value is an entry too: it records that the factory ran and gave nothing, so it is not
    // run again for this view.
    std::map<Vesk::Guid, Vesk::InterfaceRef<Vesk::VeskUnknown>> extensions_;
};

// Has no cache of its own. Its extension objects live in the sequence under the media type, so all
// views of one group share them.
class TrackGroupImpl final : public Vesk::CountedObject<TrackGroupImpl, ITrackGroup> {
public:
    static const auto& Interfaces() {
        static constexpr Vesk::InterfaceEntry<TrackGroupImpl> table[] = {
            Vesk::Entry<TrackGroupImpl, ITrackGroup>(ITrackGroup::kIID),
            Vesk::Entry<TrackGroupImpl, ITrackGroup>(Vesk::kIID_VeskUnknown),
        };
        return table;
    }
    TrackGroupImpl(Vesk::InterfaceRef<SequenceImpl> seq, const Brio::MediaType& type) : seq(std::move(seq)), type(type) {}

    std::uint64_t GetTrackCount() override;
    Vesk::InterfaceRef<ITrack> GetTrack(std::uint64_t index) override;
    Vesk::Result QueryInterface(const Vesk::Guid& id, void** out) override;
    Vesk::Result QueryInterfaceUncounted(const Vesk::Guid& id, void** out) override;

private:
    friend class Vesk::CountedObject<TrackGroupImpl, ITrackGroup>;
    ~TrackGroupImpl() override = default;
    const Vesk::InterfaceRef<SequenceImpl> seq;
    const Brio::MediaType type;
};

// Uses two locks: mutex_ for the track data and extensionMutex_ for the extension cache. They are
// separate so that a factory, which runs under the second, can still read the tracks through
// methods that take the first.
class SequenceImpl final : public Vesk::CountedObject<SequenceImpl, ISequence, Sequence> {
public:
    static const auto& Interfaces() {
        static constexpr Vesk::InterfaceEntry<SequenceImpl> table[] = {
            Vesk::Entry<SequenceImpl, ISequence>(ISequence::kIID),
            Vesk::Entry<SequenceImpl, Sequence>(Sequence::kClassID),
            Vesk::Entry<SequenceImpl, ISequence>(Vesk::kIID_VeskUnknown),
        };
        return table;
    }
    explicit SequenceImpl(const SequenceSettings& settings) : settings_(settings) {}

    // ISequence
    Vesk::InterfaceRef<ITrackGroup> GetTrackGroup(const Brio::MediaType& type) override {
        // Other types get an empty reference here, so no group view exists with a type for which
        // Group would throw.
        if (type != kMediaType_Video && type != kMediaType_Audio) return {};
        return Vesk::CreateCounted<ITrackGroup, TrackGroupImpl>(Self(), type);
    }
    void GetFrameBounds(Brio::Rect* out) override {
        if (!out) Vesk::ThrowNullInterface();
        *out = settings_.frameBounds;
    }
    quorl::FrameRate GetFrameRate() override { return settings_.frameRate; }
    quorl::FrameRate GetAudioFrameRate() override { return settings_.audioSampleRate; }
    quorl::TickTime GetStartTime() override { return quorl::kTime_Zero; }
    // Takes the latest LastClipEnd over both groups, starting from zero, so a sequence without
    // tracks ends at zero. With track ends of 5 s on video and 7 s on audio the result is 7 s.
    quorl::TickTime GetEndTime() override {
        std::lock_guard lock(mutex_);
        quorl::TickTime end = quorl::kTime_Zero;
        for (const auto* group : {&video_, &audio_})
            for (const auto& track : *group) end = std::max(end, track.LastClipEnd());
        return end;
    }
    std::int32_t GetRenderHint() override { return 0; }
    Vesk::InterfaceRef<ITrackItemGroup> GetItemGroup(const Vesk::InterfaceRef<ITrackItem>& item, std::int32_t kind) override {
        if (!item || kind != kTrackItemKind_Clip) return {};
        void* out = nullptr;
        // An item of another class does not answer to this id and so has no group. The uncounted
        // query is enough because the caller's reference keeps the item alive during the call.
        if (item->QueryInterfaceUncounted(kClassID_TrackItem, &out) != Vesk::kResultSuccess || !out) return {};
        auto* view = static_cast<TrackItemImpl*>(out);
        // Ids and track indexes mean something only within their own sequence; another sequence's
        // view could match an unrelated item here.
        if (view->seq.get() != this) return {};
        const std::uint64_t link = LinkOf(view->type, view->track, view->id);
        // A link of 0 covers an item that is gone, a transition and a clip without a link alike.
        if (link == 0) return {};
        return Vesk::CreateCounted<ITrackItemGroup, ItemGroupImpl>(Self(), link);
    }

    // A hit in the table is counted here. A hit in an extension is counted by the extension object
    // itself, so adding a reference on that path as well would leak the sequence.
    Vesk::Result QueryInterface(const Vesk::Guid& id, void** out) override {
        const Vesk::Result r = Vesk::detail::QueryTable(this, id, out);
        if (r == Vesk::kResultSuccess) {
            AddRef();
            return r;
        }
        return out ? QueryExtension(kSequenceScope, id, out, true) : r;
    }
    Vesk::Result QueryInterfaceUncounted(const Vesk::Guid& id, void** out) override {
        const Vesk::Result r = Vesk::detail::QueryTable(this, id, out);
        if (r == Vesk::kResultSuccess || !out) return r;
        return QueryExtension(kSequenceScope, id, out, false);
    }

    // Sequence
    const SequenceSettings& Settings() const override { return settings_; }
    // Appending can move every store of the group in memory, so a reference obtained from Track is
    // good only while mutex_ stays held.
    std::size_t AddTrack(const Brio::MediaType& type) override {
        std::lock_guard lock(mutex_);
        auto& group = Group(type);
        group.emplace_back();
        return group.size() - 1;
    }
    std::size_t TrackCount(const Brio::MediaType& type) const override {
        std::lock_guard lock(mutex_);
        return Group(type).size();
    }
    // All checks come before the insertion and before an id is taken, so a refused clip leaves the
    // track and the id counter as they were.
    void AddClip(const Brio::MediaType& type, std::size_t track, const ClipPlacement& clip) override {
        if (!clip.source) throw std::invalid_argument("a clip needs a media source");
        // Written as a negated comparison so that a clip of zero length is refused too.
        if (!(clip.end > clip.start)) throw std::invalid_argument("a clip must end after it starts (" + Span(clip.start, clip.end) + ")");
        std::lock_guard lock(mutex_);
        auto& items = Track(type, track);
        // Clips do not overlap, so only the nearest clip on either side of the
        // insertion point can collide with the new one.
        const std::size_t pos = items.UpperBound(clip.start);
        // The test for pos > 0 keeps pos - 1 from wrapping round. Transitions are skipped in both
        // directions, as they may lie over clips.
        const std::size_t before = pos > 0 ? items.ClipAtOrBefore(pos - 1) : TrackStore::npos;
        // Ends are exclusive, so touching clips pass: after [0, 5) a new clip may start at 5, but
        // one starting at 4 is refused because 5 > 4.
        if (before != TrackStore::npos && items.End(before) > clip.start)
            throw std::invalid_argument("clip " + Span(clip.start, clip.end) + " overlaps clip " + Span(items.Start(before), items.End(before)));
        const std::size_t after = items.ClipAtOrAfter(pos);
        if (after != TrackStore::npos && items.Start(after) < clip.end)
            throw std::invalid_argument("clip " + Span(clip.start, clip.end) + " overlaps clip " + Span(items.Start(after), items.End(after)));
        TrackItemRecord r;
        // One counter serves every track of both groups, so an id is unique in the whole sequence.
        r.id = nextId_++;
        r.kind = kTrackItemKind_Clip;
        r.start = clip.start;
        r.end = clip.end;
        r.source = clip.source;
        r.sourceIn = clip.sourceIn;
        r.link = clip.link;
        r.retime = clip.retime;
        // Inserting at the upper bound of the start time keeps the track sorted, which the
        // neighbour searches depend on.
        items.Insert(pos, std::move(r));
        items.ForgetChanges();
    }
    std::vector<ClipPlacement> Clips(const Brio::MediaType& type, std::size_t track) const override {
        std::lock_guard lock(mutex_);
        std::vector<ClipPlacement> out;
        // The times come from the arguments ForEach passes, not from the record's own start and
        // end.
        Track(type, track).ForEach([&](const TrackItemRecord& r, quorl::TickTime start, quorl::TickTime end) {
            if (r.kind == kTrackItemKind_Clip) out.push_back(ClipPlacement{r.source, r.sourceIn, start, end, r.link, r.retime});
        });
        return out;
    }
    std::vector<TransitionPlacement> Transitions(const Brio::MediaType& type, std::size_t track) const override {
        std::lock_guard lock(mutex_);
        std::vector<TransitionPlacement> out;
        Track(type, track).ForEach([&](const TrackItemRecord& r, quorl::TickTime start, quorl::TickTime end) {
            if (r.kind == kTrackItemKind_Transition) out.push_back(TransitionPlacement{start, end, r.object});
        });
        return out;
    }
    // Returns a copy made under the lock, so the caller can walk it while other threads edit the
    // track.
    std::vector<TrackItemRecord> Items(const Brio::MediaType& type, std::size_t track) const override {
        std::lock_guard lock(mutex_);
        return Track(type, track).Copy();
    }
    quorl::TickTime TrackEnd(const Brio::MediaType& type, std::size_t track) const override {
        std::lock_guard lock(mutex_);
        return Track(type, track).LastClipEnd();
    }
    // The edit works on a copy, so if it or a check throws, the track's items stay as they were.
    // It runs with mutex_ held, and that mutex is not recursive: the edit function must not call
    // methods of this sequence that lock it. An existing item must keep its id and a new one must
    // have id 0.
    void EditTrack(const Brio::MediaType& type, std::size_t track, const std::function<void(std::vector<TrackItemRecord>&)>& edit) override {
        std::lock_guard lock(mutex_);
        auto& store = Track(type, track);
        auto& items = store.Vector();
        store.ForgetChanges();
        std::vector<TrackItemRecord> edited = items;
        edit(edited);
        // Which ids the track holds and which of them the edited copy has
        // used, marked by pass in a table indexed by id (ids are 1 .. nextId_ - 1).
        if (idPass_ > UINT32_MAX - 2) {
            // Clears the table before the pass number can wrap, when stale marks could match a new
            // pass. At 4294967294 adding 2 would give 0, the value of unmarked slots; after the
            // reset the pass becomes 2.
            std::fill(idMarks_.begin(), idMarks_.end(), 0u);
            idPass_ = 0;
        }
        // Two fresh values per edit make all older marks stale without clearing the table. The
        // first edit uses 2 for held and 3 for used, the next 4 and 5, so a leftover 3 matches
        // neither.
        idPass_ += 2;
        const std::uint32_t held = idPass_, used = idPass_ + 1;
        // The table only grows, as nextId_ never goes down. New slots are 0, which no pass uses.
        // It takes one entry for every id ever given out, not for every item on the track.
        idMarks_.resize(static_cast<std::size_t>(nextId_));
        for (const auto& r : items) idMarks_[static_cast<std::size_t>(r.id)] = held;
        // Has a side effect: accepting an id turns its mark to used, so a second item with that id
        // is refused. With ids 1 and 3 on this track and 2 on another, an edited list 1, 1 fails
        // at the second 1, and a list with 2 fails because 2 was never marked held. The range test
        // must come before the table is indexed.
        const auto firstUse = [&](std::int64_t id) {
            if (id <= 0 || id >= nextId_ || idMarks_[static_cast<std::size_t>(id)] != held) return false;
            idMarks_[static_cast<std::size_t>(id)] = used;
            return true;
        };
        CheckTrack(edited, firstUse);
        // Done after the check, so a refused edit uses up no ids.
        for (auto& r : edited)
            if (r.id == 0) r.id = nextId_++;
        items = std::move(edited);
    }
    // Skips EditTrack's copy: the edit changes the live items, and an exception from it or from
    // the check leaves them as the edit left them. The id check tests only the range, so the edit
    // function must itself keep ids unique and on their own track. As in EditTrack, it must not
    // call back into the locked sequence.
    void EditTrackInPlace(const Brio::MediaType& type, std::size_t track, const std::function<void(std::vector<TrackItemRecord>&)>& edit) override {
        std::lock_guard lock(mutex_);
        auto& store = Track(type, track);
        auto& items = store.Vector();
        store.ForgetChanges();
        edit(items);
        // Ids are the edit's to keep, not to make up: new items come with 0.
        CheckTrack(items, [this](std::int64_t id) { return id > 0 && id < nextId_; });
        for (auto& r : items)
            if (r.id == 0) r.id = nextId_++;
    }
    // The cheapest edit for a long track: the store records which range the edit touched, and only
    // that range and its surroundings are checked. This relies on the track being valid
    // beforehand. Nothing is rolled back if a check throws.
    void EditTrackLocally(const Brio::MediaType& type, std::size_t track, const std::function<void(TrackStore&)>& edit) override {
        std::lock_guard lock(mutex_);
        auto& store = Track(type, track);
        // Clears earlier marks so that the recorded range describes this edit alone.
        store.ForgetChanges();
        edit(store);
        // When the store reports everything as changed there is no range to work from, so the
        // whole track gets the full check.
        if (store.ChangedAll()) {
            auto& items = store.Vector();
            CheckTrack(items, [this](std::int64_t id) { return id > 0 && id < nextId_; });
            for (auto& r : items)
                if (r.id == 0) r.id = nextId_++;
        } else if (store.Changed()) {
            CheckAround(store, store.ChangedFirst(), store.ChangedLast());
        }
        store.ForgetChanges();
    }

    // What CheckTrack checks, for a track that was valid before items
    // [first, last] changed: those items, their order against their
    // neighbours, and the clips from the one before them to the one after.
    // Gives new items (id 0) in the range their ids.
    void CheckAround(TrackStore& store, std::size_t first, std::size_t last) {
        const std::size_t n = store.Size();
        if (n == 0) return;
        // After removals the range can reach past the end. With 3 items left and a changed range
        // of 3 to 3, last becomes 2 and the next test returns: the items still there were already
        // in order.
        last = std::min(last, n - 1);
        if (first > last) return;
        for (std::size_t i = first; i <= last; ++i) {
            const TrackItemKind kind = store.Kind(i);
            const quorl::TickTime start = store.Start(i), end = store.End(i);
            if (kind != kTrackItemKind_Clip && kind != kTrackItemKind_Transition)
                throw std::logic_error("track edit: unknown item kind " + std::to_string(kind));
            if (!(end > start)) throw std::logic_error("track edit: item " + Span(start, end) + " does not end after it starts");
            const std::int64_t id = store.Id(i);
            if (id != 0 && !(id > 0 && id < nextId_))
                throw std::logic_error("track edit: item id " + std::to_string(id) + " is not one of the track's or is used twice");
        }
        // Compares each changed item with the one before it, and the item after the range with the
        // last changed one. For a range of 4 to 5 the pairs are 3-4, 4-5 and 5-6. A range from 0
        // starts at 1, since item 0 has nothing before it.
        for (std::size_t i = first > 0 ? first : 1; i <= last + 1 && i < n; ++i)
            if (store.Start(i) < store.Start(i - 1))
                throw std::logic_error("track edit: items are not sorted by start at " + Span(store.Start(i), store.End(i)));
        // Clips: from the last one before the range to the first one after it.
        std::size_t from = first > 0 ? store.ClipAtOrBefore(first - 1) : TrackStore::npos;
        // With no clip ahead of the range, the overlap pass can start at the range itself.
        if (from == TrackStore::npos) from = first;
        const std::size_t beyond = store.ClipAtOrAfter(last + 1);
        const std::size_t to = beyond == TrackStore::npos ? n - 1 : beyond;
        quorl::TickTime lastClipEnd = quorl::kTime_Min;
        // One clip on either side is enough, because the clips farther out did not overlap before
        // and have not changed. If item 4 changed, 3 and 5 are transitions and 2 and 6 are clips,
        // the pass runs from 2 to 6 and compares clip 4 with 2 and clip 6 with 4. Looking only at
        // direct neighbours would miss both.
        for (std::size_t i = from; i <= to; ++i) {
            if (store.Kind(i) != kTrackItemKind_Clip) continue;
            const quorl::TickTime start = store.Start(i);
            // Only changed clips need this test; the others passed it earlier.
            if (i >= first && i <= last && !store.Record(i).source)
                throw std::logic_error("track edit: clip " + Span(start, store.End(i)) + " has no media source");
            if (start < lastClipEnd) throw std::logic_error("track edit: clip " + Span(start, store.End(i)) + " overlaps the clip before it");
            lastClipEnd = store.End(i);
        }
        // Comes last so that a failed check hands out no ids.
        for (std::size_t i = first; i <= last; ++i)
            if (store.Id(i) == 0) store.SetId(i, nextId_++);
    }

    // A valid track: sorted by start, every item with end > start, no two
    // clips overlapping; `acceptId(id)` for every id that is not 0.
    template <class AcceptId>
    static void CheckTrack(const std::vector<TrackItemRecord>& edited, const AcceptId& acceptId) {
        // Sorting is checked over all items but overlap over clips alone, so a transition may lie
        // across the clips it joins. Starting both at the minimum time lets the first item pass.
        quorl::TickTime lastStart = quorl::kTime_Min, lastClipEnd = quorl::kTime_Min;
        for (const auto& r : edited) {
            if (r.kind != kTrackItemKind_Clip && r.kind != kTrackItemKind_Transition)
                throw std::logic_error("track edit: unknown item kind " + std::to_string(r.kind));
            if (!(r.end > r.start)) throw std::logic_error("track edit: item " + Span(r.start, r.end) + " does not end after it starts");
            // Equal starts are allowed, so a transition may begin exactly where a clip does.
            if (r.start < lastStart) throw std::logic_error("track edit: items are not sorted by start at " + Span(r.start, r.end));
            if (r.kind == kTrackItemKind_Clip) {
                if (!r.source) throw std::logic_error("track edit: clip " + Span(r.start, r.end) + " has no media source");
                if (r.start < lastClipEnd) throw std::logic_error("track edit: clip " + Span(r.start, r.end) + " overlaps the clip before it");
                lastClipEnd = r.end;
            }
            // Called at most once per item, which EditTrack's acceptor needs because it marks the
            // id as used.
            if (r.id != 0 && !acceptId(r.id))
                throw std::logic_error("track edit: item id " + std::to_string(r.id) + " is not one of the track's or is used twice");
            lastStart = r.start;
        }
    }

    // For the views.
    std::size_t CountTracks(const Brio::MediaType& type) const { return TrackCount(type); }
    // Reads both times under one lock, so they belong to the same state of the item. The outputs
    // are written only when the item is found.
    bool ItemSpan(const Brio::MediaType& type, std::size_t track, std::int64_t id, quorl::TickTime* start, quorl::TickTime* end) const {
        std::lock_guard lock(mutex_);
        const auto& items = Track(type, track);
        const std::size_t i = items.Find(id);
        if (i == TrackStore::npos) return false;
        *start = items.Start(i);
        *end = items.End(i);
        return true;
    }
    std::uint64_t LinkOf(const Brio::MediaType& type, std::size_t track, std::int64_t id) const {
        std::lock_guard lock(mutex_);
        const auto& items = Track(type, track);
        const std::size_t i = items.Find(id);
        return i != TrackStore::npos && items.Kind(i) == kTrackItemKind_Clip ? items.Link(i) : 0;
    }
    // Walks every track of both groups, so the cost grows with the whole sequence. The link must
    // not be 0, which would count all unlinked clips; GetItemGroup makes no group for 0.
    std::uint64_t CountLinked(std::uint64_t link) const {
        std::lock_guard lock(mutex_);
        std::uint64_t n = 0;
        for (const auto* group : {&video_, &audio_})
            for (const auto& track : *group)
                track.ForEach([&](const TrackItemRecord& item, quorl::TickTime, quorl::TickTime) {
                    if (item.kind == kTrackItemKind_Clip && item.link == link) ++n;
                });
        return n;
    }
    // The id of the item of `kind` covering t on a track, or 0.
    std::int64_t ItemAt(const Brio::MediaType& type, std::size_t track, std::int32_t kind, quorl::TickTime t) const {
        std::lock_guard lock(mutex_);
        const auto& items = Track(type, track);
        // Clips do not overlap: the last clip starting at or before t is the
        // only one that can cover it. Transitions may lie over each other's
        // ends only in a malformed track; the nearest one is taken.
        for (std::size_t i = items.UpperBound(t); i > 0; --i) {
            // Items of the other kind are passed over, so a transition starting later than the
            // clip does not hide it.
            if (items.Kind(i - 1) != kind) continue;
            // The nearest item of the kind settles the answer. With a clip [0, 5), t = 4 gives its
            // id and t = 5 gives 0, as the end is exclusive.
            return items.End(i - 1) > t ? items.Id(i - 1) : 0;
        }
        return 0;
    }

    // Scope is kSequenceScope for the sequence's own extensions or a media type for a group's. An
    // id without a factory is not cached, so registering one later still takes effect; a null
    // object from a factory is cached and the factory is not asked again.
    Vesk::Result QueryExtension(const Vesk::Guid& scope, const Vesk::Guid& id, void** out, bool counted) {
        std::lock_guard lock(extensionMutex_);
        auto it = extensions_.find({scope, id});
        if (it == extensions_.end()) {
            Vesk::InterfaceRef<Vesk::VeskUnknown> object;
            {
                SequenceExtension sequenceFactory;
                TrackGroupExtension groupFactory;
                {
                    auto& registry = Extensions();
                    std::lock_guard registryLock(registry.mutex);
                    // The scope picks the map: a factory registered for groups is not found by a
                    // query on the sequence, nor the other way round.
                    if (scope == kSequenceScope) {
                        auto f = registry.sequence.find(id);
                        if (f != registry.sequence.end()) sequenceFactory = f->second;
                    } else {
                        auto f = registry.group.find(id);
                        if (f != registry.group.end()) groupFactory = f->second;
                    }
                }
                if (!sequenceFactory && !groupFactory) {
                    *out = nullptr;
                    return Vesk::kResultNoInterface;
                }
                // The factory runs without the registry lock (it may register
                // or query) but with the cache lock, so it runs once per key.
                object = sequenceFactory ? sequenceFactory(*this) : groupFactory(*this, scope);
            }
            // If a nested query made by the factory has already filled this key, emplace keeps the
            // earlier object and this one is dropped.
            it = extensions_.emplace(std::make_pair(scope, id), std::move(object)).first;
        }
        if (!it->second) {
            *out = nullptr;
            return Vesk::kResultNoInterface;
        }
        // Asks the object for the interface so that the pointer has the right type for the id. An
        // uncounted pointer stays good because the cache holds a reference.
        return counted ? it->second->QueryInterface(id, out) : it->second->QueryInterfaceUncounted(id, out);
    }

private:
    friend class Vesk::CountedObject<SequenceImpl, ISequence, Sequence>;
    // The cache owns the extension objects, so one that held a counted reference to the sequence
    // would keep this destructor from ever running.
    ~SequenceImpl() override {
        // Extension objects may refer back to the sequence: they go first,
        // while the tracks are still there.
        std::map<std::pair<Vesk::Guid, Vesk::Guid>, Vesk::InterfaceRef<Vesk::VeskUnknown>> extensions;
        {
            std::lock_guard lock(extensionMutex_);
            // Swapping first means an extension that queries the sequence while being destroyed
            // meets an empty map, not one in the middle of being cleared.
            extensions.swap(extensions_);
        }
        extensions.clear();
    }

    Vesk::InterfaceRef<SequenceImpl> Self() { return Vesk::InterfaceRef<SequenceImpl>(this); }

    using TrackItems = TrackStore;
    std::vector<TrackItems>& Group(const Brio::MediaType& type) {
        return const_cast<std::vector<TrackItems>&>(static_cast<const SequenceImpl*>(this)->Group(type));
    }
    // Takes no lock: callers hold mutex_. Every method that reaches it throws for a media type
    // other than video or audio.
    const std::vector<TrackItems>& Group(const Brio::MediaType& type) const {
        if (type == kMediaType_Video) return video_;
        if (type == kMediaType_Audio) return audio_;
        throw std::out_of_range("the sequence has no track group of media type " + type.ToString());
    }
    TrackItems& Track(const Brio::MediaType& type, std::size_t track) {
        return const_cast<TrackItems&>(static_cast<const SequenceImpl*>(this)->Track(type, track));
    }
    // Like Group, expects mutex_ to be held, and throws for an index past the last track.
    const TrackItems& Track(const Brio::MediaType& type, std::size_t track) const {
        const auto& group = Group(type);
        if (track >= group.size())
            throw std::out_of_range("track " + std::to_string(track) + " of a group of " + std::to_string(group.size()) + " tracks");
        return group[track];
    }
    static std::string Span(quorl::TickTime a, quorl::TickTime b) { return "[" + quorl::FormatSeconds(a) + ", " + quorl::FormatSeconds(b) + ")"; }

    // Constant after construction, so the getters read it without a lock.
    const SequenceSettings settings_;
    // Also guards the id table below. It is taken after extensionMutex_ when a factory reads the
    // tracks, so an edit function, which runs under this one, must not query extensions: that
    // would reverse the order and could deadlock.
    mutable std::mutex mutex_;  // guards the tracks and nextId_
    std::vector<TrackItems> video_, audio_;
    // Starts at 1 because 0 marks a new item in an edit and means no item in ItemAt.
    std::int64_t nextId_ = 1;
    std::vector<std::uint32_t> idMarks_;  // EditTrack's id table (see there)
    std::uint32_t idPass_ = 0;
    // Recursive: a factory may query the sequence again while it runs.
    std::recursive_mutex extensionMutex_;
    std::map<std::pair<Vesk::Guid, Vesk::Guid>, Vesk::InterfaceRef<Vesk::VeskUnknown>> extensions_;
};

// An item counts as editable as long as its id is still on the track; the times are fetched only
// to find that out.
bool TrackItemImpl::IsEditable() {
    quorl::TickTime s, e;
    return seq->ItemSpan(type, track, id, &s, &e);
}

quorl::TickTime TrackItemImpl::GetStart() {
    quorl::TickTime s, e;
    return seq->ItemSpan(type, track, id, &s, &e) ? s : quorl::kTime_Invalid;
}

quorl::TickTime TrackItemImpl::GetEnd() {
    quorl::TickTime s, e;
    return seq->ItemSpan(type, track, id, &s, &e) ? e : quorl::kTime_Invalid;
}

std::uint64_t ItemGroupImpl::GetItemCount() { return seq->CountLinked(link); }

// The lock is released before the view is made, so the item may already be gone by then; the view
// then reports invalid times.
Vesk::InterfaceRef<ITrackItem> TrackImpl::GetItemAt(std::int32_t kind, const quorl::TickTime& t) {
    const std::int64_t id = seq->ItemAt(type, track, kind, t);
    if (id == 0) return {};
    return Vesk::CreateCounted<ITrackItem, TrackItemImpl>(seq, type, track, id);
}

Vesk::Result TrackImpl::QueryInterface(const Vesk::Guid& id, void** out) {
    const Vesk::Result r = Vesk::detail::QueryTable(this, id, out);
    if (r == Vesk::kResultSuccess) {
        AddRef();
        return r;
    }
    return out ? QueryExtension(id, out, true) : r;
}

Vesk::Result TrackImpl::QueryInterfaceUncounted(const Vesk::Guid& id, void** out) {
    const Vesk::Result r = Vesk::detail::QueryTable(this, id, out);
    if (r == Vesk::kResultSuccess || !out) return r;
    return QueryExtension(id, out, false);
}

// Follows the same steps as the sequence's method but with this view's cache and lock. The factory
// receives the sequence, media type and track index, not the view.
Vesk::Result TrackImpl::QueryExtension(const Vesk::Guid& id, void** out, bool counted) {
    std::lock_guard lock(extensionMutex_);
    auto it = extensions_.find(id);
    if (it == extensions_.end()) {
        TrackExtension factory;
        {
            auto& registry = Extensions();
            std::lock_guard registryLock(registry.mutex);
            auto f = registry.track.find(id);
            if (f != registry.track.end()) factory = f->second;
        }
        if (!factory) {
            *out = nullptr;
            return Vesk::kResultNoInterface;
        }
        // Only this view's lock is held here, so the same factory can run at the same time for
        // another view of the track.
        it = extensions_.emplace(id, factory(*seq, type, track)).first;
    }
    if (!it->second) {
        *out = nullptr;
        return Vesk::kResultNoInterface;
    }
    return counted ? it->second->QueryInterface(id, out) : it->second->QueryInterfaceUncounted(id, out);
}

std::uint64_t TrackGroupImpl::GetTrackCount() { return seq->CountTracks(type); }

Vesk::InterfaceRef<ITrack> TrackGroupImpl::GetTrack(std::uint64_t index) {
    // Tested on the full 64-bit index before it is narrowed to size_t. Since tracks are never
    // removed, the index still holds after the count's lock is released.
    if (index >= seq->CountTracks(type)) return {};
    return Vesk::CreateCounted<ITrack, TrackImpl>(seq, type, static_cast<std::size_t>(index));
}

Vesk::Result TrackGroupImpl::QueryInterface(const Vesk::Guid& id, void** out) {
    const Vesk::Result r = Vesk::detail::QueryTable(this, id, out);
    if (r == Vesk::kResultSuccess) {
        AddRef();
        return r;
    }
    // The media type serves as the scope, which keeps the video and audio extension objects apart
    // in the sequence's cache.
    return out ? seq->QueryExtension(type, id, out, true) : r;
}

Vesk::Result TrackGroupImpl::QueryInterfaceUncounted(const Vesk::Guid& id, void** out) {
    const Vesk::Result r = Vesk::detail::QueryTable(this, id, out);
    if (r == Vesk::kResultSuccess || !out) return r;
    return seq->QueryExtension(type, id, out, false);
}

}  // namespace

// The new sequence has no tracks; AddTrack must come before AddClip.
Vesk::InterfaceRef<ISequence> CreateSequence(const SequenceSettings& settings) { return Vesk::CreateCounted<ISequence, SequenceImpl>(settings); }

// Returns a borrowed pointer, valid only while the caller keeps a reference to the sequence. It is
// null for an empty reference or for another implementation of ISequence.
Sequence* AsSequence(const Vesk::InterfaceRef<ISequence>& sequence) {
    if (!sequence) return nullptr;
    void* out = nullptr;
    if (sequence->QueryInterfaceUncounted(Sequence::kClassID, &out) != Vesk::kResultSuccess) return nullptr;
    return static_cast<Sequence*>(out);
}

// Registering an id again replaces the factory for later queries; objects already cached in a
// sequence stay in use.
void RegisterSequenceExtension(const Vesk::Guid& iid, SequenceExtension factory) {
    auto& registry = Extensions();
    std::lock_guard lock(registry.mutex);
    registry.sequence[iid] = std::move(factory);
}

// One factory serves both video and audio groups and tells them apart by the media type passed to
// it.
void RegisterTrackGroupExtension(const Vesk::Guid& iid, TrackGroupExtension factory) {
    auto& registry = Extensions();
    std::lock_guard lock(registry.mutex);
    registry.group[iid] = std::move(factory);
}

void RegisterTrackExtension(const Vesk::Guid& iid, TrackExtension factory) {
    auto& registry = Extensions();
    std::lock_guard lock(registry.mutex);
    registry.track[iid] = std::move(factory);
}

// Reads only the view's fixed fields, so it succeeds even for an item that has since been removed.
// On failure the output is left untouched.
bool LocateTrackItem(const Vesk::InterfaceRef<ITrackItem>& item, TrackItemLocation* out) {
    void* p = nullptr;
    if (!item || !out || item->QueryInterfaceUncounted(kClassID_TrackItem, &p) != Vesk::kResultSuccess || !p) return false;
    const auto* view = static_cast<TrackItemImpl*>(p);
    out->sequence = static_cast<Sequence*>(view->seq.get());
    out->type = view->type;
    out->track = view->track;
    out->id = view->id;
    return true;
}

// Gives 0 for an empty reference or a group made elsewhere, the same value that means no link on a
// clip.
std::uint64_t GroupLinkValue(const Vesk::InterfaceRef<ITrackItemGroup>& group) {
    void* p = nullptr;
    if (!group || group->QueryInterfaceUncounted(kClassID_ItemGroup, &p) != Vesk::kResultSuccess || !p) return 0;
    return static_cast<ItemGroupImpl*>(p)->Link();
}

}  // namespace Spindle

namespace Spindle {

void CheckRetimeMap(const RetimeMap& map) {
    if (map.size() < 2) throw std::invalid_argument("a retime map needs two key frames at least");
    if (map.front().source != quorl::kTime_Zero || map.front().timeline != quorl::kTime_Zero)
        throw std::invalid_argument("a retime map starts at (0, 0)");
    // Both times must rise strictly, so no stretch between two key frames has zero length on
    // either side. With (0, 0), (10, 5), (10, 8) the check fails at key frame 2, because source 10
    // is not greater than 10.
    for (std::size_t k = 1; k < map.size(); ++k)
        if (!(map[k].source > map[k - 1].source) || !(map[k].timeline > map[k - 1].timeline))
            throw std::invalid_argument("the retime map's key frame " + std::to_string(k) + " is not later than the one before it in both times");
}

// Works on audio tracks only. Going through EditTrack means that a clip stretched into the next
// one is refused and the track keeps its old state: a clip starting at 2 s with a map ending at
// timeline 8 s would end at 10 s, which fails if the next clip starts at 9 s.
void RetimeClip(Sequence& sequence, std::size_t track, std::int64_t clipId, RetimeMap map) {
    CheckRetimeMap(map);
    sequence.EditTrack(kMediaType_Audio, track, [&](std::vector<TrackItemRecord>& items) {
        const auto it = std::find_if(items.begin(), items.end(), [&](const TrackItemRecord& r) { return r.id == clipId; });
        if (it == items.end() || it->kind != kTrackItemKind_Clip)
            throw std::logic_error("no clip " + std::to_string(clipId) + " on audio track " + std::to_string(track) + " to retime");
        // The end must be worked out before the next line moves the map away. The start and
        // sourceIn stay as they are.
        it->end = it->start + map.back().timeline;
        it->retime = std::move(map);
    });
}

}  // namespace Spindle
