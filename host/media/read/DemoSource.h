#pragma once
// The synthetic demo source ("demo:"), generated on request, identical on
// every run and at every read order. Its script is public so that tests and
// benchmarks can check what a reader returns against what was generated.
//
// Video: scenes one after another, each a hard cut from the one before:
// camera pans over a tiled backdrop, rectangles moving across it, both at
// once, fast pans, and stills (the same picture for every frame of the
// scene). Audio: steady tones, speech-like bursts (voiced syllables with
// gaps between words) and digital silence.

#include <cstdint>
#include <vector>

#include "quorl/TickTime.h"

namespace media::demo {

enum class SceneKind { Pan, Shapes, PanShapes, FastPan, Still };

struct Scene {
    std::int64_t firstFrame = 0, endFrame = 0;  // [firstFrame, endFrame)
    SceneKind kind = SceneKind::Pan;
};

enum class SoundKind { Tone, Speech, Silence };

struct Sound {
    quorl::TickTime start, end;
    SoundKind kind = SoundKind::Silence;
};

// The scenes of a demo of frameCount frames at `rate` ticks per frame.
std::vector<Scene> VideoScenes(quorl::FrameRate rate, std::int64_t frameCount);
// The audio segments of a demo lasting `duration`.
std::vector<Sound> AudioSegments(quorl::TickTime duration);

}  // namespace media::demo
