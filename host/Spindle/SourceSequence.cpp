/*
 * Lays a list of sources end to end on a new sequence. A first pass picks the sources that supply
 * the picture and sound settings, and these must be settled before the sequence is created. A
 * second pass carries the running position `at` from source to source, placing up to two clips for
 * each and recording its start, length and left-out sound.
 */
#include "Spindle/SourceSequence.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace Spindle {

SourceSequence SequenceFromSources(const std::vector<PlaceableSource>& sources, const SourceTracks& tracks) {
    SequenceSettings settings;
    const PlaceableSource* firstVideo = nullptr;
    const PlaceableSource* firstAudio = nullptr;
    for (const auto& s : sources) {
        if (tracks.video && !firstVideo && s.hasVideo) firstVideo = &s;
        if (tracks.audio && !firstAudio && s.hasAudio) firstAudio = &s;
    }
    if (!firstVideo && !firstAudio) {
        const char* what = tracks.video && tracks.audio ? "neither video nor audio" : tracks.video ? "no video" : "no audio";
        throw std::runtime_error(std::string("the inputs have ") + what);
    }
    if (firstVideo) {
        if (firstVideo->frameRate <= 0) throw std::runtime_error(firstVideo->name + " has no usable frame rate");
        // The source's own rate must be positive even when the caller's rate replaces it.
        settings.frameRate = tracks.frameRate > 0 ? tracks.frameRate : firstVideo->frameRate;
        settings.frameBounds = Brio::Rect{0, 0, firstVideo->width, firstVideo->height};
    }
    if (firstAudio) {
        settings.audioSampleRate = quorl::FrameRateFromFraction(firstAudio->sampleRate, 1);
        settings.audioChannels = static_cast<std::uint32_t>(firstAudio->channels);
        if (settings.audioSampleRate <= 0 || quorl::kTicksPerSecond % firstAudio->sampleRate != 0)
            throw std::runtime_error(firstAudio->name + ": a sample rate of " + std::to_string(firstAudio->sampleRate) + " Hz is not supported");
    }
    SourceSequence b;
    b.sequence = CreateSequence(settings);
    b.model = AsSequence(b.sequence);
    b.video = firstVideo != nullptr;
    b.audio = firstAudio != nullptr;
    if (b.video) b.model->AddTrack(kMediaType_Video);
    if (b.audio) b.model->AddTrack(kMediaType_Audio);
    const quorl::FrameRate grid = b.video ? settings.frameRate : settings.audioSampleRate;
    quorl::TickTime at = quorl::kTime_Zero;
    std::uint64_t link = 1;
    for (const PlaceableSource& info : sources) {
        // A source whose pictures have no extent is placed by its sound alone.
        const bool pictures = b.video && info.hasVideo && info.videoDuration > info.videoStart;
        const quorl::TickTime in = pictures ? info.videoStart : quorl::kTime_Zero;
        // Counted even without an audio track: a sound-only source then places no clip but still
        // takes up its time.
        const quorl::TickTime sound = info.hasAudio ? info.audioDuration : quorl::kTime_Zero;
        const quorl::TickTime length = pictures ? info.videoDuration - in : sound;
        b.starts.push_back(at);
        b.lengths.push_back(length);
        if (pictures) b.model->AddClip(kMediaType_Video, 0, {info.source, in, at, at + length, link});
        b.soundLeftOut.push_back(pictures && b.audio && sound > info.videoDuration ? sound - info.videoDuration : quorl::kTime_Zero);
        const quorl::TickTime soundEnd = pictures ? std::min(sound, info.videoDuration) : sound;
        // Sound that ends at or before the first picture gets no clip.
        if (b.audio && soundEnd > in) b.model->AddClip(kMediaType_Audio, 0, {info.source, in, at, at + (soundEnd - in), link});
        const quorl::TickTime next = at + length;
        quorl::TickTime floor = next;
        floor.AlignToFrame(grid);
        // An end already on the grid is kept, so whole-frame sources abut. At 25 fps an end at
        // 2.01 s floors to 2.00, and the next source starts at 2.04.
        at = floor == next ? next : floor + quorl::TickTime(1, grid);
        // Advances even when nothing was placed, so links keep matching source positions.
        ++link;
    }
    return b;
}

}  // namespace Spindle
