#include "fit/SoundStretch.h"

#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "Spindle/ISequence.h"
#include "fit/PictureKeys.h"
#include "stretch/KeyFrameStretch.h"

namespace app::fit {

namespace {

using quorl::TickTime;

// Key frames where the kept ranges (sequence times, as the inputs play one
// after another: `original` tells which source plays them) begin and end,
// each at the time its picture shows: the picture is not edited inside, so
// its sound plays there as recorded.
void AddKeptKeys(std::map<const media::Source*, Keys>& keysOf, const std::vector<Spindle::ClipPlacement>& video,
                 const std::vector<Spindle::TrackItemRecord>& original, const std::vector<Snugfit::KeptRange>& kept) {
    const auto shownAt = [&](const media::Source* source, TickTime s) -> std::optional<TickTime> {
        for (const Spindle::ClipPlacement& c : video)
            if (c.source.get() == source && c.sourceIn <= s && s <= c.sourceIn + (c.end - c.start)) return c.start + (s - c.sourceIn);
        return std::nullopt;
    };
    for (const Snugfit::KeptRange& k : kept)
        for (const Spindle::TrackItemRecord& a : original) {
            const TickTime from = std::max(k.start, a.start), to = std::min(k.end, a.end);
            if (!(to > from)) continue;
            const auto found = keysOf.find(a.source.get());
            if (found == keysOf.end()) continue;
            Keys& keys = found->second;
            for (const TickTime u : {from, to}) {
                const TickTime s = a.sourceIn + (u - a.start);
                const auto t = shownAt(a.source.get(), s);
                const auto next = std::upper_bound(keys.begin(), keys.end(), s, [](TickTime x, const Spindle::RetimeKey& k) { return x < k.source; });
                if (!t || next == keys.begin() || next == keys.end() || (next - 1)->source == s) continue;
                // Left out where an edit lies so near that the span between would
                // be stretched further than the stretch takes: the sound is then
                // stretched a little into the range instead.
                const auto fits = [](const Spindle::RetimeKey& x, const Spindle::RetimeKey& y) {
                    const double r = (y.timeline - x.timeline).ToSeconds() / (y.source - x.source).ToSeconds();
                    return r >= stretch::kMinSpanRatio && r <= stretch::kMaxSpanRatio;
                };
                const Spindle::RetimeKey key{s, *t};
                if (fits(*(next - 1), key) && fits(key, *next)) keys.insert(next, key);
            }
        }
}

// Without pictures: sequence time to output time, the kept ranges one for
// one and the rest evenly faster or slower to end at `end`.
Keys EvenKeys(TickTime sourceDuration, TickTime end, const std::vector<Snugfit::KeptRange>& kept) {
    TickTime held;
    for (const Snugfit::KeptRange& k : kept) held += k.end - k.start;
    if (!(sourceDuration > held) || !(end > held))
        throw std::runtime_error("--sound stretch: the kept ranges (--keep) leave no sound to stretch to the target");
    Keys keys{{TickTime(0), TickTime(0)}};
    TickTime free;  // sequence time outside the kept ranges before this one
    TickTime last;  // where the previous kept range ended
    for (const Snugfit::KeptRange& k : kept) {
        free += k.start - last;
        const TickTime at = Scale(TickTime(0), end - held, free, sourceDuration - held) + (k.start - free);
        AddKey(keys, {k.start, at});
        AddKey(keys, {k.end, at + (k.end - k.start)});
        last = k.end;
    }
    AddKey(keys, {sourceDuration, end});
    return keys;
}

}  // namespace

SoundClips TakeSoundClips(const Spindle::Sequence& sequence) {
    SoundClips clips(sequence.TrackCount(Spindle::kMediaType_Audio));
    for (std::size_t t = 0; t < clips.size(); ++t)
        for (const Spindle::TrackItemRecord& r : sequence.Items(Spindle::kMediaType_Audio, t))
            if (r.kind == Spindle::kTrackItemKind_Clip) clips[t].push_back(r);
    return clips;
}

StretchedSound StretchSoundToPictures(Spindle::Sequence& sequence, const SoundClips& original,
                                      const std::vector<std::shared_ptr<media::Source>>& sources, TickTime sourceDuration, TickTime end,
                                      const std::vector<Snugfit::KeptRange>& kept) {
    StretchedSound out;
    const bool pictures = sequence.TrackCount(Spindle::kMediaType_Video) > 0 && !sequence.Clips(Spindle::kMediaType_Video, 0).empty();
    const std::vector<Spindle::ClipPlacement> video = pictures ? sequence.Clips(Spindle::kMediaType_Video, 0) : std::vector<Spindle::ClipPlacement>{};
    std::map<const media::Source*, Keys> keysOf = PictureKeys(video);
    if (pictures && !original.empty()) AddKeptKeys(keysOf, video, original.front(), kept);
    const Keys even = pictures ? Keys{} : EvenKeys(sourceDuration, end, kept);
    const auto inputOf = [&](const media::Source* s) {
        for (std::size_t k = 0; k < sources.size(); ++k)
            if (sources[k].get() == s) return k;
        return std::size_t{0};
    };
    for (std::size_t t = 0; t < original.size(); ++t) {
        std::vector<Spindle::TrackItemRecord> track;
        for (const Spindle::TrackItemRecord& a : original[t]) {
            const TickTime length = a.end - a.start;
            Keys keys;
            if (pictures) {
                const auto found = keysOf.find(a.source.get());
                if (found == keysOf.end())
                    throw std::runtime_error(
                        "'" + a.source->Info().name +
                        "': its sound has no pictures to follow (--sound stretch stretches the sound of inputs with pictures, or "
                        "of sound only)");
                keys = found->second;
            } else {
                for (const Spindle::RetimeKey& k : even) keys.push_back({a.sourceIn + (k.source - a.start), k.timeline});
            }
            // The sound the pictures cover (the sound past the last picture is not placed).
            const TickTime lo = std::max(a.sourceIn, keys.front().source), hi = std::min(a.sourceIn + length, keys.back().source);
            if (!(hi > lo)) continue;
            const TickTime start = PlaysAt(keys, lo), stop = std::min(PlaysAt(keys, hi), end);
            if (!(stop > start)) continue;
            Spindle::RetimeMap map{{TickTime(0), TickTime(0)}};
            for (const Spindle::RetimeKey& k : keys)
                if (k.source > lo && k.source < hi && k.timeline - start > map.back().timeline && k.timeline < stop)
                    map.push_back({k.source - lo, k.timeline - start});
            map.push_back({hi - lo, stop - start});
            Spindle::CheckRetimeMap(map);
            if (t == 0)
                for (std::size_t k = 1; k < map.size(); ++k)
                    if (map[k].source - map[k - 1].source != map[k].timeline - map[k - 1].timeline)
                        out.stretches.push_back({inputOf(a.source.get()), lo + map[k - 1].source, lo + map[k].source, start + map[k - 1].timeline,
                                                 start + map[k].timeline});
            Spindle::TrackItemRecord r = a;
            r.id = 0;
            r.start = start;
            r.end = stop;
            r.sourceIn = lo;
            r.retime = std::move(map);
            track.push_back(std::move(r));
        }
        sequence.EditTrack(Spindle::kMediaType_Audio, t, [&](std::vector<Spindle::TrackItemRecord>& items) { items = track; });
    }
    if (pictures) {
        // The extremes lie at the ends of each run of pictures: at its first frame and its last.
        const quorl::FrameRate frame = sequence.Settings().frameRate;
        double early = 0.0, late = 0.0;
        const auto note = [&](const Keys& keys, TickTime source, TickTime shown) {
            const double d = (PlaysAt(keys, source) - shown).ToSeconds() * 1000.0;
            early = std::max(early, -d);
            late = std::max(late, d);
        };
        for (const Spindle::ClipPlacement& c : video) {
            const Keys& keys = keysOf.at(c.source.get());
            note(keys, c.sourceIn, c.start);
            if (c.end - c.start > TickTime(frame)) note(keys, c.sourceIn + (c.end - c.start) - TickTime(frame), c.end - TickTime(frame));
        }
        out.lipSync = LipSync{early, late};
    }
    return out;
}

}  // namespace app::fit
