/*
 * Flattens an opened source's SourceInfo into the record a sequence is built from; the list
 * overload does so for each entry, keeping order and duplicates. Pointers must not be null, since
 * Info() is called on them unchecked.
 */
#include "media/read/Placeable.h"

namespace media {

Spindle::PlaceableSource Placeable(const std::shared_ptr<Source>& source) {
    const SourceInfo& info = source->Info();
    Spindle::PlaceableSource p;
    p.source = source;
    p.name = info.name;
    p.hasVideo = info.hasVideo;
    p.frameRate = info.frameRate;
    p.width = info.width;
    p.height = info.height;
    // Both are points in source time, not start and length: pictures from 2 s to 10 s give 2 and
    // 10.
    p.videoStart = info.videoStart;
    p.videoDuration = info.videoDuration;
    p.hasAudio = info.hasAudio;
    p.sampleRate = info.sampleRate;
    p.channels = info.channels;
    p.audioDuration = info.audioDuration;
    return p;
}

std::vector<Spindle::PlaceableSource> Placeable(const std::vector<std::shared_ptr<Source>>& sources) {
    std::vector<Spindle::PlaceableSource> out;
    out.reserve(sources.size());
    for (const auto& s : sources) out.push_back(Placeable(s));
    return out;
}

}  // namespace media
