#pragma once

#include "base/Expected.h"
#include "loop/EventLoop.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace pump::metrics {

// How many clients the server holds at once, how long one may stay silent
// and how long its request may take to arrive. A client beyond either limit
// is not served until others have gone; one from an address that holds its
// share is closed at once.
struct ServerLimits
{
    // Prometheus keeps one connection per scrape target, a person with
    // curl adds one; 64 leaves room for several servers scraping and for
    // connections left behind by a slow network.
    unsigned connections = 64;
    // So that one address (say, a scanner on the network) cannot hold
    // them all.
    unsigned connectionsPerAddress = 16;
    // Prometheus scrapes every 15 s by default and reopens a connection
    // that was closed; 10 s of silence ends one, so idle clients cannot
    // pile up against the limits.
    std::chrono::seconds idleTimeout{10};
    // How long a request may take to arrive in full, from the connection's
    // accept to the answer, whatever trickles in meanwhile: every byte
    // restarts the idle timeout, so a client that sends one now and then
    // would otherwise hold its place for good. On a kept-alive connection
    // the next request has the idle timeout and then this, from the end of
    // the answer before it.
    std::chrono::milliseconds requestTimeout{5000};
};

// GET /metrics over HTTP for Prometheus, served by libmicrohttpd without
// threads of its own: the program's event loop (Qt's or libuv's) drives it,
// so the page is rendered on the loop's thread and reads the counters
// without locks. Other paths answer 404, other methods 405.
class MetricsServer
{
public:
    // How the loop learns that the server has work. Linux: the server's
    // epoll descriptor, one watch for the listening socket and every
    // connection. Elsewhere only the listening socket is watched, and a short
    // timer runs the server while connections are open. Tests choose the
    // second on Linux too, so that the path Windows takes is exercised.
    enum class Readiness { Best, ListeningSocketAndTimer };

    using Limits = ServerLimits;

    // Listens on `address` (a numeric IPv4 or IPv6 address of this machine;
    // "localhost" is 127.0.0.1) and `port` (0: any free port). `render` makes
    // the page, once per request. An error is a text for people, naming the
    // address and port and why they cannot be used.
    static Expected<std::unique_ptr<MetricsServer>> start(loop::EventLoop& loop, const std::string& address, int port,
                                                          std::function<std::string()> render,
                                                          Readiness readiness = Readiness::Best,
                                                          const Limits& limits = {});

    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    int port() const;

    class Impl;

private:
    explicit MetricsServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

} // namespace pump::metrics
