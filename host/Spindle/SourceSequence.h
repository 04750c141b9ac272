#pragma once
// A new sequence that plays media sources one after another: what every
// command fits, analyses or aligns to.
//
//   sources:   A: 25 fps, pictures 4 s, sound 4.1 s   B: sound only, 2.01 s   C: 25 fps, 1 s
//   video 0:   |A ........ 4|                       |C ..... 7.04|
//   audio 0:   |A ........ 4|B ......... 6.01|      |C ..... 7.04|
//              links 1, 2, 3; A's last 0.1 s of sound left out; C starts on
//              the first frame boundary after B's end (6.04)
//
// Every source's video goes on video track 0 and its sound on audio track 0,
// its two clips linked (link k + 1 for source k). The sequence takes the
// first video source's size and rate and the first audio source's sample
// rate and channel count; renderers conform the others.
//
// A source with pictures is as long as its pictures: both its clips start at
// its first frame (a video stream may start a little after the file's sound),
// so that frames fall on the sequence's frame grid as they fall on the file's
// and sound and picture keep their offset; sound running on past the last
// frame is left out (and reported), and sound ending earlier leaves silence,
// never pictures without frames. A source without pictures, or one whose
// video is not asked for, is as long as its sound, from source time 0. Each
// source starts on a frame boundary (a sample boundary without video): one
// whose length is not whole frames leaves a gap shorter than a frame after it.

#include <memory>
#include <string>
#include <vector>

#include "Spindle/Sequence.h"

namespace Spindle {

// A source as placing it takes: its streams' extents in source time, as the
// media engine reads them (media::Placeable in media/Source.h).
struct PlaceableSource {
    std::shared_ptr<media::Source> source;
    std::string name;  // for messages
    bool hasVideo = false;
    quorl::FrameRate frameRate = 0;  // ticks per frame
    int width = 0, height = 0;
    quorl::TickTime videoStart, videoDuration;  // where the pictures begin and end
    bool hasAudio = false;
    int sampleRate = 0, channels = 0;
    quorl::TickTime audioDuration;  // where the sound ends (it begins at 0)
};

// Which of the sources' streams the sequence holds: a command that measures
// pictures needs no sound track, one that listens no pictures.
struct SourceTracks {
    bool video = true;
    bool audio = true;
    // The pictures' rate, ticks per frame: the first video source's unless
    // given (a delivery at a house rate; each source's pictures are shown at
    // the frames of this rate, repeated or left out).
    quorl::FrameRate frameRate = 0;
};

struct SourceSequence {
    Vesk::InterfaceRef<ISequence> sequence;
    Sequence* model = nullptr;                  // the concrete model behind `sequence`
    bool video = false, audio = false;          // whether it has a video / an audio track
    std::vector<quorl::TickTime> starts;        // per source: where it begins on the sequence, exactly
    std::vector<quorl::TickTime> lengths;       // per source: how long it plays there
    std::vector<quorl::TickTime> soundLeftOut;  // per source: its sound past its last frame, not placed
};

// Throws std::runtime_error, naming the source, where no source has a stream
// of the kinds asked for, the first video source has no usable frame rate, or
// the first audio source's rate is not a whole number of ticks per sample.
SourceSequence SequenceFromSources(const std::vector<PlaceableSource>& sources, const SourceTracks& tracks = {});

}  // namespace Spindle
