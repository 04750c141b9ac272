/*
 * Turns the times, ranges, frame rates and target durations a user types into whole ticks. The
 * arithmetic stays in integers, with 128-bit intermediates checked against the 64-bit range in the
 * parsers of absolute times and rates, so that no value picks up a floating-point error. ParseTime
 * is the centre: it tries a tick count, a timecode with frames, a colon-separated time and plain
 * seconds in that order, and ParseTimeRange and ParseTarget build on it. Text that cannot be read
 * is thrown as std::invalid_argument quoting what was typed.
 */
#include "common/TimeArgs.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace app {
namespace {

[[noreturn]] void Bad(const std::string& what, const std::string& text) { throw std::invalid_argument(what + " \"" + text + "\""); }

// True only if the whole text is one number in range: from_chars takes a leading '-' but no '+',
// and anything left over fails.
bool ParseInt64(std::string_view s, std::int64_t& out) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

// Decimal seconds "12.5" as exact ticks: the integer and fraction parts are
// scaled separately so that "0.1" is exactly 25401600000 ticks, not a double's approximation.
bool ParseDecimalTicks(std::string_view s, std::int64_t& ticks) {
    bool neg = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return false;
    std::size_t dot = s.find('.');
    std::string_view ip = s.substr(0, dot), fp = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
    // "5." and ".5" are both accepted; a lone "." is not.
    if (ip.empty() && fp.empty()) return false;
    __int128 value = 0;
    for (char c : ip) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
        // Checked at each digit, so that a long run of digits cannot overflow even the 128-bit
        // value.
        if (value > INT64_MAX) return false;
    }
    value *= quorl::kTicksPerSecond;
    __int128 scale = quorl::kTicksPerSecond;
    __int128 frac = 0;
    for (char c : fp) {
        if (c < '0' || c > '9') return false;
        // Digits beyond the tick resolution are truncated.
        if (scale >= 10) {
            // Each digit is worth a tenth of the one before: for "12.5" the 5 adds 5 * 25401600000
            // ticks. Later characters are still checked to be digits once the scale is used up.
            scale /= 10;
            frac += scale * (c - '0');
        }
    }
    value += frac;
    if (value > INT64_MAX) return false;
    ticks = static_cast<std::int64_t>(neg ? -value : value);
    return true;
}

// "HH:MM:SS:FF" or "HH:MM:SS;FF" (a ';' anywhere marks drop frame) at
// `frameRate`; false when the text is not four fields of that shape.
bool ParseFrameTimecode(const std::string& text, quorl::FrameRate frameRate, std::int64_t& ticks) {
    std::int64_t field[4];
    std::size_t start = 0;
    bool drop = false;
    for (int i = 0; i < 4; ++i) {
        // The last field runs to the end of the text, so a fifth field leaves a separator in it
        // and fails the digit test. "00:00:12.5" runs out of separators at its third field and
        // returns false.
        const std::size_t sep = i < 3 ? text.find_first_of(":;", start) : text.size();
        if (sep == std::string::npos) return false;
        if (i < 3) drop = drop || text[sep] == ';';
        const std::string_view digits(text.data() + start, sep - start);
        // The digit test comes first because ParseInt64 would accept a minus sign.
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos || !ParseInt64(digits, field[i])) return false;
        start = sep + 1;
    }
    const auto [hh, mm, ss, ff] = field;
    const std::string form = drop ? "hh:mm:ss;ff" : "hh:mm:ss:ff";
    // From here on the text has the shape of a timecode, so a wrong value throws instead of
    // returning false for ParseTime to try another form.
    if (frameRate == 0) Bad("a timecode with frames (" + form + ") counts frames, and there is no frame rate to count them at:", text);
    if (frameRate == kAnyFrameRate) frameRate = quorl::kFrameRate_VideoNTSC;
    // Frames per timecode second: the rate rounded (30 at 29.97 fps).
    const std::int64_t nominal = std::llround(static_cast<double>(quorl::kTicksPerSecond) / static_cast<double>(frameRate));
    if (mm > 59 || ss > 59 || ff >= nominal)
        Bad("not a timecode (minutes and seconds below 60, frames below " + std::to_string(nominal) + "):", text);
    // The label's number as if none were left out. Hours have no upper limit, hence the wide type.
    __int128 frames = (static_cast<__int128>(hh) * 3600 + mm * 60 + ss) * nominal + ff;
    if (drop) {
        if (frameRate != quorl::kFrameRate_VideoNTSC && frameRate != quorl::kFrameRate_VideoNTSC_HD)
            Bad("drop-frame timecode (;) counts frames at 29.97 or 59.94 fps only:", text);
        // 2 labels a minute at 29.97 fps, 4 at 59.94, except every tenth minute.
        const std::int64_t dropped = nominal / 15;
        // At 29.97 fps 00:01:00;00 and 00:01:00;01 do not exist, while 00:10:00;00 does.
        if (mm % 10 != 0 && ss == 0 && ff < dropped) Bad("a label that drop-frame timecode leaves out:", text);
        const __int128 minutes = static_cast<__int128>(hh) * 60 + mm;
        // 00:01:00;02 is label 1802, less 2 * (1 - 0), so frame 1800, right after 00:00:59;29,
        // which is 1799. At ten minutes 18000 becomes 18000 - 2 * (10 - 1) = 17982.
        frames -= dropped * (minutes - minutes / 10);
    }
    const __int128 t = frames * frameRate;
    if (t > INT64_MAX) Bad("time out of range:", text);
    ticks = static_cast<std::int64_t>(t);
    return true;
}

}  // namespace

