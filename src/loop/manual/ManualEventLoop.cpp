/*
 * Drives timers, posted tasks and sockets from a clock that is a plain number and does not follow
 * real time. Armed timers sit in a map ordered by due time, watched sockets in a list and tasks in
 * a queue. Timers and watches enter and remove themselves through a reference to the loop, so they
 * must not outlive it. advance() steps the clock from timer to timer and leaves sockets alone,
 * while run() alternates poll() with the due timers and jumps the clock when nothing ran.
 */
#include "loop/manual/ManualEventLoop.h"

#include "loop/TimerGrid.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <utility>

namespace pump::loop {

using std::chrono::milliseconds;

// While m_active is true, m_timers holds one entry for this timer, under m_key; stop(), arm() and
// fire() keep the two in step.
class ManualEventLoop::ManualTimer final : public EventLoop::Timer
{
public:
    ManualTimer(ManualEventLoop& loop, std::function<void()> onTimeout)
        : m_loop(loop), m_onTimeout(std::move(onTimeout))
    {}
    ~ManualTimer() override { stop(); }

    void start(milliseconds delay) override { arm(std::max(delay, milliseconds::zero()), milliseconds::zero()); }
    // The usable period is both the first delay and the step. It is at least 1 ms, so m_period
    // cannot become the 0 that marks a one-shot.
    void startRepeating(milliseconds period) override { arm(usablePeriod(period), usablePeriod(period)); }
    void stop() override
    {
        if (m_active)
            m_loop.m_timers.erase(m_key);
        m_active = false;
    }
    bool isActive() const override { return m_active; }

    void fire()
    {
        // Erasing the entry leaves m_key as it was, so its due time still gives the next tick: due
        // at 120 with period 10 and the clock at 145, that is 150. Re-arming comes before the
        // handler, so a stop() or start() made there has the last word.
        stop();
        if (m_period.count() > 0)
            schedule(nextTick(m_key.first, m_period, m_loop.m_now));
        // The handler may stop, restart or destroy its timer.
        std::function<void()>& handler = m_onTimeout;
        handler();
    }

private:
    void arm(milliseconds delay, milliseconds period)
    {
        // The old entry has to go while m_key still names it, since schedule() overwrites the key.
        stop();
        m_period = period;
        schedule(m_loop.m_now + delay);
    }
    void schedule(milliseconds due)
    {
        // The fresh sequence number makes the key unique: two timers due at 200 both get an entry,
        // where emplace() would otherwise ignore the second.
        m_key = {due, ++m_loop.m_sequence};
        m_loop.m_timers.emplace(m_key, this);
        m_active = true;
    }

    ManualEventLoop& m_loop;
    std::function<void()> m_onTimeout;
    std::pair<milliseconds, std::uint64_t> m_key;
    milliseconds m_period{0}; // 0: one-shot
    bool m_active = false;
};

class ManualEventLoop::ManualWatch final : public EventLoop::SocketWatch
{
public:
    ManualWatch(ManualEventLoop& loop, int socket, SocketHandler& handler)
        : m_loop(loop), m_socket(socket), m_handler(handler)
    {
        m_loop.m_watches.push_back(this);
    }
    ~ManualWatch() override { std::erase(m_loop.m_watches, this); }

    void setWriteInterest(bool enabled) override { m_write = enabled; }

