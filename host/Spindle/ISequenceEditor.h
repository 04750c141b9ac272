#pragma once
// The editing side of the sequence back-end, as a plug-in sees it. An edit is
// made in two steps, the way an editor's undo stack runs them: the sequence
// editor makes an action object that describes the edit, and the action
// executor runs it against the sequence. Nothing is changed until the action
// runs; an action runs once.
//
//   sequence ──Query(ISequenceEditor)──▶ editor ──Create*Action──▶ action
//   editor ──Query(IActionExecutor)──▶ executor ──ExecuteAction(action)──▶ edited tracks
//   track (GetTrack) ──Query(ITrackInfo)──▶ end of the track's material, its number
//
// Times are timeline times of the track the action works on. Every action
// edits one track; clips linked to the edited ones on other tracks stay where
// they are (release the link first with a group action when that matters).

#include <cstdint>

#include "Spindle/ISequence.h"
#include "Spindle/ITransition.h"
#include "tessel/Strings.h"

namespace Spindle {

// An edit made by the editor, run by the executor.
class IAction : public Vesk::VeskUnknown {
public:
    static constexpr Vesk::Guid kIID{"5B0E6C1A-6F0B-4C55-8E1D-2A7B9F3C4D01"};
    // A short description for messages ("split video track 0 at 10 s").
    virtual std::u16string GetDescription() = 0;
};

// A set of clip items that one move or trim acts on.
class ITrackItemSelection : public Vesk::VeskUnknown {
public:
    static constexpr Vesk::Guid kIID{"5B0E6C1A-6F0B-4C55-8E1D-2A7B9F3C4D02"};
    // Adds an item (once; adding it again does nothing). An empty reference is ignored.
    virtual void AddItem(const Vesk::InterfaceRef<ITrackItem>& item) = 0;
    virtual std::uint64_t GetItemCount() = 0;
};

// Ripple modes of a move: what happens to the items after the moved ones.
enum MoveRipple : std::int32_t {
    kMoveRipple_Following = 0,  // every item of the track that starts at or after the first moved item moves with it
    kMoveRipple_None = 1,       // only the selected items move
};

// Edges of a trim.
enum TrimEdge : std::int32_t {
    kTrimEdge_Start = 0,  // the in point: start and source in-point move together
    kTrimEdge_End = 1,    // the out point: the clip plays on (or stops early) from the same in-point
};

class ISequenceEditor : public Vesk::VeskUnknown {
public:
    static constexpr Vesk::Guid kIID{"277F0EEA-1177-44A2-8A8D-BDD3B4862B5D"};

    // Splits the clip covering `time` on track `trackIndex` of the group of
    // `trackType` into two clips that meet at `time`, the second playing on
    // from where the first stops. The two keep the clip's link value.
    // `linkedMode` 0 splits that track only; 1 also splits the clips linked to
    // it on the tracks of `linkedType`. Running it fails where no clip covers
    // `time` or a clip already starts there.
    //
    //   before:  |0 ........ A ........ 20|          split at 10
    //   after:   |0 .. A1 .. 10|10 .. A2 .. 20|      A2 plays A's source from 10 on
    virtual Vesk::InterfaceRef<IAction> CreateSplitAction(const Brio::MediaType& trackType, std::uint64_t trackIndex, const quorl::TickTime& time,
                                                          std::int32_t linkedMode, const Brio::MediaType& linkedType) = 0;

    // Releases the link between the clips of a group (GetItemGroup): each
    // then edits on its own. An empty group gives an action that does nothing.
    virtual Vesk::InterfaceRef<IAction> CreateGroupAction(const Vesk::InterfaceRef<ITrackItemGroup>& group) = 0;

    // Moves the selected clips by `amount` on their track. `trackOffset`
    // must be 0 (no moves between tracks). With kMoveRipple_Following the
    // items after the first selected one move too, so a move closes (or
    // opens) a gap without disturbing what follows:
    //
    //   before:  |A ..... 9|  gap  |10 ..... B ..... 20|10 .... C .... 30|     move B by -1 frame
    //   after:   |A ..... 9|9 ..... B ..... 19|19 .... C .... 29|
    //
    // `snap`, `overwrite`, `moveLinked` and `allowOverlap` are accepted as
    // false only: this host never snaps, never overwrites, and moves links
    // only through explicit actions. `anchorValue` is the GetItemValue of the
    // selected item the move is measured from (it must be in the selection).
    // Running the action fails if clips would overlap or start before 0.
    virtual Vesk::InterfaceRef<IAction> CreateMoveAction(const Vesk::InterfaceRef<ITrackItemSelection>& selection, const quorl::TickTime& amount,
                                                         std::int32_t trackOffset, std::int32_t ripple, bool snap, bool overwrite, bool moveLinked,
                                                         bool allowOverlap, std::int64_t anchorValue) = 0;

