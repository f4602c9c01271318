// How a fleet takes termination requests (SIGINT/SIGTERM) while it runs and
// while it shuts down.

#include "fleet/Fleet.h"
#include "loop/manual/ManualEventLoop.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <variant>

using namespace pump::fleet;
using pump::loop::ManualEventLoop;
using namespace std::chrono_literals;

namespace {

// A broker address that takes connections and never answers them.
struct SilentListener
{
    SilentListener()
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd, 16);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~SilentListener() { ::close(fd); }
    int fd = -1;
    int port = 0;
};

FleetConfig oneSilentPump(int port)
{
    FleetConfig config;
    config.pumps = {1, 1};
    config.idTemplate = DeviceIdTemplate::parse("p{n}").value();
    config.broker.host = "127.0.0.1";
    config.broker.port = port;
    config.statsInterval = 1h;
    return config;
}

bool handled(int signal)
{
    struct sigaction now
    {};
    sigaction(signal, nullptr, &now);
    return now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN;
}

// A request while the pump waits for its CONNACK stops the fleet in order
// (exit 0, not the 1 of a fleet whose pumps all failed). A second request
// during the shutdown or after it (coreutils' timeout may send two) finds a
// handler, not the default action that would end the process with 143.
TEST(FleetTermination, ARequestStopsTheRunAndLaterOnesAreHarmless)
{
    SilentListener broker;
    ManualEventLoop loop;
    {
        Fleet fleet(oneSilentPump(broker.port), {}, loop);
        const auto request = loop.createTimer([] { std::raise(SIGTERM); });
        request->start(100ms); // long before the CONNACK wait of 5 s is over
        EXPECT_EQ(fleet.run(), 0);
        EXPECT_LT(loop.now(), 5s);
        for (const int signal : {SIGINT, SIGTERM})
            EXPECT_TRUE(handled(signal)) << signal;
        std::raise(SIGTERM);
        fleet.stop(); // what the request would do: nothing more
        loop.poll();
    }
    std::raise(SIGINT);
    loop.poll();
    for (const int signal : {SIGINT, SIGTERM})
        EXPECT_TRUE(handled(signal)) << signal;
}

// A request that came before the run (during start-up, say) is honoured
// without a connection being opened.
TEST(FleetTermination, ARequestBeforeTheRunEndsItBeforeAnyConnect)
{
    SilentListener broker;
    ManualEventLoop loop;
    Fleet fleet(oneSilentPump(broker.port), {}, loop);
    EXPECT_EQ(fleet.run([] { return true; }), 0);
    EXPECT_EQ(fleet.stats().counters.connected, 0u);
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int flags = ::fcntl(broker.fd, F_GETFL);
    ::fcntl(broker.fd, F_SETFL, flags | O_NONBLOCK);
    EXPECT_LT(::accept(broker.fd, reinterpret_cast<sockaddr*>(&peer), &length), 0); // nobody came
}

} // namespace
