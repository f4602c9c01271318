// SIGINT and SIGTERM on POSIX systems: the handler sets a flag and writes a
// byte into a pipe that the event loop watches (the self-pipe). Bytes written
// before there is an event loop wait in the pipe.
#include "loop/System.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace pump::loop::sys {

namespace {

int g_pipe[2] = {-1, -1};
volatile std::sig_atomic_t g_requested = 0;

// Only async-signal-safe work here. The write end does not block: when the
// pipe is full, a wake-up is pending anyway.
void onSignal(int)
{
    const int savedErrno = errno;
    g_requested = 1;
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(g_pipe[1], &byte, 1);
    errno = savedErrno;
}

bool prepare(int fd)
{
    // Not inherited by child processes, and never blocking: the handler must
    // not hang, and the loop drains until empty.
    return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0;
}

} // namespace

bool install()
{
    // A pipe, not a socket pair: it is no socket that a count of the
    // process's sockets would have to leave out.
    int fds[2];
    if (::pipe(fds) != 0)
        return false;
    if (!prepare(fds[0]) || !prepare(fds[1])) {
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    g_pipe[0] = fds[0];
    g_pipe[1] = fds[1];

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
    return true;
}

bool requested()
{
    return g_requested != 0;
}

int wakeup()
{
    return g_pipe[0];
}

void drain()
{
    char bytes[64];
    while (::read(g_pipe[0], bytes, sizeof bytes) > 0) {
    }
}

bool isNumericAddress(const std::string& host)
{
    unsigned char buffer[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

} // namespace pump::loop::sys
