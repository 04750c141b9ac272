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

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Spindle/ISequence.h"
#include "Vesk/Component.h"

// What a clip plays: a source of the media engine (host/media/read/Source.h). The
// model only holds it for the renderers; it reads nothing of it.
namespace media {
class Source;
}

namespace Spindle {

struct SequenceSettings {
    quorl::FrameRate frameRate = quorl::kFrameRate_25;                  // ticks per video frame
    Brio::Rect frameBounds;                                             // (0, 0, width, height)
    quorl::FrameRate audioSampleRate = quorl::kTicksPerSecond / 48000;  // ticks per audio sample
    std::uint32_t audioChannels = 2;
};

// A key frame of a retimed clip: the source time `source` after the clip's
// in-point plays `timeline` after the clip's start.
struct RetimeKey {
    quorl::TickTime source, timeline;
    bool operator==(const RetimeKey&) const = default;
};

// A retimed clip's key frames, from (0, 0) to (source length, clip length),
// strictly increasing in both; between two the source plays evenly faster
// or slower. Empty: the clip plays its source as it is (sourceIn at start,
// one tick for a tick). Only the sound is retimed (RetimeClip).
using RetimeMap = std::vector<RetimeKey>;

// A snapshot of one clip item, as the renderers read it.
struct ClipPlacement {
    std::shared_ptr<media::Source> source;
    quorl::TickTime sourceIn;  // source time played at `start`
    quorl::TickTime start, end;
    // Clips with the same non-zero link value form one link group across
    // tracks (a file's video and audio); 0 links the clip to nothing.
    std::uint64_t link = 0;
    RetimeMap retime = {};  // empty: not retimed
};

// A snapshot of one transition over a join: [start, end) on the timeline.
// `object` is the transition the module made (queried by the renderers for
// Cantle::IAudioTransition on audio tracks; a cross-dissolve on video tracks).
struct TransitionPlacement {
    quorl::TickTime start, end;
    Vesk::InterfaceRef<Vesk::VeskUnknown> object;
};

// The kinds of track item, as ITrack::GetItemAt and GetItemGroup take them.
enum TrackItemKind : std::int32_t {
    kTrackItemKind_Clip = 1,
    kTrackItemKind_Transition = 2,
};

// One item of a track as the model stores it. A track is a vector of these
// sorted by start; clips never overlap one another, a transition lies over
// the join of the clips around it:
//
//   clip A [0, 10)   transition [9, 11)   clip B [10, 20)
//   |---------A---------|---------B---------|
//                      |T|
struct TrackItemRecord {
    // Unique in its sequence and kept through edits; the item's GetItemValue.
    // EditTrack gives a new id to an item added with id 0.
    std::int64_t id = 0;
    TrackItemKind kind = kTrackItemKind_Clip;
    quorl::TickTime start, end;
    // Clips: what plays (sourceIn at start) and the link group.
    std::shared_ptr<media::Source> source;
    quorl::TickTime sourceIn;
    std::uint64_t link = 0;
    RetimeMap retime;  // clips: empty, or how the clip is retimed (RetimeClip)
    // Transitions: the transition object (see TransitionPlacement).
    Vesk::InterfaceRef<Vesk::VeskUnknown> object;
};

class Sequence;
class TrackStore;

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
    // Every item of a track (clips and transitions), sorted by start.
    virtual std::vector<TrackItemRecord> Items(const Brio::MediaType& type, std::size_t track) const = 0;
    // Where the track's last clip ends (0 for a track without clips).
    virtual quorl::TickTime TrackEnd(const Brio::MediaType& type, std::size_t track) const = 0;
    // Runs `edit` on a copy of a track's items under the sequence's lock and
    // stores the result if it is still a valid track: sorted by start, every
    // item with end > start, no two clips overlapping, ids unique. Otherwise
    // throws std::logic_error and the track stays as it was. `edit` must not
    // call back into the sequence.
    virtual void EditTrack(const Brio::MediaType& type, std::size_t track, const std::function<void(std::vector<TrackItemRecord>&)>& edit) = 0;
    // The same without the copy, for edits that cannot leave the track
    // invalid: `edit` works on the track itself and checks what it needs
    // before it changes anything (adding an item where it fits, shortening a
    // clip to insert its other half). The track is checked afterwards all the
    // same; a track the edit broke is a fault of the edit (std::logic_error,
    // the track left as the edit made it). New items get ids as with EditTrack.
    virtual void EditTrackInPlace(const Brio::MediaType& type, std::size_t track, const std::function<void(std::vector<TrackItemRecord>&)>& edit) = 0;
    // For edits that change a few items in place (a split, a ripple, a trim,
    // an added transition): `edit` works on the track's store
    // (Spindle/TrackStore.h) and checks what it needs before it changes
    // anything. Afterwards only the neighbourhood of what the store noted as
    // changed is checked, as EditTrackInPlace checks the whole track (the
    // whole track when the edit took the store's Vector()). New items get ids
    // as with EditTrack. The cost is that of the edit, not of the track.
    virtual void EditTrackLocally(const Brio::MediaType& type, std::size_t track, const std::function<void(TrackStore&)>& edit) = 0;
    // Track operations throw std::out_of_range for a media type other than
    // video and audio or a track index past the end, and AddClip
    // std::invalid_argument for an empty or overlapping clip.
};

