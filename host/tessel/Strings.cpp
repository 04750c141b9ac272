/*
 * Holds immutable UTF-16 strings and converts between UTF-8 and UTF-16. Malformed input never
 * fails a conversion: each bad part becomes U+FFFD and decoding goes on after it. Text made by
 * MakeString has no unpaired surrogates, so MakeStdString turns it back without further
 * replacements.
 */
#include "tessel/Strings.h"

namespace tessel {

const ImmutableString ImmutableString::sNullString;

ImmutableString ImmutableString::CreateDynamic(const char16_t* text) { return CreateDynamic(std::u16string_view(text ? text : u"")); }

ImmutableString ImmutableString::CreateDynamic(std::u16string_view text) {
    ImmutableString s;
    s.text_ = std::make_shared<const std::u16string>(text);
    return s;
}

// A string with no text set reads as one shared empty string, so the returned reference is valid
// in either case.
const std::u16string& ImmutableString::Get() const {
    static const std::u16string empty;
    return text_ ? *text_ : empty;
}

std::u16string utility::AsciiToUTF16(std::string_view ascii) {
    std::u16string out;
    out.reserve(ascii.size());
    // Replacement is per byte, so the output is as long as the input; a two-byte UTF-8 character
    // becomes two U+FFFD.
    for (unsigned char c : ascii) out.push_back(c < 0x80 ? char16_t(c) : char16_t(0xFFFD));
    return out;
}

}  // namespace tessel

namespace Vesk {

std::u16string MakeString(std::string_view s) {
    std::u16string out;
    std::size_t i = 0;
    // Skips one byte only, so decoding resumes at the next: C3 41 gives U+FFFD, then "A".
    auto bad = [&] {
        out.push_back(0xFFFD);
        ++i;
    };
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        char32_t cp;
        std::size_t len;
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            len = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            len = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            len = 4;
        } else {
            bad();
            continue;
        }
        // Must come before the continuation loop, which reads up to s[i + len - 1].
        if (i + len > s.size()) {
            bad();
            continue;
        }
        bool ok = true;
        for (std::size_t k = 1; k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Rejects values coded in more bytes than needed: C0 80 decodes to 0, below the two-byte
        // minimum 0x80. Each of its bytes then yields its own U+FFFD.
        const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
        if (!ok || overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            bad();
            continue;
        }
        if (cp >= 0x10000) {
            // The 20 bits left are split into two halves of 10: U+1F600 leaves 0xF600, giving D83D
            // and DE00.
            cp -= 0x10000;
            out.push_back(char16_t(0xD800 + (cp >> 10)));
            out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(char16_t(cp));
        }
        i += len;
    }
    return out;
}

std::string MakeStdString(std::u16string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t cp = s[i];
        // A high surrogate counts only with a low one right after it; the pair is joined and its
        // second unit skipped. Any other surrogate falls to the next branch and is written as
        // U+FFFD, since UTF-8 cannot carry it.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        // The value's size picks one to four bytes, the lead byte taking the top bits and each
        // later byte six more: U+00E9 becomes C3 A9.
        if (cp < 0x80)
            out.push_back(char(cp));
        else if (cp < 0x800) {
            out.push_back(char(0xC0 | (cp >> 6)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(char(0xE0 | (cp >> 12)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(char(0xF0 | (cp >> 18)));
            out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

}  // namespace Vesk
