#include "loop/uv/UvEventLoop.h"

#include "loop/TimerGrid.h"

#include <uv.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace pump::loop {

namespace {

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
    void startRepeating(std::chrono::milliseconds period) override { arm(usablePeriod(period), usablePeriod(period)); }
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
        m_due = static_cast<std::uint64_t>(m_loop.now().count()) +
                static_cast<std::uint64_t>(std::max<std::int64_t>(0, delay.count()));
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

UvEventLoop::UvEventLoop() : m_loop(new uv_loop_t), m_heapTimer(new uv_timer_t), m_postIdle(new uv_idle_t)
{
    if (const int rc = uv_loop_init(m_loop); rc != 0) {
        delete m_loop;
        throw std::runtime_error(std::string("cannot start the event loop: ") + uv_strerror(rc));
    }
    // Costs two clock readings per turn of the loop.
    uv_loop_configure(m_loop, UV_METRICS_IDLE_TIME);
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

// libuv keeps the time of the turn's start; a callback that has worked for
// a while (a fleet stopping thousands of sessions) would read a stale one.
std::optional<std::chrono::microseconds> UvEventLoop::idleTime() const
{
    return std::chrono::microseconds(uv_metrics_idle_time(m_loop) / 1000);
}

std::chrono::milliseconds UvEventLoop::now() const
{
    uv_update_time(m_loop);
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
            using std::chrono::milliseconds;
            timer->m_due = std::uint64_t(
                nextTick(milliseconds(timer->m_due), milliseconds(timer->m_period), milliseconds(now)).count());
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

void UvEventLoop::resolve(const std::string& host,
                          std::function<void(std::vector<Resolved> found, std::string error)> done)
{
    struct Pending
    {
        uv_getaddrinfo_t request;
        std::function<void(std::vector<Resolved>, std::string)> done;
    };
    auto* pending = new Pending{{}, std::move(done)};
    pending->request.data = pending;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    const int rc = uv_getaddrinfo(
        m_loop, &pending->request,
        [](uv_getaddrinfo_t* request, int status, addrinfo* found) {
            std::unique_ptr<Pending> pending(static_cast<Pending*>(request->data));
            if (status != 0)
                return pending->done({}, uv_strerror(status));
            std::vector<Resolved> addresses;
            for (const addrinfo* a = found; a; a = a->ai_next) {
                char text[INET6_ADDRSTRLEN] = {};
                if (a->ai_family == AF_INET)
                    uv_ip4_name(reinterpret_cast<const sockaddr_in*>(a->ai_addr), text, sizeof text);
                else if (a->ai_family == AF_INET6)
                    uv_ip6_name(reinterpret_cast<const sockaddr_in6*>(a->ai_addr), text, sizeof text);
                if (text[0])
                    addresses.push_back({text, a->ai_family == AF_INET});
            }
            uv_freeaddrinfo(found);
            pending->done(std::move(addresses), {});
        },
        host.c_str(), nullptr, &hints);
    if (rc != 0) {
        post([done = std::move(pending->done), error = std::string(uv_strerror(rc))] { done({}, error); });
        delete pending;
    }
}

Expected<void> UvEventLoop::checkLocalAddress(const std::string& address)
{
    sockaddr_storage storage{};
    auto* any = reinterpret_cast<sockaddr*>(&storage);
    if (uv_ip4_addr(address.c_str(), 0, reinterpret_cast<sockaddr_in*>(&storage)) != 0 &&
        uv_ip6_addr(address.c_str(), 0, reinterpret_cast<sockaddr_in6*>(&storage)) != 0)
        return fail("\"" + address + "\" is not a numeric IPv4 or IPv6 address");
    // Binding a socket to it is the one sure test: a loopback address such as
    // 127.0.0.2 is this machine's without being any interface's.
    uv_loop_t loop;
    uv_loop_init(&loop);
    uv_tcp_t socket;
    uv_tcp_init(&loop, &socket);
    const int rc = uv_tcp_bind(&socket, any, 0);
    uv_close(reinterpret_cast<uv_handle_t*>(&socket), nullptr);
    uv_run(&loop, UV_RUN_DEFAULT);
    uv_loop_close(&loop);
    if (rc != 0)
        return fail("\"" + address + "\" is not an address of this machine (" + uv_strerror(rc) + ")");
    return {};
}

} // namespace pump::loop
