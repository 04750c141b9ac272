/*
 * Checks three utilities on the host: parsing and printing of ids, conversion between UTF-8 and
 * UTF-16, and a string table of debug entries. The first two tests keep no state between them. The
 * third works on the shared DebugDatabase instance, so it clears the table before its first check
 * and again at the end.
 */
#include <gtest/gtest.h>

#include "tessel/DebugDatabase.h"
#include "tessel/Guid.h"
#include "tessel/Strings.h"

using tessel::utility::Guid;

TEST(Guid, ParsesEveryAcceptedFormAndRejectsMalformedText) {
    constexpr Guid literal{"6593E8B4-4082-48a4-A816-D02043C80893"};
    for (const char* text :
         {"6593E8B4-4082-48a4-A816-D02043C80893", "{6593e8b4-4082-48A4-a816-d02043c80893}", "6593E8B4-4082-48A4-A816-D02043C80893"}) {
        auto g = Guid::Parse(text);
        ASSERT_TRUE(g) << text;
        EXPECT_EQ(*g, literal) << text;
    }
    // Printing normalises: the mixed-case literal without braces comes back in upper case with
    // braces.
    EXPECT_EQ(literal.ToString(), "{6593E8B4-4082-48A4-A816-D02043C80893}");
    // Bytes follow the text from left to right. A little-endian first group would put 0xB4 here
    // instead of 0x65.
    EXPECT_EQ(literal.Bytes()[0], 0x65);
    EXPECT_EQ(literal.Bytes()[15], 0x93);
    for (const char* bad :
         {"", "6593E8B4-4082-48a4-A816-D02043C8089", "6593E8B4-4082-48a4-A816-D02043C808933", "6593E8B4x4082-48a4-A816-D02043C80893",
          "{6593E8B4-4082-48a4-A816-D02043C80893", "G593E8B4-4082-48a4-A816-D02043C80893", "00000000-0000-0000-0000-00000000000"}) {
        EXPECT_FALSE(Guid::Parse(bad)) << bad;
    }
    EXPECT_THROW(Guid::FromString("not an id"), std::invalid_argument);
}

TEST(Strings, ConvertBetweenUtf8AndUtf16) {
    const std::string utf8 = "Dynamic Fade \xC3\xA9 \xF0\x9F\x8E\xAC";
    std::u16string u = Vesk::MakeString(utf8);
    // The two-byte sequence becomes one UTF-16 unit, the four-byte one a surrogate pair.
    EXPECT_EQ(u, u"Dynamic Fade \u00E9 \U0001F3AC");
    EXPECT_EQ(Vesk::MakeStdString(u), utf8);
    EXPECT_EQ(tessel::utility::AsciiToUTF16("QF.ZNTH"), u"QF.ZNTH");
    EXPECT_EQ(Vesk::MakeString("\xFF"), u"\uFFFD");  // invalid byte
    auto s = tessel::ImmutableString::CreateDynamic(u"Dynamic Fade");
    EXPECT_EQ(s.Get(), u"Dynamic Fade");
    EXPECT_TRUE(tessel::ImmutableString::sNullString.IsEmpty());
}

TEST(DebugDatabase, SetsReadsAndClearsEntries) {
    auto& db = tessel::debug::DebugDatabase::Instance();
    db.Clear();
    EXPECT_FALSE(db.HasEntry("Orr.Pacewell.EditChunkSize"));
    db.SetEntry("Orr.Pacewell.EditChunkSize", "0.02");
    EXPECT_TRUE(db.HasEntry("Orr.Pacewell.EditChunkSize"));
    EXPECT_EQ(db.GetEntry("Orr.Pacewell.EditChunkSize"), "0.02");
    db.RemoveEntry("Orr.Pacewell.EditChunkSize");
    EXPECT_FALSE(db.HasEntry("Orr.Pacewell.EditChunkSize"));
    // A missing key reads as an empty string, so HasEntry is what tells it from an entry set to
    // "".
    EXPECT_EQ(db.GetEntry("missing"), "");
    db.Clear();
}
