#include "Spindle/SequenceEditor.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include "Spindle/CrossDissolve.h"
#include "Spindle/TrackStore.h"
#include "Vesk/ClassRegistry.h"
#include "Vesk/Component.h"

namespace Spindle {

namespace {

// Internal ids: let the editor recognise its own actions, selections and
// transition items, and EditLog find the editor behind the interface.
constexpr Vesk::Guid kClassID_Action{"5B0E6C1A-6F0B-4C55-8E1D-2A7B9F3C4D20"};
constexpr Vesk::Guid kClassID_Selection{"5B0E6C1A-6F0B-4C55-8E1D-2A7B9F3C4D21"};
constexpr Vesk::Guid kClassID_TransitionItem{"5B0E6C1A-6F0B-4C55-8E1D-2A7B9F3C4D22"};
constexpr Vesk::Guid kClassID_Editor{"5B0E6C1A-6F0B-4C55-8E1D-2A7B9F3C4D23"};

template <class T>
T* Recognise(Vesk::VeskUnknown* object, const Vesk::Guid& classId) {
    void* p = nullptr;
    if (!object || object->QueryInterfaceUncounted(classId, &p) != Vesk::kResultSuccess) return nullptr;
    return static_cast<T*>(p);
}

// The counted sequence behind the concrete model: actions hold it while they
// wait to run, so that a sequence cannot go away under an action.
Vesk::InterfaceRef<ISequence> CountedSequence(Sequence& seq) {
    auto* counted = dynamic_cast<ISequence*>(&seq);
    if (!counted) throw std::logic_error("sequence editing needs a sequence made by CreateSequence");
    return Vesk::InterfaceRef<ISequence>(counted);
}

std::string TypeName(const Brio::MediaType& type) {
    if (type == kMediaType_Video) return "video";
    if (type == kMediaType_Audio) return "audio";
    return type.ToString();
}

quorl::FrameRate RateOf(const Sequence& seq, const Brio::MediaType& type) {
    return type == kMediaType_Audio ? seq.Settings().audioSampleRate : seq.Settings().frameRate;
}

using Items = std::vector<TrackItemRecord>;

void SortByStart(Items& items) {
    const auto byStart = [](const TrackItemRecord& a, const TrackItemRecord& b) { return a.start < b.start; };
    // A ripple moves everything after a join alike and mostly keeps the order.
    if (!std::is_sorted(items.begin(), items.end(), byStart)) std::stable_sort(items.begin(), items.end(), byStart);
}

// Where a track's items lie, without what they play: enough to try an edit
// that moves or trims items before making it.
struct Extent {
    std::int64_t id;
    TrackItemKind kind;
    quorl::TickTime start, end, sourceIn;
};

// Makes `change` (which moves or trims items and may throw) on the track in
// place: first on the extents alone, refusing with std::logic_error while
// nothing has changed when the result would not be a valid track (an empty
// item, two clips overlapping); then on the items, sorted by start again.
template <class Change>
void ChangeInPlace(Items& items, const Change& change) {
    std::vector<Extent> trial;
    trial.reserve(items.size());
    for (const auto& r : items) trial.push_back(Extent{r.id, r.kind, r.start, r.end, r.sourceIn});
    change(trial);
    const auto byStart = [](const Extent& a, const Extent& b) { return a.start < b.start; };
    if (!std::is_sorted(trial.begin(), trial.end(), byStart)) std::stable_sort(trial.begin(), trial.end(), byStart);
    quorl::TickTime lastClipEnd = quorl::kTime_Min;
    for (const auto& e : trial) {
        if (!(e.end > e.start)) throw std::logic_error("track edit: an item would not end after it starts");
        if (e.kind != kTrackItemKind_Clip) continue;
        if (e.start < lastClipEnd) throw std::logic_error("track edit: two clips would overlap");
        lastClipEnd = e.end;
    }
    change(items);
    SortByStart(items);
}

// The edits on a track's store (Spindle/TrackStore.h), touching only the
// items around them. Each either makes the edit, or refuses it with
// std::logic_error before changing anything, exactly where ChangeInPlace on
// the whole track would; RippleInPlace and TrimEndsInPlace leave the rare
// cases they cannot settle locally (false, nothing changed) to ChangeInPlace.

constexpr std::size_t kNone = TrackStore::npos;

// The clip covering t (strictly inside it), or kNone. Clips do not overlap:
// the last clip starting at or before t is the only one that can.
std::size_t ClipCovering(const TrackStore& store, quorl::TickTime t) {
    const std::size_t k = store.UpperBound(t);
    const std::size_t c = k > 0 ? store.ClipAtOrBefore(k - 1) : kNone;
    return c != kNone && store.Start(c) < t && t < store.End(c) ? c : kNone;
}

// Splits the clip covering t (strictly inside it), the second half playing
// on from where the first stops; false when there is none, or it is
// retimed (its halves would need maps of their own).
bool SplitClipAt(TrackStore& store, quorl::TickTime t, std::uint64_t* link) {
    const std::size_t c = ClipCovering(store, t);
    if (c == kNone) return false;
    TrackItemRecord second = store.Record(c);
    if (!second.retime.empty()) return false;
    *link = second.link;
    second.id = 0;
    second.sourceIn = second.sourceIn + (t - second.start);
    second.start = t;
    store.SetEnd(c, t);
    store.Insert(store.UpperBound(t), std::move(second));
    return true;
}

// A ripple move of the items `ids` and everything starting at or after the
// first of them by `by`: the items from one index on, so one shift of the
// store, checked at the one place where moved and unmoved items meet. False
// where an item is missing or the move would change the order of items.
bool RippleInPlace(TrackStore& store, const std::set<std::int64_t>& ids, quorl::TickTime by) {
    quorl::TickTime pivot = quorl::kTime_Max;
    for (const std::int64_t id : ids) {
        const std::size_t i = store.Find(id);
        if (i == kNone) return false;
        pivot = std::min(pivot, store.Start(i));
    }
    const std::size_t p = store.LowerBound(pivot);
    if (p >= store.Size()) return false;
    // The first moved item starts earliest of them.
    if (store.Start(p) + by < quorl::kTime_Zero) throw std::logic_error("move: an item would start before 0");
    if (p > 0 && store.Start(p) + by < store.Start(p - 1)) return false;
    const std::size_t before = p > 0 ? store.ClipAtOrBefore(p - 1) : kNone;
    const std::size_t after = store.ClipAtOrAfter(p);
    if (before != kNone && after != kNone && store.Start(after) + by < store.End(before))
        throw std::logic_error("track edit: two clips would overlap");
    store.ShiftFrom(p, by);
    return true;
}

// A trim of the ends of the items `ids` by `by`: each checked against the
// clip after it. False where an item is missing.
bool TrimEndsInPlace(TrackStore& store, const std::set<std::int64_t>& ids, quorl::TickTime by) {
    std::vector<std::pair<std::size_t, quorl::TickTime>> ends;
    for (const std::int64_t id : ids) {
        const std::size_t i = store.Find(id);
        if (i == kNone) return false;
        ends.emplace_back(i, store.End(i) + by);
    }
    for (const auto& [i, end] : ends) {
        if (!(end > store.Start(i))) throw std::logic_error("trim: a clip would become empty");
        if (store.Kind(i) != kTrackItemKind_Clip) continue;
        // Trims leave every start where it is: only the next clip can collide.
        const std::size_t next = store.ClipAtOrAfter(i + 1);
        if (next != kNone && store.Start(next) < end) throw std::logic_error("track edit: two clips would overlap");
    }
    for (const auto& [i, end] : ends) store.SetEnd(i, end);
    return true;
}

// ---------------------------------------------------------------------------

class TransitionItem final : public Vesk::CountedObject<TransitionItem, ITrackItem> {
public:
    static const auto& Interfaces() {
        static constexpr Vesk::InterfaceEntry<TransitionItem> table[] = {
            Vesk::Entry<TransitionItem, ITrackItem>(ITrackItem::kIID),
            Vesk::Entry<TransitionItem, TransitionItem>(kClassID_TransitionItem),
            Vesk::Entry<TransitionItem, ITrackItem>(Vesk::kIID_VeskUnknown),
        };
        return table;
    }
    TransitionItem(Vesk::InterfaceRef<ITransition> t, quorl::TickTime d, double a) : transition(std::move(t)), duration(d), alignment(a) {}

