#pragma once

#include "loop/EventLoop.h"
#include "loop/manual/ManualEventLoop.h"
#include "support/Background.h"

#include <chrono>
#include <functional>
#include <utility>

namespace pump::test {

// Runs `loop` until `condition` holds or `timeout` of real time passes;
// returns whether it holds. The timeout is a safety net against a hang,
// never the thing a test asserts on. The helpers' background work (see
// Background.h) is done on every turn.
//
// A manual loop keeps its clock: its posted tasks, ready sockets and the
// timers due now run, nothing later, so a test of timing rules can wait for
// the network without time moving.
inline bool waitUntil(loop::EventLoop& loop, const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + timeout;
    Background::serveAll();
    if (condition())
        return true;
    if (auto* manual = dynamic_cast<loop::ManualEventLoop*>(&loop)) {
        for (;;) {
            manual->poll(std::chrono::milliseconds(1));
            manual->advance(std::chrono::milliseconds::zero());
            Background::serveAll();
            if (condition())
                return true;
            if (Clock::now() >= deadline)
                return false;
        }
    }
    const auto check = loop.createTimer([&] {
        Background::serveAll();
        if (condition() || Clock::now() >= deadline)
            loop.stop();
    });
    check->startRepeating(std::chrono::milliseconds(2));
    loop.run();
    return condition();
}

// Runs `loop` for `duration` of real time, e.g. to see that nothing more
// happens; at least one turn, however late this thread gets to run on a busy
// machine. A manual loop keeps its clock, as above.
inline void runFor(loop::EventLoop& loop, std::chrono::milliseconds duration)
{
    const auto end = std::chrono::steady_clock::now() + duration;
    bool turned = false;
    waitUntil(
        loop, [&] { return std::exchange(turned, true) && std::chrono::steady_clock::now() >= end; },
        duration + std::chrono::seconds(1));
}

} // namespace pump::test
