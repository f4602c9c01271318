// The session against a real mosquitto, on the manual loop: how it reaches
// a broker by name, and what it holds of the system while it reports.

#include "broker/Session.h"
#include "loop/manual/ManualEventLoop.h"
#include "support/Mosquitto.h"
#include "support/SocketUse.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

using pump::loop::ManualEventLoop;
using pump::mqtt::ConnectSettings;
using pump::mqtt::Session;
using pump::mqtt::SessionLoop;
using pump::mqtt::State;
using pump::test::MosquittoBroker;
using namespace std::chrono_literals;

namespace {

struct Observer : pump::mqtt::SessionObserver
{
    void onSessionConnected() override { events.push_back("connected"); }
    void onConnectFailed(const std::string& error) override { events.push_back("failed: " + error); }
    void onSessionEnded(bool asked) override { events.push_back(asked ? "ended-asked" : "ended"); }
    void onSubscribed(const std::string&, bool) override {}
    void onMessage(const pump::mqtt::Message&) override {}

    std::vector<std::string> take() { return std::exchange(events, {}); }

    std::vector<std::string> events;
};

class MosquittoSession : public ::testing::Test
{
protected:
    MosquittoSession()
    {
        settings.host = "127.0.0.1";
        settings.port = broker.port();
        settings.user = MosquittoBroker::user;
        settings.password = MosquittoBroker::password;
    }

    // One connect, run until it has ended either way; what it reported.
    std::vector<std::string> connect()
    {
        session = std::make_unique<Session>(sessions, settings, "hydrant_client_dev1", observer);
        session->connect();
        pump::test::waitUntil(loop, [this] { return session->state() != State::Connecting; });
        return observer.take();
    }

    MosquittoBroker broker;
    ManualEventLoop loop;
    SessionLoop sessions{loop};
    ConnectSettings settings;
    Observer observer;
    std::unique_ptr<Session> session;
};

// The broker listens on 127.0.0.1 only, so "localhost" must not end up as
// ::1.
TEST_F(MosquittoSession, AHostNameIsResolvedPreferringIpv4)
{
    settings.host = "localhost";
    EXPECT_EQ(connect(), std::vector<std::string>{"connected"});
}

// The client holds its TCP connection and nothing else: no wake-up socket
// pair that would keep a byte (and 768 bytes of kernel memory) per record.
TEST_F(MosquittoSession, AClientHoldsOneSocketAndNothingQueuesUpOverThreeHundredRecords)
{
    const pump::test::SocketUse before = pump::test::socketUse(::getpid());
    ASSERT_EQ(connect(), std::vector<std::string>{"connected"});
    for (int i = 0; i < 300; ++i) {
        session->publish("pump/status/dev1", "record " + std::to_string(i), 0, false);
        pump::test::runFor(loop, 0ms);
    }
    pump::test::SocketUse after;
    // The broker reads what was sent; nothing stays behind in the kernel.
    EXPECT_TRUE(pump::test::waitUntil(loop,
                                      [&] {
                                          after = pump::test::socketUse(::getpid());
                                          return after.tcpQueued == 0;
                                      }))
        << after.tcpQueued << " bytes queued";
    EXPECT_EQ(after.sockets - before.sockets, 1);
    EXPECT_EQ(after.unixSockets, before.unixSockets);
    EXPECT_EQ(observer.take(), std::vector<std::string>{});
}

} // namespace