    // Not on a track yet: not editable; it spans its own length from 0.
    bool IsEditable() override { return false; }
    std::int64_t GetItemValue() override { return 0; }
    quorl::TickTime GetStart() override { return quorl::kTime_Zero; }
    quorl::TickTime GetEnd() override { return duration; }

    const Vesk::InterfaceRef<ITransition> transition;
    const quorl::TickTime duration;
    const double alignment;

private:
    friend class Vesk::CountedObject<TransitionItem, ITrackItem>;
    ~TransitionItem() override = default;
};

class Selection final : public Vesk::CountedObject<Selection, ITrackItemSelection> {
public:
    static const auto& Interfaces() {
        static constexpr Vesk::InterfaceEntry<Selection> table[] = {
            Vesk::Entry<Selection, ITrackItemSelection>(ITrackItemSelection::kIID),
            Vesk::Entry<Selection, Selection>(kClassID_Selection),
            Vesk::Entry<Selection, ITrackItemSelection>(Vesk::kIID_VeskUnknown),
        };
        return table;
    }
    void AddItem(const Vesk::InterfaceRef<ITrackItem>& item) override {
        if (!item) return;
        std::lock_guard lock(mutex_);
        if (std::find(items_.begin(), items_.end(), item) == items_.end()) items_.push_back(item);
    }
    std::uint64_t GetItemCount() override {
        std::lock_guard lock(mutex_);
        return items_.size();
    }
    std::vector<Vesk::InterfaceRef<ITrackItem>> Snapshot() {
        std::lock_guard lock(mutex_);
        return items_;
    }

private:
    friend class Vesk::CountedObject<Selection, ITrackItemSelection>;
    ~Selection() override = default;
    std::mutex mutex_;
    std::vector<Vesk::InterfaceRef<ITrackItem>> items_;
};

class SequenceEditorImpl;

// An action: the edit as a closure over the sequence, run once.
class Action final : public Vesk::CountedObject<Action, IAction> {
public:
    static const auto& Interfaces() {
        static constexpr Vesk::InterfaceEntry<Action> table[] = {
            Vesk::Entry<Action, IAction>(IAction::kIID),
            Vesk::Entry<Action, Action>(kClassID_Action),
            Vesk::Entry<Action, IAction>(Vesk::kIID_VeskUnknown),
        };
        return table;
    }
    // `run` edits the sequence and returns false when the edit is not
    // possible; it throws std::logic_error when EditTrack refused the result.
    Action(SequenceEditorImpl* editor, Vesk::InterfaceRef<ISequence> seq, std::string description, std::function<bool(Sequence&)> run,
           EditLogEntry entry)
        : editor(editor), seq(std::move(seq)), description(std::move(description)), run(std::move(run)), entry(std::move(entry)) {}

