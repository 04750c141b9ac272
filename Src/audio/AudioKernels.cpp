#include "audio/AudioKernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace Snugfit {

namespace audio_kernels {

namespace {

// Adds a sample's value to a running sum: in double to the stored single-
// precision sum, or in fixed point.
inline void AddTo(float& sum, double value, double /*ifNaN*/) { sum = static_cast<float>(value + static_cast<double>(sum)); }
inline void AddTo(RunningSum& sum, double value, double ifNaN) { sum += SumUnits(value, ifNaN); }

template <class Sum>
void AppendAnalysisTo(const Cantle::AudioBuffer& buffer, boost::circular_buffer<float>& levels, boost::circular_buffer<Sum>& levelSums,
                      boost::circular_buffer<Sum>& energySums) {
    const std::int64_t n = buffer.GetUseSize();
    const std::uint32_t channels = buffer.GetChannelCount();
    const float* c0 = channels > 0 ? buffer.GetChannel(0) : nullptr;
    const float* c1 = channels > 1 ? buffer.GetChannel(1) : c0;
    Sum levelSum = levelSums.empty() ? Sum() : levelSums.back();
    Sum energySum = energySums.empty() ? Sum() : energySums.back();
    for (std::int64_t k = 0; k < n; ++k) {
        const float x0 = c0 ? c0[k] : 0.0f;
        const float x1 = c1 ? c1[k] : 0.0f;
        const float level = x0 + x1;
        const float sq0 = x0 * x0;
        const float sq1 = x1 * x1;
        const double energy = static_cast<double>(sq0) + static_cast<double>(sq1);
        AddTo(levelSum, static_cast<double>(level), 0.0);
        AddTo(energySum, energy, kSumLimit);
        levels.push_back(level);
        levelSums.push_back(levelSum);
        energySums.push_back(energySum);
    }
}

}  // namespace

void AppendAnalysis(const Cantle::AudioBuffer& buffer, boost::circular_buffer<float>& levels, boost::circular_buffer<float>& levelSums,
                    boost::circular_buffer<float>& energySums) {
    AppendAnalysisTo(buffer, levels, levelSums, energySums);
}
void AppendAnalysis(const Cantle::AudioBuffer& buffer, boost::circular_buffer<float>& levels, boost::circular_buffer<RunningSum>& levelSums,
                    boost::circular_buffer<RunningSum>& energySums) {
    AppendAnalysisTo(buffer, levels, levelSums, energySums);
}

CorrelationSums CorrelationSumsAt(const float* x, const float* y, std::int64_t n, float m1, float m2) {
    return CorrelationSumsOf([x](std::int64_t k) { return x[k]; }, [y](std::int64_t k) { return y[k]; }, n, m1, m2);
}

namespace {
typedef float V8 __attribute__((vector_size(32)));
}  // namespace

// Lane l of vector v covers lag L0 + 8v + 7 - l: its samples p[k - lag] are then
// contiguous in memory, in lane order, and one unaligned load feeds 8 lags.
// Each lane forms dy, dy*dy, dx*dy and the two sums with the same single
// operations, in the same order, as CorrelationSumsAt (-ffp-contract=off, no
// FMA in the clones), so every lane is bit-identical to the scalar sums.
namespace {
inline __attribute__((always_inline)) void CorrelateLagBlockBody(const float* xCentered, const float* p, std::int64_t L0, int lanes, std::int64_t n,
                                                                 float m2, float* sxy, float* syy) {
    const V8 vm2 = {m2, m2, m2, m2, m2, m2, m2, m2};
    for (int b = 0; b < lanes; b += kLagBlock) {
        // Four vectors of eight lags, held in named registers.
        V8 xy0 = {}, xy1 = {}, xy2 = {}, xy3 = {};
        V8 yy0 = {}, yy1 = {}, yy2 = {}, yy3 = {};
        const float* base = p - (L0 + b + 7);
        for (std::int64_t k = 0; k < n; ++k) {
            const float xk = xCentered[k];
            const V8 vx = {xk, xk, xk, xk, xk, xk, xk, xk};
            V8 d0, d1, d2, d3;
            // Unaligned loads; vector v starts 8 lags (samples) further back.
            std::memcpy(&d0, base + k, sizeof d0);
            std::memcpy(&d1, base + k - 8, sizeof d1);
            std::memcpy(&d2, base + k - 16, sizeof d2);
            std::memcpy(&d3, base + k - 24, sizeof d3);
            d0 -= vm2;
            d1 -= vm2;
            d2 -= vm2;
            d3 -= vm2;
            xy0 += vx * d0;
            xy1 += vx * d1;
            xy2 += vx * d2;
            xy3 += vx * d3;
            yy0 += d0 * d0;
            yy1 += d1 * d1;
            yy2 += d2 * d2;
            yy3 += d3 * d3;
        }
        const V8* xy[4] = {&xy0, &xy1, &xy2, &xy3};
        const V8* yy[4] = {&yy0, &yy1, &yy2, &yy3};
        for (int v = 0; v < 4; ++v)
            for (int l = 0; l < 8; ++l) {
                sxy[b + 8 * v + 7 - l] = (*xy[v])[l];
                syy[b + 8 * v + 7 - l] = (*yy[v])[l];
            }
    }
}

inline __attribute__((always_inline)) std::int64_t EarliestSmallestDifferenceBody(const float* q, const float* p, std::int64_t n, float* smallest) {
    const float inf = std::numeric_limits<float>::infinity();
    const V8 vinf = {inf, inf, inf, inf, inf, inf, inf, inf};
    const V8 zero = {};
    V8 m = vinf;
    std::int64_t j = 0;
    for (; j + 8 <= n; j += 8) {
        V8 a, b;
        std::memcpy(&a, q + j, sizeof a);
        std::memcpy(&b, p + j, sizeof b);
        const V8 e = a - b;
        const V8 v = e >= zero ? e : vinf;  // NaN compares false
        m = v < m ? v : m;
    }
    float best = inf;
    for (int l = 0; l < 8; ++l) best = m[l] < best ? m[l] : best;
    for (; j < n; ++j) {
        const float e = q[j] - p[j];
        if (e >= 0.0f && e < best) best = e;
    }
    if (!(best < inf)) return -1;
    for (std::int64_t k = 0; k < n; ++k)
        if (q[k] - p[k] == best) {
            *smallest = q[k] - p[k];
            return k;
        }
    return -1;
}

inline __attribute__((always_inline)) std::int64_t EarliestSmallestDifferenceBody(const RunningSum* q, const RunningSum* p, std::int64_t n,
                                                                                  std::int64_t* smallest) {
    typedef std::uint64_t U4 __attribute__((vector_size(32)));
    typedef std::int64_t I4 __attribute__((vector_size(32)));
    constexpr std::int64_t kNone = INT64_MAX;
    const I4 none = {kNone, kNone, kNone, kNone};
    const I4 zero = {};
    I4 m = none;
    std::int64_t j = 0;
    for (; j + 4 <= n; j += 4) {
        U4 a, b;
        std::memcpy(&a, q + j, sizeof a);
        std::memcpy(&b, p + j, sizeof b);
        const I4 e = (I4)(a - b);
        const I4 v = e >= zero ? e : none;
        m = v < m ? v : m;
    }
    std::int64_t best = kNone;
    for (int l = 0; l < 4; ++l) best = m[l] < best ? m[l] : best;
    for (; j < n; ++j) {
        const std::int64_t e = SumDifference(q[j], p[j]);
        if (e >= 0 && e < best) best = e;
    }
    // kNone itself is a total no window reaches.
    if (best == kNone) return -1;
    for (std::int64_t k = 0; k < n; ++k)
        if (SumDifference(q[k], p[k]) == best) {
            *smallest = best;
            return k;
        }
    return -1;
}

// The same bodies compiled for AVX2 (8 lanes per instruction, still no FMA)
// and for the baseline, chosen once at run time. Plain functions rather than
// ifunc clones: an ifunc resolver runs before the sanitizers' runtimes start.
__attribute__((target("avx2"))) void CorrelateLagBlockAvx2(const float* x, const float* p, std::int64_t L0, int lanes, std::int64_t n, float m2,
                                                           float* sxy, float* syy) {
    CorrelateLagBlockBody(x, p, L0, lanes, n, m2, sxy, syy);
}
void CorrelateLagBlockBase(const float* x, const float* p, std::int64_t L0, int lanes, std::int64_t n, float m2, float* sxy, float* syy) {
    CorrelateLagBlockBody(x, p, L0, lanes, n, m2, sxy, syy);
}
__attribute__((target("avx2"))) std::int64_t EarliestSmallestDifferenceAvx2(const float* q, const float* p, std::int64_t n, float* smallest) {
    return EarliestSmallestDifferenceBody(q, p, n, smallest);
}
std::int64_t EarliestSmallestDifferenceBase(const float* q, const float* p, std::int64_t n, float* smallest) {
    return EarliestSmallestDifferenceBody(q, p, n, smallest);
}
__attribute__((target("avx2"))) std::int64_t EarliestSmallestDifferenceAvx2(const RunningSum* q, const RunningSum* p, std::int64_t n,
                                                                            std::int64_t* smallest) {
    return EarliestSmallestDifferenceBody(q, p, n, smallest);
}
std::int64_t EarliestSmallestDifferenceBase(const RunningSum* q, const RunningSum* p, std::int64_t n, std::int64_t* smallest) {
    return EarliestSmallestDifferenceBody(q, p, n, smallest);
}
bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

}  // namespace

void CorrelateLagBlock(const float* xCentered, const float* p, std::int64_t L0, int lanes, std::int64_t n, float m2, float* sxy, float* syy) {
    (HasAvx2() ? CorrelateLagBlockAvx2 : CorrelateLagBlockBase)(xCentered, p, L0, lanes, n, m2, sxy, syy);
}

float PeakSafeMix(const float* outgoing, const float* incoming, std::int64_t n, float start) {
    // NaN or a negative correlation starts from constant power: a negative
    // mix lifts both gains above the constant-power pair.
    float mix = start > 0.0f ? std::min(start, 1.0f) : 0.0f;
    if (n <= 0) return mix;
    float limit = 0.0f;
    for (std::int64_t k = 0; k < n; ++k) limit = std::max(limit, std::max(std::fabs(outgoing[k]), std::fabs(incoming[k])));
    // A lift within 1 % (0.09 dB) counts as none: the sampled peaks of the
    // sides fall short of their true peaks by about as much, and a blend that
    // shifts the phase may land a sample nearer its true peak.
    limit *= 1.01f;
    // The two laws' gains at each sample, as the crossfade forms them.
    const float halfPi = 1.5707963f;
    auto peakAt = [&](float m) {
        float peak = 0.0f;
        for (std::int64_t k = 0; k < n; ++k) {
            const float t = static_cast<float>(k) / static_cast<float>(n);
            const float x = t * halfPi;
            const float in = std::sin(x) * (1.0f - m) + m * t;
            const float out = std::cos(x) * (1.0f - m) + (1.0f - t) * m;
            peak = std::max(peak, std::fabs(out * outgoing[k] + in * incoming[k]));
        }
        return peak;
    };
    constexpr int kSteps = 16;
    int step = static_cast<int>(std::floor(mix * kSteps));
    while (mix < 1.0f && peakAt(mix) > limit) {
        ++step;
        mix = step >= kSteps ? 1.0f : static_cast<float>(step) / kSteps;
    }
    return mix;
}

std::int64_t EarliestSmallestDifference(const float* q, const float* p, std::int64_t n, float* smallest) {
    return HasAvx2() ? EarliestSmallestDifferenceAvx2(q, p, n, smallest) : EarliestSmallestDifferenceBase(q, p, n, smallest);
}
std::int64_t EarliestSmallestDifference(const RunningSum* q, const RunningSum* p, std::int64_t n, std::int64_t* smallest) {
    return HasAvx2() ? EarliestSmallestDifferenceAvx2(q, p, n, smallest) : EarliestSmallestDifferenceBase(q, p, n, smallest);
}

}  // namespace audio_kernels

}  // namespace Snugfit
