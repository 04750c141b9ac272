#pragma once
// The host's sequence model: the single truth of what plays when.
//
//   Sequence ── video TrackGroup ── Track 0..n ── items in timeline order
//            └─ audio TrackGroup ── Track 0..n ── items
//
// A clip item names a media source and a source in-point and is placed on the
// timeline at [start, end): at timeline time t in that range it plays source
// time sourceIn + (t - start). A transition item covers a join between two
// clips of its track over [start, end).
//
// The module sees only the interfaces of ISequence.h (and the editing and
// render interfaces other headers add); the host application and the
// renderers use the concrete model below. Every read and edit takes the
// sequence's mutex, so renderers on their own threads see a consistent track.

#include <memory>
#include <mutex>
#include <vector>

#include "Spindle/ISequence.h"
#include "Vesk/Component.h"
#include "media/Source.h"

namespace Spindle {

struct SequenceSettings {
    quorl::FrameRate frameRate = quorl::kFrameRate_25;  // ticks per video frame
    Brio::Rect frameBounds;                             // (0, 0, width, height)
    quorl::FrameRate audioSampleRate = quorl::kTicksPerSecond / 48000;  // ticks per audio sample
    std::uint32_t audioChannels = 2;
};

// A snapshot of one clip item, as the renderers read it.
struct ClipPlacement {
    std::shared_ptr<media::Source> source;
    quorl::TickTime sourceIn;  // source time played at `start`
    quorl::TickTime start, end;
};

// A snapshot of one transition over a join: [start, end) on the timeline.
// `object` is the transition the module made (queried by the renderers for
// Cantle::IAudioTransition on audio tracks; a cross-dissolve on video tracks).
struct TransitionPlacement {
    quorl::TickTime start, end;
    Vesk::InterfaceRef<Vesk::VeskUnknown> object;
};

class Sequence;

// Concrete access for the host (application, renderers, exporter, tests).
// Obtain it from an ISequence with AsSequence.
class Sequence {
public:
    static constexpr Vesk::Guid kClassID{"8C1A44D2-2B7E-4F61-9D0A-6E35B1C2D3FF"};
    virtual ~Sequence() = default;

    virtual const SequenceSettings& Settings() const = 0;
    virtual std::size_t AddTrack(const Brio::MediaType& type) = 0;  // returns its index
    virtual std::size_t TrackCount(const Brio::MediaType& type) const = 0;
    // Appends a clip to a track; clips of a track must not overlap.
    virtual void AddClip(const Brio::MediaType& type, std::size_t track, const ClipPlacement& clip) = 0;
    // Timeline-ordered snapshots.
    virtual std::vector<ClipPlacement> Clips(const Brio::MediaType& type, std::size_t track) const = 0;
    virtual std::vector<TransitionPlacement> Transitions(const Brio::MediaType& type, std::size_t track) const = 0;
};

// A new, empty sequence (a video and an audio group, no tracks). Start time is
// 0; the end time is the latest clip end over all tracks.
Vesk::InterfaceRef<ISequence> CreateSequence(const SequenceSettings& settings);
// The concrete model behind an ISequence made by CreateSequence, or null.
Sequence* AsSequence(const Vesk::InterfaceRef<ISequence>& sequence);

}  // namespace Spindle
