#pragma once

#include <QString>

#include <functional>

namespace pump {

// One line per event, no levels and no timestamps: the console is where
// back-end engineers watch the simulator, so it stays plain text.
using LogSink = std::function<void(const QString& line)>;

// Writes the line as UTF-8 to standard output and flushes, so that lines show
// up at once even when stdout is a pipe (CI logs, supervisors).
void writeConsoleLine(const QString& line);

// Reports an error that no handler of ours took care of, in one place so that
// its wording is the same everywhere.
QString unhandledErrorLine(const QString& what);

} // namespace pump
