#pragma once
// The action curve the planner benchmarks plan on.

#include <algorithm>
#include <cstddef>
#include <random>
#include <vector>

namespace bench_support {

// A film-like action curve at 60 fps: shots of 2 to 12 s; a quarter of them
// still (0 to 0.4: a locked-off shot, only sensor noise), the rest moving with
// a level that drifts between 1 and 30 plus per-frame jitter (camera and
// subject motion); every new shot opens with a scene cut (one frame of 40 to
// 150); now and then a one-second fade whose values ramp up to 6.
inline std::vector<float> FilmCurve(std::size_t frames, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<float> v;
    v.reserve(frames);
    while (v.size() < frames) {
        const std::size_t shot = 120 + static_cast<std::size_t>(unit(rng) * 600.0f);
        if (!v.empty()) v.push_back(40.0f + 110.0f * unit(rng));
        const float kind = unit(rng);
        float level = 1.0f + 29.0f * unit(rng);
        for (std::size_t i = 0; i < shot && v.size() < frames; ++i) {
            if (kind < 0.25f) {
                v.push_back(0.4f * unit(rng));
            } else if (kind < 0.3f && i < 60) {
                v.push_back(0.1f * static_cast<float>(i) + 0.5f * unit(rng));
            } else {
                level = std::clamp(level + 0.6f * (unit(rng) - 0.5f), 1.0f, 30.0f);
                v.push_back(level * (0.85f + 0.3f * unit(rng)));
            }
        }
    }
    v.resize(frames);
    return v;
}

}  // namespace bench_support
