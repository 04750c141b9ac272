/*
 * Implements tick arithmetic that stays inside the 64-bit range. Integer results pass through the
 * saturating helpers, and products with doubles through TruncateToTicks, so both stop at kLow or
 * kMax. Frame alignment floors with FloorDiv, then rebuilds the time through the frames-times-rate
 * constructor, which saturates as well.
 */
#include "quorl/TickTime.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace quorl {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// One above INT64_MIN, the value reserved for kTime_Invalid; clamping to it keeps computed times
// from comparing equal to the invalid one.
constexpr std::int64_t kLow = kTime_Min.GetTicks();

std::int64_t Clamp(std::int64_t v) { return v < kLow ? kLow : v; }

std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    // A sum overflows only when both operands have the same sign, so the sign of b tells which end
    // was passed.
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : kLow;
    return Clamp(r);
}

std::int64_t SaturatingSub(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kMax : kLow;
    return Clamp(r);
}

std::int64_t TruncateToTicks(double v) {
    // Converting NaN or an out-of-range double to an integer is undefined, so these cases must be
    // settled before the cast.
    if (std::isnan(v)) return 0;
    // 2^63 is exactly representable; anything at or above it does not fit.
    if (v >= 9223372036854775808.0) return kMax;
    if (v <= -9223372036854775808.0) return kLow;
    return Clamp(static_cast<std::int64_t>(v));
}

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    // Division truncates towards zero, so an inexact negative quotient is one too high: -7 / 2
    // gives -3, corrected to -4.
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

}  // namespace

TickTime::TickTime(std::int64_t frames, FrameRate rate) {
    std::int64_t r;
    if (__builtin_mul_overflow(frames, rate, &r)) r = ((frames < 0) != (rate < 0)) ? kLow : kMax;
    ticks_ = Clamp(r);
}

TickTime TickTime::FromSeconds(double seconds) { return TickTime(TruncateToTicks(static_cast<double>(kTicksPerSecond) * seconds)); }

TickTime TickTime::operator+(TickTime o) const { return TickTime(SaturatingAdd(ticks_, o.ticks_)); }
TickTime TickTime::operator-(TickTime o) const { return TickTime(SaturatingSub(ticks_, o.ticks_)); }
TickTime TickTime::operator-() const { return TickTime(SaturatingSub(0, ticks_)); }
TickTime& TickTime::operator+=(TickTime o) { return *this = *this + o; }
TickTime& TickTime::operator-=(TickTime o) { return *this = *this - o; }
TickTime TickTime::operator*(double f) const { return TickTime(TruncateToTicks(static_cast<double>(ticks_) * f)); }
TickTime TickTime::operator/(int d) const {
    if (d == 0) return TickTime(ticks_ >= 0 ? kMax : kLow);
    // INT64_MIN / -1 would overflow; negation saturates to kMax instead.
    if (d == -1) return -*this;
    return TickTime(ticks_ / d);
}
double TickTime::operator/(TickTime o) const { return static_cast<double>(ticks_) / static_cast<double>(o.ticks_); }

void TickTime::AlignToFrame(FrameRate rate) {
    if (rate <= 0) return;
    std::int64_t q = FloorDiv(ticks_, rate);
    *this = TickTime(q, rate);
}

void TickTime::AlignToNearestFrame(FrameRate rate) {
    if (rate <= 0) return;
    std::int64_t q = FloorDiv(ticks_, rate);
    // Remainder in [0, rate); written to avoid overflow of ticks_ + rate / 2.
    std::int64_t rem = ticks_ - q * rate;
    // With rate 10, 25 ticks give q = 2 and rem = 5, so the tie goes up to 30; -25 gives q = -3,
    // rem = 5 and ends at -20.
    if (rem >= rate - rem) ++q;
    *this = TickTime(q, rate);
}

std::int32_t TickTime::ToFrame32(FrameRate rate) const { return static_cast<std::int32_t>(ToFrame64(rate)); }

std::int64_t TickTime::ToFrame64(FrameRate rate) const {
    if (rate == 0) return 0;
    if (rate == -1) return -ticks_;
    return ticks_ / rate;
}

FrameRate FrameRateFromFraction(std::int64_t num, std::int64_t den) {
    if (num <= 0 || den <= 0) return 0;
    // ticks per frame = kTicksPerSecond * den / num, rounded to nearest.
    __int128 t = static_cast<__int128>(kTicksPerSecond) * den;
    // Adding num / 2 first rounds to nearest: 30000/1001 gives 8475667200. The product needs 128
    // bits, as it passes 64 once den exceeds about 36 million.
    __int128 q = (t + num / 2) / num;
    if (q > kMax) return 0;
    return static_cast<FrameRate>(q);
}

std::string FormatSeconds(TickTime t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f s", t.ToSeconds());
    return buf;
}

ChannelLayout CreateMonoChannelLayout() { return {1}; }
ChannelLayout CreateStereoChannelLayout() { return {2}; }
ChannelLayout Create51ChannelLayout() { return {6}; }
ChannelLayout CreateLegacy51ChannelLayout() { return {6}; }
ChannelLayout CreateMultichannelLayout(std::uint32_t channels) { return {channels}; }

}  // namespace quorl
