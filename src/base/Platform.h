#pragma once

// Everything the program asks of the operating system beyond sockets and the
// event loops' own libraries, behind one small interface: one file per
// system implements it (PlatformPosix.cpp, PlatformWindows.cpp). Texts are
// UTF-8 on every system; paths too (Windows converts them to UTF-16 here).

#include "base/Expected.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pump::platform {

// --- The program's arguments and environment, in UTF-8.

// The arguments, the program's name first. On Windows they are read as the
// system gives them (UTF-16), not from argv in the ANSI code page.
std::vector<std::string> arguments(int argc, char** argv);

// The value of an environment variable, or nothing when it is not set.
std::optional<std::string> environmentVariable(const std::string& name);

// --- Termination requests (SIGINT and SIGTERM; Ctrl+C, Ctrl+Break and a
// closed console on Windows).

// Takes over the requests and opens the wake-up; false when the wake-up
// could not be opened (the requests then keep their default action).
// Called once.
bool installTermination();

// Whether a request has come in since installTermination(). Any thread.
bool terminationRequested();

// The descriptor that becomes readable when a request comes in: the read end
// of a pipe on POSIX systems, of a loopback socket pair on Windows (whose
// console handler runs on a thread of its own). -1 before
// installTermination().
int terminationWakeup();

// Empties the wake-up, so that the next request wakes the loop again.
void drainTerminationWakeup();

// --- Files read at start-up.

// A file read whole (settings, password, twin model, scenario): at most
// `limit` bytes, since a pipe says nothing of its size beforehand.
struct StartupFile
{
    std::string content;
    bool tooLarge = false;
    bool interrupted = false; // a termination request came while waiting for it
};

// What may be read besides a regular file: a pipe (`<(pass show mqtt)`, a
// FIFO) always; a device such as /dev/stdin only where the file is a secret
// that someone may type (settings, password), not where it is a model that a
// device could only feed without end (/dev/zero). A file read again while
// the program runs (a renewed TLS certificate) is only ever a regular file:
// nothing may hold the program then; anything else is refused with its
// kind named ("it is a FIFO, not a regular file").
enum class FileKinds : std::uint8_t { Regular, RegularOrPipe, RegularPipeOrDevice };

// The file, or why it could not be read (without the file's name). A pipe or
// FIFO is waited for until its writer has written and closed it, but never
// longer than `writerWait` in all, and never beyond a termination request: a
// FIFO that nobody writes must not hold the start forever. A folder, or a
// kind of file that `kinds` does not allow, is refused before anything is
// read from it; so is a device (a character or block device such as
// /dev/zero never ends).
Expected<StartupFile> readStartupFile(const std::string& path, std::uint64_t limit,
                                      std::chrono::milliseconds writerWait, FileKinds kinds);

// Whether the file can be opened for reading, or why not (without its
// name); opened without waiting, and closed again.
Expected<void> checkReadable(const std::string& path);

// Writes `text` as the whole of the file at `path`, or says why not (without
// the path); a write that fails (a full disk) is such a failure.
// - A regular file, or a path where nothing is yet, is written whole: into a
//   new temporary file beside it (a name of its own, chosen at random and
//   created only where nothing is, never through a link; the permissions a
//   new file gets), which then replaces it, so that a reader never finds
//   half of one.
// - A symbolic link stays: the file it names is written by the same rules,
//   a link to nothing makes that file.
// - A device (/dev/null), a FIFO, a terminal, and the program's own standard
//   output or error under any name (/dev/stdout, /proc/self/fd/1) are
//   written as they are, never replaced. A FIFO that nobody reads yet is
//   waited for a while, and never beyond a termination request.
// - A folder is refused.
Expected<void> writeWholeFile(const std::string& path, std::string_view text);

// What is at `path`, for messages that say what a path is when it is not a
// file: nothing when it does not exist.
enum class PathKind : std::uint8_t { Regular, Folder, Pipe, Other };
std::optional<PathKind> pathKind(const std::string& path);

// Whether users other than the file's owner may read or write it: the group
// and other permission bits on POSIX systems; on Windows whether its access
// control list gives read or write access to anyone but the owner, the
// system and the administrators.
bool othersMayAccess(const std::string& path);

// The command that makes the file at `path` private to its owner, for the
// warning about files that others may read or write: chmod on POSIX
// systems; on Windows icacls, which leaves the user alone in the file's
// access control list.
std::string makePrivateCommand(const std::string& path);

// The folder that per-user settings live in: $XDG_CONFIG_HOME, else
// ~/.config on POSIX systems; %LOCALAPPDATA% on Windows. Written the
// system's way (backslashes on Windows).
std::string userConfigFolder();

// `relative` taken from the folder that holds `file`, made absolute and
// cleaned of "." and ".." ; an absolute `relative` stays as it is.
std::string pathBesideFile(const std::string& file, const std::string& relative);

// Where the running program's file is, made absolute: nothing where the
// system does not say.
std::optional<std::string> executablePath();

// The system's separator for messages that show a path.
std::string nativePath(const std::string& path);

// --- Limits and the console.

// Raises the soft limit on open files to the hard limit (each MQTT client
// holds a descriptor) and returns the limit now in force; on systems
// without such a limit, a number no fleet reaches.
std::uint64_t raiseDescriptorLimit();

// Where a pump costs a socket and nothing else, what runs out first is the
// range of local ports that connections to the broker take theirs from:
// its size per local address. Nothing where the open-file limit governs
// (raiseDescriptorLimit).
std::optional<std::uint64_t> localPortLimit();

// Makes the console take the UTF-8 log lines as they are; on POSIX systems
// a closed standard output becomes EPIPE for the writer rather than SIGPIPE.
void prepareConsole();

// Whether standard output is a terminal that a status line can be redrawn
// on (carriage return, erase to the end of the line): isatty on POSIX
// systems; on Windows a console (GetConsoleMode) that takes those controls
// (virtual terminal processing, turned on here).
bool standardOutputIsTerminal();
// The width of that terminal in columns; nothing when it cannot tell.
std::optional<int> terminalColumns();

// The system's words for an errno value, in UTF-8.
std::string systemErrorText(int error);

// --- The process, for the metrics page.

// What the system tells of this process; a figure it does not give stays
// empty.
struct ProcessFigures
{
    std::optional<double> startTimeSeconds; // since the Unix epoch
    std::optional<double> cpuSeconds;       // user and system time
    std::optional<std::uint64_t> residentBytes;
    std::optional<std::uint64_t> openDescriptors; // handles on Windows
};

// On Linux from /proc/self; elsewhere what the system gives.
ProcessFigures processFigures();

// --- Addresses.

// Whether `host` is a numeric IPv4 or IPv6 address.
bool isNumericAddress(const std::string& host);

} // namespace pump::platform
