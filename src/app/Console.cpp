/*
 * Escapes outgoing text and sends it to one of two ConsoleWriters, one on stdout and one on
 * stderr. Console lines, data lines and the status pass through escapeControls() first, and line
 * breaks or cursor sequences of the program's own are added after it. A flag moves console lines
 * to stderr, and a stored status text is repeated under the lines written while it is set. Call
 * keepStandardOutputForData() before attachConsole(), which looks at the flag only once. Error
 * lines bypass both writers.
 */
#include "app/Console.h"

#include "app/ConsoleWriter.h"
#include "base/Utf8.h"

#include <cstdio>

namespace pump {

namespace {

// Never destroyed: lines may still be written while static objects go.
ConsoleWriter& standardOutput()
{
    static ConsoleWriter* writer = new ConsoleWriter(fileno(stdout));
    return *writer;
}

// Console lines while standard output is kept for data.
ConsoleWriter& standardError()
{
    static ConsoleWriter* writer = new ConsoleWriter(fileno(stderr));
    return *writer;
}

bool g_consoleToStandardError = false;

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD

void appendEscaped(std::string& out, unsigned code)
{
    if (code == '\n') {
        out += "\\n";
    } else if (code == '\r') {
        out += "\\r";
    } else {
        // Two digits hold one byte, so code must stay below 0x100: 0x1B gives 1 and b.
        out += "\\x";
        out += kHexDigits[code >> 4];
        out += kHexDigits[code & 0xF];
    }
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
        // Bytes of non-ASCII text count too, since only decoding can tell whether they may stay.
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
        const Utf8Char decoded = decodeUtf8(text.substr(i));
        const std::size_t length = decoded.length;
        // Skipping a single byte lets decoding resume at the next one, so FF FE gives two
        // replacements.
        if (length == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        // U+0080..U+009F, the C1 controls, are C2 80..C2 9F.
        const auto second = static_cast<unsigned char>(text[i + 1]);
        // A character decoded here has at least two bytes, so reading text[i + 1] stays inside the
        // text. After C2 the second byte equals the code point: C2 85 is U+0085, shown as \x85.
        if (byte == 0xC2 && second <= 0x9F)
            appendEscaped(out, second);
        else if (const char32_t cp = decoded.codePoint; reordersOrIsNoncharacter(cp))
            appendEscapedCodePoint(out, cp);
        else
            out.append(text, i, length);
        i += length;
    }
    return out;
}

namespace {

// The status line on show; empty for none.
std::string& consoleStatus()
{
    static std::string* status = new std::string;
    return *status;
}

constexpr std::string_view kEraseLine = "\r\x1b[K";

} // namespace

void writeConsoleLine(std::string_view line)
{
    const std::string& status = consoleStatus();
    if (status.empty()) {
        (g_consoleToStandardError ? standardError() : standardOutput()).writeLine(escapeControls(line));
        return;
    }
    // The line where the status was, the status under it.
    standardOutput().write(std::string(kEraseLine) + escapeControls(line) + "\n" + status + "\x1b[K");
}

void setConsoleStatus(std::string_view status)
{
    // Stored already escaped, so writeConsoleLine() can repeat it as it is.
    consoleStatus() = escapeControls(status);
    // The closing erase removes what a longer status leaves behind: 90% over 100% would otherwise
    // read 90%%.
    standardOutput().write(status.empty() ? std::string(kEraseLine) : "\r" + consoleStatus() + "\x1b[K");
}

void keepStandardOutputForData()
{
    g_consoleToStandardError = true;
    // A drop note among the data lines would break their format.
    standardOutput().sendDropNotesTo([](std::string_view note) { standardError().writeLine(note); });
}

void writeDataLine(std::string_view line)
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
    // Written directly to stderr, so it needs neither an attached loop nor a later flush.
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
    if (g_consoleToStandardError)
        standardError().attach(loop);
}

void whenConsoleClosed(std::function<void()> handler)
{
    standardOutput().whenClosed(std::move(handler));
}

void detachConsole()
{
    standardOutput().detach();
    if (g_consoleToStandardError)
        standardError().detach();
}

void finishConsole(std::chrono::milliseconds limit)
{
    // Flush comes before detach, and each writer gets the full limit in turn: with the default, up
    // to 2 + 2 seconds.
    standardOutput().flush(limit);
    standardOutput().detach();
    if (g_consoleToStandardError) {
        standardError().flush(limit);
        standardError().detach();
    }
}

std::uint64_t consoleLinesDropped()
{
    // Lines dropped by the stderr writer are not included.
    return standardOutput().droppedLines();
}

} // namespace pump
