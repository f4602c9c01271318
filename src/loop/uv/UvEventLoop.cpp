#include "loop/uv/UvEventLoop.h"

#include <uv.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace pump::loop {

namespace {

// How long a looked-up address is reused: a fleet reconnecting after a
// broker restart asks for it thousands of times within seconds.
constexpr std::uint64_t kLookupCacheMs = 30'000;

template <typename Handle>
void closeAndFree(Handle* handle)
{
    uv_close(reinterpret_cast<uv_handle_t*>(handle), [](uv_handle_t* h) { delete reinterpret_cast<Handle*>(h); });
}

class UvSocketWatch final : public EventLoop::SocketWatch
{
public:
    UvSocketWatch(uv_loop_t* loop, int socket, EventLoop::SocketHandler& handler)
        : m_poll(new uv_poll_t), m_handler(&handler)
    {
#ifdef _WIN32
        const int rc = uv_poll_init_socket(loop, m_poll, static_cast<uv_os_sock_t>(socket));
#else
        const int rc = uv_poll_init(loop, m_poll, socket);
#endif
        if (rc != 0) {
            delete m_poll;
            throw std::runtime_error(std::string("cannot watch a socket: ") + uv_strerror(rc));
        }
        m_poll->data = this;
        apply();
    }

    ~UvSocketWatch() override
    {
        uv_poll_stop(m_poll);
        m_poll->data = nullptr;
        closeAndFree(m_poll);
    }

    void setWriteInterest(bool enabled) override
    {
        if (enabled == m_write)
            return; // an unchanged interest costs nothing, not even a syscall
        m_write = enabled;
        apply();
    }

private:
    void apply()
    {
        uv_poll_start(m_poll, UV_READABLE | (m_write ? UV_WRITABLE : 0), [](uv_poll_t* poll, int status, int events) {
            auto* self = static_cast<UvSocketWatch*>(poll->data);
            if (!self)
                return;
            // An error on the socket is for libmosquitto's read to find.
            if (status < 0 || (events & UV_READABLE)) {
                EventLoop::SocketHandler* handler = self->m_handler;
                handler->onSocketReadable();
                // The handler may have dropped this watch; `poll->data` says.
                if (!poll->data || status < 0)
                    return;
            }
            if (events & UV_WRITABLE)
                self->m_handler->onSocketWritable();
        });
    }

    uv_poll_t* m_poll;
    EventLoop::SocketHandler* m_handler;
    bool m_write = false;
};

} // namespace

// A timer without a libuv handle of its own: an entry in the loop's heap.
class UvEventLoop::HeapTimer final : public EventLoop::Timer
{
public:
    HeapTimer(UvEventLoop& loop, std::function<void()> onTimeout) : m_loop(loop), m_onTimeout(std::move(onTimeout)) {}
    ~HeapTimer() override { stop(); }

    void start(std::chrono::milliseconds delay) override { arm(delay, std::chrono::milliseconds::zero()); }
    void startRepeating(std::chrono::milliseconds period) override { arm(period, period); }
    void stop() override
    {
        if (m_index != kNotScheduled)
            m_loop.unschedule(this);
    }
    bool isActive() const override { return m_index != kNotScheduled; }

private:
    friend class UvEventLoop;
    static constexpr std::size_t kNotScheduled = SIZE_MAX;

    void arm(std::chrono::milliseconds delay, std::chrono::milliseconds period)
    {
        stop();
        m_due = uv_now(m_loop.m_loop) + static_cast<std::uint64_t>(std::max<std::int64_t>(0, delay.count()));
        m_period = static_cast<std::uint64_t>(std::max<std::int64_t>(0, period.count()));
        m_loop.schedule(this);
    }

    bool before(const HeapTimer& other) const
    {
        return m_due != other.m_due ? m_due < other.m_due : m_sequence < other.m_sequence;
    }

    UvEventLoop& m_loop;
    std::function<void()> m_onTimeout;
    std::uint64_t m_due = 0;
    std::uint64_t m_period = 0; // 0: one-shot
    std::uint64_t m_sequence = 0;
    std::size_t m_index = kNotScheduled;
};

struct UvEventLoop::PendingLookup
{
    uv_getaddrinfo_t request;
    UvEventLoop* loop;
    std::string host;
};

