// The one UTF-8 reader and writer: the check that a plain pump's commands
// and a twin's pass, the decoder the console, the number reader and the
// scenario texts use, and the encoder; each boundary of the encoding on
// both sides.

#include "base/Utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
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

// What the decoder reads at the front of the text: the boundaries of each
// length, and each way a sequence can be wrong, with what follows it left
// alone.
TEST(Utf8, DecodeReadsOneCharacterOrNone)
{
    const struct
    {
        std::string_view bytes;
        char32_t codePoint; // 0 when none
        std::size_t length; // 0: not a well-formed sequence
    } cases[] = {
        {"", 0, 0},
        {std::string_view("\0x", 2), 0, 1},
        {"on", U'o', 1},
        {"\x7F", 0x7F, 1},
        {"\xC2\x80", 0x80, 2},
        {"\xC2\x85 ", 0x85, 2},
        {"\xDF\xBF", 0x7FF, 2},
        {"\xE0\xA0\x80", 0x800, 3},
        {"\xE5\xBC\x80\xE6\x9C\xBA", 0x5F00, 3}, // 开机: only the first
        {"\xED\x9F\xBF", 0xD7FF, 3},
        {"\xEE\x80\x80", 0xE000, 3},
        {"\xEF\xBF\xBF", 0xFFFF, 3},
        {"\xF0\x90\x80\x80", 0x10000, 4},
        {"\xF0\x9F\x93\xA9", 0x1F4E9, 4},
        {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
        // Overlong forms, surrogates, beyond U+10FFFF, bytes that lead nothing.
        {"\xC0\xA0", 0, 0},
        {"\xC1\xBF", 0, 0},
        {"\xE0\x80\xA0", 0, 0},
        {"\xE0\x9F\xBF", 0, 0},
        {"\xF0\x8F\xBF\xBF", 0, 0},
        {"\xED\xA0\x80", 0, 0},
        {"\xF4\x90\x80\x80", 0, 0},
        {"\xF5\x80\x80\x80", 0, 0},
        {"\x80", 0, 0},
        {"\xBF", 0, 0},
        {"\xFF", 0, 0},
        // Continuation bytes missing or cut off, also by a NUL whose bits
        // would otherwise complete a blank (U+2000).
        {"\xC3", 0, 0},
        {"\xC3"
         "a",
         0, 0},
        {"\xE5\xBC", 0, 0},
        {std::string_view("\xE2\x00\x80", 3), 0, 0},
        {"\xE5"
         "a\xBC",
         0, 0},
        {"\xF0\x9F\x93", 0, 0},
        {"\xF0\x9F\x93"
         "a",
         0, 0},
    };
    for (const auto& c : cases) {
        const pump::Utf8Char read = pump::decodeUtf8(c.bytes);
        const std::string shown = testing::PrintToString(std::string(c.bytes));
        EXPECT_EQ(read.length, c.length) << shown;
        EXPECT_EQ(read.valid(), c.length != 0) << shown;
        EXPECT_EQ(std::uint32_t(read.codePoint), std::uint32_t(c.codePoint)) << shown;
    }
}

// The encoder writes each length's first and last character as the decoder
// reads it back, and what UTF-8 cannot carry as U+FFFD.
TEST(Utf8, EncodeWritesTheShortestFormAndReplacesWhatCannotBeWritten)
{
    const struct
    {
        char32_t codePoint;
        std::string_view bytes;
    } cases[] = {
        {0, std::string_view("\0", 1)},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xD7FF, "\xED\x9F\xBF"},
        {0xE000, "\xEE\x80\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {0xD800, "\xEF\xBF\xBD"},
        {0xDFFF, "\xEF\xBF\xBD"},
        {0x110000, "\xEF\xBF\xBD"},
        {0xFFFFFFFF, "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        std::string out = "x";
        pump::appendUtf8(out, c.codePoint);
        EXPECT_EQ(out, "x" + std::string(c.bytes)) << std::hex << std::uint32_t(c.codePoint);
        const pump::Utf8Char back = pump::decodeUtf8(std::string_view(out).substr(1));
        EXPECT_EQ(back.length, c.bytes.size());
    }
}

} // namespace
