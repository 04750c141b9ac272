#pragma once
// The sequence back-end as the module sees it: a sequence holds one track group
// per media type; a group holds tracks; a track holds items placed on the timeline.

#include <cstdint>

#include "Brio/MediaType.h"
#include "Vesk/InterfaceRef.h"
#include "quorl/TickTime.h"

namespace Spindle {

inline constexpr Brio::MediaType kMediaType_Video = Brio::kMediaType_Video;
inline constexpr Brio::MediaType kMediaType_Audio = Brio::kMediaType_Audio;

// An item on a track: a clip (kind 1) or a transition.
class ITrackItem : public Vesk::VeskUnknown {
public:
    static constexpr Vesk::Guid kIID{"8C1A44D2-2B7E-4F61-9D0A-6E35B1C2D304"};
    virtual bool IsEditable() = 0;
    // Opaque value handed back to the editing actions.
    virtual std::int64_t GetItemValue() = 0;
    virtual quorl::TickTime GetStart() = 0;
    virtual quorl::TickTime GetEnd() = 0;
};

// Items linked across tracks (a clip's video and audio).
class ITrackItemGroup : public Vesk::VeskUnknown {
public:
    static constexpr Vesk::Guid kIID{"8C1A44D2-2B7E-4F61-9D0A-6E35B1C2D305"};
    virtual std::uint64_t GetItemCount() = 0;
};

class ITrack : public Vesk::VeskUnknown {
public:
    static constexpr Vesk::Guid kIID{"8C1A44D2-2B7E-4F61-9D0A-6E35B1C2D301"};
    // The item covering time t (kind 1: clip items), or empty.
    virtual Vesk::InterfaceRef<ITrackItem> GetItemAt(std::int32_t kind, const quorl::TickTime& t) = 0;
};

class ITrackGroup : public Vesk::VeskUnknown {
public:
    static constexpr Vesk::Guid kIID{"8C1A44D2-2B7E-4F61-9D0A-6E35B1C2D302"};
    virtual std::uint64_t GetTrackCount() = 0;
    // Empty for an index past the end.
    virtual Vesk::InterfaceRef<ITrack> GetTrack(std::uint64_t index) = 0;
};

class ISequence : public Vesk::VeskUnknown {
public:
    static constexpr Vesk::Guid kIID{"8C1A44D2-2B7E-4F61-9D0A-6E35B1C2D303"};
    // The track group of a media type (every sequence has a video and an audio group).
    virtual Vesk::InterfaceRef<ITrackGroup> GetTrackGroup(const Brio::MediaType& type) = 0;
    virtual void GetFrameBounds(Brio::Rect* out) = 0;
    // Ticks per video frame / per audio sample.
    virtual quorl::FrameRate GetFrameRate() = 0;
    virtual quorl::FrameRate GetAudioFrameRate() = 0;
    virtual quorl::TickTime GetStartTime() = 0;
    virtual quorl::TickTime GetEndTime() = 0;
    virtual std::int32_t GetRenderHint() = 0;
    // The link group of a track item (items linked across tracks), or empty.
    virtual Vesk::InterfaceRef<ITrackItemGroup> GetItemGroup(const Vesk::InterfaceRef<ITrackItem>& item, std::int32_t kind) = 0;
};

}  // namespace Spindle
