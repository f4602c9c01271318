// The POSIX side of the few things that differ between systems.
#include "app/Platform.h"

#include "loop/EventLoop.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

namespace pump::platform {

namespace {

// The system's words for an errno value, in UTF-8.
std::string systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error)).toStdString();
}

} // namespace

bool othersMayAccess(const QString& path)
{
    constexpr auto shared = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther |
                            QFileDevice::WriteOther;
    return (QFileInfo(path).permissions() & shared) != 0;
}

Expected<StartupFile> readStartupFile(const QString& path, qint64 limit, std::chrono::milliseconds writerWait)
{
    StartupFile result;
    // Not blocking, so that opening a FIFO does not wait for its writer:
    // poll() below does, a little at a time.
    const QByteArray name = QFile::encodeName(path);
    int fd;
    do {
        fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return fail(systemError(errno));
    struct Closer
    {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    const auto deadline = std::chrono::steady_clock::now() + writerWait;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            if (result.content.size() + got > limit) {
                result.content.clear();
                result.tooLarge = true;
                return result;
            }
            result.content.append(buffer, got);
            continue;
        }
        if (got == 0) {
            // A FIFO that no writer has opened yet reads as empty too; it
            // is done only once poll() says its writer came and went.
            struct stat info
            {};
            if (::fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode) || !result.content.isEmpty())
                return result;
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, 0) > 0 && (ready.revents & POLLHUP))
                return result;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return fail(systemError(errno));
        }
        // Waiting for the writer: in short steps, to notice a termination
        // request (poll() is not restarted after a signal, but a request
        // may also have come just before it).
        for (;;) {
            if (loop::terminationRequested()) {
                result.interrupted = true;
                return result;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return fail("nothing was written to it within " + std::to_string(writerWait.count() / 1000) +
                            " s; is anything writing to it?");
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, int(std::min<long long>(left.count(), 100))) > 0)
                break;
        }
    }
}

std::uint64_t raiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : std::uint64_t(limit.rlim_cur);
}

QString makePrivateCommand(const QString& path)
{
    return QStringLiteral("chmod 600 \"") + path + QLatin1Char('"');
}

std::optional<std::uint64_t> localPortLimit()
{
    return std::nullopt;
}

void prepareConsole()
{}

} // namespace pump::platform
