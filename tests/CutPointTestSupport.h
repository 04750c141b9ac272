/*
 * Turns whole frame or sample counts into tick times, which can be mixed freely as the time,
 * duration and transition of one cut point.
 */
#pragma once
// Cut points and times at 25 fps / 48 kHz, as the edit tests write them.

#include "api/CutPoint.h"

namespace testing_support {

inline constexpr quorl::FrameRate kRate = quorl::kFrameRate_25;
// A rate here is the length of one unit in ticks, so dividing a second's ticks by 48000 gives one
// sample; a 25 fps frame lasts 1920 samples.
inline constexpr quorl::FrameRate kSample = quorl::kTicksPerSecond / 48000;
inline quorl::TickTime F(std::int64_t frames) { return quorl::TickTime(frames, kRate); }
inline quorl::TickTime S(std::int64_t samples) { return quorl::TickTime(samples, kSample); }

inline Snugfit::CutPoint Cut(std::uint32_t type, quorl::TickTime time, quorl::TickTime duration, quorl::TickTime transition = quorl::kTime_Zero,
                             float mix = 0.0f) {
    Snugfit::CutPoint c;
    c.type = type;
    c.time = time;
    c.duration = duration;
    c.transitionDuration = transition;
    c.crossfadeMix = mix;
    return c;
}

}  // namespace testing_support
