// The session over TLS against real mosquitto brokers, with certificates
// made for the test run, on the manual loop: only the network moves, and
// the waits of the session's rules pass when the test says.

#include "broker/Session.h"
#include "loop/manual/ManualEventLoop.h"
#include "support/Certificates.h"
#include "support/FakeBroker.h"
#include "support/Mosquitto.h"
#include "support/Process.h"
#include "support/Relay.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using pump::loop::ManualEventLoop;
using pump::mqtt::ConnectSettings;
using pump::mqtt::ProtocolVersion;
using pump::mqtt::Session;
using pump::mqtt::SessionLoop;
using pump::mqtt::State;
using pump::test::certs;
using pump::test::FakeBroker;
using pump::test::MosquittoBroker;
using pump::test::Relay;
using pump::test::serverListener;
using pump::test::TlsListener;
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
    void onMessage(const pump::mqtt::Message& message) override
    {
        events.push_back("message " + message.topic + " " + message.payload);
    }

    std::vector<std::string> take() { return std::exchange(events, {}); }

    std::vector<std::string> events;
};

// The text of a failed connect, or what was reported instead.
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

// One session on the manual loop, with the broker's account.
class TlsSession : public ::testing::Test
{
protected:
    TlsSession()
    {
        settings.host = "127.0.0.1";
        settings.user = MosquittoBroker::user;
        settings.password = MosquittoBroker::password;
        settings.tls.enabled = true;
        settings.tls.caFile = certs().ca();
    }

    void start(const std::string& clientId)
    {
        session = std::make_unique<Session>(sessions, settings, clientId, observer);
        session->connect();
    }

    // Starts a connect as `clientId` and lets the network move until it has
    // ended either way; what it reported.
    std::vector<std::string> connect(const std::string& clientId = "hydrant_client_tls")
    {
        start(clientId);
        settle();
        return observer.take();
    }

    // Lets the network move while the session connects; the clock stays.
    void settle()
    {
        pump::test::waitUntil(
            loop, [this] { return session->state() != State::Connecting || !observer.events.empty(); }, 20s);
    }

    bool waitFor(const std::function<bool()>& condition) { return pump::test::waitUntil(loop, condition, 20s); }

    ManualEventLoop loop;
    SessionLoop sessions{loop};
    ConnectSettings settings;
    Observer observer;
    std::unique_ptr<Session> session;
};

TEST_F(TlsSession, RecordsAndCommandsFlowInEveryMqttVersion)
{
    MosquittoBroker broker(serverListener());
    settings.port = broker.tlsPort();
    struct Case
    {
        ProtocolVersion version;
        std::string logged; // how mosquitto names the protocol level
    };
    for (const Case& c :
         {Case{ProtocolVersion::V31, "p1"}, Case{ProtocolVersion::V311, "p2"}, Case{ProtocolVersion::V5, "p5"}}) {
        SCOPED_TRACE(c.logged);
        const std::string id = "tls-" + c.logged;
        pump::test::Subscriber subscriber(broker, "pump/status/" + id, pump::test::TlsClient{certs().ca(), {}, {}});
        settings.version = c.version;
        ASSERT_EQ(connect("hydrant_client_" + id), std::vector<std::string>{"connected"});
        session->subscribe("pump/control/" + id, 0);
        ASSERT_TRUE(waitFor([&] { return !observer.events.empty(); }));
        EXPECT_EQ(observer.take(), std::vector<std::string>{"subscribed pump/control/" + id});

        session->publish("pump/status/" + id, "{\"deviceId\":\"" + id + "\"}", 0, false);
        std::vector<std::string> received;
        ASSERT_TRUE(waitFor([&] { return !(received = subscriber.payloads()).empty(); }));
        EXPECT_EQ(received.front(), "pump/status/" + id + " {\"deviceId\":\"" + id + "\"}");
        ASSERT_TRUE(broker.publish("pump/control/" + id, "on"));
        ASSERT_TRUE(waitFor([&] { return !observer.events.empty(); }));
        EXPECT_EQ(observer.take(), std::vector<std::string>{"message pump/control/" + id + " on"});
        EXPECT_NE(broker.log().find("as hydrant_client_" + id + " (" + c.logged + ","), std::string::npos);
        session->disconnect();
        observer.take();
    }
}