    std::u16string GetDescription() override { return Vesk::MakeString(description); }

    SequenceEditorImpl* const editor;
    const Vesk::InterfaceRef<ISequence> seq;
    const std::string description;
    const std::function<bool(Sequence&)> run;
    const EditLogEntry entry;
    std::atomic<bool> ran{false};

private:
    friend class Vesk::CountedObject<Action, IAction>;
    ~Action() override = default;
};

// The items of a selection, checked to be clip views of this sequence.
struct SelectedItem {
    TrackItemLocation where;
    quorl::TickTime start, end;
};

class SequenceEditorImpl final : public Vesk::CountedObject<SequenceEditorImpl, ISequenceEditor, IActionExecutor> {
public:
    static const auto& Interfaces() {
        static constexpr Vesk::InterfaceEntry<SequenceEditorImpl> table[] = {
            Vesk::Entry<SequenceEditorImpl, ISequenceEditor>(ISequenceEditor::kIID),
            Vesk::Entry<SequenceEditorImpl, IActionExecutor>(IActionExecutor::kIID),
            Vesk::Entry<SequenceEditorImpl, SequenceEditorImpl>(kClassID_Editor),
            Vesk::Entry<SequenceEditorImpl, ISequenceEditor>(Vesk::kIID_VeskUnknown),
        };
        return table;
    }
    explicit SequenceEditorImpl(Sequence& seq) : seq_(seq) {}

