// UTF-16 to UTF-8 and back, character for character.

#include "com/Utf.h"

#include <gtest/gtest.h>

using namespace std::string_literals;

TEST(Utf, CharactersCrossIntactAndNoCharacterBecomesTheReplacement) {
    // Both directions: every character, a NUL among them, survives the round trip.
    const std::pair<std::u16string, std::string> both[] = {
        {u"COM3", "COM3"},
        {u"P\u0159\u00edstroj \u010c", "P\xC5\x99\xC3\xADstroj \xC4\x8C"},
        {u"a\0b"s, "a\0b"s},
        {u"\u20AC\U0001F50C", "\xE2\x82\xAC\xF0\x9F\x94\x8C"},
        {u"\uFFFF\U0010FFFF", "\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},
    };
    for (const auto& [utf16, utf8] : both) {
        SCOPED_TRACE(utf8);
        EXPECT_EQ(com::utf8FromUtf16(utf16), utf8);
        EXPECT_EQ(com::utf16FromUtf8(utf8), utf16);
    }
    EXPECT_EQ(com::utf8FromUtf16(u"x\xD800y\xDC00"), "x\xEF\xBF\xBDy\xEF\xBF\xBD");
    EXPECT_EQ(com::utf8FromUtf16(u"\xDC00\xD800"), "\xEF\xBF\xBD\xEF\xBF\xBD");

    const std::pair<std::string, std::u16string> broken[] = {
        {"\xC5", u"\uFFFD"}, // cut short at the end
        {"\xC5"
         "a",
         u"\uFFFD"
         "a"},                                             // cut short by another character
        {"\xC0\xAF", u"\uFFFD\uFFFD"},                     // an overlong '/'
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},           // a surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"}, // beyond U+10FFFF
        {"\xFF", u"\uFFFD"},
    };
    for (const auto& [utf8, utf16] : broken) {
        SCOPED_TRACE(testing::PrintToString(utf8));
        EXPECT_EQ(com::utf16FromUtf8(utf8), utf16);
    }
}
