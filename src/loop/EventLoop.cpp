/*
 * Gives the event loop its termination watch and its host lookup. One termination watch is current
 * in the process, and a newer one takes over from it. Lookups are answered from the numeric
 * address itself, from a short-lived cache, or by one resolve() shared by all callers waiting for
 * the same host.
 */
#include "loop/EventLoop.h"

#include "base/Platform.h"

#include <atomic>

namespace pump::loop {

namespace {

constexpr std::chrono::milliseconds kLookupCacheTime{30'000};

std::atomic<bool> g_installed{false};
bool g_usable = false;

// The one handler in the process, and the watch that owns it.
struct Termination final : EventLoop::TerminationWatch, EventLoop::SocketHandler
{
    Termination(EventLoop& loop, std::function<void()> handler);
    ~Termination() override;

    void onSocketReadable() override
    {
        platform::drainTerminationWakeup();
        // The handler may drop this watch: nothing of it is used afterwards.
        std::function<void()> handler = m_handler;
        handler();
    }
    void onSocketWritable() override {}

    std::function<void()> m_handler;
    std::unique_ptr<EventLoop::SocketWatch> m_watch;
};

Termination* g_current = nullptr;

Termination::Termination(EventLoop& loop, std::function<void()> handler) : m_handler(std::move(handler))
{
    if (g_current) // taken over: the earlier watch stops watching
        g_current->m_watch.reset();
    g_current = this;
    // If the installation failed, the object exists without a socket watch, and nothing here calls
    // its handler.
    if (g_usable)
        m_watch = loop.watchSocket(platform::terminationWakeup(), *this);
}

Termination::~Termination()
{
    m_watch.reset();
    // A watch that was taken over must not clear the pointer to its successor.
    if (g_current == this)
        g_current = nullptr;
}

} // namespace

void installTerminationHandling()
{
    // exchange() lets one caller through; a failed installation is not tried again.
    if (g_installed.exchange(true))
        return;
    g_usable = platform::installTermination();
}

bool terminationRequested()
{
    return platform::terminationRequested();
}

EventLoop::~EventLoop()
{
    *m_self = nullptr;
}

std::unique_ptr<EventLoop::TerminationWatch> EventLoop::watchTermination(std::function<void()> handler)
{
    installTerminationHandling();
    return std::make_unique<Termination>(*this, std::move(handler));
}

void EventLoop::lookupHost(const std::string& host, std::function<void(const Lookup&)> done)
{
    // Posted, not called directly, so that the callback does not run inside lookupHost(); cached
    // answers do the same.
    if (platform::isNumericAddress(host))
        return post([done = std::move(done), host] { done({host, {}}); });

    const std::chrono::milliseconds at = now();
    if (const auto cached = m_lookupCache.find(host); cached != m_lookupCache.end()) {
        // An answer stored at 1,000 ms serves until just before 31,000 ms. Failures are not
        // cached.
        if (cached->second.expiresAt > at)
            return post([done = std::move(done), result = cached->second.result] { done(result); });
        m_lookupCache.erase(cached);
    }
    auto& waiting = m_lookupsInFlight[host];
    waiting.push_back(std::move(done));
    if (waiting.size() > 1)
        return; // one lookup answers all who ask meanwhile

    // The weak pointer and the pointer cleared by the destructor let a late answer notice that the
    // loop is gone.
    resolve(host, [self = std::weak_ptr<EventLoop*>(m_self), host](std::vector<Resolved> found, std::string error) {
        const auto alive = self.lock();
        if (!alive || !*alive)
            return;
        EventLoop& loop = **alive;
        Lookup result;
        // Turning an empty result into an error makes front() valid below.
        if (error.empty() && found.empty())
            error = "no address found";
        if (error.empty()) {
            const Resolved* chosen = &found.front();
            // The first IPv4 address wins; without one, the first address found stays chosen.
            for (const Resolved& r : found) {
                if (r.ipv4) {
                    chosen = &r;
                    break;
                }
            }
            result.address = chosen->address;
            loop.m_lookupCache[host] = {result, loop.now() + kLookupCacheTime};
        } else {
            result.error = std::move(error);
        }
        // The list is taken out before the callbacks run, because one of them may look up the same
        // host again and would otherwise change the list being walked.
        auto waiting = std::move(loop.m_lookupsInFlight[host]);
        loop.m_lookupsInFlight.erase(host);
        for (auto& d : waiting)
            d(result);
    });
}

} // namespace pump::loop