    Vesk::InterfaceRef<IAction> CreateSplitAction(const Brio::MediaType& trackType, std::uint64_t trackIndex, const quorl::TickTime& time,
                                                  std::int32_t linkedMode, const Brio::MediaType& linkedType) override {
        const std::size_t track = static_cast<std::size_t>(trackIndex);
        const quorl::TickTime t = time;
        const Brio::MediaType type = trackType, other = linkedType;
        const bool splitLinked = linkedMode != 0;
        if (linkedMode != 0 && linkedMode != 1) return {};
        EditLogEntry entry{kEditKind_Split, type, track, t, quorl::kTime_Zero, {}};
        return MakeAction("split " + TypeName(type) + " track " + std::to_string(track) + " at " + quorl::FormatSeconds(t), entry,
                          [=](Sequence& seq) {
                              std::uint64_t link = 0;
                              bool split = false;
                              // A split only shortens a clip and adds its other half: it cannot break the track.
                              seq.EditTrackLocally(type, track, [&](TrackStore& items) { split = SplitClipAt(items, t, &link); });
                              if (!split) return false;
                              if (splitLinked && link != 0) {
                                  for (std::size_t k = 0; k < seq.TrackCount(other); ++k) {
                                      if (other == type && k == track) continue;
                                      seq.EditTrackLocally(other, k, [&](TrackStore& items) {
                                          const std::size_t c = ClipCovering(items, t);
                                          if (c == kNone || items.Link(c) != link) return;
                                          std::uint64_t ignored;
                                          SplitClipAt(items, t, &ignored);
                                      });
                                  }
                              }
                              return true;
                          });
    }

    Vesk::InterfaceRef<IAction> CreateGroupAction(const Vesk::InterfaceRef<ITrackItemGroup>& group) override {
        const std::uint64_t link = GroupLinkValue(group);
        EditLogEntry entry{kEditKind_Unlink, kMediaType_Video, 0, quorl::kTime_Zero, quorl::kTime_Zero, {}};
        return MakeAction("release link group " + std::to_string(link), entry, [=](Sequence& seq) {
            if (link == 0) return true;
            for (const auto& type : {kMediaType_Video, kMediaType_Audio})
                for (std::size_t k = 0; k < seq.TrackCount(type); ++k)
                    seq.EditTrack(type, k, [&](Items& items) {
                        for (auto& r : items)
                            if (r.kind == kTrackItemKind_Clip && r.link == link) r.link = 0;
                    });
            return true;
        });
    }

    Vesk::InterfaceRef<IAction> CreateMoveAction(const Vesk::InterfaceRef<ITrackItemSelection>& selection, const quorl::TickTime& amount,
                                                 std::int32_t trackOffset, std::int32_t ripple, bool snap, bool overwrite, bool moveLinked,
                                                 bool allowOverlap, std::int64_t anchorValue) override {
        if (trackOffset != 0 || (ripple != kMoveRipple_Following && ripple != kMoveRipple_None) || snap || overwrite || moveLinked || allowOverlap)
            return {};
        std::vector<SelectedItem> selected;
        SelectedItem anchor;
        if (!ReadSelection(selection, anchorValue, &selected, &anchor)) return {};
        const quorl::TickTime by = amount;
        const bool rippleFollowing = ripple == kMoveRipple_Following;
        EditLogEntry entry{kEditKind_Move, anchor.where.type, anchor.where.track, anchor.start, by, {}};
        return MakeAction("move " + std::to_string(selected.size()) + " item(s) by " + quorl::FormatSeconds(by), entry, [=](Sequence& seq) {
            for (const auto& [type, track, ids] : ByTrack(selected)) {
                seq.EditTrackLocally(type, track, [&, &ids = ids](TrackStore& store) {
                    if (rippleFollowing && RippleInPlace(store, ids, by)) return;
                    ChangeInPlace(store.Vector(), [&](auto& all) {
                        quorl::TickTime pivot = quorl::kTime_Max;
                        for (const auto& r : all)
                            if (ids.count(r.id)) pivot = std::min(pivot, r.start);
                        for (auto& r : all) {
                            if (!ids.count(r.id) && !(rippleFollowing && r.start >= pivot)) continue;
                            r.start += by;
                            r.end += by;
                            if (r.start < quorl::kTime_Zero) throw std::logic_error("move: an item would start before 0");
                        }
                    });
                });
            }
            return true;
        });
    }