    // Moves one edge of each selected clip by `amount`; nothing else moves.
    // A negative amount at the end shortens the clip, a positive one plays on
    // into the source material after its out point (frames that a split left
    // to the next clip are then shown twice):
    //
    //   before:  |A1 ......... 10|       |B ...        trim A1's end by +1 frame
    //   after:   |A1 ......... 11|       (A1 now also shows source frame 10)
    //
    // The five flags (ripple, roll, slip, slide, moveLinked) are accepted as
    // false only; ripple comes from a separate move. `anchorValue` as for a
    // move. Running it fails if the clip would become empty, start before its
    // source, or overlap its neighbour.
    virtual Vesk::InterfaceRef<IAction> CreateTrimAction(const Vesk::InterfaceRef<ITrackItemSelection>& selection, std::int32_t edge,
                                                         const quorl::TickTime& amount, bool ripple, bool roll, bool slip, bool slide,
                                                         bool moveLinked, std::int64_t anchorValue) = 0;

    // Lays a transition item (TrackItemFactory::CreateTransitionTrackItem)
    // over the join at `joinTime` on track `trackNumber` (ITrackInfo) of the
    // group of `trackType`. The transition's alignment places it: 0.5 centres
    // it on the join. A clip must end and another begin at the join, and the
    // transition must lie within the two. `mode` must be 0 (add; no replacing
    // of a transition already there).
    //
    //   before:  |A ......... 9|9 ......... B ......... |
    //   after:   |A ......... 9|9 ......... B ......... |     4-frame transition centred on 9
    //                     |7 .. T .. 11|
    //
    // The two clips keep their places; the transition draws on the source
    // material past A's out point and before B's in point (their handles).
    virtual Vesk::InterfaceRef<IAction> CreateAddTransitionAction(const Vesk::InterfaceRef<ITrackItem>& transitionItem, std::uint64_t trackNumber,
                                                                  const quorl::TickTime& joinTime, std::int32_t mode,
                                                                  const Brio::MediaType& trackType) = 0;
};

class IActionExecutor : public Vesk::VeskUnknown {
public:
    static constexpr Vesk::Guid kIID{"EC17FE2F-5FA5-4FFB-8199-ACE0812B077E"};
    // Runs an action made by this executor's editor. `undoMode` 0 runs it
    // without an undo entry (this host keeps no undo stack and accepts 0
    // only); `flags` must be 0. Returns 0, or kResultFailed when the action
    // cannot be carried out (the sequence then stays as it was), already ran,
    // or belongs to another sequence. Any thread; edits are serialised by
    // the sequence.
    virtual Vesk::Result ExecuteAction(const Vesk::InterfaceRef<IAction>& action, std::int32_t undoMode, std::int32_t flags) = 0;
};

// What a track reference answers about its track.
class ITrackInfo : public Vesk::VeskUnknown {
public:
    static constexpr Vesk::Guid kIID{"097F6201-99AE-11D5-84F2-8CF14BDE7040"};
    // The end of the track's last clip; kTime_Zero for a track without clips.
    virtual quorl::TickTime GetTrackEnd() = 0;
    // The track's number in its group, as the editor's actions take it.
    virtual std::uint64_t GetTrackNumber() = 0;
};

struct TrackItemSelectionFactory {
    static Vesk::InterfaceRef<ITrackItemSelection> CreateSelection();
};

struct TrackItemFactory {
    // A transition item not yet on a track, `duration` long, placed by
    // CreateAddTransitionAction so that `alignment` (0 to 1) of it lies
    // before the join. `component` is reserved for effect parameters and
    // may be empty. Throws Vesk::NullInterfaceException for an empty
    // transition; an empty reference for a duration <= 0 or an alignment
    // outside [0, 1].
    static Vesk::InterfaceRef<ITrackItem> CreateTransitionTrackItem(const Vesk::InterfaceRef<ITransition>& transition,
                                                                    const quorl::TickTime& duration, double alignment,
                                                                    const Vesk::InterfaceRef<Vesk::VeskUnknown>& component);
};

// The host's catalogue of video transitions, made by class id
// (kClassID_VideoTransitionSource) through Vesk::CreateClassInstanceRef.
class ITransitionSource : public Vesk::VeskUnknown {
public:
    static constexpr Vesk::Guid kIID{"D11EC2B8-F36E-4645-BA8F-7066CA8B13F3"};
    // A handle on the transition with that match name, or -1.
    virtual std::int32_t FindByMatchName(const tessel::ImmutableString& matchName) = 0;
    // A new transition object for a handle, or empty for -1 or an unknown handle.
    virtual Vesk::InterfaceRef<Vesk::VeskUnknown> CreateTransition(std::int32_t handle) = 0;
};

inline constexpr Vesk::Guid kClassID_VideoTransitionSource{"E051DEFB-E6DB-4085-B934-2673A966733C"};

// Registers the editor (sequence extension), the track information (track
// extension) and the video transition source (class factory). Runs when the
// host library loads; calling it again changes nothing.
void RegisterSequenceEditing();

}  // namespace Spindle
