#pragma once

#include "loop/EventLoop.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

namespace pump::fleet {

// The connects a fleet has waiting, let out in their order at a rate that
// holds for the whole process: every TCP connection a fleet opens passes
// here, so that thousands of pumps do not storm the broker at once.
//
// A token bucket: tokens come at `perSecond`, one per connect. After a time
// without waiting connects the bucket holds at most a twentieth of a
// second's worth (at least one token), so a fleet that was idle lets out a
// short burst, not everything at once. While connects wait, a timer looks
// again every token's time, from 5 ms (the loop need not wake more often) to
// 1 s.
class ConnectRate
{
public:
    // `open` is called for every connect let out, with the slot it was
    // queued under; it may queue again. The loop must outlive this.
    ConnectRate(loop::EventLoop& loop, double perSecond, std::function<void(std::uint32_t slot)> open);
    ConnectRate(const ConnectRate&) = delete;
    ConnectRate& operator=(const ConnectRate&) = delete;

    // The bucket holds one token at `now`, and fills from there.
    void start(std::chrono::milliseconds now);
    // Queues a connect; it goes at once when a token is there and none is
    // waiting.
    void push(std::uint32_t slot);
    // Forgets every waiting connect.
    void clear();

private:
    // How often the timer looks again while connects wait.
    std::chrono::milliseconds period() const;
    // Lets out what the tokens allow; `waited`: connects waited all the time
    // since the last call.
    void release(bool waited);

    loop::EventLoop& m_loop;
    const double m_perSecond;
    std::function<void(std::uint32_t)> m_open;
    std::deque<std::uint32_t> m_waiting;
    std::unique_ptr<loop::EventLoop::Timer> m_timer;
    double m_tokens = 0;
    std::chrono::milliseconds m_lastRelease{0};
};

} // namespace pump::fleet