    Vesk::InterfaceRef<IAction> CreateTrimAction(const Vesk::InterfaceRef<ITrackItemSelection>& selection, std::int32_t edge,
                                                 const quorl::TickTime& amount, bool ripple, bool roll, bool slip, bool slide, bool moveLinked,
                                                 std::int64_t anchorValue) override {
        if ((edge != kTrimEdge_Start && edge != kTrimEdge_End) || ripple || roll || slip || slide || moveLinked) return {};
        std::vector<SelectedItem> selected;
        SelectedItem anchor;
        if (!ReadSelection(selection, anchorValue, &selected, &anchor)) return {};
        const quorl::TickTime by = amount;
        const bool atEnd = edge == kTrimEdge_End;
        EditLogEntry entry{kEditKind_Trim, anchor.where.type, anchor.where.track, atEnd ? anchor.end : anchor.start, by, {}};
        return MakeAction(std::string("trim the ") + (atEnd ? "end" : "start") + " of " + std::to_string(selected.size()) + " item(s) by " +
                              quorl::FormatSeconds(by),
                          entry, [=](Sequence& seq) {
                              for (const auto& [type, track, ids] : ByTrack(selected)) {
                                  seq.EditTrackLocally(type, track, [&, &ids = ids](TrackStore& store) {
                                      if (atEnd && TrimEndsInPlace(store, ids, by)) return;
                                      ChangeInPlace(store.Vector(), [&](auto& all) {
                                          for (auto& r : all) {
                                              if (!ids.count(r.id)) continue;
                                              if (atEnd) {
                                                  r.end += by;
                                              } else {
                                                  r.start += by;
                                                  r.sourceIn += by;
                                                  if (r.sourceIn < quorl::kTime_Zero)
                                                      throw std::logic_error("trim: a clip would start before its source");
                                              }
                                              if (!(r.end > r.start)) throw std::logic_error("trim: a clip would become empty");
                                          }
                                      });
                                  });
                              }
                              return true;
                          });
    }

    Vesk::InterfaceRef<IAction> CreateAddTransitionAction(const Vesk::InterfaceRef<ITrackItem>& transitionItem, std::uint64_t trackNumber,
                                                          const quorl::TickTime& joinTime, std::int32_t mode,
                                                          const Brio::MediaType& trackType) override {
        auto* item = Recognise<TransitionItem>(transitionItem.get(), kClassID_TransitionItem);
        if (!item || mode != 0) return {};
        const Brio::MediaType type = trackType;
        const std::size_t track = static_cast<std::size_t>(trackNumber);
        const quorl::TickTime join = joinTime;
        // The part before the join, on whole frames (samples) of the track's
        // rate, so that the transition starts on a frame: a 3-frame transition
        // centred on a join starts 2 frames before it (1.5, halves go up).
        quorl::TickTime lead = item->duration * item->alignment;
        lead.AlignToNearestFrame(RateOf(seq_, type));
        const quorl::TickTime start = join - lead, end = start + item->duration;
        Vesk::InterfaceRef<Vesk::VeskUnknown> object(static_cast<Vesk::VeskUnknown*>(item->transition.get()));
        EditLogEntry entry{kEditKind_AddTransition, type, track, join, item->duration, object};
        return MakeAction("add a transition on " + TypeName(type) + " track " + std::to_string(track) + " at " + quorl::FormatSeconds(join), entry,
                          [=](Sequence& seq) {
                              bool placed = false;
                              // Added only where it fits, so in place.
                              seq.EditTrackLocally(type, track, [&](TrackStore& items) {
                                  // The clip starting at the join is among the items
                                  // starting there; the clip ending at it, if any, is
                                  // the last clip starting before it.
                                  const std::size_t at = items.LowerBound(join);
                                  std::size_t after = kNone;
                                  for (std::size_t k = at; k < items.Size() && items.Start(k) == join; ++k)
                                      if (items.Kind(k) == kTrackItemKind_Clip) {
                                          after = k;
                                          break;
                                      }
                                  std::size_t before = at > 0 ? items.ClipAtOrBefore(at - 1) : kNone;
                                  if (before != kNone && items.End(before) != join) before = kNone;
                                  if (before == kNone || after == kNone || !(end > start) || start < items.Start(before) || end > items.End(after))
                                      return;
                                  TrackItemRecord t;
                                  t.kind = kTrackItemKind_Transition;
                                  t.start = start;
                                  t.end = end;
                                  t.object = object;
                                  items.Insert(items.UpperBound(start), std::move(t));
                                  placed = true;
                              });
                              return placed;
                          });
    }