TimeRange ParseTimeRange(const std::string& text, quorl::FrameRate frameRate) {
    // No time ParseTime reads holds a '-': the one dash parts the two.
    const std::size_t dash = text.find('-');
    if (dash == std::string::npos || dash == 0 || dash + 1 == text.size() || text.find('-', dash + 1) != std::string::npos)
        throw std::invalid_argument("expected START-END (seconds or timecode), got \"" + text + "\"");
    // Each side is read on its own, so the two may be in different forms, such as
    // "10-00:00:12.500".
    const TimeRange range{ParseTime(text.substr(0, dash), frameRate), ParseTime(text.substr(dash + 1), frameRate)};
    if (!(range.end > range.start)) throw std::invalid_argument("\"" + text + "\": the end must come after the start");
    return range;
}

quorl::TickTime ParseTime(const std::string& text, quorl::FrameRate frameRate) {
    std::string_view s(text);
    if (s.rfind("ticks:", 0) == 0) {
        std::int64_t t;
        if (!ParseInt64(s.substr(6), t)) Bad("not a tick count:", text);
        return quorl::TickTime(t);
    }
    // Tried before the colon form, which takes at most three fields and would refuse a timecode
    // with frames.
    if (std::int64_t ticks; ParseFrameTimecode(text, frameRate, ticks)) return quorl::TickTime(ticks);
    if (s.find(':') != std::string_view::npos) {
        // [[hh:]mm:]ss[.fff]
        std::vector<std::string_view> parts;
        std::size_t start = 0;
        while (true) {
            std::size_t c = s.find(':', start);
            // Without a further colon the length wraps to a huge number, and substr stops at the
            // end of the text.
            parts.push_back(s.substr(start, c - start));
            if (c == std::string_view::npos) break;
            start = c + 1;
        }
        if (parts.size() > 3) Bad("not a timecode (expected hh:mm:ss.fff, or hh:mm:ss:ff in frames):", text);
        std::int64_t secTicks;
        // The sign is tested on the text as well, because "-0" gives 0 ticks and passes the test
        // for a negative value. The text is not empty by then, or the parse would have failed.
        if (!ParseDecimalTicks(parts.back(), secTicks) || secTicks < 0 || parts.back()[0] == '-' || parts.back()[0] == '+')
            Bad("not a timecode (expected hh:mm:ss.fff, or hh:mm:ss:ff in frames):", text);
        // Below the leading field, seconds and minutes count up to 59.
        if (secTicks >= 60LL * quorl::kTicksPerSecond) Bad("not a timecode (minutes and seconds below 60):", text);
        __int128 total = secTicks;
        __int128 unit = 60LL * quorl::kTicksPerSecond;
        // Walks from the field before the seconds to the first, the unit growing from a minute to
        // an hour: "1:02:03.5" is 3.5 + 2 * 60 + 1 * 3600 = 3723.5 seconds.
        for (std::size_t i = parts.size() - 1; i-- > 0;) {
            std::int64_t v;
            if (!ParseInt64(parts[i], v) || v < 0) Bad("not a timecode (expected hh:mm:ss.fff, or hh:mm:ss:ff in frames):", text);
            // The leading field is exempt, so "90:00" is ninety minutes but "1:90:00" is refused.
            if (i > 0 && v > 59) Bad("not a timecode (minutes and seconds below 60):", text);
            total += unit * v;
            unit *= 60;
        }
        if (total > INT64_MAX) Bad("time out of range:", text);
        return quorl::TickTime(static_cast<std::int64_t>(total));
    }
    // One trailing 's' is allowed on plain seconds only. A sign is accepted here, so the result
    // may be negative.
    if (!s.empty() && s.back() == 's') s.remove_suffix(1);
    std::int64_t t;
    if (!ParseDecimalTicks(s, t)) Bad("not a time (seconds such as 12.5, a timecode such as 00:00:12.500, or ticks:N):", text);
    return quorl::TickTime(t);
}

