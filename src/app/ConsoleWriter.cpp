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
    return n == 0 && size > 0 ? -2 : long(n);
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
        return errno == EPIPE || errno == ECONNRESET ? -1 : -2;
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
                giveUp(n == -1);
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
        const std::string note = "… " + std::to_string(m_unreported) + " lines dropped";
        m_unreported = 0;
        if (m_dropNotes) {
            m_dropNotes(note);
            break;
        }
        m_pending.append(note).push_back('\n');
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

void ConsoleWriter::giveUp(bool readerLeft)
{
    // Nobody reads any more (a closed pipe): what waits is lost, and so is
    // everything after it.
    const std::string_view rest(m_pending.data() + m_sent, m_pending.size() - m_sent);
    m_dropped += countLines(rest);
    m_pending.clear();
    m_sent = 0;
    m_gone = true;
    m_watch.reset();
    disarm();
    if (!readerLeft || m_closed)
        return;
    m_closed = true;
    if (m_onClosed)
        m_onClosed();
}

bool ConsoleWriter::readerLeft() const
{
#ifdef _WIN32
    return false;
#else
    // The write end of a pipe polls as an error once no reader is left;
    // a write of nothing would not tell.
    pollfd state{m_descriptor, POLLOUT, 0};
    return ::poll(&state, 1, 0) == 1 && (state.revents & POLLERR) != 0;
#endif
}

void ConsoleWriter::watch()
{
    if (!m_loop || m_watch || m_gone || m_kind == Kind::Blocking || m_kind == Kind::Terminal)
        return;
    try {
        m_watch = m_loop->watchSocket(m_descriptor, *this);
    } catch (const std::exception&) {
        m_watch.reset(); // not a descriptor this loop can watch: the timer tries instead
    }
}

void ConsoleWriter::arm()
{
    if (!m_loop || m_kind == Kind::Blocking)
        return;
    watch();
    if (m_watch) {
        m_watch->setWriteInterest(true);
        return;
    }
    if (!m_retry->isActive())
        m_retry->start(kTerminalRetry);
}

void ConsoleWriter::disarm()
{
    // A pipe stays watched for its reader leaving; a socket's watch would
    // wake for what its peer sends, which is none of ours.
    if (m_watch && m_kind == Kind::Pipe)
        m_watch->setWriteInterest(false);
    else
        m_watch.reset();
    if (m_retry)
        m_retry->stop();
}

void ConsoleWriter::whenClosed(std::function<void()> handler)
{
    m_onClosed = std::move(handler);
    if (m_closed && m_onClosed)
        m_onClosed();
}

void ConsoleWriter::attach(loop::EventLoop& loop)
{
    detach();
    m_loop = &loop;
    m_retry = loop.createTimer([this] { drain(); });
    if (m_kind == Kind::Pipe)
        watch();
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
    // A pipe whose reader went away reports an error here: a write finds
    // out, and with nothing to write, a look at the pipe.
    if (waitingBytes() > 0)
        drain();
    else if (m_kind == Kind::Pipe && readerLeft())
        giveUp(true);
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