    Vesk::Result ExecuteAction(const Vesk::InterfaceRef<IAction>& action, std::int32_t undoMode, std::int32_t flags) override {
        auto* a = Recognise<Action>(action.get(), kClassID_Action);
        if (!a || a->editor != this || undoMode != 0 || flags != 0) return Vesk::kResultFailed;
        if (a->ran.exchange(true)) return Vesk::kResultFailed;
        bool done = false;
        try {
            done = a->run(seq_);
        } catch (const std::logic_error&) {
            // EditTrack refused the edited track (overlap, empty clip, ...)
            // and the track is as it was, or there is no such track
            // (std::out_of_range is a logic_error too).
            done = false;
        }
        if (!done) return Vesk::kResultFailed;
        std::lock_guard lock(logMutex_);
        log_.push_back(a->entry);
        return Vesk::kResultSuccess;
    }

    std::vector<EditLogEntry> Log() {
        std::lock_guard lock(logMutex_);
        return log_;
    }

private:
    friend class Vesk::CountedObject<SequenceEditorImpl, ISequenceEditor, IActionExecutor>;
    ~SequenceEditorImpl() override = default;

    Vesk::InterfaceRef<IAction> MakeAction(std::string description, EditLogEntry entry, std::function<bool(Sequence&)> run) {
        return Vesk::CreateCounted<IAction, Action>(this, CountedSequence(seq_), std::move(description), std::move(run), std::move(entry));
    }

    // False when the selection is not ours, is empty, holds an item that is
    // not a clip of this sequence, or does not hold the anchor.
    bool ReadSelection(const Vesk::InterfaceRef<ITrackItemSelection>& selection, std::int64_t anchorValue, std::vector<SelectedItem>* out,
                       SelectedItem* anchor) {
        auto* s = Recognise<Selection>(selection.get(), kClassID_Selection);
        if (!s) return false;
        bool haveAnchor = false;
        for (const auto& item : s->Snapshot()) {
            SelectedItem si;
            if (!LocateTrackItem(item, &si.where) || si.where.sequence != &seq_ || !item->IsEditable()) return false;
            si.start = item->GetStart();
            si.end = item->GetEnd();
            if (si.where.id == anchorValue) {
                *anchor = si;
                haveAnchor = true;
            }
            out->push_back(si);
        }
        return haveAnchor;
    }

    struct TrackIds {
        Brio::MediaType type;
        std::size_t track;
        std::set<std::int64_t> ids;
    };
    static std::vector<TrackIds> ByTrack(const std::vector<SelectedItem>& selected) {
        std::vector<TrackIds> out;
        for (const auto& s : selected) {
            auto it = std::find_if(out.begin(), out.end(), [&](const TrackIds& t) { return t.type == s.where.type && t.track == s.where.track; });
            if (it == out.end()) it = out.insert(out.end(), TrackIds{s.where.type, s.where.track, {}});
            it->ids.insert(s.where.id);
        }
        return out;
    }

    Sequence& seq_;  // outlives the editor (a sequence extension)
    std::mutex logMutex_;
    std::vector<EditLogEntry> log_;
};

// ---------------------------------------------------------------------------

class TrackInfo final : public Vesk::CountedObject<TrackInfo, ITrackInfo> {
public:
    static const auto& Interfaces() {
        static constexpr Vesk::InterfaceEntry<TrackInfo> table[] = {
            Vesk::Entry<TrackInfo, ITrackInfo>(ITrackInfo::kIID),
            Vesk::Entry<TrackInfo, ITrackInfo>(Vesk::kIID_VeskUnknown),
        };
        return table;
    }
    TrackInfo(Sequence& seq, const Brio::MediaType& type, std::size_t track)
        : counted_(CountedSequence(seq)), seq_(seq), type_(type), track_(track) {}