TEST_F(TlsSession, AClientCertificateOpensABrokerThatRequiresOne)
{
    MosquittoBroker broker(serverListener(/*requireCertificate=*/true));
    pump::test::Subscriber subscriber(broker, "pump/status/#",
                                      pump::test::TlsClient{certs().ca(), certs().clientCert(), certs().clientKey()});
    settings.host = "localhost";
    settings.port = broker.tlsPort();
    settings.tls.certFile = certs().clientCert();
    settings.tls.keyFile = certs().clientKey();
    ASSERT_EQ(connect(), std::vector<std::string>{"connected"});
    session->publish("pump/status/with-cert", "1", 0, false);
    EXPECT_TRUE(waitFor([&] { return !subscriber.payloads().empty(); }));
}

// Each failure is one TLS connection, not three: another attempt would meet
// the same certificates. The text says what to change, and never shows
// anything of a key. It says so too when the broker's alert never arrives:
// with TLS 1.3 the broker judges the client's certificate only after the
// client's handshake is done, and a reset can overtake its alert (the relay
// that loses the broker's last bytes makes that happen every time).
TEST_F(TlsSession, HandshakeFailuresEndTheConnectAtOnceNamingTheCause)
{
    struct Case
    {
        const char* name;
        std::optional<TlsListener> listener; // none: TLS to the plain port
        std::string host;
        std::string caFile;
        std::string certFile;
        std::string keyFile;
        std::vector<std::string> mentions;
    };
    const TlsListener wrongHost{certs().wrongHostCert(), certs().wrongHostKey(), certs().ca(), false};
    const Case cases[] = {
        {"a CA that did not sign the broker's certificate",
         serverListener(),
         "127.0.0.1",
         certs().otherCa(),
         {},
         {},
         {"not signed by the CA in", certs().otherCa()}},
        {"no CA file: the system's CAs do not know the test CA",
         serverListener(),
         "127.0.0.1",
         {},
         {},
         {},
         {"not signed by a CA that this system trusts", "CA file"}},
        {"certificate for another name, reached by address",
         wrongHost,
         "127.0.0.1",
         certs().ca(),
         {},
         {},
         {"does not cover the address \"127.0.0.1\"", "\"broker.example\""}},
        {"certificate for another name, reached by name",
         wrongHost,
         "localhost",
         certs().ca(),
         {},
         {},
         {"does not cover the host name \"localhost\"", "\"broker.example\""}},
        {"broker requires a client certificate, none given",
         serverListener(true),
         "127.0.0.1",
         certs().ca(),
         {},
         {},
         {"asked for a client certificate", "certificate and key file"}},
        {"client certificate from a CA the broker does not trust",
         serverListener(true),
         "127.0.0.1",
         certs().ca(),
         certs().otherClientCert(),
         certs().otherClientKey(),
         {"did not accept the client certificate", certs().otherClientCert()}},
        {"TLS to the broker's plain port", std::nullopt, "127.0.0.1", certs().ca(), {}, {}, {"TLS port"}},
    };
    for (const Relay::BrokerBytes passed : {Relay::BrokerBytes::All, Relay::BrokerBytes::UpToTheClientsHandshake}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) +
                         (passed == Relay::BrokerBytes::All ? "" : ", the broker's last bytes lost"));
            MosquittoBroker broker(c.listener);
            Relay relay(c.listener ? broker.tlsPort() : broker.port(), passed);
            settings.host = c.host;
            settings.port = relay.port();
            settings.tls.caFile = c.caFile;
            settings.tls.certFile = c.certFile;
            settings.tls.keyFile = c.keyFile;
            const std::string error = failure(connect());
            for (const std::string& part : c.mentions)
                EXPECT_NE(error.find(part), std::string::npos) << error << "\nlacks " << part;
            // The port named is the one the session was given.
            if (!c.listener) {
                EXPECT_NE(error.find("is " + std::to_string(relay.port()) + " the broker's TLS port"),
                          std::string::npos)
                    << error;
            }
            if (!c.keyFile.empty()) {
                std::istringstream key(pump::test::TestCertificates::read(c.keyFile));
                for (std::string line; std::getline(key, line);) {
                    if (line.size() > 8 && !line.starts_with("-----")) {
                        EXPECT_EQ(error.find(line), std::string::npos);
                    }
                }
            }
            // mosquitto logs "New connection" only once its first handshake
            // step wants more data; a handshake that fails in that first
            // step (the ClientHello and the client's alert already there)
            // is logged only as a failed client connection. A probe that
            // closes without a handshake reads as an unexpected EOF.
            const auto attempts = [&] {
                static const std::regex failed("Client connection from \\S+ failed: (?!.*unexpected eof)");
                const std::string log = broker.log();
                const auto failures = std::distance(std::sregex_iterator(log.begin(), log.end(), failed),
                                                    std::sregex_iterator());
                return std::max<long>(broker.connectionsAccepted(), long(failures));
            };
            pump::test::waitUntil(
                loop, [&] { return attempts() >= 1; }, 5s);
            // Long past any attempt that could still come.
            loop.advance(settings.connackTimeout * settings.attempts);
            pump::test::runFor(loop, 300ms);
            EXPECT_EQ(attempts(), 1) << broker.log();
            EXPECT_EQ(observer.take(), std::vector<std::string>{});
            session.reset();
        }
    }
}

