#pragma once
// The numeric kernels of the sound aligner, on plain arrays: the per-sample
// analysis and its running sums (in single precision or in fixed point), the
// correlation of the two sides of a join (several lags at once in SIMD
// lanes), the earliest smallest energy of a stretch of candidates, and the
// peak-safe mix of a crossfade. The SIMD kernels are compiled for AVX2 and
// for the baseline and chosen once at run time; both give the same bits as
// the plain loops.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include <boost/circular_buffer.hpp>

#include "Cantle/AudioBuffer.h"

namespace Snugfit {

// The numeric kernels of the aligner, on plain arrays.
namespace audio_kernels {

// A running sum of per-sample values, in units of kSumUnit, modulo 2^64. Each
// value is truncated to the unit and held within +-kSumLimit (a NaN counts as the
// loudest energy and as no level), so the difference of two sums is the exact
// total of the rounded values between them as long as that total lies within
// +-2^63 units (2^23 samples at the limit, far beyond any window).
using RunningSum = std::uint64_t;
inline constexpr double kSumUnit = 0x1p-32;
inline constexpr double kSumLimit = 256.0;
// `value` in units (truncated), within the limit.
inline RunningSum SumUnits(double value, double ifNaN) {
    // Ordinary sound takes the first branch; NaN fails both comparisons.
    if (!(value > -kSumLimit && value < kSumLimit)) value = value >= kSumLimit ? kSumLimit : (value <= -kSumLimit ? -kSumLimit : ifNaN);
    // Within the limit the count fits 41 bits; a negative count wraps.
    return static_cast<RunningSum>(static_cast<std::int64_t>(value * (1.0 / kSumUnit)));
}
// The total between two running sums, in units.
inline std::int64_t SumDifference(RunningSum later, RunningSum earlier) { return static_cast<std::int64_t>(later - earlier); }

// Appends, for each used sample of `buffer`, level = x0 + x1 (single
// precision) to `levels`, and the running sums of level and of energy
// x0*x0 + x1*x1 (squares in single precision, summed in double) to
// `levelSums` and `energySums`: in single precision (each value added in
// double to the previous stored sum and stored in single precision), or in
// fixed point. x0 and x1 are the first two channels; a one-channel buffer
// uses its channel for both, and a buffer without channels appends silence.
void AppendAnalysis(const Cantle::AudioBuffer& buffer, boost::circular_buffer<float>& levels, boost::circular_buffer<float>& levelSums,
                    boost::circular_buffer<float>& energySums);
void AppendAnalysis(const Cantle::AudioBuffer& buffer, boost::circular_buffer<float>& levels, boost::circular_buffer<RunningSum>& levelSums,
                    boost::circular_buffer<RunningSum>& energySums);

// Energy of the samples after ring index `from` up to and including ring
// index `to`: the difference of the running energy sums, in single precision
// or in units of kSumUnit.
inline float WindowEnergy(const boost::circular_buffer<float>& energySums, std::size_t from, std::size_t to) {
    return energySums[to] - energySums[from];
}
inline std::int64_t WindowEnergy(const boost::circular_buffer<RunningSum>& energySums, std::size_t from, std::size_t to) {
    return SumDifference(energySums[to], energySums[from]);
}
// Mean level of the samples after ring index `from` up to and including ring
// index `to` (n of them), in single precision.
inline float MeanLevel(const boost::circular_buffer<float>& levelSums, std::size_t from, std::size_t to, std::int64_t n) {
    return (levelSums[to] - levelSums[from]) / static_cast<float>(n);
}
inline float MeanLevel(const boost::circular_buffer<RunningSum>& levelSums, std::size_t from, std::size_t to, std::int64_t n) {
    return static_cast<float>(static_cast<double>(SumDifference(levelSums[to], levelSums[from])) * kSumUnit / static_cast<double>(n));
}
// An energy as an ordered count, for comparing energies of either kind: the
// same order and the same ties as the energies, and -1 for one that never
// counts (negative; in single precision also NaN and infinity).
inline std::int64_t EnergyRank(std::int64_t e) { return e >= 0 ? e : -1; }
inline std::int64_t EnergyRank(float e) {
    if (!(e >= 0.0f && e < std::numeric_limits<float>::infinity())) return -1;
    // The bits of a non-negative float rise with its value (+ 0 makes -0 +0).
    const float v = e + 0.0f;
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

// The three sums of the correlation of x[k] - m1 with y[k] - m2, k = 0 .. n-1,
// accumulated in single precision in increasing k.
struct CorrelationSums {
    float sxy = 0.0f, sxx = 0.0f, syy = 0.0f;
};
// x and y: anything that answers x(k) with the k-th value (arrays, ring views).
template <class X, class Y>
CorrelationSums CorrelationSumsOf(const X& x, const Y& y, std::int64_t n, float m1, float m2) {
    CorrelationSums s;
    for (std::int64_t k = 0; k < n; ++k) {
        const float dx = x(k) - m1;
        const float dy = y(k) - m2;
        s.sxy += dx * dy;
        s.sxx += dx * dx;
        s.syy += dy * dy;
    }
    return s;
}
CorrelationSums CorrelationSumsAt(const float* x, const float* y, std::int64_t n, float m1, float m2);
// sxy / sqrtf(syy * sxx): NaN when either side has no variation.
inline float CorrelationFromSums(const CorrelationSums& s);

// For the lags L0 + j, j = 0 .. lanes-1, all with the same window n:
// sxy[j] and syy[j] of x[k] (already minus its mean) against
// p[k - L0 - j] - m2, k = 0 .. n-1. Several lags are evaluated at once in SIMD
// lanes, each lane accumulating in increasing k exactly as the scalar sums do,
// so the results are bit-identical to CorrelationSumsAt lag by lag.
// `lanes` is a multiple of kLagBlock.
inline constexpr int kLagBlock = 32;
void CorrelateLagBlock(const float* xCentered, const float* p, std::int64_t L0, int lanes, std::int64_t n, float m2, float* sxy, float* syy);

// The mix factor of a crossfade over a join, for the blend of the two
// Dynamic Fade laws (constant power at 0, constant gain at 1): the smallest
// mix from max(start, 0) up to 1, in steps of 1/16, at which the blended
// levels never rise more than 1 % above the larger magnitude either side
// reaches anywhere in the fade. outgoing[k] and incoming[k], k = 0 .. n-1,
// are the levels the fade blends at progress k / n. A constant-gain fade is
// a weighted mean of the two sides at every sample, so it never overshoots
// and always qualifies; the constant-power law lifts the sum of the gains to
// sqrt(2) half way, which lifts material that matches on both sides of the
// join above its own peak, into clipping on loud sound.
float PeakSafeMix(const float* outgoing, const float* incoming, std::int64_t n, float start);

// The earliest j in [0, n) with the smallest e = q[j] - p[j] (for running
// sums in fixed point SumDifference(q[j], p[j])) among those with e >= 0
// and, in single precision, e below +infinity (NaN never counts), or -1;
// `*smallest` gets that e. Scanning candidates in order and keeping a
// strictly smaller e gives the same index.
std::int64_t EarliestSmallestDifference(const float* q, const float* p, std::int64_t n, float* smallest);
std::int64_t EarliestSmallestDifference(const RunningSum* q, const RunningSum* p, std::int64_t n, std::int64_t* smallest);

}  // namespace audio_kernels

inline float audio_kernels::CorrelationFromSums(const CorrelationSums& s) { return s.sxy / std::sqrt(s.syy * s.sxx); }

}  // namespace Snugfit
