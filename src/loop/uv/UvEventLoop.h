#pragma once

#include "loop/EventLoop.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct uv_loop_s;
struct uv_timer_s;
struct uv_idle_s;

namespace pump::loop {

// The session rules on libuv's loop (the fleet): epoll on Linux, IOCP on
// Windows. Thousands of sessions each hold a socket and timers, so timers
// are kept in one heap behind a single libuv timer, and host names are
// looked up once for all sessions that ask at the same time.
class UvEventLoop final : public EventLoop
{
public:
    UvEventLoop();
    ~UvEventLoop() override;
    UvEventLoop(const UvEventLoop&) = delete;
    UvEventLoop& operator=(const UvEventLoop&) = delete;

    uv_loop_s* handle() const { return m_loop; }
    // Runs until stop() or until nothing is left to wait for.
    void run();
    void stop();
    std::chrono::milliseconds now() const;

    std::unique_ptr<SocketWatch> watchSocket(int socket, SocketHandler& handler) override;
    std::unique_ptr<Timer> createTimer(std::function<void()> onTimeout) override;
    void post(std::function<void()> task) override;
    void lookupHost(const std::string& host, std::function<void(const Lookup&)> done) override;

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

    struct PendingLookup;
    struct CachedLookup
    {
        Lookup result;
        std::uint64_t expiresAt;
    };

    uv_loop_s* m_loop;
    uv_timer_s* m_heapTimer;
    uv_idle_s* m_postIdle;
    std::vector<HeapTimer*> m_heap;
    std::uint64_t m_sequence = 0;
    bool m_firing = false;
    std::vector<std::function<void()>> m_posted;
    std::map<std::string, CachedLookup> m_lookupCache;
    std::map<std::string, std::vector<std::function<void(const Lookup&)>>> m_lookupsInFlight;
};

} // namespace pump::loop
