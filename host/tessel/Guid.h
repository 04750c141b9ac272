#pragma once
// 128-bit interface and class ids, written as 8-4-4-4-12 hexadecimal text,
// with or without braces, in any case.

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tessel::utility {

class Guid {
public:
    constexpr Guid() = default;

    // Compile-time form for the ids in headers: a malformed literal does not compile.
    consteval Guid(const char* text) : bytes_(ParseOrThrow(std::string_view(text))) {}

    // Run-time parse; nullopt for malformed text.
    static constexpr std::optional<Guid> Parse(std::string_view text) {
        auto b = TryParse(text);
        if (!b) return std::nullopt;
        Guid g;
        g.bytes_ = *b;
        return g;
    }
    // Run-time parse that throws std::invalid_argument naming the text.
    static Guid FromString(std::string_view text);

    std::string ToString() const;  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case
    constexpr bool IsZero() const {
        for (auto b : bytes_)
            if (b) return false;
        return true;
    }
    constexpr const std::array<std::uint8_t, 16>& Bytes() const { return bytes_; }

    friend constexpr bool operator==(const Guid&, const Guid&) = default;
    friend constexpr auto operator<=>(const Guid&, const Guid&) = default;

private:
    static constexpr int Hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    static constexpr std::optional<std::array<std::uint8_t, 16>> TryParse(std::string_view s) {
        if (s.size() == 38) {
            if (s.front() != '{' || s.back() != '}') return std::nullopt;
            s = s.substr(1, 36);
        }
        if (s.size() != 36) return std::nullopt;
        std::array<std::uint8_t, 16> out{};
        int nibble = 0;
        for (std::size_t i = 0; i < 36; ++i) {
            const bool dash = (i == 8 || i == 13 || i == 18 || i == 23);
            if (dash) {
                if (s[i] != '-') return std::nullopt;
                continue;
            }
            int v = Hex(s[i]);
            if (v < 0) return std::nullopt;
            out[nibble / 2] = static_cast<std::uint8_t>(out[nibble / 2] | (nibble % 2 == 0 ? v << 4 : v));
            ++nibble;
        }
        return out;
    }
    static consteval std::array<std::uint8_t, 16> ParseOrThrow(std::string_view s) {
        auto b = TryParse(s);
        if (!b) throw "malformed Guid literal";
        return *b;
    }

    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace tessel::utility

namespace tessel {
using utility::Guid;
}