// A new, empty sequence (a video and an audio group, no tracks). Start time is
// 0; the end time is the latest clip end over all tracks.
Vesk::InterfaceRef<ISequence> CreateSequence(const SequenceSettings& settings);
// The concrete model behind an ISequence made by CreateSequence, or null.
// The pointer is valid while the sequence lives.
Sequence* AsSequence(const Vesk::InterfaceRef<ISequence>& sequence);

// Throws std::invalid_argument unless `map` is a retime map (see RetimeMap):
// at least two key frames, from (0, 0), each later than the one before in
// both times.
void CheckRetimeMap(const RetimeMap& map);

// Retimes the clip with id `clipId` on a track of the audio group: it then
// plays its source from its in-point over map.back().source, by `map`, and
// ends at its start + map.back().timeline. Throws std::invalid_argument for
// a map CheckRetimeMap refuses or a clip of another group, std::logic_error
// when there is no such clip or the clip would overlap the next one (the
// track then stays as it was).
void RetimeClip(Sequence& sequence, std::size_t track, std::int64_t clipId, RetimeMap map);

// Extension points: other host libraries make a sequence, or its track group
// of one media type, answer more interface ids without this library knowing
// them. A sequence (or group) first answers its own ids; for any other id it
// asks the factory registered for it, once per sequence (and media type),
// keeps the object for the sequence's life and answers with the object's own
// query for that id. The object therefore must answer that id itself, and it
// may refer back to `seq` (which outlives it) but must not hold a counted
// reference to the sequence. A factory may return an empty reference (the id
// is then not answered); registering an id again replaces its factory for
// sequences that have not asked it yet. Any thread.
using SequenceExtension = std::function<Vesk::InterfaceRef<Vesk::VeskUnknown>(Sequence& seq)>;
using TrackGroupExtension = std::function<Vesk::InterfaceRef<Vesk::VeskUnknown>(Sequence& seq, const Brio::MediaType& type)>;
void RegisterSequenceExtension(const Vesk::Guid& iid, SequenceExtension factory);
void RegisterTrackGroupExtension(const Vesk::Guid& iid, TrackGroupExtension factory);
// The same for the track references that GetTrack hands out (`track` is the
// track's index in its group). A track reference is a short-lived view, so
// the object lives as long as that reference, not the sequence's life.
using TrackExtension = std::function<Vesk::InterfaceRef<Vesk::VeskUnknown>(Sequence& seq, const Brio::MediaType& type, std::size_t track)>;
void RegisterTrackExtension(const Vesk::Guid& iid, TrackExtension factory);

// For the editing side: where an item view made by GetItemAt lives, and the
// link value behind a group made by GetItemGroup. False / 0 for objects this
// library did not make.
struct TrackItemLocation {
    Sequence* sequence = nullptr;
    Brio::MediaType type;
    std::size_t track = 0;
    std::int64_t id = 0;
};
bool LocateTrackItem(const Vesk::InterfaceRef<ITrackItem>& item, TrackItemLocation* out);
std::uint64_t GroupLinkValue(const Vesk::InterfaceRef<ITrackItemGroup>& group);

}  // namespace Spindle
