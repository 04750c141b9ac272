#pragma once
// Optional on a sequence's video track group: where a render can start
// without decoding pictures before that time, so that a client may render
// parts of the sequence at once, each from its own start, at the cost of no
// more decoding than one pass; and what each such part holds in its readers.

#include <cstdint>
#include <vector>

#include "Vesk/InterfaceRef.h"
#include "quorl/TickTime.h"

namespace Glint {

class IVideoCleanStarts : public Vesk::VeskUnknown {
public:
    static constexpr Vesk::Guid kIID{"87296419-228A-4D46-904B-607E9C672EC6"};
    // Sequence times, ascending and distinct: the start of every clip of the
    // topmost video track shown there, and each of its source's keyframes
    // inside the clip, mapped through the clip's placement. Read from the
    // tracks as they stand at the call.
    virtual std::vector<quorl::TickTime> GetCleanStartTimes() = 0;
    // About the memory a render of the track holds in its readers before it
    // decodes anything (the containers' indexes): the largest of any clip's
    // source, 0 when not known. A client running renders at once pays it
    // for each.
    virtual std::uint64_t GetReaderBytes() = 0;
};

}  // namespace Glint
