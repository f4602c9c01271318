#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pump::loop {

// The reactor that everything above it is written against: the session
// rules, the fleet, the metrics endpoint and the console. The window and
// headless mode run on Qt's loop, the fleet on libuv's, the tests that need
// to say when time moves on a manual one. Everything runs on the one thread
// of that loop: no call here may block, and no callback runs inside the call
// that arranged it.
class EventLoop
{
public:
    EventLoop() = default;
    virtual ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Steady time in milliseconds from an arbitrary origin; it never goes
    // back. It is read fresh on every call, so a callback that has worked
    // for a while sees that time passed, and timers started from there count
    // from the moment they were started. Timers run on this clock.
    virtual std::chrono::milliseconds now() const = 0;

    // How long the loop has waited for work (blocked for sockets and
    // timers) since it was made; nothing where the loop cannot tell. Against
    // now() it gives the loop's busy share: a generator busy all the time
    // cannot be punctual.
    virtual std::optional<std::chrono::microseconds> idleTime() const { return std::nullopt; }

    // Runs callbacks until stop(). A stop() while the loop is not running
    // makes the next run() return at once.
    virtual void run() = 0;
    // run() returns once the current callback is done.
    virtual void stop() = 0;

    // Told when a watched socket is ready. Read interest is always on; write
    // interest only while asked for, since a connected socket is nearly always
    // writable and would wake the loop for nothing.
    class SocketHandler
    {
    public:
        virtual void onSocketReadable() = 0;
        virtual void onSocketWritable() = 0;

    protected:
        ~SocketHandler() = default;
    };

    // Destroying the watch stops it at once; it never closes the socket.
    class SocketWatch
    {
    public:
        virtual ~SocketWatch() = default;
        virtual void setWriteInterest(bool enabled) = 0;
    };
    virtual std::unique_ptr<SocketWatch> watchSocket(int socket, SocketHandler& handler) = 0;

    // A timer that fires once per start(), or every period after
    // startRepeating(); starting it again re-arms it. A repeating timer keeps
    // the grid of its start: ticks that fell due while the loop was busy are
    // not made up, the next one is the next point of the grid. Destroying it
    // stops it.
    class Timer
    {
    public:
        virtual ~Timer() = default;
        virtual void start(std::chrono::milliseconds delay) = 0;
        virtual void startRepeating(std::chrono::milliseconds period) = 0;
        virtual void stop() = 0;
        virtual bool isActive() const = 0;
    };
    virtual std::unique_ptr<Timer> createTimer(std::function<void()> onTimeout) = 0;

    // Runs `task` on a later turn of the loop; tasks run in the order they
    // were posted.
    virtual void post(std::function<void()> task) = 0;

    // Resolves a host name without blocking the loop. `done` runs on a later
    // turn with the address to connect to or with an error text. Numeric
    // addresses are taken as they are; of a name's addresses the first IPv4
    // one is taken, as brokers in service are usually reached by it; an
    // answer is reused for 30 s, since a fleet reconnecting after a broker
    // restart asks for it thousands of times within seconds, and one lookup
    // answers everyone who asks while it runs.
    struct Lookup
    {
        std::string address;
        std::string error;
    };
    void lookupHost(const std::string& host, std::function<void(const Lookup&)> done);

    // Requests to end the process (SIGINT and SIGTERM; Ctrl+C, Ctrl+Break and
    // a closed console on Windows) reach `handler` on this loop while the
    // returned object lives. A request that came earlier, even before the
    // loop existed, arrives on one of its first turns. Several requests in a
    // row may reach the handler more than once. One handler in the process:
    // a later call takes over from an earlier one. From the first call on,
    // these requests no longer end the process by themselves, also once the
    // object is gone.
    class TerminationWatch
    {
    public:
        virtual ~TerminationWatch() = default;
    };
    std::unique_ptr<TerminationWatch> watchTermination(std::function<void()> handler);

protected:
    // What a name resolves to, in the resolver's order; `ipv4` tells the
    // family of each.
    struct Resolved
    {
        std::string address;
        bool ipv4 = false;
    };
    // The adapter's resolver: `done` gets the addresses or an error text, on
    // a later turn. The policy above (numeric addresses, IPv4 first, the
    // cache, one lookup for all who ask) is not the adapter's business.
    virtual void resolve(const std::string& host,
                         std::function<void(std::vector<Resolved> found, std::string error)> done) = 0;

private:
    struct CachedLookup
    {
        Lookup result;
        std::chrono::milliseconds expiresAt;
    };
    std::map<std::string, CachedLookup> m_lookupCache;
    std::map<std::string, std::vector<std::function<void(const Lookup&)>>> m_lookupsInFlight;
    // Lets an answer that comes after the loop is gone find out.
    std::shared_ptr<EventLoop*> m_self = std::make_shared<EventLoop*>(this);
};

// The process-wide side of termination requests: from this call on, SIGINT
// and SIGTERM (Ctrl+C, Ctrl+Break and a closed console on Windows) are
// recorded instead of ending the process, however early they come, and are
// honoured once the program can (EventLoop::watchTermination). main() calls
// it before anything else; later calls do nothing.
void installTerminationHandling();

// Whether a termination request has come in since
// installTerminationHandling(). Lets code that starts work skip it when it is
// already meant to stop. Any thread.
bool terminationRequested();

} // namespace pump::loop
