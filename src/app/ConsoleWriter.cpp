#include "app/ConsoleWriter.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace pump {

namespace {

// How often a terminal on hold is tried again. A terminal is not watched:
// input typed into it would wake a watch of its descriptor again and again.
constexpr std::chrono::milliseconds kTerminalRetry{50};

#ifndef _WIN32
// A descriptor of our own for the same pipe or terminal, so that not
// blocking is our affair alone: O_NONBLOCK on the inherited one would be
// seen by everyone who shares it (the shell's terminal, a sibling's pipe).
int openNonBlockingCopy(int descriptor)
{
    const std::string path = "/proc/self/fd/" + std::to_string(descriptor);
    int copy;
    do {
        copy = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (copy < 0 && errno == EINTR);
    return copy;
}
#endif

std::uint64_t countLines(std::string_view bytes)
{
    return std::uint64_t(std::count(bytes.begin(), bytes.end(), '\n'));
}

} // namespace

ConsoleWriter::ConsoleWriter(int descriptor, std::size_t capacity) : m_descriptor(descriptor), m_capacity(capacity)
{
#ifndef _WIN32
    struct stat info
    {};
    if (::fstat(descriptor, &info) != 0)
        return;
    if (S_ISSOCK(info.st_mode)) {
        m_kind = Kind::Socket; // send() takes "do not wait" per call
        return;
    }
    const bool terminal = S_ISCHR(info.st_mode) && ::isatty(descriptor);
    if (!S_ISFIFO(info.st_mode) && !terminal)
        return; // a file or /dev/null: writing never waits for anyone
    m_ownDescriptor = openNonBlockingCopy(descriptor);
    if (m_ownDescriptor >= 0) {
        m_descriptor = m_ownDescriptor;
    } else if (!terminal) {
        // No /proc: the pipe's own flag, then. A pipe is rarely shared.
        const int flags = ::fcntl(descriptor, F_GETFL);
        if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) != 0)
            return;
    } else {
        return; // a terminal is the shell's too: never changed under it
    }
    m_kind = terminal ? Kind::Terminal : Kind::Pipe;
#endif
}

ConsoleWriter::~ConsoleWriter()
{
    detach();
#ifndef _WIN32
    if (m_ownDescriptor >= 0)
        ::close(m_ownDescriptor);
#endif
}

void ConsoleWriter::writeLine(std::string_view line)
{
    std::string withBreak;
    withBreak.reserve(line.size() + 1);
    withBreak.append(line).push_back('\n');
    write(withBreak);
}

void ConsoleWriter::write(std::string_view line)
{
    if (m_gone) {
        ++m_dropped;
        return;
    }
    const std::size_t waiting = waitingBytes();
    if (m_kind != Kind::Blocking && waiting > 0 && waiting + line.size() > m_capacity) {
        ++m_dropped;
        ++m_unreported;
        return;
    }
    if (waiting == 0) {
        m_pending.clear();
        m_sent = 0;
    }
    m_pending.append(line);
    drain();
}

long ConsoleWriter::writeSome(const char* data, std::size_t size)
{
#ifdef _WIN32
    // The console and pipes of Windows are written as before, waiting.
    const std::size_t n = std::fwrite(data, 1, size, stdout);
    std::fflush(stdout);
    return n == 0 && size > 0 ? -1 : long(n);
#else
    for (;;) {
        const ssize_t n = m_kind == Kind::Socket ? ::send(m_descriptor, data, size, MSG_DONTWAIT | MSG_NOSIGNAL)
                                                 : ::write(m_descriptor, data, size);
        if (n >= 0)
            return long(n);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        return -1;
    }
#endif
}

void ConsoleWriter::drain()
{
    bool moved = false;
    for (;;) {
        while (m_sent < m_pending.size()) {
            const long n = writeSome(m_pending.data() + m_sent, m_pending.size() - m_sent);
            if (n < 0) {
                // Nobody reads any more (a closed pipe): what waits is lost,
                // and so is everything after it.
                const std::string_view rest(m_pending.data() + m_sent, m_pending.size() - m_sent);
                m_dropped += countLines(rest);
                m_pending.clear();
                m_sent = 0;
                m_gone = true;
                disarm();
                return;
            }
            if (n == 0 && m_kind == Kind::Blocking) {
                // Someone else made the descriptor non-blocking: this line
                // is lost, not waited for.
                m_dropped += countLines(std::string_view(m_pending).substr(m_sent));
                m_pending.clear();
                m_sent = 0;
                return;
            }
            if (n == 0)
                break;
            m_sent += std::size_t(n);
            moved = true;
        }
        // Once output moves again, a line says what was lost meanwhile.
        if (!moved || m_unreported == 0)
            break;
        m_pending.append("… " + std::to_string(m_unreported) + " lines dropped\n");
        m_unreported = 0;
    }
    if (m_sent == m_pending.size()) {
        m_pending.clear();
        m_sent = 0;
        disarm();
        return;
    }
    // Keep the buffer from creeping forward through memory.
    if (m_sent >= m_capacity / 2) {
        m_pending.erase(0, m_sent);
        m_sent = 0;
    }
    arm();
}

void ConsoleWriter::arm()
{
    if (!m_loop || m_kind == Kind::Blocking)
        return;
    if (m_kind != Kind::Terminal && !m_watch) {
        try {
            m_watch = m_loop->watchSocket(m_descriptor, *this);
            m_watch->setWriteInterest(true);
            return;
        } catch (const std::exception&) {
            m_watch.reset(); // not a descriptor this loop can watch: try again later instead
        }
    }
    if (!m_watch && !m_retry->isActive())
        m_retry->start(kTerminalRetry);
}

void ConsoleWriter::disarm()
{
    m_watch.reset();
    if (m_retry)
        m_retry->stop();
}

void ConsoleWriter::attach(loop::EventLoop& loop)
{
    detach();
    m_loop = &loop;
    m_retry = loop.createTimer([this] { drain(); });
    if (waitingBytes() > 0)
        drain();
}

void ConsoleWriter::detach()
{
    m_watch.reset();
    m_retry.reset();
    m_loop = nullptr;
}

void ConsoleWriter::onSocketReadable()
{
    // A pipe whose reader went away reports an error here: the write finds out.
    drain();
}

void ConsoleWriter::onSocketWritable()
{
    drain();
}

void ConsoleWriter::flush(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        drain();
        if (waitingBytes() == 0)
            return;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
#ifndef _WIN32
        pollfd ready{m_descriptor, POLLOUT, 0};
        ::poll(&ready, 1, int(std::min<long long>(left.count(), 1000)));
#endif
    }
    const std::string_view rest(m_pending.data() + m_sent, m_pending.size() - m_sent);
    m_dropped += countLines(rest);
    m_pending.clear();
    m_sent = 0;
    disarm();
}

} // namespace pump
