#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace pump::loop {
class EventLoop;
}

namespace pump {

// Makes control characters visible, so that text from outside (a payload,
// a topic, an error text of the library or the network) cannot start a new
// line, move the cursor, clear the screen or retitle the terminal.
//
// LF and CR become \n and \r; every other C0 character (U+0000..U+001F but
// TAB), DEL (U+007F) and every C1 character (U+0080..U+009F) becomes \xHH,
// two lower-case hex digits of its code point: ESC is \x1b, U+0085 is \x85.
// Everything else, TAB, backslashes and all other Unicode text included,
// is left as it is. `text` is UTF-8; a byte that is not part of a
// well-formed sequence shows as U+FFFD, so that what comes out is UTF-8
// whatever came in.
std::string escapeControls(std::string_view text);

// Writes the line, its control characters escaped, as UTF-8 to standard
// output at once, so that lines show up even when stdout is a pipe (CI logs,
// supervisors). Every console line goes through here: our own texts hold no
// control characters, so escaping the whole line only ever touches what came
// from outside.
//
// It never waits for the reader (see ConsoleWriter): what standard output
// does not take at once waits, up to 1 MiB, for the event loop attached
// below, and lines beyond that are dropped whole and counted.
void writeConsoleLine(std::string_view line);

// A status line under the console lines, for a terminal: written at once
// in place of the one before (carriage return, the text, erase to the end
// of the line), and written again under every console line that comes
// meanwhile. Its control characters are escaped as escapeControls() does.
// An empty status erases the line and ends it.
void setConsoleStatus(std::string_view status);

// Standard output for lines of one machine-readable kind alone (the JSON
// stats lines of --stats-format json): from here on console lines go to
// standard error, written as writeConsoleLine() writes them, and so does
// the line that says how many lines standard output dropped.
void keepStandardOutputForData();

// A line of that kind: to standard output, escaped as a console line.
void writeDataLine(std::string_view line);

// The exit status of a usage or settings error: the program stops before it
// has shown or sent anything.
inline constexpr int kUsageError = 2;

// "pump-simulator: <text>" and a line break, UTF-8, with the control
// characters of `text` (UTF-8) escaped as escapeControls() does.
std::string errorLine(std::string_view text);

// Writes errorLine(text) to standard error at once: every usage error,
// start-up error, warning at start and last word of a mode goes through
// here, so that a supervisor's log sees them alike and a file name or a
// library's text cannot break the line.
void writeErrorLine(std::string_view text);

// writeErrorLine(text), then kUsageError for the caller to return.
int usageError(std::string_view text);

// The loop that moves waiting console lines on; detach before it goes.
void attachConsole(loop::EventLoop& loop);
// Told once when standard output's reader has gone away (a closed pipe):
// from a write or from the attached loop, or at once when it went before.
// Empty: lines are dropped from then on, and nothing else changes.
void whenConsoleClosed(std::function<void()> handler);
void detachConsole();
// At the end of the process: what still waits gets at most `limit` to go
// out, so that a reader who never reads cannot keep the process alive.
void finishConsole(std::chrono::milliseconds limit = std::chrono::seconds(2));
// Console lines dropped so far because standard output did not keep up.
std::uint64_t consoleLinesDropped();

} // namespace pump
