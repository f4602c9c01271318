// The POSIX side of what the program asks of the operating system.
//
// Termination: the SIGINT/SIGTERM handler sets a flag and writes a byte into
// a pipe that the event loop watches (the self-pipe). Bytes written before
// there is an event loop wait in the pipe.
#include "base/Platform.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace pump::platform {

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

struct Descriptor
{
    int fd;
    ~Descriptor() { ::close(fd); }
};

// Opened for reading without waiting: a FIFO does not wait for its writer,
// a device does not wait for anything.
int openWithoutWaiting(const std::string& path)
{
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

} // namespace

std::vector<std::string> arguments(int argc, char** argv)
{
    return std::vector<std::string>(argv, argv + argc);
}

std::optional<std::string> environmentVariable(const std::string& name)
{
    const char* value = std::getenv(name.c_str());
    if (!value)
        return std::nullopt;
    return std::string(value);
}

bool installTermination()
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

bool terminationRequested()
{
    return g_requested != 0;
}

int terminationWakeup()
{
    return g_pipe[0];
}

void drainTerminationWakeup()
{
    char bytes[64];
    while (::read(g_pipe[0], bytes, sizeof bytes) > 0) {
    }
}

Expected<void> checkReadable(const std::string& path)
{
    const int fd = openWithoutWaiting(path);
    if (fd < 0)
        return fail(systemErrorText(errno));
    ::close(fd);
    return {};
}

std::optional<PathKind> pathKind(const std::string& path)
{
    struct stat info
    {};
    if (::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    if (S_ISREG(info.st_mode))
        return PathKind::Regular;
    if (S_ISDIR(info.st_mode))
        return PathKind::Folder;
    if (S_ISFIFO(info.st_mode))
        return PathKind::Pipe;
    return PathKind::Other;
}

Expected<StartupFile> readStartupFile(const std::string& path, std::uint64_t limit,
                                      std::chrono::milliseconds writerWait, FileKinds kinds)
{
    StartupFile result;
    // Not waiting for a FIFO's writer here: poll() below does, a little at
    // a time.
    const int fd = openWithoutWaiting(path);
    if (fd < 0)
        return fail(systemErrorText(errno));
    const Descriptor closer{fd};

    // What was opened, not what the name showed a moment before.
    struct stat opened
    {};
    if (::fstat(fd, &opened) != 0)
        return fail(systemErrorText(errno));
    if (S_ISDIR(opened.st_mode))
        return fail(systemErrorText(EISDIR));
    const bool fifo = S_ISFIFO(opened.st_mode);
    if (!S_ISREG(opened.st_mode) && !fifo && kinds != FileKinds::RegularPipeOrDevice)
        return fail(std::string("it is a device, not a file"));

    const auto deadline = std::chrono::steady_clock::now() + writerWait;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            if (result.content.size() + std::uint64_t(got) > limit) {
                result.content.clear();
                result.tooLarge = true;
                return result;
            }
            result.content.append(buffer, std::size_t(got));
            continue;
        }
        if (got == 0) {
            // A FIFO that no writer has opened yet reads as empty too; it
            // is done only once poll() says its writer came and went.
            if (!fifo || !result.content.empty())
                return result;
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, 0) > 0 && (ready.revents & POLLHUP))
                return result;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return fail(systemErrorText(errno));
        }
        // Waiting for the writer: in short steps, to notice a termination
        // request (poll() is not restarted after a signal, but a request
        // may also have come just before it).
        for (;;) {
            if (terminationRequested()) {
                result.interrupted = true;
                return result;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                const std::string seconds = std::to_string(writerWait.count() / 1000);
                if (result.content.empty())
                    return fail("nothing was written to it within " + seconds + " s; is anything writing to it?");
                return fail("its writer did not finish within " + seconds +
                            " s: it wrote part of the file and then kept it open; is it waiting for something?");
            }
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, int(std::min<long long>(left.count(), 100))) > 0)
                break;
        }
    }
}

bool othersMayAccess(const std::string& path)
{
    struct stat info
    {};
    if (::stat(path.c_str(), &info) != 0)
        return false;
    return (info.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0;
}

std::string makePrivateCommand(const std::string& path)
{
    return "chmod 600 \"" + path + "\"";
}

std::string userConfigFolder()
{
    if (const auto xdg = environmentVariable("XDG_CONFIG_HOME"); xdg && !xdg->empty())
        return *xdg;
    const auto home = environmentVariable("HOME");
    std::string folder = home && !home->empty() ? *home : std::string("/");
    if (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return (folder == "/" ? std::string() : folder) + "/.config";
}

std::string nativePath(const std::string& path)
{
    return path;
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

std::optional<std::uint64_t> localPortLimit()
{
    return std::nullopt;
}

void prepareConsole()
{
    // A reader that closes standard output (`| head -1`) shows as EPIPE on
    // the next write, for the console to handle, instead of a signal that
    // kills the process in the middle of its sessions.
    std::signal(SIGPIPE, SIG_IGN);
}

std::string systemErrorText(int error)
{
    return std::strerror(error);
}

std::optional<std::string> executablePath()
{
#ifdef __linux__
    std::error_code error;
    const std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error)
        return path.string();
#endif
    return std::nullopt;
}

#ifdef __linux__
namespace {

// The fields of /proc/self/stat after the command's name, which may hold
// spaces and parentheses itself: the third field of the file is the first.
std::vector<std::string> ownStatFields()
{
    std::ifstream in("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    std::vector<std::string> fields;
    if (close == std::string::npos)
        return fields;
    std::istringstream rest(text.substr(close + 1));
    for (std::string field; rest >> field;)
        fields.push_back(field);
    return fields;
}

// When the system started, in seconds since the epoch (`btime`).
std::optional<double> bootTime()
{
    std::ifstream in("/proc/stat");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("btime ", 0) == 0)
            return std::strtod(line.c_str() + 6, nullptr);
    }
    return std::nullopt;
}

} // namespace
#endif

ProcessFigures processFigures()
{
    ProcessFigures figures;
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) == 0)
        figures.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                             double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
#ifdef __linux__
    const long ticks = ::sysconf(_SC_CLK_TCK);
    const long page = ::sysconf(_SC_PAGESIZE);
    const std::vector<std::string> fields = ownStatFields();
    // starttime is field 22 of the file, the 20th after the name; rss the 24th.
    if (fields.size() > 22 && ticks > 0) {
        if (const auto boot = bootTime())
            figures.startTimeSeconds = *boot + std::strtod(fields[19].c_str(), nullptr) / double(ticks);
        if (page > 0)
            figures.residentBytes = std::strtoull(fields[21].c_str(), nullptr, 10) * std::uint64_t(page);
    }
    std::error_code error;
    std::uint64_t open = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error))
        ++open;
    // Less the descriptor that lists them.
    if (!error && open > 0)
        figures.openDescriptors = open - 1;
#endif
    return figures;
}

bool isNumericAddress(const std::string& host)
{
    unsigned char buffer[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

} // namespace pump::platform
