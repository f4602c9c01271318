#pragma once

#include "loop/EventLoop.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace pump::loop {

// A loop for tests of timing rules: its time moves only when the test says,
// so a rule about seconds is checked in milliseconds and never depends on
// how busy the machine is. Its sockets are real ones, polled without
// waiting, so a real libmosquitto session can run on it against a real or
// scripted broker.
class ManualEventLoop final : public EventLoop
{
public:
    ManualEventLoop();
    ~ManualEventLoop() override;

    // Starts at zero.
    std::chrono::milliseconds now() const override { return m_now; }
    // Nothing until a test sets it: the manual loop never waits on its own
    // clock.
    std::optional<std::chrono::microseconds> idleTime() const override { return m_idle; }
    void setIdleTime(std::optional<std::chrono::microseconds> idle) { m_idle = idle; }

    // Moves time on by `step`: every timer that falls due on the way runs in
    // due order, at its due time, with the posted tasks in between. Sockets
    // are not polled meanwhile.
    void advance(std::chrono::milliseconds step);
    // Time passes inside the current callback, as if it had worked that
    // long: timers that fall due meanwhile run after it, late.
    void pass(std::chrono::milliseconds spent) { m_now += spent; }
    // Runs the posted tasks and the handlers of the sockets that are ready,
    // waiting for one at most `wait` of real time (the clock stays); true
    // when anything ran.
    bool poll(std::chrono::milliseconds wait = std::chrono::milliseconds::zero());

    // Runs until stop(), as fast as it can: whenever nothing is posted and no
    // socket is ready, time jumps to the next timer. Without a timer it waits
    // for a socket.
    void run() override;
    void stop() override { m_stopRequested = true; }

    std::unique_ptr<SocketWatch> watchSocket(int socket, SocketHandler& handler) override;
    std::unique_ptr<Timer> createTimer(std::function<void()> onTimeout) override;
    void post(std::function<void()> task) override;

    // The time of the next timer, or nothing.
    std::optional<std::chrono::milliseconds> nextDue() const;

protected:
    // Blocking: a test loop may wait for its resolver.
    void resolve(const std::string& host,
                 std::function<void(std::vector<Resolved> found, std::string error)> done) override;

private:
    class ManualTimer;
    class ManualWatch;
    friend class ManualTimer;
    friend class ManualWatch;

    bool runPosted();
    // Runs the first timer if it is due by `limit`, moving time to its due
    // time; false when none is.
    bool fireNext(std::chrono::milliseconds limit);

    std::chrono::milliseconds m_now{0};
    std::optional<std::chrono::microseconds> m_idle;
    std::uint64_t m_sequence = 0;
    // Due time and arming order: equal due times run in the order they were
    // armed.
    std::map<std::pair<std::chrono::milliseconds, std::uint64_t>, ManualTimer*> m_timers;
    std::vector<ManualWatch*> m_watches;
    std::deque<std::function<void()>> m_posted;
    bool m_stopRequested = false;
};

} // namespace pump::loop
