// The POSIX side of the few things that differ between systems.
#include "app/Platform.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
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
