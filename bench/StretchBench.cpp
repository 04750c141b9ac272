// Speed of the time stretch (host/stretch) on generated pink noise: sound
// with no quiet place anywhere, the stretch's hardest and commonest case.
// The sound is cut into independent stretches of PIECE seconds (0: one
// stretch of the whole), each with a key frame every second at RATIO (as a
// picture edit a second would place them), run on THREADS threads (0: all
// this process may use) by RenderAtOnce. Prints the speed as times real time.
// Run by bench/stretch.sh on one core and on all cores.
//
//   stretch_bench [MINUTES=3] [RATIO=0.95] [THREADS=1] [PIECE=10]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "stretch/StretchAtOnce.h"
#include "tessel/Cpus.h"

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kChannels = 2;

// Pink noise: white noise (a fixed seed, so every run stretches the same
// sound) through Paul Kellet's economy filter (-3 dB an octave within
// ±0.5 dB from 40 Hz up), scaled to about -20 dBFS RMS.
std::vector<float> PinkNoise(std::int64_t samples, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> white(-1.0f, 1.0f);
    std::vector<float> x(samples);
    float b0 = 0, b1 = 0, b2 = 0;
    for (auto& v : x) {
        const float w = white(random);
        b0 = 0.99765f * b0 + w * 0.0990460f;
        b1 = 0.96300f * b1 + w * 0.2965164f;
        b2 = 0.57000f * b2 + w * 1.0526913f;
        v = 0.05f * (b0 + b1 + b2 + w * 0.1848f);
    }
    return x;
}

}  // namespace

int main(int argc, char** argv) {
    const double minutes = argc > 1 ? std::atof(argv[1]) : 3.0;
    const double ratio = argc > 2 ? std::atof(argv[2]) : 0.95;
    const unsigned threads = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 1u;
    const double pieceSeconds = argc > 4 ? std::atof(argv[4]) : 10.0;
    const auto total = static_cast<std::int64_t>(minutes * 60.0 * kRate);
    const std::int64_t piece = pieceSeconds > 0 ? static_cast<std::int64_t>(pieceSeconds * kRate) : total;
    if (total <= 0 || piece <= 0) {
        std::fprintf(stderr, "usage: %s [MINUTES=3] [RATIO=0.95] [THREADS=1] [PIECE=10]\n", argv[0]);
        return 2;
    }
    try {
        std::vector<std::vector<float>> source{PinkNoise(total, 1), PinkNoise(total, 2)};
        std::vector<stretch::KeyFrameStretch> stretches;
        std::vector<std::vector<std::vector<float>>> outputs;
        for (std::int64_t start = 0; start < total; start += piece) {
            const std::int64_t length = std::min(piece, total - start);
            stretch::KeyFrameMap map{{0, 0}};
            for (std::int64_t s = kRate; s < length; s += kRate) map.push_back({s, std::llround(static_cast<double>(s) * ratio)});
            map.push_back({length, std::llround(static_cast<double>(length) * ratio)});
            stretches.emplace_back(kChannels, kRate, map);
            outputs.emplace_back(kChannels, std::vector<float>(map.back().output));
        }
        std::vector<stretch::StretchTask> tasks;
        for (std::size_t k = 0; k < stretches.size(); ++k) {
            const std::int64_t start = static_cast<std::int64_t>(k) * piece;
            tasks.push_back({&stretches[k], {source[0].data() + start, source[1].data() + start}, {outputs[k][0].data(), outputs[k][1].data()}});
        }
        const unsigned used = std::min<std::size_t>(threads ? threads : tessel::threads::UsableCpus(), tasks.size());
        const auto begin = std::chrono::steady_clock::now();
        stretch::RenderAtOnce(tasks, threads);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        double energy = 0;  // printed, so that the work cannot be left out
        for (auto& o : outputs)
            for (float v : o[0]) energy += static_cast<double>(v) * v;
        const double seconds = static_cast<double>(total) / kRate;
        std::printf(
            "ratio %.2f: %.0f s of stereo 48 kHz pink noise in %zu stretches of %.0f s on %u threads: %.2f s, %.1fx real time (left RMS %.4f)\n",
            ratio, seconds, tasks.size(), static_cast<double>(piece) / kRate, used, wall, seconds / wall,
            std::sqrt(energy / (seconds * ratio * kRate)));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "stretch_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
