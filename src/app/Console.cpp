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
        else
            out.append(text, i, length);
        i += length;
    }
    return out;
}

void writeConsoleLine(std::string_view line)
{
    (g_consoleToStandardError ? standardError() : standardOutput()).writeLine(escapeControls(line));
}

void keepStandardOutputForData()
{
    g_consoleToStandardError = true;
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
    standardOutput().flush(limit);
    standardOutput().detach();
    if (g_consoleToStandardError) {
        standardError().flush(limit);
        standardError().detach();
    }
}

std::uint64_t consoleLinesDropped()
{
    return standardOutput().droppedLines();
}

} // namespace pump