    quorl::TickTime GetTrackEnd() override { return seq_.TrackEnd(type_, track_); }
    std::uint64_t GetTrackNumber() override { return track_; }

private:
    friend class Vesk::CountedObject<TrackInfo, ITrackInfo>;
    ~TrackInfo() override = default;
    // Held: the module may keep this object longer than the track reference.
    const Vesk::InterfaceRef<ISequence> counted_;
    Sequence& seq_;
    const Brio::MediaType type_;
    const std::size_t track_;
};

class TransitionSource final : public Vesk::CountedObject<TransitionSource, ITransitionSource> {
public:
    static const auto& Interfaces() {
        static constexpr Vesk::InterfaceEntry<TransitionSource> table[] = {
            Vesk::Entry<TransitionSource, ITransitionSource>(ITransitionSource::kIID),
            Vesk::Entry<TransitionSource, ITransitionSource>(Vesk::kIID_VeskUnknown),
        };
        return table;
    }
    // The catalogue holds one video transition, handle 0.
    std::int32_t FindByMatchName(const tessel::ImmutableString& matchName) override { return matchName.Get() == CrossDissolve::kMatchName ? 0 : -1; }
    Vesk::InterfaceRef<Vesk::VeskUnknown> CreateTransition(std::int32_t handle) override {
        if (handle != 0) return {};
        return Vesk::InterfaceRef<Vesk::VeskUnknown>(CrossDissolve::Create());
    }

private:
    friend class Vesk::CountedObject<TransitionSource, ITransitionSource>;
    ~TransitionSource() override = default;
};

// The host library registers its editing components when it is loaded.
const bool kRegistered = (RegisterSequenceEditing(), true);

}  // namespace

Vesk::InterfaceRef<ITrackItemSelection> TrackItemSelectionFactory::CreateSelection() { return Vesk::CreateCounted<ITrackItemSelection, Selection>(); }

Vesk::InterfaceRef<ITrackItem> TrackItemFactory::CreateTransitionTrackItem(const Vesk::InterfaceRef<ITransition>& transition,
                                                                           const quorl::TickTime& duration, double alignment,
                                                                           const Vesk::InterfaceRef<Vesk::VeskUnknown>&) {
    transition.Required();
    if (!(duration > quorl::kTime_Zero) || !(alignment >= 0.0 && alignment <= 1.0)) return {};
    return Vesk::CreateCounted<ITrackItem, TransitionItem>(transition, duration, alignment);
}

void RegisterSequenceEditing() {
    (void)kRegistered;
    RegisterSequenceExtension(ISequenceEditor::kIID, [](Sequence& seq) {
        return Vesk::InterfaceRef<Vesk::VeskUnknown>(Vesk::CreateCounted<ISequenceEditor, SequenceEditorImpl>(seq));
    });
    RegisterTrackExtension(ITrackInfo::kIID, [](Sequence& seq, const Brio::MediaType& type, std::size_t track) {
        return Vesk::InterfaceRef<Vesk::VeskUnknown>(Vesk::CreateCounted<ITrackInfo, TrackInfo>(seq, type, track));
    });
    Vesk::RegisterClassFactory(kClassID_VideoTransitionSource,
                               [] { return Vesk::InterfaceRef<Vesk::VeskUnknown>(Vesk::CreateCounted<ITransitionSource, TransitionSource>()); });
}

void TrimToEnd(Sequence& sequence, quorl::TickTime end) {
    for (const auto& type : {kMediaType_Video, kMediaType_Audio}) {
        for (std::size_t k = 0; k < sequence.TrackCount(type); ++k) {
            sequence.EditTrack(type, k, [&](std::vector<TrackItemRecord>& items) {
                std::vector<TrackItemRecord> kept;
                for (auto& r : items) {
                    if (!(r.start < end)) continue;
                    if (r.end > end) {
                        if (r.kind != kTrackItemKind_Clip) continue;
                        r.end = end;
                    }
                    kept.push_back(std::move(r));
                }
                items = std::move(kept);
            });
        }
    }
}

std::vector<EditLogEntry> EditLog(const Vesk::InterfaceRef<ISequence>& sequence) {
    auto editor = sequence.Query<ISequenceEditor>();
    auto* impl = Recognise<SequenceEditorImpl>(editor.get(), kClassID_Editor);
    return impl ? impl->Log() : std::vector<EditLogEntry>{};
}

}  // namespace Spindle
