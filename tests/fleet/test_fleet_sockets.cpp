// What a running fleet costs the kernel: one socket per pump, and buffers
// that do not fill up with the records sent.

#include "loop/uv/UvEventLoop.h"
#include "fleet/Fleet.h"
#include "support/Mosquitto.h"
#include "support/SocketUse.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace pump::fleet;
using pump::test::MosquittoBroker;
using pump::test::SocketUse;
using pump::test::socketUse;
using namespace std::chrono_literals;

namespace {

TEST(FleetSockets, FiveHundredPumpsHoldOneSocketEachAndNoQueueGrowsWithTheRecords)
{
    constexpr std::uint64_t pumps = 500;
    MosquittoBroker broker;

    FleetConfig config;
    config.pumps = {1, pumps};
    config.idTemplate = DeviceIdTemplate::parse("SOCK{n:4}").value();
    config.reportPeriod = 50ms;
    config.connectRate = 5000;
    config.statsInterval = 1h;
    config.broker.host = "127.0.0.1";
    config.broker.port = broker.port();
    config.broker.user = MosquittoBroker::user;
    config.broker.password = MosquittoBroker::password;
    config.broker.keepAliveSeconds = 20;

    const SocketUse before = socketUse(getpid());
    pump::loop::UvEventLoop loop;
    Fleet fleet(std::move(config), {}, loop);
    // Sampled at 100 and at 300 records per pump, from the fleet's own loop.
    std::vector<SocketUse> samples;
    std::vector<std::uint64_t> sampledAt;
    const auto sampler = fleet.loop().createTimer([&] {
        const std::uint64_t published = fleet.stats().counters.published;
        const std::uint64_t next = samples.empty() ? 100 * pumps : 300 * pumps;
        if (published < next)
            return;
        samples.push_back(socketUse(getpid()));
        sampledAt.push_back(published);
        if (samples.size() == 2)
            fleet.stop();
    });
    sampler->startRepeating(100ms);
    const auto deadline = fleet.loop().createTimer([&] { fleet.stop(); });
    deadline->start(120s);
    ASSERT_EQ(fleet.run(), 0);
    ASSERT_EQ(samples.size(), 2u) << "records published: " << fleet.stats().counters.published;
    EXPECT_EQ(fleet.stats().counters.sessionsLost, 0u);

    for (const SocketUse& use : samples) {
        // One TCP connection per pump; the loop's own few may be sockets too.
        EXPECT_GE(use.sockets - before.sockets, int(pumps));
        EXPECT_LE(use.sockets - before.sockets, int(pumps) + 8);
        // No pair per client, nor any unix socket at all.
        EXPECT_EQ(use.unixSockets, before.unixSockets);
    }
    // What the kernel still holds for the fleet's connections is less than
    // one record per pump, at 100 records as at 300: nothing accumulates.
    // (An unread wake-up pair held 768 bytes per record sent.)
    for (const SocketUse& use : samples)
        EXPECT_LT(use.tcpQueued, pumps * 256) << "at " << sampledAt[0] << " and " << sampledAt[1] << " records";
}

} // namespace
