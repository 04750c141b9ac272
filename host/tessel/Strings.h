#pragma once
// Host strings are UTF-16. ImmutableString is a shared, never-changing string.

#include <memory>
#include <string>
#include <string_view>

namespace tessel {

using UTF16String = std::u16string;

class ImmutableString {
public:
    ImmutableString() = default;
    static ImmutableString CreateDynamic(const char16_t* text);
    static ImmutableString CreateDynamic(std::u16string_view text);
    static const ImmutableString sNullString;

    bool IsEmpty() const { return !text_ || text_->empty(); }
    const std::u16string& Get() const;
    friend bool operator==(const ImmutableString& a, const ImmutableString& b) { return a.Get() == b.Get(); }

private:
    std::shared_ptr<const std::u16string> text_;
};

namespace utility {
// ASCII to UTF-16; bytes above 0x7F become U+FFFD.
std::u16string AsciiToUTF16(std::string_view ascii);
}  // namespace utility

}  // namespace tessel

namespace Vesk {
// UTF-8 to UTF-16 (invalid sequences become U+FFFD).
std::u16string MakeString(std::string_view utf8);
// UTF-16 to UTF-8 (unpaired surrogates become U+FFFD).
std::string MakeStdString(std::u16string_view utf16);
}  // namespace Vesk
