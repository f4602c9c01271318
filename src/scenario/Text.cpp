#include "scenario/Text.h"

#include "base/Utf8.h"
#include "telemetry/StatusRecord.h"

#include <cstdint>

namespace pump::scenario {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The code point at `at` and its length in bytes; U+FFFD and a length of 1
// for a byte that does not begin a valid sequence.
Utf8Char decode(std::string_view text, std::size_t at)
{
    const Utf8Char c = decodeUtf8(text.substr(at));
    return c.valid() ? c : Utf8Char{kReplacement, 1};
}

template <typename Each>
std::string mapped(std::string_view text, Each&& each)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto [cp, length] = decode(text, at);
        each(out, cp);
        at += length;
    }
    return out;
}

bool wide(char32_t cp)
{
    return (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0x303E) || (cp >= 0x3041 && cp <= 0x33FF) ||
           (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xA000 && cp <= 0xA4CF) ||
           (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) ||
           (cp >= 0xFF00 && cp <= 0xFF60) || (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1F64F) ||
           (cp >= 0x1F900 && cp <= 0x1F9FF) || (cp >= 0x20000 && cp <= 0x3FFFD);
}

} // namespace

std::string validUtf8(std::string_view text)
{
    return mapped(text, [](std::string& out, char32_t cp) { appendUtf8(out, cp); });
}

std::string jsonString(std::string_view text)
{
    std::string out;
    appendJsonString(out, validUtf8(text));
    return out;
}

std::string xmlText(std::string_view text)
{
    return mapped(text, [](std::string& out, char32_t cp) {
        switch (cp) {
        case '&':
            out.append("&amp;");
            return;
        case '<':
            out.append("&lt;");
            return;
        case '>':
            out.append("&gt;");
            return;
        case '"':
            out.append("&quot;");
            return;
        case '\'':
            out.append("&apos;");
            return;
        case '\t':
            out.append("&#9;");
            return;
        case '\n':
            out.append("&#10;");
            return;
        case '\r':
            out.append("&#13;");
            return;
        default:
            break;
        }
        appendUtf8(out, cp < 0x20 || cp == 0xFFFE || cp == 0xFFFF ? kReplacement : cp);
    });
}

namespace {

// What a terminal would act on rather than show: C0 and C1 controls, and
// what reorders a line (U+202E turns "pass" in a later column round) or is
// no character.
bool unshowable(char32_t cp)
{
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || reordersOrIsNoncharacter(cp);
}

} // namespace

std::string oneLine(std::string_view text)
{
    return mapped(text, [](std::string& out, char32_t cp) { appendUtf8(out, unshowable(cp) ? U'?' : cp); });
}

std::size_t displayWidth(std::string_view text)
{
    std::size_t width = 0;
    for (std::size_t at = 0; at < text.size();) {
        const auto [cp, length] = decode(text, at);
        width += wide(cp) ? 2 : 1;
        at += length;
    }
    return width;
}

} // namespace pump::scenario
