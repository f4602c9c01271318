#include "app/Console.h"

#include "app/ConsoleWriter.h"

#include <cstdio>

namespace pump {

namespace {

// Never destroyed: lines may still be written while static objects go.
ConsoleWriter& standardOutput()
{
    static ConsoleWriter* writer = new ConsoleWriter(fileno(stdout));
    return *writer;
}

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD

void appendEscaped(std::string& out, unsigned code)
{
    if (code == '\n') {
        out += "\\n";
    } else if (code == '\r') {
        out += "\\r";
    } else {
        out += "\\x";
        out += kHexDigits[code >> 4];
        out += kHexDigits[code & 0xF];
    }
}

// The length of the well-formed UTF-8 sequence at `at`, or 0.
std::size_t sequenceLength(std::string_view text, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (at + length > text.size())
        return 0;
    if (byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF)
            return 0;
    return length;
}

// The code point of the well-formed sequence of `length` bytes at `at`.
char32_t codePoint(std::string_view text, std::size_t at, std::size_t length)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    char32_t cp = length == 2 ? byte(at) & 0x1F : length == 3 ? byte(at) & 0x0F : byte(at) & 0x07;
    for (std::size_t i = 1; i < length; ++i)
        cp = (cp << 6) | (byte(at + i) & 0x3F);
    return cp;
}

// What a terminal would not show as it is: the bidirectional controls
// (U+202E turns the rest of a line round), the line and paragraph
// separators, and the noncharacters.
bool reordersOrIsNoCharacter(char32_t cp)
{
    return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069) || (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE;
}

// Shown by its number: backslash, u and four hex digits (U and eight beyond
// the first plane).
void appendEscapedCodePoint(std::string& out, char32_t cp)
{
    const int digits = cp > 0xFFFF ? 8 : 4;
    out += digits == 8 ? "\\U" : "\\u";
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
        out += kHexDigits[(cp >> shift) & 0xF];
}

bool needsWork(std::string_view text)
{
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte >= 0x7F)
            return true;
    }
    return false;
}

} // namespace

std::string escapeControls(std::string_view text)
{
    // The common case, a line of plain ASCII, is copied as it is.
    if (!needsWork(text))
        return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            if ((byte < 0x20 && byte != '\t') || byte == 0x7F)
                appendEscaped(out, byte);
            else
                out += char(byte);
            ++i;
            continue;
        }
        const std::size_t length = sequenceLength(text, i);
        if (length == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        // U+0080..U+009F, the C1 controls, are C2 80..C2 9F.
        const auto second = static_cast<unsigned char>(text[i + 1]);
        if (byte == 0xC2 && second <= 0x9F)
            appendEscaped(out, second);
        else if (const char32_t cp = codePoint(text, i, length); reordersOrIsNoCharacter(cp))
            appendEscapedCodePoint(out, cp);
        else
            out.append(text, i, length);
        i += length;
    }
    return out;
}

void writeConsoleLine(std::string_view line)
{
    standardOutput().writeLine(escapeControls(line));
}

std::string errorLine(std::string_view text)
{
    return "pump-simulator: " + escapeControls(text) + "\n";
}

void writeErrorLine(std::string_view text)
{
    const std::string line = errorLine(text);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

int usageError(std::string_view text)
{
    writeErrorLine(text);
    return kUsageError;
}

void attachConsole(loop::EventLoop& loop)
{
    standardOutput().attach(loop);
}

void detachConsole()
{
    standardOutput().detach();
}

void finishConsole(std::chrono::milliseconds limit)
{
    standardOutput().flush(limit);
    standardOutput().detach();
}

std::uint64_t consoleLinesDropped()
{
    return standardOutput().droppedLines();
}

} // namespace pump
