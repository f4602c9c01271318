// The broker session over TLS, against real mosquitto brokers with
// certificates made for the test run.

#include "support/qt/Certificates.h"
#include "support/qt/FakeBroker.h"
#include "support/qt/Simulator.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>

using pump::mqtt::ProtocolVersion;
using pump::test::Simulator;
using pump::test::waitUntil;
using pump::test::qt::certs;
using pump::test::qt::MosquittoBroker;
using pump::test::qt::serverListener;
using pump::test::qt::Subscriber;
using pump::test::qt::TestCertificates;
using pump::test::qt::TlsClient;
using pump::test::qt::TlsListener;
using namespace std::chrono_literals;

namespace {

const QString kConnectError = QStringLiteral("❌ 连接异常: ");
const QString kDisconnected = QStringLiteral("🚫 MQTT 已断开");

// The simulator's settings for a broker's TLS listener.
pump::BrokerSettings overTls(const MosquittoBroker& broker, const QString& caFile,
                       const QString& host = QStringLiteral("127.0.0.1"))
{
    pump::BrokerSettings settings = pump::test::settingsFor(broker);
    settings._brokerHost = host.toStdString();
    settings._brokerPort = broker.tlsPort();
    settings._brokerTls = true;
    settings._brokerCaFile = caFile.toStdString();
    return settings;
}

TEST(TlsSession, RecordsAndCommandsFlowOverTlsInEveryMqttVersion)
{
    MosquittoBroker broker(serverListener());
    struct Case
    {
        ProtocolVersion version;
        QString logged; // how mosquitto names the protocol level
    };
    for (const Case& c :
         {Case{ProtocolVersion::V31, QStringLiteral("p1")}, Case{ProtocolVersion::V311, QStringLiteral("p2")},
          Case{ProtocolVersion::V5, QStringLiteral("p5")}}) {
        SCOPED_TRACE(c.logged.toStdString());
        const QString id = QStringLiteral("tls-") + c.logged;
        Subscriber subscriber(broker, QStringLiteral("pump/status/") + id, TlsClient{certs().ca(), {}, {}});
        pump::BrokerSettings settings = overTls(broker, certs().ca());
        settings._mqttVersion = c.version;
        Simulator sim(settings, id, QStringLiteral("1"));
        ASSERT_TRUE(sim.connect()) << sim.lines.join(u'\n').toStdString();
        ASSERT_TRUE(sim.waitForLine(QStringLiteral("📥 已订阅 pump/control/") + id));

        QList<QByteArray> received;
        ASSERT_TRUE(waitUntil([&] { return !(received = subscriber.payloads()).isEmpty(); }));
        EXPECT_TRUE(received.first().startsWith(("pump/status/" + id + " {\"deviceId\":\"" + id + "\"").toUtf8()))
            << received.first().toStdString();
        ASSERT_TRUE(broker.publish(QStringLiteral("pump/control/") + id, "on"));
        ASSERT_TRUE(sim.waitForStatus(QStringLiteral("开机")));
        EXPECT_TRUE(broker.log().contains(QStringLiteral("as hydrant_client_%1 (%2,").arg(id, c.logged)));
        sim.state.dispose();
    }
}

TEST(TlsSession, ClientCertificateOpensABrokerThatRequiresOne)
{
    MosquittoBroker broker(serverListener(/*requireCertificate=*/true));
    Subscriber subscriber(broker, QStringLiteral("pump/status/#"),
                          TlsClient{certs().ca(), certs().clientCert(), certs().clientKey()});
    pump::BrokerSettings settings = overTls(broker, certs().ca(), QStringLiteral("localhost"));
    settings._brokerCertFile = QString(certs().clientCert()).toStdString();
    settings._brokerKeyFile = QString(certs().clientKey()).toStdString();
    Simulator sim(settings, QStringLiteral("with-cert"), QStringLiteral("1"));
    ASSERT_TRUE(sim.connect()) << sim.lines.join(u'\n').toStdString();
    EXPECT_TRUE(waitUntil([&] { return !subscriber.payloads().isEmpty(); }));
}

// Each failure is one TLS connection, not three: another attempt would meet
// the same certificates. The line says what to change, and never shows
// anything of a key.
TEST(TlsSession, HandshakeFailuresEndTheConnectAtOnceNamingTheCause)
{
    struct Case
    {
        const char* name;
        std::optional<TlsListener> listener; // none: TLS to the plain port
        QString host;
        QString caFile;
        QString certFile;
        QString keyFile;
        QStringList mentions;
    };
    const TlsListener wrongHost{certs().wrongHostCert(), certs().wrongHostKey(), certs().ca(), false};
    const QString ip = QStringLiteral("127.0.0.1");
    const QString localhost = QStringLiteral("localhost");
    const Case cases[] = {
        {"a CA that did not sign the broker's certificate",
         serverListener(),
         ip,
         certs().otherCa(),
         {},
         {},
         {"not signed by the CA in", certs().otherCa()}},
        {"no CA file: the system's CAs do not know the test CA",
         serverListener(),
         ip,
         {},
         {},
         {},
         {"not signed by a CA that this system trusts", "CA file"}},
        {"certificate for another name, reached by address",
         wrongHost,
         ip,
         certs().ca(),
         {},
         {},
         {"does not cover the address \"127.0.0.1\"", "\"broker.example\""}},
        {"certificate for another name, reached by name",
         wrongHost,
         localhost,
         certs().ca(),
         {},
         {},
         {"does not cover the host name \"localhost\"", "\"broker.example\""}},
        {"broker requires a client certificate, none given",
         serverListener(true),
         ip,
         certs().ca(),
         {},
         {},
         {"asked for a client certificate", "certificate and key file"}},
        {"client certificate from a CA the broker does not trust",
         serverListener(true),
         ip,
         certs().ca(),
         certs().otherClientCert(),
         certs().otherClientKey(),
         {"did not accept the client certificate", certs().otherClientCert()}},
        {"TLS to the broker's plain port", std::nullopt, ip, certs().ca(), {}, {}, {"TLS port"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MosquittoBroker broker(c.listener);
        pump::BrokerSettings settings = overTls(broker, c.caFile, c.host);
        if (!c.listener)
            settings._brokerPort = broker.port();
        settings._brokerCertFile = QString(c.certFile).toStdString();
        settings._brokerKeyFile = QString(c.keyFile).toStdString();
        Simulator sim(settings, QStringLiteral("d"));
        sim.state._connectMQTT();
        ASSERT_TRUE(sim.waitForStatus(QStringLiteral("连接异常"), 20s)) << sim.lines.join(u'\n').toStdString();
        ASSERT_EQ(sim.lines.size(), 2) << sim.lines.join(u'\n').toStdString();
        EXPECT_TRUE(sim.lines[0].startsWith(kConnectError)) << sim.lines[0].toStdString();
        for (const QString& part : c.mentions)
            EXPECT_TRUE(sim.lines[0].contains(part)) << sim.lines[0].toStdString() << "\nlacks " << part.toStdString();
        EXPECT_EQ(sim.lines[1], kDisconnected);
        if (!c.keyFile.isEmpty()) {
            for (const QByteArray& keyLine : TestCertificates::read(c.keyFile).split('\n')) {
                if (keyLine.size() > 8 && !keyLine.startsWith("-----")) {
                    EXPECT_FALSE(sim.lines[0].toUtf8().contains(keyLine));
                }
            }
        }
        // mosquitto logs "New connection" only once its first handshake step
        // wants more data; a handshake that fails in that first step (the
        // ClientHello and the client's alert already there) is logged only as
        // a failed client connection. A probe that closes without a
        // handshake reads as an unexpected EOF.
        const auto attempts = [&] {
            static const QRegularExpression failed(
                QStringLiteral("Client connection from \\S+ failed: (?!.*unexpected eof)"));
            int failures = 0;
            for (auto it = failed.globalMatch(broker.log()); it.hasNext(); it.next())
                ++failures;
            return std::max(broker.connectionsAccepted(), failures);
        };
        pump::test::waitUntil([&] { return attempts() >= 1; }, 5s);
        pump::test::runFor(300ms);
        EXPECT_EQ(attempts(), 1) << broker.log().toStdString();
        EXPECT_EQ(sim.lines.size(), 2);
    }
}

// A refused TCP connection reads the same with TLS as without.
TEST(TlsSession, RefusedConnectionIsNamedAsWithoutTls)
{
    pump::BrokerSettings settings = pump::test::brokerAt(QStringLiteral("127.0.0.1"), pump::test::freeLoopbackPort());
    settings._brokerTls = true;
    settings._brokerCaFile = QString(certs().ca()).toStdString();
    Simulator sim(settings, QStringLiteral("d"));
    sim.state._connectMQTT();
    ASSERT_TRUE(sim.waitForStatus(QStringLiteral("连接异常")));
    ASSERT_EQ(sim.lines.size(), 2);
    EXPECT_EQ(sim.lines[0], kConnectError + QStringLiteral("Connection refused"));
}

// A port that takes the connection but never answers the ClientHello is
// a silent broker, retried like one, and named for what did not happen.
TEST(TlsSession, SilentPortIsNamedAsAnUnfinishedHandshake)
{
    pump::test::FakeBroker silent;
    pump::BrokerSettings settings = pump::test::brokerAt(QStringLiteral("127.0.0.1"), silent.port());
    settings._brokerTls = true;
    settings._brokerCaFile = QString(certs().ca()).toStdString();
    Simulator sim(settings, QStringLiteral("d"));
    sim.state.setSessionSetup([](pump::mqtt::ConnectSettings& settings) { settings.connackTimeout = 300ms; });
    sim.state._connectMQTT();
    ASSERT_TRUE(sim.waitForStatus(QStringLiteral("连接异常"), 20s));
    EXPECT_EQ(silent.connectionCount(), 3);
    ASSERT_EQ(sim.lines.size(), 2);
    EXPECT_TRUE(sim.lines[0].contains(QStringLiteral("did not complete the TLS handshake")))
        << sim.lines[0].toStdString();
}

// Brokers that serve several names pick their certificate by the name the
// client asks for (SNI): this one shows a certificate for localhost only to
// a client that asks for localhost, and one for another name otherwise. The
// session connects to the resolved address but asks for the configured name.
TEST(TlsSession, TheHandshakeAsksForTheConfiguredHostName)
{
    const quint16 port = pump::test::freeLoopbackPort();
    QProcess server;
    server.start(QStringLiteral("openssl"),
                 {QStringLiteral("s_server"), QStringLiteral("-accept"), QStringLiteral("127.0.0.1:%1").arg(port),
                  QStringLiteral("-cert"), certs().wrongHostCert(), QStringLiteral("-key"), certs().wrongHostKey(),
                  QStringLiteral("-servername"), QStringLiteral("localhost"), QStringLiteral("-cert2"),
                  certs().serverCert(), QStringLiteral("-key2"), certs().serverKey()});
    QByteArray output;
    ASSERT_TRUE(waitUntil([&] {
        output += server.readAllStandardOutput();
        return output.contains("ACCEPT");
    })) << server.readAllStandardError().toStdString();

    pump::BrokerSettings settings = pump::test::brokerAt(QStringLiteral("localhost"), port);
    settings._brokerTls = true;
    settings._brokerCaFile = QString(certs().ca()).toStdString();
    Simulator sim(settings, QStringLiteral("sni"));
    // The server speaks no MQTT: one attempt, and a short wait for the
    // CONNACK that it will not send.
    sim.state.setSessionSetup([](pump::mqtt::ConnectSettings& settings) {
        settings.attempts = 1;
        settings.connackTimeout = 1000ms;
    });
    sim.state._connectMQTT();
    ASSERT_TRUE(sim.waitForStatus(QStringLiteral("连接异常"), 20s));
    ASSERT_EQ(sim.lines.size(), 2);
    EXPECT_TRUE(sim.lines[0].contains(QStringLiteral("no CONNACK"))) << sim.lines[0].toStdString();
    // The CONNECT came through the handshake.
    EXPECT_TRUE(waitUntil([&] {
        output += server.readAllStandardOutput();
        return output.contains("hydrant_client_sni");
    })) << output.toStdString();
    server.kill();
    server.waitForFinished(5000);
}

// A certificate renewed on disk is used from the next connect on, without a
// restart; until then the running session is left alone.
TEST(TlsSession, ARenewedCaFileIsReadAgainForTheNextConnect)
{
    MosquittoBroker broker(serverListener());
    QTemporaryDir dir;
    const QString ca = dir.filePath(QStringLiteral("ca.pem"));
    ASSERT_TRUE(QFile::copy(certs().otherCa(), ca));
    Simulator sim(overTls(broker, ca), QStringLiteral("renewed"));
    sim.state._connectMQTT();
    ASSERT_TRUE(sim.waitForStatus(QStringLiteral("连接异常")));

    // Another size too, so that the change shows even within one tick of
    // the file system's clock.
    QFile file(ca);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(TestCertificates::read(certs().ca()) + "\n");
    file.close();
    sim.lines.clear();
    ASSERT_TRUE(sim.connect()) << sim.lines.join(u'\n').toStdString();
}

} // namespace
