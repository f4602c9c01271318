// The POSIX side of what the program asks of the operating system.
//
// Termination: the SIGINT/SIGTERM handler sets a flag and writes a byte into
// a pipe that the event loop watches (the self-pipe). Bytes written before
// there is an event loop wait in the pipe.
#include "base/Platform.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <random>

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
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// --- Files written whole

// How long a FIFO that nobody reads yet is waited for.
constexpr std::chrono::seconds kReaderWait{60};
// Links followed from one name to the next before giving up, as the system
// does.
constexpr int kMaxLinks = 40;

// Writes all of `text`; 0, or the errno of the write that failed. A reader
// that went away (a FIFO, a pipe) is an error here, not the end of the
// process: SIGPIPE is held back for the write and a pending one taken.
int writeAll(int fd, std::string_view text)
{
    sigset_t pipeSignal;
    sigset_t previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigprocmask(SIG_BLOCK, &pipeSignal, &previous);
    int error = 0;
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        text.remove_prefix(std::size_t(n));
    }
    if (error == EPIPE && !sigismember(&previous, SIGPIPE)) {
        const timespec now{0, 0};
        while (sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return error;
}

bool sameFile(const struct stat& info, int fd)
{
    struct stat other
    {};
    return ::fstat(fd, &other) == 0 && other.st_dev == info.st_dev && other.st_ino == info.st_ino;
}

// The folder part of `path` with its slash ("" for a bare name), and the name.
std::pair<std::string, std::string> splitPath(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {std::string(), path};
    return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// A device, a FIFO or a terminal, written as it is. Opened without waiting,
// so that a FIFO without a reader does not hold the program beyond a
// termination request; it is waited for in short steps.
Expected<void> writeThrough(const std::string& path, bool fifo, std::string_view text)
{
    const auto deadline = std::chrono::steady_clock::now() + kReaderWait;
    int fd;
    for (;;) {
        fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0)
            break;
        if (errno == EINTR)
            continue;
        if (errno != ENXIO || !fifo)
            return fail(systemErrorText(errno));
        // A FIFO that no reader has opened yet.
        if (terminationRequested())
            return fail(std::string("a termination request came while waiting for a reader"));
        if (std::chrono::steady_clock::now() >= deadline)
            return fail("nothing opened it for reading within " + std::to_string(kReaderWait.count()) +
                        " s; is anything reading from it?");
        ::poll(nullptr, 0, 100);
    }
    const Descriptor closer{fd};
    // Written the waiting way from here on, as a shell would write.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return fail(systemErrorText(errno));
    if (const int error = writeAll(fd, text))
        return fail(systemErrorText(error));
    return {};
}

// A regular file, or a new one: written into a temporary file of its own
// in the same folder, which then takes the name. The temporary name is
// random and created only where nothing is (O_EXCL), so that no link
// planted under a name that someone could guess is ever followed.
Expected<void> replaceWhole(const std::string& target, std::string_view text)
{
    const auto [folder, name] = splitPath(target);
    std::random_device random;
    std::string part;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, ".%08x%08x.part", unsigned(random()), unsigned(random()));
        // Hidden, and short enough for any name the folder takes.
        part = folder + "." + name.substr(0, 128) + suffix;
        do {
            fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0 && errno != EEXIST)
            return fail(systemErrorText(errno));
    }
    if (fd < 0)
        return fail(systemErrorText(EEXIST));
    int error = writeAll(fd, text);
    if (error == 0 && ::fsync(fd) != 0)
        error = errno;
    if (::close(fd) != 0 && error == 0 && errno != EINTR)
        error = errno;
    if (error == 0 && ::rename(part.c_str(), target.c_str()) != 0)
        error = errno;
    if (error != 0) {
        ::unlink(part.c_str());
        return fail(systemErrorText(error));
    }
    return {};
}

// Where a link to nothing leads: the name at the end of its chain, which
// is where the file will be made.
Expected<std::string> endOfLinks(std::string path)
{
    for (int hop = 0; hop < kMaxLinks; ++hop) {
        struct stat info
        {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
            return path;
        std::string link(PATH_MAX, '\0');
        const ssize_t length = ::readlink(path.c_str(), link.data(), link.size());
        if (length < 0)
            return fail(systemErrorText(errno));
        link.resize(std::size_t(length));
        path = link.starts_with('/') ? link : splitPath(path).first + link;
    }
    return fail(systemErrorText(ELOOP));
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

Expected<void> writeWholeFile(const std::string& path, std::string_view text)
{
    struct stat info
    {};
    if (::stat(path.c_str(), &info) != 0) {
        if (errno != ENOENT)
            return fail(systemErrorText(errno));
        const Expected<std::string> target = endOfLinks(path);
        if (!target)
            return fail(target.error());
        return replaceWhole(*target, text);
    }
    if (S_ISDIR(info.st_mode))
        return fail(systemErrorText(EISDIR));
    // The program's own output, whatever name it goes by: written where the
    // program writes it, after what it wrote before. Lines still buffered
    // go first.
    for (const int own : {STDOUT_FILENO, STDERR_FILENO}) {
        if (sameFile(info, own)) {
            std::fflush(nullptr);
            if (const int error = writeAll(own, text))
                return fail(systemErrorText(error));
            return {};
        }
    }
    if (!S_ISREG(info.st_mode))
        return writeThrough(path, S_ISFIFO(info.st_mode), text);
    // The file itself, wherever links lead to it.
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real)
        return fail(systemErrorText(errno));
    const std::string target(real);
    std::free(real);
    return replaceWhole(target, text);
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
    if (kinds == FileKinds::Regular && !S_ISREG(opened.st_mode)) {
        const char* kind = S_ISFIFO(opened.st_mode)                             ? "a FIFO"
                           : S_ISDIR(opened.st_mode)                            ? "a folder"
                           : S_ISCHR(opened.st_mode) || S_ISBLK(opened.st_mode) ? "a device"
                           : S_ISSOCK(opened.st_mode)                           ? "a socket"
                                                                                : "a special file";
        return fail(std::string("it is ") + kind + ", not a regular file");
    }
    if (S_ISDIR(opened.st_mode))
        return fail(systemErrorText(EISDIR));
    const bool fifo = S_ISFIFO(opened.st_mode);
    if (!S_ISREG(opened.st_mode) && !fifo && kinds != FileKinds::RegularPipeOrDevice)
        return fail(std::string("it is a device, not a file"));
    // A file says its size: one too large is refused unread, and one that
    // fits is read into room of its size (a file that grows meanwhile is
    // still held to the limit below).
    if (S_ISREG(opened.st_mode)) {
        if (std::uint64_t(opened.st_size) > limit) {
            result.tooLarge = true;
            return result;
        }
        result.content.reserve(std::size_t(opened.st_size));
    }

    const auto deadline = std::chrono::steady_clock::now() + writerWait;
    char buffer[65536];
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

bool standardOutputIsTerminal()
{
    return ::isatty(STDOUT_FILENO) == 1;
}

std::optional<int> terminalColumns()
{
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0)
        return std::nullopt;
    return int(size.ws_col);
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
