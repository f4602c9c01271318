// The session against a scripted broker, for what a real broker will not
// do and for the exact bytes: the CONNECT and SUBSCRIBE on the wire, each
// MQTT version's words for a refusal, hang-ups, a TCP connection that never
// comes up, texts that MQTT forbids. On the manual loop: the waits of the
// session's rules pass when the test says.

#include "broker/Session.h"
#include "loop/manual/ManualEventLoop.h"
#include "support/FakeBroker.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using pump::loop::ManualEventLoop;
using pump::mqtt::ConnectSettings;
using pump::mqtt::ProtocolVersion;
using pump::mqtt::Session;
using pump::mqtt::SessionLoop;
using pump::mqtt::State;
using pump::test::FakeBroker;
using pump::test::fromHex;
using pump::test::toHex;
using namespace std::chrono_literals;

namespace {

struct Observer : pump::mqtt::SessionObserver
{
    void onSessionConnected() override { events.push_back("connected"); }
    void onConnectFailed(const std::string& error) override { events.push_back("failed: " + error); }
    void onSessionEnded(bool asked) override { events.push_back(asked ? "ended-asked" : "ended"); }
    void onSubscribed(const std::string& filter, bool granted) override
    {
        events.push_back("subscribed " + filter + (granted ? "" : " refused"));
    }
    void onMessage(const pump::mqtt::Message& message) override { events.push_back("message " + message.payload); }

    std::vector<std::string> take() { return std::exchange(events, {}); }

    std::vector<std::string> events;
};

std::string mqttString(const std::string& text)
{
    return std::string{char(text.size() >> 8), char(text.size() & 0xFF)} + text;
}

// A whole packet: its type and flags, the remaining length (under 128
// bytes here), the body.
std::string packet(std::uint8_t typeAndFlags, const std::string& body)
{
    return std::string{char(typeAndFlags), char(body.size())} + body;
}

std::uint8_t typeOf(const std::string& packet)
{
    return static_cast<std::uint8_t>(packet.at(0)) >> 4;
}

// The text of the one failure reported, or what was reported instead.
std::string failure(const std::vector<std::string>& events)
{
    const std::string prefix = "failed: ";
    if (events.size() == 1 && events[0].starts_with(prefix))
        return events[0].substr(prefix.size());
    std::string all = "not one failure:";
    for (const std::string& e : events)
        all += "\n  " + e;
    return all;
}

class FakeBrokerSession : public ::testing::Test
{
protected:
    FakeBrokerSession()
    {
        broker.clock = [this] { return std::int64_t(loop.now().count()); };
        settings.host = "127.0.0.1";
        settings.port = broker.port();
        settings.keepAliveSeconds = 20;
    }

    void start(const std::string& clientId = "hydrant_client_d")
    {
        session = std::make_unique<Session>(sessions, settings, clientId, observer);
        session->connect();
    }

    bool waitFor(const std::function<bool()>& condition) { return pump::test::waitUntil(loop, condition); }

    // Lets both ends do what the network has brought them; the clock stays.
    void settle()
    {
        for (int idle = 0; idle < 3;) {
            FakeBroker::poll();
            idle = loop.poll(1ms) ? 0 : idle + 1;
        }
        FakeBroker::poll();
    }

    // Runs the connect to its end, moving the clock from timer to timer
    // with the network settled at each; what it reported.
    std::vector<std::string> finish()
    {
        const auto end = loop.now() + settings.connackTimeout * (settings.attempts + 1);
        settle();
        while (session->state() == State::Connecting && loop.now() < end) {
            loop.advance(std::max(loop.now(), std::min(end, loop.nextDue().value_or(end))) - loop.now());
            settle();
        }
        return observer.take();
    }

    // Accepts every CONNECT; answers a SUBSCRIBE with `grant`.
    void acceptSessions(std::uint8_t grant = 0)
    {
        broker.onPacket = [grant](FakeBroker& b, int c, const std::string& packet) {
            if (typeOf(packet) == 1)
                b.send(c, FakeBroker::connack(0));
            else if (typeOf(packet) == 8)
                b.send(c, fromHex("9003") + packet.substr(2, 2) + char(grant));
        };
    }

