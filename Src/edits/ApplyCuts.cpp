#include "edits/ApplyCuts.h"

#include "audio/ConstantGainConstantPowerMixingAudioTransition.h"
#include "Spindle/ISequenceEditor.h"
#include "toolkit/ModuleConstants.h"
#include "Vesk/ClassRegistry.h"
#include "tessel/Contract.h"

namespace Snugfit {

// Each cut point becomes, on every track of its media type:
//
//   before:  |.............. A ..............|           cut at p, length -1 frame
//   split:   |....... A1 ......|p...... A2 ...|
//   trim:    |..... A1 .....|  |p...... A2 ...|           A1 loses the frame before p
//   move:    |..... A1 .....|p-1 .... A2 ...|             A2 and all after it ripple back
//   dissolve:           |~~T~~|                           centred on the join p-1
//
// and for a repetition (length +1 frame) the move opens the gap first and the
// trim lets A1 play on into it, so frame p is shown twice (as A1's last frame
// and as A2's first). Actions run without undo entries; their results are not
// used (a failed edit leaves the track as the action found it).

namespace {

Vesk::Result ExecuteActionWithoutUndo(const Vesk::InterfaceRef<Spindle::IActionExecutor>& inExecutor,
                                      const Vesk::InterfaceRef<Spindle::IAction>& inAction) {
    if (!inExecutor)
        tessel::debug::ReportContractViolation("inExecutor != NULL", "Src/edits/ApplyCuts", "Snugfit::ExecuteActionWithoutUndo", __LINE__);
    if (!inAction) tessel::debug::ReportContractViolation("inAction != NULL", "Src/edits/ApplyCuts", "Snugfit::ExecuteActionWithoutUndo", __LINE__);
    return inExecutor->ExecuteAction(inAction, 0, 0);
}

Vesk::InterfaceRef<Spindle::ITrackItemSelection> SelectionOf(const Vesk::InterfaceRef<Spindle::ITrackItem>& item) {
    auto selection = Spindle::TrackItemSelectionFactory::CreateSelection();
    selection->AddItem(item);
    return selection;
}

Vesk::Result MoveItem(const Vesk::InterfaceRef<Spindle::ITrackItem>& item, const Vesk::InterfaceRef<Spindle::ISequenceEditor>& editor,
                      const Vesk::InterfaceRef<Spindle::IActionExecutor>& executor, const quorl::TickTime& amount) {
    if (!item->IsEditable()) return Vesk::kResultSuccess;
    auto selection = SelectionOf(item);
    const std::int64_t value = item->GetItemValue();
    return ExecuteActionWithoutUndo(executor, editor->CreateMoveAction(selection, amount, 0, 0, false, false, false, false, value));
}

Vesk::Result TrimItem(const Vesk::InterfaceRef<Spindle::ITrackItem>& item, const Vesk::InterfaceRef<Spindle::ISequenceEditor>& editor,
                      const Vesk::InterfaceRef<Spindle::IActionExecutor>& executor, const quorl::TickTime& amount) {
    if (!item->IsEditable()) return Vesk::kResultSuccess;
    auto selection = SelectionOf(item);
    const std::int64_t value = item->GetItemValue();
    return ExecuteActionWithoutUndo(executor, editor->CreateTrimAction(selection, 1, amount, false, false, false, false, false, value));
}

// The clip item ending at `t` or less than a frame before it (inputs laid
// one after the other can leave less than a frame between them), or empty.
Vesk::InterfaceRef<Spindle::ITrackItem> ItemEndingAt(const Vesk::InterfaceRef<Spindle::ITrack>& track, const quorl::TickTime& t,
                                                     quorl::FrameRate rate) {
    const quorl::TickTime frame(1, rate);
    for (const quorl::TickTime& back : {quorl::TickTime(1), quorl::TickTime(frame.GetTicks() / 2), frame - quorl::TickTime(1)}) {
        auto item = track->GetItemAt(1, t - back);
        if (item && !(item->GetEnd() > t) && t - item->GetEnd() < frame) return item;
    }
    return {};
}

// The clip item starting at `t` or less than a frame after it, or empty.
Vesk::InterfaceRef<Spindle::ITrackItem> ItemStartingAt(const Vesk::InterfaceRef<Spindle::ITrack>& track, const quorl::TickTime& t,
                                                       quorl::FrameRate rate) {
    const quorl::TickTime frame(1, rate);
    for (const quorl::TickTime& ahead : {quorl::kTime_Zero, quorl::TickTime(frame.GetTicks() / 2), frame - quorl::TickTime(1)}) {
        auto item = track->GetItemAt(1, t + ahead);
        if (item && !(item->GetStart() < t) && item->GetStart() - t < frame) return item;
    }
    return {};
}

// Where an edit was made and whether its transition was laid.
struct EditMade {
    quorl::TickTime edge;  // the end of the piece before the split, before the edit
    bool transition = false;
};

Vesk::Result EditAtCut(const Vesk::InterfaceRef<Spindle::ISequence>& sequence, const Vesk::InterfaceRef<Spindle::ITrack>& track,
                       std::uint64_t trackIndex, const quorl::TickTime& position, const quorl::TickTime& length, quorl::FrameRate rate,
                       const quorl::TickTime& transitionDuration, const Brio::MediaType& mediaType, const CutPoint& cut, EditMade* edit) {
    auto trackInfo = track.Query<Spindle::ITrackInfo>();
    if (trackInfo->GetTrackEnd() < position) return Vesk::kResultSuccess;
    auto editor = sequence.Query<Spindle::ISequenceEditor>();
    auto executor = editor.Query<Spindle::IActionExecutor>();

    // Frames removed come out of the piece before the split. Where that piece
    // would be used up whole (the split lies within the removed length after
    // a join), the edit is made at the join instead: the same number of
    // frames, taken from the end of the clip before it.
    quorl::TickTime at = position;
    if (length < quorl::kTime_Zero) {
        auto covering = track->GetItemAt(1, position - quorl::TickTime(1));
        if (covering && covering->GetStart() > quorl::kTime_Zero && !(position - covering->GetStart() + length > quorl::kTime_Zero))
            at = covering->GetStart();
    }

    ExecuteActionWithoutUndo(executor, editor->CreateSplitAction(mediaType, trackIndex, at, 0, mediaType));

    // The two pieces that meet at the split: the one ending there and the one
    // starting there. A split that found no clip strictly around the position
    // leaves them as they met before (a join of two clips, perhaps less than a
    // frame apart); a longer gap or the end of the track leaves nothing to edit. Looking further away would find a
    // neighbouring clip where the split lies near a join, and its edit would
    // overlap the piece between.
    auto before = ItemEndingAt(track, at, rate);
    auto after = ItemStartingAt(track, at, rate);
    if (!before || !after) return Vesk::kResultFailed;
    // The piece before the split keeps at least a part of itself.
    if (length < quorl::kTime_Zero && !(before->GetEnd() - before->GetStart() + length > quorl::kTime_Zero)) return Vesk::kResultFailed;

    // Unlinked, each half moves alone: the clips linked to them on the other
    // tracks get their own edits from their own list.
    for (const auto* item : {&after, &before}) {
        auto group = sequence->GetItemGroup(*item, 1);
        if (group) ExecuteActionWithoutUndo(executor, editor->CreateGroupAction(group));
    }

    edit->edge = before->GetEnd();
    bool made = false;
    if (length > quorl::kTime_Zero) {
        made = !Vesk::Failed(MoveItem(after, editor, executor, length));
        made = made && !Vesk::Failed(TrimItem(before, editor, executor, length));
    } else {
        made = !Vesk::Failed(TrimItem(before, editor, executor, length));
        made = made && !Vesk::Failed(MoveItem(after, editor, executor, before->GetEnd() - after->GetStart()));
    }
    if (!made) return Vesk::kResultFailed;

    if (transitionDuration > quorl::kTime_Zero) {
        Vesk::InterfaceRef<Spindle::ITransition> transition;
        if (mediaType == Spindle::kMediaType_Video) {
            auto instance = Vesk::CreateClassInstanceRef(Constants().videoTransitionClassId);
            auto source = instance.Query<Spindle::ITransitionSource>();
            const auto matchName = tessel::ImmutableString::CreateDynamic(Constants().videoTransitionMatchName);
            transition = source->CreateTransition(source->FindByMatchName(matchName)).Query<Spindle::ITransition>();
        } else {
            transition = ConstantGainConstantPowerMixingAudioTransition::Create(cut.crossfadeMix).Query<Spindle::ITransition>();
        }
        auto transitionItem = Spindle::TrackItemFactory::CreateTransitionTrackItem(transition, transitionDuration, 0.5, {});
        edit->transition = !Vesk::Failed(ExecuteActionWithoutUndo(
            executor, editor->CreateAddTransitionAction(transitionItem, trackInfo->GetTrackNumber(), at + length, 0, mediaType)));
    }
    return Vesk::kResultSuccess;
}

// The cut point of an edit as it was made (ApplyCutsToTrack).
CutPoint AppliedCut(const CutPoint& cut, const EditMade& edit, const quorl::TickTime& offset, const quorl::TickTime& length, quorl::FrameRate rate) {
    CutPoint c = cut;
    const bool repeat = length > quorl::kTime_Zero;
    c.time = edit.edge - offset;
    // A clip may end a sliver before its last frame's end (an input whose
    // length was kept in coarser units): the edit is at the frame boundary
    // nearest to its edge.
    quorl::TickTime boundary = c.time;
    boundary.AlignToNearestFrame(rate);
    c.frame = static_cast<std::uint64_t>(boundary.ToFrame64(rate));
    c.duration = repeat ? length : quorl::kTime_Zero - length;
    if (edit.transition) {
        c.type = repeat ? kCutPointType_DuplicateBlend : kCutPointType_CutBlend;
    } else {
        c.type = repeat ? kCutPointType_Duplicate : kCutPointType_Cut;
        c.transitionDuration = quorl::kTime_Zero;
        c.crossfadeMix = 0.0f;
    }
    return c;
}

// `applied` (if given) receives every edit made, as made: at the source time
// of the edge it was made at, with the applied length, and a blend kind only
// where the transition was laid.
Vesk::Result ApplyCutsToTrack(const CutPointList& list, const Vesk::InterfaceRef<Spindle::ITrack>& track, std::uint64_t trackIndex,
                              const Vesk::InterfaceRef<Spindle::ISequence>& sequence, quorl::FrameRate rate, const Brio::MediaType& mediaType,
                              const std::atomic<bool>& cancelled, CutPointList* applied) {
    // Each position is a source time moved by the edits already made on this
    // track, so that it names the same material in the edited track.
    quorl::TickTime offset = quorl::kTime_Zero;
    for (const CutPoint& cut : list) {
        if (cancelled) break;
        quorl::TickTime position = cut.time + offset;
        position.AlignToNearestFrame(rate);
        // The list is in time order: no later cut point has material either.
        if (track.Query<Spindle::ITrackInfo>()->GetTrackEnd() < position) break;
        const quorl::TickTime planned = IsDuplicateKind(cut.type) ? cut.duration : -cut.duration;
        quorl::TickTime end = position + planned;
        end.AlignToNearestFrame(rate);
        const quorl::TickTime length = end - position;
        // Only an edit that was made moves the material after it.
        EditMade edit;
        if (Vesk::Failed(EditAtCut(sequence, track, trackIndex, position, length, rate, cut.transitionDuration, mediaType, cut, &edit))) continue;
        if (applied) applied->push_back(AppliedCut(cut, edit, offset, length, rate));
        offset += length;
    }
    return cancelled ? Vesk::kResultCancelled : Vesk::kResultSuccess;
}

}  // namespace

void ApplyCutsToGroup(const CutPointList& list, const Vesk::InterfaceRef<Spindle::ISequence>& sequence, const Brio::MediaType& mediaType,
                      quorl::FrameRate rate, const std::atomic<bool>& cancelled, Vesk::Result* result, CutPointList* applied) {
    auto group = sequence->GetTrackGroup(mediaType);
    for (std::uint64_t i = 0; i < group->GetTrackCount(); ++i) {
        *result = ApplyCutsToTrack(list, group->GetTrack(i), i, sequence, rate, mediaType, cancelled, i == 0 ? applied : nullptr);
        if (Vesk::Failed(*result)) break;
    }
}

}  // namespace Snugfit
