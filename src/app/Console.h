#pragma once

#include <QString>
#include <QStringView>

#include <functional>

namespace pump {

// One line per event, no levels and no timestamps: the console is where
// back-end engineers watch the simulator, so it stays plain text.
using LogSink = std::function<void(const QString& line)>;

// Makes control characters visible, so that text from outside (a payload,
// a topic, an error text of the library or the network) cannot start a new
// line, move the cursor, clear the screen or retitle the terminal.
//
// LF and CR become \n and \r; every other C0 character (U+0000..U+001F but
// TAB), DEL (U+007F) and every C1 character (U+0080..U+009F) becomes \xHH,
// two lower-case hex digits of its code point: ESC is \x1b, U+0085 is \x85.
// Everything else, TAB, backslashes and all other Unicode text included,
// is left as it is.
QString escapeControls(QStringView text);

// Writes the line, its control characters escaped, as UTF-8 to standard
// output and flushes, so that lines show up at once even when stdout is a
// pipe (CI logs, supervisors). Every console line goes through here: our own
// texts hold no control characters, so escaping the whole line only ever
// touches what came from outside.
void writeConsoleLine(const QString& line);

// Reports an error that no handler of ours took care of, in one place so that
// its wording is the same everywhere.
QString unhandledErrorLine(const QString& what);

} // namespace pump
