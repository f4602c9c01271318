// The session rules on a manual clock against a scripted broker: attempts
// and their waits, keep-alive, cancelling, and where events are delivered.
// Seconds of rules take milliseconds here, and no outcome depends on how
// busy the machine is.

#include "broker/Session.h"
#include "loop/manual/ManualEventLoop.h"
#include "support/FakeBroker.h"
#include "support/LibmosquittoTime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using pump::loop::ManualEventLoop;
using pump::mqtt::ConnectSettings;
using pump::mqtt::Session;
using pump::mqtt::SessionLoop;
using pump::test::FakeBroker;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

namespace {

struct Event
{
    std::string what; // connected, failed, ended, ended-asked, subscribed, message
    milliseconds at;
    std::string detail;
};

// Records what the session reports, when on the manual clock, and whether
// it came from inside a libmosquitto call.
struct Recorder : pump::mqtt::SessionObserver
{
    explicit Recorder(const ManualEventLoop& loop) : loop(loop) {}

    void record(std::string what, std::string detail = {})
    {
        insideLibmosquitto |= pump::test::insideLibmosquitto();
        events.push_back({std::move(what), loop.now(), std::move(detail)});
    }
    void onSessionConnected() override { record("connected"); }
    void onConnectFailed(const std::string& error) override { record("failed", error); }
    void onSessionEnded(bool asked) override { record(asked ? "ended-asked" : "ended"); }
    void onSubscribed(const std::string& filter, bool granted) override
    {
        record("subscribed", filter + (granted ? "" : " refused"));
    }
    void onMessage(const pump::mqtt::Message& message) override { record("message", message.payload); }

    std::vector<std::string> kinds() const
    {
        std::vector<std::string> out;
        for (const Event& e : events)
            out.push_back(e.what);
        return out;
    }

    const ManualEventLoop& loop;
    std::vector<Event> events;
    bool insideLibmosquitto = false;
};

std::uint8_t typeOf(const std::string& packet)
{
    return static_cast<std::uint8_t>(packet.at(0)) >> 4;
}

// A session on the manual loop against a scripted broker on loopback.
class SessionRules : public ::testing::Test
{
protected:
    SessionRules()
    {
        broker.clock = [this] { return std::int64_t(loop.now().count()); };
        pump::test::setLibmosquittoTime([this] { return loop.now(); });
        settings.host = "127.0.0.1";
        settings.port = broker.port();
        settings.keepAliveSeconds = 20;
    }
    ~SessionRules() override { pump::test::setLibmosquittoTime({}); }

    Session& session()
    {
        if (!m_session)
            m_session = std::make_unique<Session>(sessions, settings, "hydrant_client_d", observer);
        return *m_session;
    }

    // Lets both ends do what the network has brought them, in real time;
    // the clock stays.
    void settle()
    {
        for (int idle = 0; idle < 3;) {
            FakeBroker::poll();
            idle = loop.poll(1ms) ? 0 : idle + 1;
        }
        FakeBroker::poll();
    }

    // Moves the clock on, stopping at every timer on the way for the
    // network to settle.
    void advance(milliseconds span)
    {
        const milliseconds end = loop.now() + span;
        settle();
        while (loop.now() < end) {
            const milliseconds next = std::min(end, std::max(loop.nextDue().value_or(end), loop.now()));
            loop.advance(next - loop.now());
            settle();
            if (next == loop.now() && loop.nextDue() == next)
                loop.advance(0ms); // timers armed for this very moment
        }
    }

    std::vector<std::int64_t> acceptTimes() const
    {
        std::vector<std::int64_t> times;
        for (int i = 0; i < broker.connectionCount(); ++i)
            times.push_back(broker.connection(i).acceptedAtMs);
        return times;
    }

    int pings(int connection) const
    {
        const auto packets = broker.packets(connection);
        return int(std::count_if(packets.begin(), packets.end(), [](const std::string& p) { return typeOf(p) == 12; }));
    }