    ManualEventLoop loop;
    SessionLoop sessions{loop};
    FakeBroker broker;
    ConnectSettings settings;
    Observer observer;
    std::unique_ptr<Session> session;
};

// The CONNECT of each MQTT version: protocol name and level, the flags that
// the configured credentials set (trimmed; a user name of blanks is sent
// empty), keep-alive and client identifier; in MQTT 5 properties come
// before the identifier, where libmosquitto announces a receive maximum of
// 20.
TEST_F(FakeBrokerSession, TheConnectIsExactOnTheWire)
{
    struct Case
    {
        ProtocolVersion version;
        std::string user;
        std::string password;
        std::string body; // the expected body, without the client identifier and what follows it
        std::string tail; // what follows the client identifier
    };
    const std::string v31 = mqttString("MQIsdp") + fromHex("03");
    const Case cases[] = {
        {ProtocolVersion::V31, "pump", "Abcdefghij0123456789", v31 + fromHex("c20014"),
         mqttString("pump") + mqttString("Abcdefghij0123456789")},
        {ProtocolVersion::V31, "", "", v31 + fromHex("020014"), ""},
        {ProtocolVersion::V31, "u", "", v31 + fromHex("820014"), mqttString("u")},
        {ProtocolVersion::V31, " u ", " p\t", v31 + fromHex("c20014"), mqttString("u") + mqttString("p")},
        {ProtocolVersion::V31, "   ", "p", v31 + fromHex("c20014"), mqttString("") + mqttString("p")},
        {ProtocolVersion::V311, "", "", mqttString("MQTT") + fromHex("04020014"), ""},
        {ProtocolVersion::V5, "", "",
         mqttString("MQTT") + fromHex("05020014"
                                      "03"
                                      "210014"),
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(toHex(c.body) + " " + c.user + "/" + c.password);
        FakeBroker broker;
        settings.port = broker.port();
        settings.version = c.version;
        settings.user = c.user;
        settings.password = c.password;
        start("hydrant_client_KTV42BD3E008817");
        ASSERT_TRUE(waitFor([&] { return broker.connectionCount() == 1 && !broker.packets(0).empty(); }));
        EXPECT_EQ(toHex(broker.packets(0).front()),
                  toHex(packet(0x10, c.body + mqttString("hydrant_client_KTV42BD3E008817") + c.tail)));
        session.reset();
    }
}

// A SUBSCRIBE carries the filter as given, at QoS 0; the SUBACK's grant
// or refusal (0x80) is reported for it. A filter that breaks MQTT's rules is
// never sent.
TEST_F(FakeBrokerSession, SubscriptionsAreExactOnTheWireAndAnsweredAsTheBrokerAnswers)
{
    for (const std::uint8_t grant : {std::uint8_t(0), std::uint8_t(0x80)}) {
        SCOPED_TRACE(int(grant));
        FakeBroker broker;
        settings.port = broker.port();
        broker.onPacket = [grant](FakeBroker& b, int c, const std::string& packet) {
            if (typeOf(packet) == 1)
                b.send(c, FakeBroker::connack(0));
            else if (typeOf(packet) == 8)
                b.send(c, fromHex("9003") + packet.substr(2, 2) + char(grant));
        };
        start();
        ASSERT_TRUE(waitFor([&] { return !observer.events.empty(); }));
        ASSERT_EQ(observer.take(), std::vector<std::string>{"connected"});

        for (const char* invalid : {"a#", "a+", "x/#/y", ""})
            EXPECT_EQ(session->subscribe(invalid, 0), std::nullopt) << invalid;
        const std::optional<int> mid = session->subscribe("pump/control/KTV42BD3E008817", 0);
        ASSERT_TRUE(mid);
        ASSERT_TRUE(waitFor([&] { return !observer.events.empty(); }));
        EXPECT_EQ(observer.take(), std::vector<std::string>{"subscribed pump/control/KTV42BD3E008817" +
                                                            std::string(grant ? " refused" : "")});
        const std::vector<std::string> packets = broker.packets(0);
        ASSERT_EQ(packets.size(), 2u);
        EXPECT_EQ(toHex(packets[1]),
                  toHex(packet(0x82, std::string{char(*mid >> 8), char(*mid & 0xFF)} +
                                         mqttString("pump/control/KTV42BD3E008817") + std::string(1, '\0'))));
        session.reset();
    }
}

// Wildcard levels that MQTT allows are subscribed to like any filter.
TEST_F(FakeBrokerSession, WildcardLevelsAreSubscribed)
{
    acceptSessions();
    start();
    ASSERT_TRUE(waitFor([&] { return !observer.take().empty(); }));
    for (const char* filter : {"+", "#", "x/+/y", "pump/control/#"}) {
        SCOPED_TRACE(filter);
        ASSERT_TRUE(session->subscribe(filter, 0));
        ASSERT_TRUE(waitFor([&] { return !observer.events.empty(); }));
        EXPECT_EQ(observer.take(), std::vector<std::string>{"subscribed " + std::string(filter)});
    }
}

// Each version's own words for a refusal, after the last of the attempts;
// MQTT 5 brokers may add a reason string, which is shown as the broker sent
// it.
TEST_F(FakeBrokerSession, RefusalsNameTheCodeAsTheirVersionDefinesIt)
{
    struct Case
    {
        ProtocolVersion version;
        std::string connack;
        std::vector<std::string> mentions;
        std::vector<std::string> absent;
    };
    const std::string reason = "pump quota used up";
    const Case cases[] = {
        {ProtocolVersion::V31, FakeBroker::connack(2), {"return code 2"}, {}},
        {ProtocolVersion::V311, FakeBroker::connack(5), {"return code 5 (Connection Refused: not authorised.)"}, {}},
        {ProtocolVersion::V5,
         fromHex("20") + char(3 + 3 + reason.size()) + fromHex("0087") + char(3 + reason.size()) + fromHex("1f") +
             mqttString(reason),
         {"reason code 135 (0x87: Not authorized)", "reason string \"pump quota used up\""},
         {}},
        {ProtocolVersion::V5,
         fromHex("2003008600"),
         {"reason code 134 (0x86: Bad User Name or Password)"},
         {"reason string"}},
        {ProtocolVersion::V5, fromHex("2003009f00"), {"reason code 159 (0x9F: Connection rate exceeded)"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(toHex(c.connack));
        FakeBroker broker;
        broker.onPacket = [connack = c.connack](FakeBroker& b, int i, const std::string&) { b.send(i, connack); };
        settings.port = broker.port();
        settings.version = c.version;
        start();
        const std::string error = failure(finish());
        EXPECT_EQ(broker.connectionCount(), 3);
        EXPECT_NE(error.find("the allowed number of connection attempts (3) was exceeded; the broker answered the "
                             "last CONNECT with "),
                  std::string::npos)
            << error;
        for (const std::string& part : c.mentions)
            EXPECT_NE(error.find(part), std::string::npos) << error << "\nlacks " << part;
        for (const std::string& part : c.absent)
            EXPECT_EQ(error.find(part), std::string::npos) << error;
        session.reset();
    }
}

// A broker that hangs up is named for it, not as one that sent no CONNACK;
// one that hangs up on the CONNECT is asked about (what a TLS port does
// with plain MQTT).
TEST_F(FakeBrokerSession, HangUpsAreNamedAsSuch)
{
    struct Case
    {
        const char* name;
        bool afterTheConnect;
        std::vector<std::string> mentions;
    };
    const Case cases[] = {
        {"right after accepting", false, {"closed the connection"}},
        {"on the CONNECT",
         true,
         {"(3)", "closed the connection after the last CONNECT", "; is PORT the broker's plain port?"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBroker broker;
        if (c.afterTheConnect)
            broker.onPacket = [](FakeBroker& b, int i, const std::string&) { b.close(i); };
        else
            broker.onAccept = [](FakeBroker& b, int i) { b.close(i); };
        settings.port = broker.port();
        start();
        const std::string error = failure(finish());
        EXPECT_LE(broker.connectionCount(), 3);
        EXPECT_EQ(error.find("no CONNACK"), std::string::npos) << error;
        for (std::string part : c.mentions) {
            if (const auto at = part.find("PORT"); at != std::string::npos)
                part.replace(at, 4, std::to_string(broker.port()));
            EXPECT_NE(error.find(part), std::string::npos) << error << "\nlacks " << part;
        }
        session.reset();
    }
}

// A listening socket whose accept queue is full drops further SYNs, as a
// broker behind a dead route would: the TCP connection never comes up.
TEST_F(FakeBrokerSession, AnUnestablishedTcpConnectionIsNamedAsSuch)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    // Fill the queue: once its handshakes wait for accept(), SYNs are dropped.
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {
        fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        ::connect(fillers.back(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    pump::test::runFor(loop, 300ms);

    settings.port = ntohs(address.sin_port);
    settings.connackTimeout = 400ms;
    start();
    const std::string error = failure(finish());
    for (const int socket : fillers)
        ::close(socket);
    ::close(listener);
    EXPECT_NE(error.find("the last TCP connection to the broker was not established within 400 ms"), std::string::npos)
        << error;
    EXPECT_NE(error.find("(3)"), std::string::npos) << error;
}

// Texts that libmosquitto would refuse (some of them without a word) fail
// the connect with the field named, before anything is opened; nothing of
// a password shows.
TEST_F(FakeBrokerSession, TextsMqttForbidsFailTheConnectBeforeAnythingIsOpened)
{
    struct Case
    {
        std::string clientId;
        std::string user;
        std::string password;
        std::string expected;  // part of the error
        std::string forbidden; // must not show
    };
    const Case cases[] = {
        {"hydrant_client_a\tb", "", "", "client identifier: character U+0009 at position 17 ", ""},
        {"hydrant_client_\x1b[2J", "", "", "U+001B", ""},
        {"hydrant_client_\x7f", "", "", "U+007F", ""},
        {"hydrant_client_泵1", "", "", "U+6CF5", ""},
        {std::string(70000, 'x'), "", "", "client identifier is longer than", ""},
        {"hydrant_client_d", "pu\x01mp", "pw", "user name: character U+0001", ""},
        {"hydrant_client_d", "pump", std::string("se\0cret", 7), "password", "cret"},
        {"hydrant_client_d", "pump", "pässwort", "password", "sswort"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        settings.user = c.user;
        settings.password = c.password;
        start(c.clientId);
        ASSERT_TRUE(waitFor([&] { return !observer.events.empty(); }));
        const std::string error = failure(observer.take());
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
        if (!c.forbidden.empty()) {
            EXPECT_EQ(error.find(c.forbidden), std::string::npos) << error;
        }
        EXPECT_EQ(error.find("00E4"), std::string::npos) << error;
        EXPECT_EQ(session->state(), State::Failed);
        pump::test::runFor(loop, 100ms);
        EXPECT_EQ(broker.connectionCount(), 0);
        session.reset();
    }
}

} // namespace
