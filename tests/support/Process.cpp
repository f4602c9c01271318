/*
 * Starts a child process with posix_spawnp(), connects its three standard streams to pipes, files
 * or /dev/null, and sees it through to its end. running() is the one place that collects the exit
 * status; terminate(), kill() and waitForExit() go through it, and m_ended records the result.
 * Output pipes are non-blocking on this side, so drain() takes what is there and returns. run()
 * combines these steps into one call with a deadline.
 */
#include "support/Process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Handed to posix_spawnp(), so the child gets this process's environment.
extern char** environ;

namespace pump::test {

namespace {

using Clock = std::chrono::steady_clock;

// The default takes errno at the call. posix_spawnp() returns its error instead, so the
// constructor passes that one explicitly.
std::runtime_error systemError(const std::string& what, int error = errno)
{
    return std::runtime_error(what + ": " + std::strerror(error));
}

// Never negative, because poll() would take a negative timeout as no limit. Fractions are cut off:
// 1.9 ms left gives 1.
int remainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

} // namespace

Process::Process(const std::vector<std::string>& command, Stream input, Stream output, Stream errors)
{
    if (command.empty())
        throw std::invalid_argument("no program to start");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The parent's ends of the pipes, and the child's ends to close here
    // once it has started.
    int* parentEnd[3] = {&m_input, &m_output, &m_errors};
    // Indexed by the child's descriptor: 0 input, 1 output, 2 errors. -1 means that the stream has
    // no pipe.
    int childEnd[3] = {-1, -1, -1};
    const Stream* streams[3] = {&input, &output, &errors};
    for (int fd = 0; fd < 3; ++fd) {
        const Stream& s = *streams[fd];
        switch (s.kind) {
        case Stream::Null:
            posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
            break;
        case Stream::File:
            if (fd == 0)
                throw std::invalid_argument("standard input from a file is not supported");
            posix_spawn_file_actions_addopen(&actions, fd, s.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            break;
        case Stream::Pipe: {
            int ends[2];
            // Close-on-exec keeps both ends out of other children, which could otherwise hold a
            // pipe open. The copy that dup2 makes in the child does not have the flag and
            // survives.
            if (::pipe2(ends, O_CLOEXEC) != 0)
                throw systemError("pipe");
            // Input: the child reads ends[0]; output: the child writes ends[1].
            *parentEnd[fd] = fd == 0 ? ends[1] : ends[0];
            childEnd[fd] = fd == 0 ? ends[0] : ends[1];
            posix_spawn_file_actions_adddup2(&actions, childEnd[fd], fd);
            // drain() relies on this: it reads until nothing is left, and a blocking read would
            // hang there. The input end stays blocking, so write() can wait for the child to read.
            if (fd != 0)
                ::fcntl(*parentEnd[fd], F_SETFL, ::fcntl(*parentEnd[fd], F_GETFL) | O_NONBLOCK);
            break;
        }
        }
    }

    // The child starts clean: no blocked signals, and the default action for
    // those that a test may have taken over (termination requests, SIGPIPE).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2})
        sigaddset(&defaults, signal);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // The two signal sets take effect only with these flags.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // The pointers lead into the strings of `command`, which outlives the call. A null pointer
    // ends the list.
    std::vector<char*> argv;
    for (const std::string& argument : command)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const int error = ::posix_spawnp(&m_pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // While this process held a writing end, reading the child's output would never reach its end.
    for (const int fd : childEnd) {
        if (fd >= 0)
            ::close(fd);
    }
    // The destructor does not run when a constructor throws, so the pipes are closed here.
    if (error != 0) {
        for (int* fd : parentEnd) {
            if (*fd >= 0)
                ::close(std::exchange(*fd, -1));
        }
        m_pid = -1;
        throw systemError("cannot start " + command[0], error);
    }
}

Process::~Process()
{
    // Closing the pipes first gives a child that waits for input its end of file, and frees one
    // that is stuck writing to a full pipe.
    closeInput();
    for (int* fd : {&m_output, &m_errors}) {
        if (*fd >= 0)
            ::close(std::exchange(*fd, -1));
    }
    if (m_pid < 0 || m_ended)
        return;
    terminate();
    if (!waitForExit(std::chrono::seconds(5))) {
        kill();
        waitForExit(std::chrono::seconds(5));
    }
}

// Also collects the child once it has ended. From then on the system may reuse the process id, so
// m_ended keeps later calls away from it.
bool Process::running()
{
    if (m_pid < 0 || m_ended)
        return false;
    int status = 0;
    const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
    if (done == 0)
        return true;
    m_ended = true;
    // A child ended by a signal has no exit status, so m_exitCode is left alone.
    if (done == m_pid && WIFEXITED(status))
        m_exitCode = WEXITSTATUS(status);
    return false;
}

bool Process::write(std::string_view bytes)
{
    if (m_input < 0)
        return false;
    // A child that has gone would raise SIGPIPE here and end the test.
    struct sigaction ignore = {};
    struct sigaction previous = {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    bool ok = true;
    while (!bytes.empty()) {
        const ssize_t written = ::write(m_input, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            ok = false;
            break;
        }
        // A pipe may take only part of the bytes; the loop goes on with the rest.
        bytes.remove_prefix(std::size_t(written));
    }
    ::sigaction(SIGPIPE, &previous, nullptr);
    return ok;
}

void Process::closeInput()
{
    if (m_input >= 0)
        ::close(std::exchange(m_input, -1));
}

void Process::closeOutput()
{
    if (m_output >= 0)
        ::close(std::exchange(m_output, -1));
}

// Takes the descriptor by reference, to set it to -1 when the stream ends. EAGAIN only means
// nothing more for now, and the pipe stays open.
std::string Process::drain(int& fd)
{
    std::string out;
    char buffer[65536];
    while (fd >= 0) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer, std::size_t(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            if (n == 0 || errno != EAGAIN)
                ::close(std::exchange(fd, -1)); // the end, or a broken pipe
            break;
        }
    }
    return out;
}

std::string Process::readOutput()
{
    return drain(m_output);
}

std::string Process::readErrors()
{
    return drain(m_errors);
}

// Also true when the child has closed its end. The next readOutput() then closes the pipe, and
// later calls return false at once.
bool Process::waitForOutput(std::chrono::milliseconds timeout)
{
    if (m_output < 0)
        return false;
    pollfd p{m_output, POLLIN, 0};
    return ::poll(&p, 1, int(timeout.count())) > 0;
}

void Process::terminate()
{
    // Until running() has collected the child, its id cannot pass to another process, so the
    // signal reaches the right one.
    if (running())
        ::kill(m_pid, SIGTERM);
}

void Process::kill()
{
    if (running())
        ::kill(m_pid, SIGKILL);
}

bool Process::waitForExit(std::chrono::milliseconds timeout)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    // Checks the child before the clock, so even a timeout of zero notices one that has already
    // ended.
    while (running()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

Process::Result Process::run(const std::vector<std::string>& command, std::string_view input,
                             std::chrono::milliseconds timeout)
{
    // One deadline covers both reading the output and waiting for the exit.
    const Clock::time_point deadline = Clock::now() + timeout;
    Process p(command, Stream::pipe(), Stream::pipe(), Stream::pipe());
    Result result;
    p.write(input);
    // A child that reads its input to the end would otherwise never finish.
    p.closeInput();
    // Both pipes are read as they fill, so that a child with much to say
    // never blocks on a full one.
    while (p.m_output >= 0 || p.m_errors >= 0) {
        pollfd fds[2] = {{p.m_output, POLLIN, 0}, {p.m_errors, POLLIN, 0}};
        // poll() skips a descriptor of -1, so one closed pipe does not disturb the other. An
        // interrupted poll() before the deadline just goes round again.
        if (::poll(fds, 2, remainingMs(deadline)) <= 0 && Clock::now() >= deadline)
            break;
        result.output += p.readOutput();
        result.errors += p.readErrors();
    }
    result.finished = p.waitForExit(std::chrono::milliseconds(remainingMs(deadline)));
    // Past the deadline the child is killed; the result keeps the output read so far but has no
    // exit code.
    if (!result.finished) {
        p.kill();
        p.waitForExit(std::chrono::seconds(5));
    }
    result.exitCode = result.finished ? p.exitCode() : std::nullopt;
    return result;
}

} // namespace pump::test