    ManualEventLoop loop;
    SessionLoop sessions{loop};
    FakeBroker broker;
    ConnectSettings settings;
    Recorder observer{loop};

private:
    std::unique_ptr<Session> m_session;
};

// Up to `attempts` attempts, each on a new connection, each waiting the
// whole CONNACK time from its start; a broker that hangs up after the
// CONNECT does not bring the next attempt forward, but its hang-up on the
// last attempt ends the connect when it comes (no attempt is left to space
// out, and the verdict is known), a refusal goes on at once, and a refused
// TCP connection ends the connect at once.
TEST_F(SessionRules, AttemptsWaitTheirWholeTimeUnlessTheBrokerAnswersOrIsNotThere)
{
    struct Case
    {
        const char* name;
        std::function<void(FakeBroker&, ManualEventLoop&)> script;
        std::vector<std::int64_t> accepted; // ms, on the manual clock
        milliseconds failedAt;
        std::string outcome;
    };
    const Case cases[] = {
        {"silent", [](FakeBroker&, ManualEventLoop&) {}, {0, 5000, 10000}, 15000ms, "no CONNACK"},
        {"hangs up after the CONNECT",
         [](FakeBroker& b, ManualEventLoop&) {
             b.onPacket = [](FakeBroker& b, int c, const std::string&) { b.close(c); };
         },
         {0, 5000, 10000},
         10000ms,
         "closed the connection after the last CONNECT"},
        // Neither the end of the last attempt's wait nor its start.
        {"silent, then hangs up 1.5 s into the last attempt",
         [](FakeBroker& b, ManualEventLoop& loop) {
             auto hangUp = std::make_shared<std::unique_ptr<pump::loop::EventLoop::Timer>>();
             b.onPacket = [&loop, hangUp](FakeBroker& b, int c, const std::string&) {
                 if (c != 2)
                     return;
                 *hangUp = loop.createTimer([&b, c] { b.close(c); });
                 (*hangUp)->start(1500ms);
             };
         },
         {0, 5000, 10000},
         11500ms,
         "closed the connection after the last CONNECT"},
        {"refuses",
         [](FakeBroker& b, ManualEventLoop&) {
             b.onPacket = [](FakeBroker& b, int c, const std::string&) { b.send(c, FakeBroker::connack(5)); };
         },
         {0, 0, 0},
         0ms,
         "return code 5"},
        {"not listening", [](FakeBroker& b, ManualEventLoop&) { b.stopListening(); }, {}, 0ms, "refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManualEventLoop loop;
        SessionLoop sessions(loop);
        FakeBroker broker;
        broker.clock = [&loop] { return std::int64_t(loop.now().count()); };
        ConnectSettings settings = this->settings;
        settings.port = broker.port();
        c.script(broker, loop);
        Recorder observer(loop);
        Session session(sessions, settings, "hydrant_client_d", observer);
        session.connect();
        const milliseconds end = 20s;
        while (loop.now() < end) {
            for (int idle = 0; idle < 3;) {
                FakeBroker::poll();
                idle = loop.poll(1ms) ? 0 : idle + 1;
            }
            loop.advance(std::min(end, loop.nextDue().value_or(end)) - loop.now());
        }
        std::vector<std::int64_t> accepted;
        for (int i = 0; i < broker.connectionCount(); ++i)
            accepted.push_back(broker.connection(i).acceptedAtMs);
        EXPECT_EQ(accepted, c.accepted);
        for (int i = 0; i < broker.connectionCount(); ++i)
            EXPECT_EQ(broker.packets(i).size(), 1) << "one CONNECT on connection " << i;
        ASSERT_EQ(observer.kinds(), (std::vector<std::string>{"failed"}));
        EXPECT_EQ(observer.events[0].at, c.failedAt);
        EXPECT_NE(observer.events[0].detail.find(c.outcome), std::string::npos) << observer.events[0].detail;
        EXPECT_EQ(session.state(), pump::mqtt::State::Failed);
    }
}

// The broker's CONNACK ends the wait of the attempt it answers.
TEST_F(SessionRules, AnAnswerOnTheLastAttemptConnects)
{
    broker.onPacket = [](FakeBroker& b, int c, const std::string& packet) {
        if (c == 2 && typeOf(packet) == 1)
            b.send(c, FakeBroker::connack(0));
    };
    session().connect();
    advance(12s);
    EXPECT_EQ(acceptTimes(), (std::vector<std::int64_t>{0, 5000, 10000}));
    ASSERT_EQ(observer.kinds(), (std::vector<std::string>{"connected"}));
    EXPECT_EQ(observer.events[0].at, 10000ms);
    EXPECT_EQ(session().state(), pump::mqtt::State::Connected);
}

// Calls that the session's state forbids are refused with the state named,
// and nothing goes out: publishing or subscribing without a session, and a
// second connect while one is under way or up.
TEST_F(SessionRules, CallsTheStateForbidsAreRefusedWithTheStateNamed)
{
    const auto refusal = [](const auto& call) -> std::string {
        try {
            call();
        } catch (const pump::mqtt::Error& error) {
            return error.what();
        }
        return "(accepted)";
    };
    const std::string publish = refusal([&] { session().publish("pump/status/d", "x", 0, false); });
    EXPECT_NE(publish.find("disconnected"), std::string::npos) << publish;
    EXPECT_NE(refusal([&] { session().subscribe("pump/control/d", 0); }), "(accepted)");

    broker.onPacket = [](FakeBroker& b, int c, const std::string& packet) {
        if (typeOf(packet) == 1)
            b.send(c, FakeBroker::connack(0));
    };
    session().connect();
    EXPECT_NE(refusal([&] { session().connect(); }).find("connecting"), std::string::npos);
    advance(10ms);
    ASSERT_EQ(session().state(), pump::mqtt::State::Connected);
    EXPECT_NE(refusal([&] { session().connect(); }).find("connected"), std::string::npos);
    EXPECT_EQ(broker.connectionCount(), 1);
}

// libmosquitto pings after a keep-alive period without traffic and gives
// the session up when the next period passes without the PINGRESP.
TEST_F(SessionRules, AMissingPingResponseEndsTheSessionAndAnsweredOnesKeepItUp)
{
    for (const bool answer : {false, true}) {
        SCOPED_TRACE(answer ? "answered" : "unanswered");
        broker.onPacket = [answer](FakeBroker& b, int c, const std::string& packet) {
            if (typeOf(packet) == 1)
                b.send(c, FakeBroker::connack(0));
            else if (typeOf(packet) == 12 && answer)
                b.send(c, pump::test::fromHex("d000"));
        };
        settings.keepAliveSeconds = 5; // libmosquitto's least
        Recorder observer(loop);
        Session session(sessions, settings, "hydrant_client_k", observer);
        const int connection = broker.connectionCount();
        session.connect();
        advance(100ms);
        ASSERT_EQ(observer.kinds(), (std::vector<std::string>{"connected"}));
        const milliseconds up = observer.events[0].at;
        advance(60s);
        if (answer) {
            EXPECT_EQ(observer.kinds(), (std::vector<std::string>{"connected"}));
            EXPECT_GE(pings(connection), 10);
            session.disconnect();
        } else {
            ASSERT_EQ(observer.kinds(), (std::vector<std::string>{"connected", "ended"}));
            EXPECT_EQ(pings(connection), 1);
            // A ping after one period, the end after the second; libmosquitto
            // counts in whole seconds, the housekeeping runs once a second.
            EXPECT_GE(observer.events[1].at - up, 10s);
            EXPECT_LE(observer.events[1].at - up, 12s);
            EXPECT_EQ(session.state(), pump::mqtt::State::Disconnected);
        }
    }
}

// disconnect() while a connect is under way ends it there: reported before
// the call returns, no further attempt and no failure later.
TEST_F(SessionRules, DisconnectCancelsAConnectAtAnyStep)
{
    struct Case
    {
        const char* name;
        milliseconds after; // from connect()
        int connections;
    };
    for (const Case& c :
         {Case{"before the lookup", 0ms, 0}, Case{"waiting for the CONNACK", 2s, 1}, Case{"between attempts", 7s, 2}}) {
        SCOPED_TRACE(c.name);
        Recorder observer(loop);
        Session session(sessions, settings, "hydrant_client_c", observer);
        const int before = broker.connectionCount();
        session.connect();
        if (c.after > 0ms)
            advance(c.after);
        session.disconnect();
        ASSERT_EQ(observer.kinds(), (std::vector<std::string>{"ended-asked"}));
        advance(30s);
        EXPECT_EQ(observer.kinds(), (std::vector<std::string>{"ended-asked"}));
        EXPECT_EQ(broker.connectionCount() - before, c.connections);
        for (int i = before; i < broker.connectionCount(); ++i)
            EXPECT_TRUE(broker.connection(i).closedByPeer) << "connection " << i;
        EXPECT_EQ(session.state(), pump::mqtt::State::Disconnected);
    }
}

// Every report comes from the loop, never from inside a libmosquitto call,
// so an observer may call back into the session from any of them.
TEST_F(SessionRules, ReportsNeverComeFromInsideLibmosquitto)
{
    broker.onPacket = [](FakeBroker& b, int c, const std::string& packet) {
        if (typeOf(packet) == 1) {
            b.send(c, FakeBroker::connack(0));
        } else if (typeOf(packet) == 8) {
            b.send(c, pump::test::fromHex("9003") + packet.substr(2, 2) + std::string(1, '\0'));
            // A command right behind the SUBACK, in the same read.
            b.send(c, pump::test::fromHex("3007000374") + "/c" + "on");
        }
    };
    session().connect();
    advance(100ms);
    ASSERT_EQ(observer.kinds(), (std::vector<std::string>{"connected"}));
    session().subscribe("t/c", 0);
    advance(100ms);
    broker.close(0);
    advance(2s);
    EXPECT_EQ(observer.kinds(), (std::vector<std::string>{"connected", "subscribed", "message", "ended"}));
    EXPECT_FALSE(observer.insideLibmosquitto);
}

// abandon() drops a session that is up the way a network would: no
// DISCONNECT (so a broker publishes the will), told as an end nobody asked
// for, before the call returns. Without a session it is disconnect().
TEST_F(SessionRules, AbandonClosesWithoutDisconnectAndEndsUnasked)
{
    broker.onPacket = [](FakeBroker& b, int c, const std::string& packet) {
        if (typeOf(packet) == 1)
            b.send(c, FakeBroker::connack(0));
    };
    const struct
    {
        const char* name;
        bool abandon;
        bool connectFirst;
        std::vector<std::string> events;
        bool disconnectSent;
    } cases[] = {
        {"abandon a session", true, true, {"connected", "ended"}, false},
        {"disconnect a session", false, true, {"connected", "ended-asked"}, true},
        {"abandon a connect under way", true, false, {"ended-asked"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder observer(loop);
        Session session(sessions, settings, "hydrant_client_a", observer);
        const int connection = broker.connectionCount();
        session.connect();
        if (c.connectFirst) {
            advance(100ms);
            ASSERT_EQ(session.state(), pump::mqtt::State::Connected);
        }
        c.abandon ? session.abandon() : session.disconnect();
        EXPECT_EQ(observer.kinds(), c.events) << "told before the call returned";
        EXPECT_EQ(session.state(), pump::mqtt::State::Disconnected);
        advance(1s);
        EXPECT_EQ(observer.kinds(), c.events);
        if (!c.connectFirst)
            continue;
        const auto packets = broker.packets(connection);
        EXPECT_EQ(std::count_if(packets.begin(), packets.end(), [](const std::string& p) { return typeOf(p) == 14; }),
                  c.disconnectSent ? 1 : 0);
        EXPECT_TRUE(broker.connection(connection).closedByPeer);
    }
}

} // namespace
