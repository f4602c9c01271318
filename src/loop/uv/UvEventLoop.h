#pragma once

#include "base/Expected.h"
#include "loop/EventLoop.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <memory>
#include <string>
#include <vector>

struct uv_loop_s;
struct uv_timer_s;
struct uv_idle_s;

namespace pump::loop {

// The reactor on libuv's loop (the fleet): epoll on Linux, IOCP on Windows.
// Thousands of sessions each hold a socket and timers, so timers are kept in
// one heap behind a single libuv timer. Measured with bench/bench_timers.cpp
// (20,000 timers, Release): re-arming one costs the same as re-arming a
// libuv timer of its own, about 0.1 us either way, so the heap does not pay
// in time; it pays in memory: a uv_timer_t is 152 bytes that each pump's
// timer and each lent connect state would carry on top of the timer object.
class UvEventLoop final : public EventLoop
{
public:
    UvEventLoop();
    ~UvEventLoop() override;
    UvEventLoop(const UvEventLoop&) = delete;
    UvEventLoop& operator=(const UvEventLoop&) = delete;

    uv_loop_s* handle() const { return m_loop; }

    // libuv's clock, brought up to date on every call.
    std::chrono::milliseconds now() const override;
    // libuv's own count (UV_METRICS_IDLE_TIME), switched on for every loop.
    std::optional<std::chrono::microseconds> idleTime() const override;
    // Runs until stop(), or until nothing is left to wait for.
    void run() override;
    void stop() override;

    std::unique_ptr<SocketWatch> watchSocket(int socket, SocketHandler& handler) override;
    std::unique_ptr<Timer> createTimer(std::function<void()> onTimeout) override;
    void post(std::function<void()> task) override;

    // Whether connections can start from `address`: it must be a numeric
    // address of this machine.
    static Expected<void> checkLocalAddress(const std::string& address);

    class HeapTimer;

private:
    friend class HeapTimer;
    void schedule(HeapTimer* timer);
    void unschedule(HeapTimer* timer);
    void siftUp(std::size_t i);
    void siftDown(std::size_t i);
    void swapEntries(std::size_t a, std::size_t b);
    void rearm();
    void fireDue();
    void runPosted();

protected:
    void resolve(const std::string& host,
                 std::function<void(std::vector<Resolved> found, std::string error)> done) override;

private:
    uv_loop_s* m_loop;
    uv_timer_s* m_heapTimer;
    uv_idle_s* m_postIdle;
    std::vector<HeapTimer*> m_heap;
    std::uint64_t m_sequence = 0;
    bool m_firing = false;
    std::vector<std::function<void()>> m_posted;
};

} // namespace pump::loop
