#pragma once

#include "loop/EventLoop.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace pump {

// Writes console lines to a descriptor without ever making the event loop
// wait for its reader. A pipe into a paused `less`, a stalled log shipper
// or a terminal on hold would otherwise stop every session of the process
// and its termination handling with it.
//
// What the descriptor does not take at once waits in a buffer of bounded
// size; the loop says when the descriptor takes more. A line that does not
// fit in what is left is dropped whole and counted, and once output moves
// again a line "… N lines dropped" says how many went. A regular file never
// makes a writer wait, and is written as it comes.
//
// A reader that goes away for good (a closed pipe, as `| head -1` leaves
// it) ends the writing: every line after that is dropped, and the handler
// given to whenClosed() is told once. A watched pipe is noticed as soon as
// its reader closes it, without waiting for the next line.
class ConsoleWriter final : private loop::EventLoop::SocketHandler
{
public:
    static constexpr std::size_t kDefaultCapacity = std::size_t(1) << 20;

    explicit ConsoleWriter(int descriptor, std::size_t capacity = kDefaultCapacity);
    ~ConsoleWriter();
    ConsoleWriter(const ConsoleWriter&) = delete;
    ConsoleWriter& operator=(const ConsoleWriter&) = delete;

    // One line; its line break is added here.
    void writeLine(std::string_view line);
    // Bytes as they are, for a status line redrawn in place on a terminal.
    void write(std::string_view bytes);

    // The loop that tells when a waiting descriptor takes more. Without one,
    // waiting lines stay in the buffer until a loop is attached or flush()
    // is called. The loop must outlive the attachment: detach() first.
    void attach(loop::EventLoop& loop);
    void detach();

    // Writes what waits, waiting for the reader at most `limit` in all; what
    // is left after that is dropped. For the end of the process.
    void flush(std::chrono::milliseconds limit);

    // Told once when the reader has gone away (EPIPE), from writeLine() or
    // from the loop; at once when it has gone already.
    void whenClosed(std::function<void()> handler);
    bool closed() const { return m_closed; }

    // Where the line "… N lines dropped" goes instead of among the lines:
    // for output that must hold nothing but lines of its own kind.
    void sendDropNotesTo(std::function<void(std::string_view note)> sink) { m_dropNotes = std::move(sink); }

    std::uint64_t droppedLines() const { return m_dropped; }
    std::size_t waitingBytes() const { return m_pending.size() - m_sent; }

private:
    enum class Kind : std::uint8_t { Blocking, Pipe, Socket, Terminal };

    void onSocketReadable() override;
    void onSocketWritable() override;

    // Writes from the buffer until it is empty or the descriptor would block.
    void drain();
    // Bytes taken, 0 when the descriptor would block, -1 when it is gone.
    long writeSome(const char* data, std::size_t size);
    // Drops what waits and everything after it; `readerLeft` for a reader
    // that closed its end (rather than another error).
    void giveUp(bool readerLeft);
    // A pipe's reader closes its end: the watch wakes, with nothing to write.
    bool readerLeft() const;
    // Pipes are watched from attach() on, to notice a reader that leaves.
    void watch();
    void noteDropsIfMoving();
    void arm();
    void disarm();

    int m_descriptor; // the one written to: our own non-blocking copy where there is one
    int m_ownDescriptor = -1;
    Kind m_kind = Kind::Blocking;
    std::size_t m_capacity;
    std::string m_pending;
    std::size_t m_sent = 0;      // of m_pending, already written
    std::uint64_t m_dropped = 0; // since the start
    std::uint64_t m_unreported = 0;
    bool m_gone = false;   // writing failed for good: everything is dropped
    bool m_closed = false; // ... because the reader went away
    std::function<void()> m_onClosed;
    std::function<void(std::string_view)> m_dropNotes;
    loop::EventLoop* m_loop = nullptr;
    std::unique_ptr<loop::EventLoop::SocketWatch> m_watch;
    std::unique_ptr<loop::EventLoop::Timer> m_retry;
};

} // namespace pump
