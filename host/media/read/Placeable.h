#pragma once
// The media engine's sources as the sequence library places them on a new
// sequence (Spindle::SequenceFromSources): each source with the extents of
// the streams it was opened with.

#include <memory>
#include <vector>

#include "Spindle/SourceSequence.h"
#include "media/read/Source.h"

namespace media {

Spindle::PlaceableSource Placeable(const std::shared_ptr<Source>& source);
std::vector<Spindle::PlaceableSource> Placeable(const std::vector<std::shared_ptr<Source>>& sources);

}  // namespace media
