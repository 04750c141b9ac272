#pragma once
// Key frames that tie a sound's source times to the timeline times where
// the fitted pictures show them (fit --sound stretch and auto): one at each
// picture edit, so that sound stretched evenly between them is never early
// and at most a frame late (SoundStretch.h draws it).

#include <map>
#include <vector>

#include "Spindle/Sequence.h"
#include "media/read/Source.h"
#include "quorl/TickTime.h"

namespace app::fit {

using Keys = std::vector<Spindle::RetimeKey>;  // source time -> timeline time, both absolute

// a + (b - a) x num / den, rounded, without overflow (ticks are fine-grained).
quorl::TickTime Scale(quorl::TickTime a, quorl::TickTime b, quorl::TickTime num, quorl::TickTime den);

// Where source time `s` plays: between the key frames around it linearly,
// before the first and after the last one tick for a tick.
quorl::TickTime PlaysAt(const Keys& keys, quorl::TickTime s);

// A key frame after the others: one at a source time already keyed (a frame
// shown again and again) keeps the later time, so the sound is never early.
void AddKey(Keys& keys, Spindle::RetimeKey k);

// The pictures' key frames of every source on a video track's clips: at a
// removal the first source time it leaves out, at a repeat the first one it
// shows again, each at the time of the join.
std::map<const media::Source*, Keys> PictureKeys(const std::vector<Spindle::ClipPlacement>& clips);

}  // namespace app::fit
