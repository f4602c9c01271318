// The POSIX side of the few things that differ between systems.
#include "app/Platform.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pump::platform {

namespace {

// The self-pipe: the signal handler writes a byte, the event loop wakes up
// on it. Bytes written before there is an event loop wait in the socket.
int g_signalPipe[2] = {-1, -1};
volatile std::sig_atomic_t g_requested = 0;
std::function<void()> g_handler;
QSocketNotifier* g_notifier = nullptr;

// Only async-signal-safe work here. The write end does not block: when the
// socket is full, a wake-up is pending anyway.
void onSignal(int)
{
    const int savedErrno = errno;
    g_requested = 1;
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(g_signalPipe[1], &byte, 1);
    errno = savedErrno;
}

bool prepareDescriptor(int fd)
{
    // Not inherited by child processes, and never blocking: the handler must
    // not hang, and the loop drains until empty.
    return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0;
}

// The system's words for an errno value, in UTF-8.
std::string systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error)).toStdString();
}

void drainAndHandle()
{
    char bytes[64];
    while (::read(g_signalPipe[0], bytes, sizeof bytes) > 0) {
    }
    if (g_handler)
        g_handler();
}

} // namespace

void installTerminationHandling()
{
    if (g_signalPipe[0] >= 0)
        return;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return;
    if (!prepareDescriptor(fds[0]) || !prepareDescriptor(fds[1])) {
        ::close(fds[0]);
        ::close(fds[1]);
        return;
    }
    g_signalPipe[0] = fds[0];
    g_signalPipe[1] = fds[1];

    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    // A parent may have started us with these signals blocked; left so, a
    // request would wait forever. One that is already pending arrives at the
    // handler right here.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigprocmask(SIG_UNBLOCK, &stopSignals, nullptr);
}

bool terminationRequested()
{
    return g_requested != 0;
}

void onTerminationRequest(std::function<void()> handler)
{
    installTerminationHandling();
    if (g_signalPipe[0] < 0)
        return;
    g_handler = std::move(handler);
    if (g_notifier)
        return;
    g_notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(g_notifier, &QSocketNotifier::activated, g_notifier, [] { drainAndHandle(); });
    QObject::connect(g_notifier, &QObject::destroyed, [] { g_notifier = nullptr; });
}

bool othersMayAccess(const QString& path)
{
    constexpr auto shared = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther
                            | QFileDevice::WriteOther;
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
            struct stat info{};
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
            if (terminationRequested()) {
                result.interrupted = true;
                return result;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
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

void prepareConsole() {}

} // namespace pump::platform