    ManualEventLoop& m_loop;
    const int m_socket;
    SocketHandler& m_handler;
    bool m_write = false;
};

ManualEventLoop::ManualEventLoop() = default;

ManualEventLoop::~ManualEventLoop() = default;

std::unique_ptr<EventLoop::SocketWatch> ManualEventLoop::watchSocket(int socket, SocketHandler& handler)
{
    return std::make_unique<ManualWatch>(*this, socket, handler);
}

std::unique_ptr<EventLoop::Timer> ManualEventLoop::createTimer(std::function<void()> onTimeout)
{
    return std::make_unique<ManualTimer>(*this, std::move(onTimeout));
}

void ManualEventLoop::post(std::function<void()> task)
{
    m_posted.push_back(std::move(task));
}

std::optional<milliseconds> ManualEventLoop::nextDue() const
{
    if (m_timers.empty())
        return std::nullopt;
    return m_timers.begin()->first.first;
}

// The tasks posted so far; those that they post wait for the next round.
bool ManualEventLoop::runPosted()
{
    std::deque<std::function<void()>> tasks;
    tasks.swap(m_posted);
    for (auto& task : tasks)
        task();
    return !tasks.empty();
}

bool ManualEventLoop::fireNext(milliseconds limit)
{
    if (m_timers.empty() || m_timers.begin()->first.first > limit)
        return false;
    ManualTimer* timer = m_timers.begin()->second;
    // After pass() a timer can be late: due at 120 with the clock at 130, it fires at 130, as time
    // must not go back.
    m_now = std::max(m_now, m_timers.begin()->first.first);
    timer->fire();
    return true;
}

void ManualEventLoop::advance(milliseconds step)
{
    // A negative step counts as zero, which still runs posted tasks and timers already due. From
    // 100, a step of 50 fires a timer due at 120 but not one due at 160, and ends at 150.
    const milliseconds target = m_now + std::max(step, milliseconds::zero());
    while (runPosted()) {
    }
    while (fireNext(target)) {
        // Tasks that the timer posted run before the clock moves on to the next timer.
        while (runPosted()) {
        }
    }
    // A callback may have called pass() beyond the target; the clock then stays where that left
    // it.
    m_now = std::max(m_now, target);
}

bool ManualEventLoop::poll(milliseconds wait)
{
    bool ran = runPosted();
    if (m_watches.empty())
        return ran;
    // The handlers may add and drop watches: each is looked up again before
    // its handler runs.
    const std::vector<ManualWatch*> watches = m_watches;
#ifdef _WIN32
    std::vector<WSAPOLLFD> fds;
    for (const ManualWatch* w : watches)
        fds.push_back({static_cast<SOCKET>(w->m_socket), short(POLLRDNORM | (w->m_write ? POLLWRNORM : 0)), 0});
    const int ready = ::WSAPoll(fds.data(), ULONG(fds.size()), ran ? 0 : int(wait.count()));
#else
    std::vector<pollfd> fds;
    for (const ManualWatch* w : watches)
        fds.push_back({w->m_socket, short(POLLIN | (w->m_write ? POLLOUT : 0)), 0});
    // Once a posted task has run there is something to report, so the sockets are only looked at,
    // without waiting.
    const int ready = ::poll(fds.data(), fds.size(), ran ? 0 : int(wait.count()));
#endif
    // A timeout and a failed call both count as no socket ready.
    if (ready <= 0)
        return ran;
    const auto alive = [this](ManualWatch* w) {
        return std::find(m_watches.begin(), m_watches.end(), w) != m_watches.end();
    };
    for (std::size_t i = 0; i < fds.size(); ++i) {
        const short events = fds[i].revents;
        if (!events)
            continue;
        ManualWatch* w = watches[i];
        // An error or a hang-up is for the handler's read to find.
        if (alive(w) && (events & ~(POLLOUT | POLLWRNORM))) {
            ran = true;
            w->m_handler.onSocketReadable();
        }
        // Write interest is read again here, because the read handler may have switched it off
        // since the poll.
        if (alive(w) && w->m_write && (events & (POLLOUT | POLLWRNORM))) {
            ran = true;
            w->m_handler.onSocketWritable();
        }
    }
    return ran;
}

void ManualEventLoop::run()
{
    // The exchange uses the request up, so a stop() ends one run() and not the next as well.
    while (!std::exchange(m_stopRequested, false)) {
        bool ran = poll();
        // The limit is fixed here, so timers that fall due because a callback called pass() wait
        // until poll() has had another turn.
        const milliseconds now = m_now;
        while (!m_stopRequested && fireNext(now))
            ran = true;
        if (ran || m_stopRequested)
            continue;
        // Nothing ran, so the timers still armed are due after m_now and the jump goes forward:
        // from 100 to 250, say, where the next round fires the timer.
        if (const auto due = nextDue())
            m_now = *due;
        else
            poll(milliseconds(100));
    }
}

void ManualEventLoop::resolve(const std::string& host,
                              std::function<void(std::vector<Resolved> found, std::string error)> done)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver may list an address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // A failure goes through post() as well, so `done` does not run inside this call.
    if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0)
        return post([done = std::move(done), error = std::string(gai_strerror(rc))] { done({}, error); });
    std::vector<Resolved> addresses;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        char text[NI_MAXHOST] = {};
        if (::getnameinfo(a->ai_addr, socklen_t(a->ai_addrlen), text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0)
            addresses.push_back({text, a->ai_family == AF_INET});
    }
    ::freeaddrinfo(found);
    post([done = std::move(done), addresses = std::move(addresses)]() mutable { done(std::move(addresses), {}); });
}

} // namespace pump::loop
