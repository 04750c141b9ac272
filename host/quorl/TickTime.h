#pragma once
// Media time: a signed 64-bit tick count, 254016000000 ticks per second.
// That number is divisible by every common frame and sample rate
// (24, 25, 30, 50, 60, the 1001-based NTSC family, 44100, 48000, 96000), so
// frame and sample boundaries of those rates fall on whole ticks.
//
// Arithmetic saturates at the ends of the 64-bit range instead of wrapping:
// a time computed past the ends stays at kTime_Min / kTime_Max.

#include <cstdint>
#include <string>

namespace quorl {

// The length of one frame (or audio sample) in ticks.
using FrameRate = std::int64_t;

inline constexpr std::int64_t kTicksPerSecond = 254016000000LL;

class TickTime {
public:
    constexpr TickTime() = default;
    constexpr explicit TickTime(std::int64_t ticks) : ticks_(ticks) {}
    // frames x rate, saturating.
    TickTime(std::int64_t frames, FrameRate rate);

    // Truncates kTicksPerSecond * seconds (double precision) towards zero;
    // values beyond the 64-bit range clamp to its ends, NaN gives 0.
    static TickTime FromSeconds(double seconds);

    constexpr std::int64_t GetTicks() const { return ticks_; }
    double ToSeconds() const { return static_cast<double>(ticks_) / static_cast<double>(kTicksPerSecond); }

    TickTime operator+(TickTime other) const;
    TickTime operator-(TickTime other) const;
    TickTime operator-() const;
    TickTime& operator+=(TickTime other);
    TickTime& operator-=(TickTime other);
    // Truncates towards zero; clamps to the 64-bit range.
    TickTime operator*(double factor) const;
    // Integer division (truncating towards zero).
    TickTime operator/(int divisor) const;
    // Ratio of two times in double precision.
    double operator/(TickTime other) const;

    // Down to the frame boundary at or before the time (floor, also for negative times).
    void AlignToFrame(FrameRate rate);
    // To the nearest frame boundary; a time exactly half way goes up.
    void AlignToNearestFrame(FrameRate rate);
    // Frame counts truncate towards zero; exact for frame-aligned times.
    std::int32_t ToFrame32(FrameRate rate) const;
    std::int64_t ToFrame64(FrameRate rate) const;

    friend constexpr bool operator==(TickTime a, TickTime b) { return a.ticks_ == b.ticks_; }
    friend constexpr auto operator<=>(TickTime a, TickTime b) { return a.ticks_ <=> b.ticks_; }

private:
    std::int64_t ticks_ = 0;
};

inline constexpr TickTime kTime_Zero{0};
// kTime_Invalid is only ever compared for equality; it sits below kTime_Min so
// that it never equals a time the saturating arithmetic can produce from valid times.
inline constexpr TickTime kTime_Invalid{INT64_MIN};
inline constexpr TickTime kTime_Min{INT64_MIN + 1};
inline constexpr TickTime kTime_Max{INT64_MAX};
inline constexpr TickTime kTime_OneSecond{kTicksPerSecond};

// One frame in ticks for the fractional video rates: 254016000000 * 1001 / 30000 etc.
inline constexpr FrameRate kFrameRate_VideoNTSC = 8475667200LL;     // 30000/1001 fps
inline constexpr FrameRate kFrameRate_VideoNTSC_HD = 4237833600LL;  // 60000/1001 fps
inline constexpr FrameRate kFrameRate_23976 = 10594584000LL;        // 24000/1001 fps

// Whole-number rates, for the host's own use.
inline constexpr FrameRate kFrameRate_24 = kTicksPerSecond / 24;
inline constexpr FrameRate kFrameRate_25 = kTicksPerSecond / 25;
inline constexpr FrameRate kFrameRate_30 = kTicksPerSecond / 30;
inline constexpr FrameRate kFrameRate_50 = kTicksPerSecond / 50;
inline constexpr FrameRate kFrameRate_60 = kTicksPerSecond / 60;

// Ticks per frame for num/den frames per second: exact when it divides, otherwise
// the nearest tick. Returns 0 for a non-positive rate.
FrameRate FrameRateFromFraction(std::int64_t num, std::int64_t den);

// "12.5 s" style text for messages.
std::string FormatSeconds(TickTime t);

// Host audio layouts (filled at start-up; nothing in the host reads them yet).
struct ChannelLayout {
    std::uint32_t channelCount;
};
ChannelLayout CreateMonoChannelLayout();
ChannelLayout CreateStereoChannelLayout();
ChannelLayout Create51ChannelLayout();
ChannelLayout CreateLegacy51ChannelLayout();
ChannelLayout CreateMultichannelLayout(std::uint32_t channels);

enum class PixelFormat : std::uint32_t { Invalid = 0, VUYA_4444_8u = 1, Y_8u = 2 };
using RenderQuality = std::int32_t;

}  // namespace quorl
