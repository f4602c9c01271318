#pragma once

#include "base/Expected.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstdint>
#include <optional>

namespace pump::platform {

// Whether users other than the file's owner may read or write it: the group
// and other permission bits, which on Windows come from its access control
// list.
bool othersMayAccess(const QString& path);

// A file read whole at start-up (settings, password): at most `limit`
// bytes, since a pipe or device says nothing of its size beforehand. The
// caller words what a file too large means for it.
struct StartupFile
{
    QByteArray content;
    bool tooLarge = false;
    bool interrupted = false; // a termination request came while waiting for it
};

// The file, or why it could not be read (UTF-8, without the file's name).
// A pipe or FIFO is waited for until its writer has written and closed it,
// but never longer than `writerWait` in all, and never beyond a termination
// request (loop::terminationRequested()): a FIFO that nobody writes must not
// hold the start forever.
Expected<StartupFile> readStartupFile(const QString& path, qint64 limit, std::chrono::milliseconds writerWait);

// The command that makes the file at `path` private to its owner, for the
// warning about files that others may read or write: chmod on POSIX
// systems; on Windows, where the permission bits mean nothing, icacls,
// which leaves the user alone in the file's access control list.
QString makePrivateCommand(const QString& path);

// Raises the soft limit on open files to the hard limit (each MQTT client
// holds a descriptor) and returns the limit now in force; on systems
// without such a limit, a number no fleet reaches.
std::uint64_t raiseDescriptorLimit();

// Where a pump costs a socket and nothing else, what runs out first is the
// range of local ports that connections to the broker take theirs from:
// its size per local address. Nothing where the open-file limit governs
// (raiseDescriptorLimit).
std::optional<std::uint64_t> localPortLimit();

// Makes the console take the UTF-8 log lines as they are.
void prepareConsole();

} // namespace pump::platform
