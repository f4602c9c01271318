#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pump {

// One character read from the front of UTF-8 text: its code point and the
// bytes it takes, or a length of 0 where the text does not start with a
// well-formed sequence.
struct Utf8Char
{
    char32_t codePoint = 0;
    std::size_t length = 0;

    constexpr bool valid() const { return length != 0; }
};

// The character at the front of `bytes`, by strict UTF-8: no overlong
// forms, no surrogates, nothing above U+10FFFF, no sequence cut off at the
// end. Empty text starts with no character.
constexpr Utf8Char decodeUtf8(std::string_view bytes)
{
    if (bytes.empty())
        return {};
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    const unsigned char b = at(0);
    if (b < 0x80)
        return {b, 1};
    std::size_t length = 0;
    char32_t codePoint = 0;
    unsigned char low = 0x80, high = 0xBF; // range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        length = 2;
        codePoint = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        codePoint = b & 0x0F;
        if (b == 0xE0)
            low = 0xA0; // overlong
        if (b == 0xED)
            high = 0x9F; // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4;
        codePoint = b & 0x07;
        if (b == 0xF0)
            low = 0x90; // overlong
        if (b == 0xF4)
            high = 0x8F; // above U+10FFFF
    } else {
        return {};
    }
    if (length > bytes.size())
        return {};
    if (at(1) < low || at(1) > high)
        return {};
    for (std::size_t k = 1; k < length; ++k) {
        if ((at(k) & 0xC0) != 0x80)
            return {};
        codePoint = codePoint << 6 | (at(k) & 0x3F);
    }
    return {codePoint, length};
}

// Strict UTF-8, as decodeUtf8 reads it, from end to end. The empty text is
// well formed, and so is NUL. What a pump takes as a command's text and what
// a twin reads its commands from.
constexpr bool isWellFormedUtf8(std::string_view bytes)
{
    while (!bytes.empty()) {
        const Utf8Char c = decodeUtf8(bytes);
        if (!c.valid())
            return false;
        bytes.remove_prefix(c.length);
    }
    return true;
}

// Appends `codePoint` as UTF-8; a surrogate or a value above U+10FFFF, which
// UTF-8 cannot carry, as U+FFFD.
inline void appendUtf8(std::string& out, char32_t codePoint)
{
    if ((codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint > 0x10FFFF)
        codePoint = 0xFFFD;
    if (codePoint < 0x80) {
        out += char(codePoint);
    } else if (codePoint < 0x800) {
        out += char(0xC0 | (codePoint >> 6));
        out += char(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += char(0xE0 | (codePoint >> 12));
        out += char(0x80 | ((codePoint >> 6) & 0x3F));
        out += char(0x80 | (codePoint & 0x3F));
    } else {
        out += char(0xF0 | (codePoint >> 18));
        out += char(0x80 | ((codePoint >> 12) & 0x3F));
        out += char(0x80 | ((codePoint >> 6) & 0x3F));
        out += char(0x80 | (codePoint & 0x3F));
    }
}

// What a terminal would not show as it is: the bidirectional controls
// (U+202E turns the rest of a line round), the line and paragraph
// separators, and the noncharacters.
constexpr bool reordersOrIsNoncharacter(char32_t cp)
{
    return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069) || (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE;
}

} // namespace pump
