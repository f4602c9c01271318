// The one UTF-8 check that a plain pump's commands and a twin's pass: each
// boundary of the encoding on both sides.

#include "base/Utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

TEST(Utf8, WellFormedIsExactlyTheStrictEncoding)
{
    const struct
    {
        std::string_view bytes;
        bool wellFormed;
    } cases[] = {
        {"", true},
        {"on", true},
        {std::string_view("a\0b", 3), true}, // NUL is a character
        {"开机", true},
        {"\xEF\xBB\xBFon", true}, // a byte-order mark is a character
        // The first and last character of every length.
        {"\x7F", true},
        {"\xC2\x80", true},
        {"\xDF\xBF", true},
        {"\xE0\xA0\x80", true},
        {"\xEF\xBF\xBF", true},
        {"\xF0\x90\x80\x80", true},
        {"\xF4\x8F\xBF\xBF", true}, // U+10FFFF
        {"\xED\x9F\xBF", true},     // U+D7FF, just below the surrogates
        {"\xEE\x80\x80", true},     // U+E000, just above them
        {"\xF0\x9F\x93\xA9", true}, // U+1F4E9
        // Overlong forms, one step below each length's first character.
        {"\xC0\xAF", false},
        {"\xC1\xBF", false},
        {"\xE0\x9F\xBF", false},
        {"\xF0\x8F\xBF\xBF", false},
        // Surrogates, and beyond U+10FFFF.
        {"\xED\xA0\x80", false},
        {"\xED\xBF\xBF", false},
        {"\xF4\x90\x80\x80", false},
        {"\xF5\x80\x80\x80", false},
        {"\xFF", false},
        // Continuation bytes missing, out of place, or cut off at the end.
        {"\x80", false},
        {"a\xC3", false},
        {"\xE5\xBC", false},
        {"\xE5\xBC"
         "a",
         false},
        {"\xE5"
         "a\xBC",
         false},
        {"\xF0\x9F\x93", false},
        {"\xF0\x9F\x93"
         "a",
         false},
        {"\xC3\xA9\xA9", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pump::isWellFormedUtf8(c.bytes), c.wellFormed) << testing::PrintToString(std::string(c.bytes));
}

} // namespace