// A refused TCP connection reads the same with TLS as without.
TEST_F(TlsSession, ARefusedConnectionIsNamedAsWithoutTls)
{
    settings.port = pump::test::freeLoopbackPort();
    EXPECT_EQ(connect(), std::vector<std::string>{"failed: Connection refused"});
}

// A port that takes the connection but never answers the ClientHello is a
// silent broker, retried like one, and named for what did not happen.
TEST_F(TlsSession, ASilentPortIsNamedAsAnUnfinishedHandshake)
{
    FakeBroker silent;
    settings.port = silent.port();
    settings.connackTimeout = 300ms;
    start("hydrant_client_tls");
    for (int attempt = 0; attempt < settings.attempts; ++attempt) {
        SCOPED_TRACE(attempt);
        ASSERT_TRUE(waitFor(
            [&] { return silent.connectionCount() == attempt + 1 && !silent.connection(attempt).received.empty(); }));
        EXPECT_EQ(observer.events, std::vector<std::string>{});
        loop.advance(settings.connackTimeout);
    }
    settle();
    EXPECT_EQ(silent.connectionCount(), 3);
    const std::string error = failure(observer.take());
    EXPECT_NE(error.find("did not complete the TLS handshake"), std::string::npos) << error;
}

// Brokers that serve several names pick their certificate by the name the
// client asks for (SNI): this one shows a certificate for localhost only to
// a client that asks for localhost, and one for another name otherwise. The
// session connects to the resolved address but asks for the configured name.
TEST_F(TlsSession, TheHandshakeAsksForTheConfiguredHostName)
{
    const std::uint16_t port = pump::test::freeLoopbackPort();
    pump::test::Process server({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                                certs().wrongHostCert(), "-key", certs().wrongHostKey(), "-servername", "localhost",
                                "-cert2", certs().serverCert(), "-key2", certs().serverKey()},
                               // Its input stays open: at its end it would stop.
                               pump::test::Process::Stream::pipe(), pump::test::Process::Stream::pipe());
    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (output.find("ACCEPT") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        server.waitForOutput(20ms);
        output += server.readOutput();
    }
    ASSERT_NE(output.find("ACCEPT"), std::string::npos) << output;

    settings.host = "localhost";
    settings.port = port;
    // The server speaks no MQTT: one attempt, whose CONNECT comes through
    // the handshake and gets no CONNACK.
    settings.attempts = 1;
    settings.connackTimeout = 1000ms;
    start("hydrant_client_sni");
    EXPECT_TRUE(waitFor([&] {
        output += server.readOutput();
        return output.find("hydrant_client_sni") != std::string::npos;
    })) << output;
    EXPECT_EQ(observer.events, std::vector<std::string>{});
    loop.advance(settings.connackTimeout);
    const std::string error = failure(observer.take());
    EXPECT_NE(error.find("no CONNACK"), std::string::npos) << error;
}

} // namespace