UvEventLoop::UvEventLoop() : m_loop(new uv_loop_t), m_heapTimer(new uv_timer_t), m_postIdle(new uv_idle_t)
{
    if (const int rc = uv_loop_init(m_loop); rc != 0) {
        delete m_loop;
        throw std::runtime_error(std::string("cannot start the event loop: ") + uv_strerror(rc));
    }
    uv_timer_init(m_loop, m_heapTimer);
    m_heapTimer->data = this;
    uv_idle_init(m_loop, m_postIdle);
    m_postIdle->data = this;
}

UvEventLoop::~UvEventLoop()
{
    for (HeapTimer* t : m_heap)
        t->m_index = HeapTimer::kNotScheduled;
    m_heap.clear();
    closeAndFree(m_heapTimer);
    closeAndFree(m_postIdle);
    // Let the closes (and any lookup still running) finish, then free.
    uv_run(m_loop, UV_RUN_DEFAULT);
    uv_loop_close(m_loop);
    delete m_loop;
}

void UvEventLoop::run()
{
    uv_run(m_loop, UV_RUN_DEFAULT);
}

void UvEventLoop::stop()
{
    uv_stop(m_loop);
}

std::chrono::milliseconds UvEventLoop::now() const
{
    return std::chrono::milliseconds(uv_now(m_loop));
}

std::unique_ptr<EventLoop::SocketWatch> UvEventLoop::watchSocket(int socket, SocketHandler& handler)
{
    return std::make_unique<UvSocketWatch>(m_loop, socket, handler);
}

std::unique_ptr<EventLoop::Timer> UvEventLoop::createTimer(std::function<void()> onTimeout)
{
    return std::make_unique<HeapTimer>(*this, std::move(onTimeout));
}

// --- The timer heap.

void UvEventLoop::swapEntries(std::size_t a, std::size_t b)
{
    std::swap(m_heap[a], m_heap[b]);
    m_heap[a]->m_index = a;
    m_heap[b]->m_index = b;
}

void UvEventLoop::siftUp(std::size_t i)
{
    while (i > 0) {
        const std::size_t parent = (i - 1) / 2;
        if (!m_heap[i]->before(*m_heap[parent]))
            break;
        swapEntries(i, parent);
        i = parent;
    }
}

void UvEventLoop::siftDown(std::size_t i)
{
    for (;;) {
        const std::size_t left = 2 * i + 1;
        const std::size_t right = left + 1;
        std::size_t least = i;
        if (left < m_heap.size() && m_heap[left]->before(*m_heap[least]))
            least = left;
        if (right < m_heap.size() && m_heap[right]->before(*m_heap[least]))
            least = right;
        if (least == i)
            return;
        swapEntries(i, least);
        i = least;
    }
}

void UvEventLoop::schedule(HeapTimer* timer)
{
    timer->m_sequence = ++m_sequence;
    timer->m_index = m_heap.size();
    m_heap.push_back(timer);
    siftUp(timer->m_index);
    if (m_heap.front() == timer)
        rearm();
}

void UvEventLoop::unschedule(HeapTimer* timer)
{
    const std::size_t i = timer->m_index;
    const bool wasFirst = i == 0;
    const std::size_t last = m_heap.size() - 1;
    if (i != last) {
        swapEntries(i, last);
    }
    m_heap.pop_back();
    timer->m_index = HeapTimer::kNotScheduled;
    if (i < m_heap.size()) {
        siftDown(i);
        siftUp(i);
    }
    if (wasFirst)
        rearm();
}

void UvEventLoop::rearm()
{
    if (m_heap.empty()) {
        uv_timer_stop(m_heapTimer);
        return;
    }
    const std::uint64_t now = uv_now(m_loop);
    const std::uint64_t due = m_heap.front()->m_due;
    // libuv runs a timer that is re-armed with no delay from inside a timer
    // callback again in the same pass, without updating its clock: a handler
    // that restarts its timer at once would spin there for ever.
    const std::uint64_t least = m_firing ? 1 : 0;
    uv_timer_start(
        m_heapTimer, [](uv_timer_t* t) { static_cast<UvEventLoop*>(t->data)->fireDue(); },
        std::max(due > now ? due - now : 0, least), 0);
}

