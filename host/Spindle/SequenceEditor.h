#pragma once
// The host side of sequence editing (interfaces in ISequenceEditor.h): the
// record of what the editor did to a sequence, for the application's reports
// and cut lists.

#include <vector>

#include "Spindle/ISequenceEditor.h"
#include "Spindle/Sequence.h"

namespace Spindle {

enum EditKind : std::int32_t {
    kEditKind_Split,
    kEditKind_Unlink,
    kEditKind_Move,
    kEditKind_Trim,
    kEditKind_AddTransition,
};

// One action the executor carried out (failed actions are not recorded).
struct EditLogEntry {
    EditKind kind = kEditKind_Split;
    Brio::MediaType type;  // the edited track's group (unlink: the video type)
    std::size_t track = 0;
    // Split: the split time. Move / trim: the start (trim: the edge) of the
    // anchor item before the edit. Transition: the join.
    quorl::TickTime time;
    // Move / trim: the amount. Transition: its duration.
    quorl::TickTime amount;
    // Transition: the object laid over the join.
    Vesk::InterfaceRef<Vesk::VeskUnknown> transition;
};

// Ends every track of the sequence at `end`: items that start at or after it
// go, clips that run on past it are shortened to it, and a transition that
// runs on past it goes (the clip after its join is cut off: it has nothing to
// blend into). A track that ends earlier stays as it is (renderers play
// silence or black after it). Tracks are edited one after another, each
// under the sequence's lock; the edit is not recorded in the EditLog.
//
//   before:      |A ...... 8|B ...... 16|C ...... 24|
//                           |T|         |U|
//   end at 20:   |A ...... 8|B ...... 16|C .. 20|
//                           |T|         |U|
//   end at 16:   |A ...... 8|B ...... 16|              U ran on past 16
//                           |T|
void TrimToEnd(Sequence& sequence, quorl::TickTime end);

// Every action run through the sequence's editor so far, in order. Empty for
// a sequence whose editor was never asked for.
std::vector<EditLogEntry> EditLog(const Vesk::InterfaceRef<ISequence>& sequence);

}  // namespace Spindle
