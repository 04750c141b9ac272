/*
 * Turns a track's clips into key frames for each source and interpolates between them. PictureKeys
 * builds each list through AddKey, which keeps source and timeline times strictly increasing;
 * PlaysAt relies on that order for its search and for a nonzero divisor in Scale.
 */
#include "fit/PictureKeys.h"

#include <algorithm>

namespace app::fit {

using quorl::TickTime;

TickTime Scale(TickTime a, TickTime b, TickTime num, TickTime den) {
    const __int128 d = static_cast<__int128>((b - a).GetTicks()) * num.GetTicks();
    // Halves round away from zero, given a positive den: 10 x 1 / 4 gives 3, and -10 gives -3.
    const __int128 q = d >= 0 ? (d + den.GetTicks() / 2) / den.GetTicks() : -((-d + den.GetTicks() / 2) / den.GetTicks());
    return a + TickTime(static_cast<std::int64_t>(q));
}

TickTime PlaysAt(const Keys& keys, TickTime s) {
    // The list must not be empty; these two returns also guarantee a key on both sides of s below.
    if (s <= keys.front().source) return keys.front().timeline - (keys.front().source - s);
    if (s >= keys.back().source) return keys.back().timeline + (s - keys.back().source);
    const auto next = std::upper_bound(keys.begin(), keys.end(), s, [](TickTime t, const Spindle::RetimeKey& k) { return t < k.source; });
    const auto prev = next - 1;
    return Scale(prev->timeline, next->timeline, s - prev->source, next->source - prev->source);
}

void AddKey(Keys& keys, Spindle::RetimeKey k) {
    if (!keys.empty() && k.source <= keys.back().source) {
        keys.back().timeline = std::max(keys.back().timeline, k.timeline);
        return;
    }
    if (!keys.empty() && k.timeline <= keys.back().timeline) return;
    keys.push_back(k);
}

std::map<const media::Source*, Keys> PictureKeys(const std::vector<Spindle::ClipPlacement>& clips) {
    std::map<const media::Source*, Keys> keys;
    for (std::size_t i = 0; i < clips.size(); ++i) {
        const Spindle::ClipPlacement& c = clips[i];
        Keys& k = keys[c.source.get()];
        if (i == 0 || clips[i - 1].source != c.source) AddKey(k, {c.sourceIn, c.start});
        TickTime source = c.sourceIn + (c.end - c.start);
        // After a clip showing source 0 to 10, a next clip from 15 keys 10, and one from 7 keys 7.
        if (i + 1 < clips.size() && clips[i + 1].source == c.source) source = std::min(source, clips[i + 1].sourceIn);
        AddKey(k, {source, c.end});
    }
    return keys;
}

}  // namespace app::fit