void UvEventLoop::fireDue()
{
    const std::uint64_t now = uv_now(m_loop);
    // Only timers that were scheduled before this round: one that a handler
    // starts with no delay runs on the next turn, not in an endless loop.
    const std::uint64_t round = m_sequence;
    m_firing = true;
    while (!m_heap.empty() && m_heap.front()->m_due <= now && m_heap.front()->m_sequence <= round) {
        HeapTimer* timer = m_heap.front();
        unschedule(timer);
        if (timer->m_period > 0) {
            // The grid stays: ticks that fell due while the loop was busy
            // are not made up, the next one is the next grid point.
            std::uint64_t due = timer->m_due + timer->m_period;
            if (due <= now)
                due += ((now - due) / timer->m_period + 1) * timer->m_period;
            timer->m_due = due;
            schedule(timer);
        }
        // The handler may stop, restart or destroy its timer.
        std::function<void()>& handler = timer->m_onTimeout;
        handler();
    }
    rearm();
    m_firing = false;
}

// --- Posted tasks.

// An idle handle runs the tasks on the next turn and keeps the loop from
// blocking meanwhile; tasks posted by tasks wait for the turn after.
void UvEventLoop::post(std::function<void()> task)
{
    m_posted.push_back(std::move(task));
    if (m_posted.size() == 1)
        uv_idle_start(m_postIdle, [](uv_idle_t* h) { static_cast<UvEventLoop*>(h->data)->runPosted(); });
}

void UvEventLoop::runPosted()
{
    std::vector<std::function<void()>> tasks;
    tasks.swap(m_posted);
    if (m_posted.empty())
        uv_idle_stop(m_postIdle);
    for (auto& task : tasks)
        task();
}

// --- Host names.

void UvEventLoop::lookupHost(const std::string& host, std::function<void(const Lookup&)> done)
{
    unsigned char buffer[sizeof(in6_addr)];
    if (uv_inet_pton(AF_INET, host.c_str(), buffer) == 0 || uv_inet_pton(AF_INET6, host.c_str(), buffer) == 0)
        return post([done = std::move(done), host] { done({host, {}}); });

    const std::uint64_t now = uv_now(m_loop);
    if (const auto cached = m_lookupCache.find(host); cached != m_lookupCache.end()) {
        if (cached->second.expiresAt > now)
            return post([done = std::move(done), result = cached->second.result] { done(result); });
        m_lookupCache.erase(cached);
    }
    auto& waiting = m_lookupsInFlight[host];
    waiting.push_back(std::move(done));
    if (waiting.size() > 1)
        return; // one lookup answers all who ask meanwhile

    auto* pending = new PendingLookup{{}, this, host};
    pending->request.data = pending;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    const int rc = uv_getaddrinfo(
        m_loop, &pending->request,
        [](uv_getaddrinfo_t* request, int status, addrinfo* found) {
            auto* pending = static_cast<PendingLookup*>(request->data);
            UvEventLoop& loop = *pending->loop;
            Lookup result;
            if (status != 0) {
                result.error = uv_strerror(status);
            } else {
                // Prefer IPv4, as brokers in service are usually reached by it.
                const addrinfo* chosen = found;
                for (const addrinfo* a = found; a; a = a->ai_next) {
                    if (a->ai_family == AF_INET) {
                        chosen = a;
                        break;
                    }
                }
                char text[INET6_ADDRSTRLEN] = {};
                if (chosen && chosen->ai_family == AF_INET)
                    uv_ip4_name(reinterpret_cast<const sockaddr_in*>(chosen->ai_addr), text, sizeof text);
                else if (chosen)
                    uv_ip6_name(reinterpret_cast<const sockaddr_in6*>(chosen->ai_addr), text, sizeof text);
                if (text[0])
                    result.address = text;
                else
                    result.error = "no address found";
            }
            uv_freeaddrinfo(found);
            if (result.error.empty())
                loop.m_lookupCache[pending->host] = {result, uv_now(loop.m_loop) + kLookupCacheMs};
            auto waiting = std::move(loop.m_lookupsInFlight[pending->host]);
            loop.m_lookupsInFlight.erase(pending->host);
            delete pending;
            for (auto& done : waiting)
                done(result);
        },
        host.c_str(), nullptr, &hints);
    if (rc != 0) {
        delete pending;
        auto waitingNow = std::move(m_lookupsInFlight[host]);
        m_lookupsInFlight.erase(host);
        const Lookup failed{{}, uv_strerror(rc)};
        for (auto& d : waitingNow)
            post([d = std::move(d), failed] { d(failed); });
    }
}

} // namespace pump::loop