// The result is the length of a frame in ticks, not frames per second: "25" gives 10160640000 and
// "30000/1001" gives 8475667200.
quorl::FrameRate ParseRate(const std::string& text) {
    std::string_view s(text);
    if (s.rfind("ticks:", 0) == 0) {
        std::int64_t t;
        if (!ParseInt64(s.substr(6), t) || t <= 0) Bad("not a positive tick count per frame:", text);
        return t;
    }
    std::int64_t num, den = 1;
    std::size_t slash = s.find('/');
    if (slash == std::string_view::npos) {
        if (!ParseInt64(s, num)) Bad("not a frame rate (25, 30000/1001 or ticks:N):", text);
    } else if (!ParseInt64(s.substr(0, slash), num) || !ParseInt64(s.substr(slash + 1), den)) {
        Bad("not a frame rate (25, 30000/1001 or ticks:N):", text);
    }
    if (num <= 0 || den <= 0) Bad("the frame rate must be positive:", text);
    __int128 ticks = static_cast<__int128>(quorl::kTicksPerSecond) * den;
    // A rounded frame length would drift over many frames, so a rate such as 11, which does not
    // divide evenly, is refused.
    if (ticks % num != 0) Bad("the frame rate is not a whole number of ticks per frame:", text);
    __int128 r = ticks / num;
    if (r > INT64_MAX || r <= 0) Bad("frame rate out of range:", text);
    return static_cast<quorl::FrameRate>(r);
}

quorl::TickTime ParseTarget(const std::string& text, quorl::TickTime source, quorl::FrameRate frameRate) {
    quorl::TickTime target;
    // A leading sign makes the target relative to `source`; without one `source` is not used.
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        const bool minus = text[0] == '-';
        std::string rest = text.substr(1);
        if (!rest.empty() && rest.back() == '%') {
            rest.pop_back();
            std::int64_t hundredths;  // the percentage in ticks-of-percent, exact like seconds
            // The sign was already taken off, so a second one, as in "--5%", is refused.
            if (!ParseDecimalTicks(rest, hundredths) || rest.empty() || rest[0] == '-' || rest[0] == '+')
                Bad("not a percentage (such as -5%):", text);
            // change = source * percent / 100, with percent carried as ticks per whole percent.
            __int128 change = static_cast<__int128>(source.GetTicks()) * hundredths / (static_cast<__int128>(quorl::kTicksPerSecond) * 100);
            // For "-5%" of a 100-second source the change is 5 seconds and the target 95.
            target = quorl::TickTime(source.GetTicks() + static_cast<std::int64_t>(minus ? -change : change));
        } else {
            // ParseTime would accept another sign and could turn the direction round.
            if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) Bad("not a relative duration (such as -1.5s):", text);
            quorl::TickTime delta = ParseTime(rest, frameRate);
            target = minus ? source - delta : source + delta;
        }
    } else {
        if (!text.empty() && text.back() == '%') Bad("a percentage is of the inputs' length and needs a sign (such as -5% or +5%):", text);
        target = ParseTime(text, frameRate);
    }
    // Relative targets can reach zero or less, as "-100%" does, so the test follows both branches.
    if (target <= quorl::kTime_Zero) Bad("the target duration must be positive:", text);
    return target;
}

// Goes through a double and keeps six decimals, coarser than a tick, so the text need not read
// back as the same time.
std::string FormatTime(quorl::TickTime t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6f", t.ToSeconds());
    return buf;
}

}  // namespace app
