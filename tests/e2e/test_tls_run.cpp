// The built program over TLS: headless mode with its settings from a file,
// a fleet, and the settings mistakes that stop it before anything is sent.

#include "support/qt/Certificates.h"
#include "support/qt/FakeBroker.h"
#include "support/qt/FleetRun.h"
#include "support/qt/Metrics.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

using pump::test::cleanDisconnects;
using pump::test::FleetRun;
using pump::test::ProgramRun;
using pump::test::waitUntil;
using pump::test::qt::certs;
using pump::test::qt::FakeBroker;
using pump::test::qt::MosquittoBroker;
using pump::test::qt::serverListener;
using pump::test::qt::Subscriber;
using pump::test::qt::TestCertificates;
using pump::test::qt::TlsClient;
using pump::test::qt::TlsListener;
using namespace std::chrono_literals;

namespace {

// Encodes an MQTT string field: a two-byte length, high byte first, then the raw bytes. "MQTT" has
// 4 bytes, so it becomes 00 04 followed by the four letters. takeOver() builds its packet from
// these fields.
QByteArray mqttString(const QByteArray& text)
{
    // The leading QByteArray(1, ...) makes each + append a byte. Two bare chars joined with +
    // would be added as integers instead.
    return QByteArray(1, char(text.size() >> 8)) + char(text.size() & 0xFF) + text;
}

// Connects to the broker's plain listener with `clientId`, which makes the
// broker close the connection that holds that identifier (over TLS or
// not), and leaves again with DISCONNECT.
bool takeOver(const MosquittoBroker& broker, const QString& clientId)
{
    // Body of an MQTT 3.1.1 CONNECT: protocol name, level 4, flags, keep-alive, then the payload.
    // Flags 0xC2 announce a user name, a password and a clean session, and the bytes 0 and 60 give
    // a keep-alive of 60 seconds. The payload fields must follow in the order client identifier,
    // user, password, because the broker tells them apart by position.
    const QByteArray body = mqttString("MQTT") + char(4) + char(0xC2) + char(0) + char(60) +
                            mqttString(clientId.toUtf8()) + mqttString(MosquittoBroker::user.toUtf8()) +
                            mqttString(MosquittoBroker::password.toUtf8());
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, broker.port());
    // From here on a false result means the takeover did not happen. The callers assert on it, so
    // a test stops there rather than waiting for a reconnect that has no cause.
    if (!socket.waitForConnected(5000))
        return false;
    // 0x10 is the CONNECT packet type. The length after it is written as a single byte, which MQTT
    // allows for bodies of up to 127 bytes. With a 30-character fleet identifier the body takes 46
    // bytes plus the user name and password, so those two may have 81 bytes together.
    socket.write(QByteArray(1, char(0x10)) + char(body.size()) + body);
    QByteArray connack;
    // A 3.1.1 CONNACK is four bytes long and TCP may deliver it in pieces, so reading goes on
    // until four are there. A timeout or a closed socket ends the loop with a shorter array, which
    // then fails the comparison at the end.
    while (connack.size() < 4 && socket.waitForReadyRead(5000))
        connack += socket.readAll();
    // The two-byte DISCONNECT ends this session in an orderly way, which leaves the identifier
    // free for the pump to come back with.
    socket.write(QByteArray::fromHex("e000"));
    socket.waitForBytesWritten(5000);
    socket.disconnectFromHost();
    // 20 02 is the CONNACK header. The two zero bytes after it mean that no session was present,
    // as a clean session requires, and that the broker accepted the connection.
    return connack.startsWith(QByteArray::fromHex("20020000"));
}

// Gives the identifier under which pump n of a default fleet connects, with n padded to six
// digits: 7 gives hydrant_client_KTV42BD3E000007. It has to match the program's own identifier
// exactly. Otherwise takeOver() would just open one more session and no pump would lose its
// connection.
QString fleetClientId(int n)
{
    return QStringLiteral("hydrant_client_KTV42BD3E%1").arg(n, 6, 10, QLatin1Char('0'));
}

// A relative CA file counts from the settings file's folder, wherever the
// program runs; the version comes from the same file.
TEST(TlsRun, HeadlessTakesItsTlsSettingsFromTheSettingsFile)
{
    // This broker offers two listeners: the program connects to tlsPort(), while takeOver() in the
    // later tests uses the plain port(). Client identifiers are shared between them.
    MosquittoBroker broker(serverListener());
    Subscriber subscriber(broker, QStringLiteral("pump/status/ini-1"), TlsClient{certs().ca(), {}, {}});
    QTemporaryDir dir;
    // The copy sits beside the settings file, which names it without a folder. The handshake can
    // then succeed only if the program resolves that name against the settings file's location.
    ASSERT_TRUE(QFile::copy(certs().ca(), dir.filePath(QStringLiteral("broker-ca.pem"))));
    const QString ini = dir.filePath(QStringLiteral("pump.ini"));
    QFile file(ini);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[broker]\ntls=true\nca_file=broker-ca.pem\nmqtt_version=5\n");
    file.close();

    // No TLS option appears among these arguments. A connection to the TLS port therefore shows
    // that tls, ca_file and mqtt_version were taken from the file.
    ProgramRun run(broker.tlsPort(),
                   {QStringLiteral("--headless"), QStringLiteral("--config"), ini, QStringLiteral("--device-id"),
                    QStringLiteral("ini-1"), QStringLiteral("--interval"), QStringLiteral("1")});
    run.start();
    ASSERT_TRUE(run.waitForLine(QStringLiteral("📥 已订阅 pump/control/ini-1"))) << run.errors().toStdString();
    EXPECT_EQ(run.lines().first(), QStringLiteral("✅ MQTT 连接成功"));
    QList<QByteArray> received;
    // The lambda stores the lines as it tests them, so the check below looks at the same list that
    // ended the wait. Each line is the topic, a space and the payload.
    ASSERT_TRUE(waitUntil([&] { return !(received = subscriber.payloads()).isEmpty(); }));
    EXPECT_TRUE(received.first().startsWith("pump/status/ini-1 {\"deviceId\":\"ini-1\""));
    ASSERT_TRUE(broker.publish(QStringLiteral("pump/control/ini-1"), "off"));
    ASSERT_TRUE(run.waitForLine(QStringLiteral("当前状态：关机")));
    // In mosquitto's log p5 stands for protocol version 5, so this confirms the version from the
    // broker's side.
    EXPECT_TRUE(broker.log().contains(QStringLiteral("as hydrant_client_ini-1 (p5,")));

    run.terminate();
    EXPECT_EQ(run.waitForExit(), 0) << run.errors().toStdString();
    // Polled because the broker may write its log entry a little after the program has exited. The
    // subscriber is still connected at this point, so the one clean disconnect is the program's.
    EXPECT_TRUE(waitUntil([&] { return cleanDisconnects(broker.log()) == 1; }));
}

TEST(TlsRun, AFleetOfThreeHundredPumpsReportsOverTls)
{
    MosquittoBroker broker(serverListener());
    Subscriber subscriber(broker, QStringLiteral("pump/status/#"), TlsClient{certs().ca(), {}, {}});
    FleetRun run(broker.tlsPort(),
                 {QStringLiteral("300"), QStringLiteral("--broker-tls"), QStringLiteral("--broker-ca-file"),
                  certs().ca(), QStringLiteral("--mqtt-version"), QStringLiteral("3.1.1"), QStringLiteral("--interval"),
                  QStringLiteral("1"), QStringLiteral("--connect-rate"), QStringLiteral("1000"),
                  QStringLiteral("--stats-interval"), QStringLiteral("0.5"), QStringLiteral("--stats-format"),
                  QStringLiteral("json")});
    ASSERT_TRUE(run.waitForStats([](const QJsonObject& s) { return s["connected"].toInt() == 300; }, 60s))
        << run.errors().toStdString() << QJsonDocument(run.lastStats()).toJson().toStdString();

    // A set, because the subscriber's list is read again from the start on each poll and a pump
    // reports more than once. Repeated topics collapse into one entry, so the size is the number
    // of distinct pumps heard so far.
    QSet<QString> ids;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const QByteArray& line : subscriber.payloads())
                ids.insert(QString::fromUtf8(line.left(line.indexOf(' '))));
            return ids.size() >= 300;
        },
        30s))
        << ids.size();
    // Reaching 300 topics is not enough, since a wrong name would count as well. The comparison
    // demands exactly KTV42BD3E000001 to KTV42BD3E000300.
    QSet<QString> expected;
    for (int n = 1; n <= 300; ++n)
        expected.insert(QStringLiteral("pump/status/KTV42BD3E%1").arg(n, 6, 10, QLatin1Char('0')));
    EXPECT_EQ(ids, expected);
    // mosquitto logs protocol 3.1.1 as p2, a clean session as c1 and the keep-alive after k. An
    // exact count of 300 also shows that no pump had to connect a second time.
    EXPECT_EQ(broker.log().count(QStringLiteral(" (p2, c1, k20")), 300);

    run.terminate();
    ASSERT_EQ(run.waitForExit(30s), 0) << run.errors().toStdString();
    // Read after the exit, so that this is the closing line marked "final" and its totals cover
    // the whole run.
    const QJsonObject last = run.lastStats();
    EXPECT_TRUE(last["final"].toBool());
    EXPECT_EQ(last["connectFailures"].toInt(), 0);
    EXPECT_EQ(last["sessionsLost"].toInt(), 0);
    EXPECT_TRUE(waitUntil([&] { return cleanDisconnects(broker.log()) == 300; })) << cleanDisconnects(broker.log());
}

// A broker that drops every pump at once (here: each session taken over)
// gets them back over resumed handshakes, and the stats lines and the
// metrics count them apart from the full handshakes of the first connects.
TEST(TlsRun, AFleetResumesItsTlsSessionsWhenItsConnectionsAreTakenOver)
{
    MosquittoBroker broker(serverListener());
    const quint16 metricsPort = pump::test::freeLoopbackPort();
    // Being constexpr, the count can be used inside the captureless lambdas below.
    constexpr int pumps = 20;
    FleetRun run(broker.tlsPort(),
                 {QString::number(pumps), QStringLiteral("--broker-tls"), QStringLiteral("--broker-ca-file"),
                  certs().ca(), QStringLiteral("--interval"), QStringLiteral("1"), QStringLiteral("--stats-interval"),
                  QStringLiteral("0.2"), QStringLiteral("--stats-format"), QStringLiteral("json"),
                  QStringLiteral("--metrics-port"), QString::number(metricsPort)});
    ASSERT_TRUE(run.waitForStats([](const QJsonObject& s) { return s["connected"].toInt() == pumps; }, 60s))
        << run.errors().toStdString() << QJsonDocument(run.lastStats()).toJson().toStdString();
    QJsonObject stats = run.lastStats();
    // A first connect has no earlier TLS session to resume, so the 20 pumps must account for 20
    // full handshakes and no resumed one.
    EXPECT_EQ(stats["tlsHandshakesFull"].toInt(), pumps);
    EXPECT_EQ(stats["tlsHandshakesResumed"].toInt(), 0);

    for (int n = 1; n <= pumps; ++n)
        ASSERT_TRUE(takeOver(broker, fleetClientId(n))) << n;
    // Both conditions are needed. All pumps were connected before the takeovers, so the connected
    // count alone could match before a single loss had been noticed, and the reconnect count alone
    // says nothing about how many are up now.
    ASSERT_TRUE(run.waitForStats(
        [](const QJsonObject& s) { return s["reconnects"].toInt() == pumps && s["connected"].toInt() == pumps; }, 60s))
        << QJsonDocument(run.lastStats()).toJson().toStdString();
    stats = run.lastStats();
    // The counters run on from the start: full handshakes stay at 20 from the first connects, and
    // the 20 returns appear as resumed ones. A reconnect that fell back to a full handshake would
    // show as 21 and 19.
    EXPECT_EQ(stats["sessionsLost"].toInt(), pumps);
    EXPECT_EQ(stats["tlsHandshakesFull"].toInt(), pumps);
    EXPECT_EQ(stats["tlsHandshakesResumed"].toInt(), pumps);
    const QMap<QString, double> metrics = pump::test::scrape(metricsPort);
    // The default of -1 sets a metric that is absent apart from one that reports zero.
    EXPECT_EQ(metrics.value(QStringLiteral("pump_simulator_tls_handshakes_total{resumed=\"false\"}"), -1), pumps);
    EXPECT_EQ(metrics.value(QStringLiteral("pump_simulator_tls_handshakes_total{resumed=\"true\"}"), -1), pumps);

    run.terminate();
    EXPECT_EQ(run.waitForExit(30s), 0) << run.errors().toStdString();
}

#if !defined(_WIN32)
// A TLS file is read again whenever it changes. One that has become a FIFO
// fails each reconnect with a line that says so, instead of waiting for a
// writer that never comes, and SIGTERM still ends the fleet.
TEST(TlsRun, ACaFileReplacedByAFifoFailsTheReconnectAndTheFleetStillStops)
{
    MosquittoBroker broker(serverListener());
    QTemporaryDir dir;
    // A private copy, because the test deletes the file and the shared certificate must stay
    // intact for the other tests.
    const QString ca = dir.filePath(QStringLiteral("broker-ca.pem"));
    ASSERT_TRUE(QFile::copy(certs().ca(), ca));
    constexpr int pumps = 3;
    FleetRun run(broker.tlsPort(),
                 {QString::number(pumps), QStringLiteral("--broker-tls"), QStringLiteral("--broker-ca-file"), ca,
                  QStringLiteral("--interval"), QStringLiteral("1"), QStringLiteral("--stats-interval"),
                  QStringLiteral("0.2"), QStringLiteral("--stats-format"), QStringLiteral("json"),
                  QStringLiteral("--verbose")});
    ASSERT_TRUE(run.waitForStats([](const QJsonObject& s) { return s["connected"].toInt() == pumps; }, 60s))
        << run.errors().toStdString();

    // The old file has to go first, since mkfifo() fails on a path that already exists. Opening a
    // FIFO for reading normally blocks until something opens it for writing, which is the hang
    // this test watches for.
    ASSERT_TRUE(QFile::remove(ca));
    ASSERT_EQ(::mkfifo(QFile::encodeName(ca).constData(), 0600), 0);
    for (int n = 1; n <= pumps; ++n)
        ASSERT_TRUE(takeOver(broker, fleetClientId(n))) << n;
    const QString refused =
        QStringLiteral("❌ 连接异常: cannot use the CA file \"%1\": it is a FIFO, not a regular file").arg(ca);
    // The size check comes first so that lastStats() is read once a stats line exists. The counts
    // are compared with >= because a pump may retry, and fail again, before the slowest one has
    // failed once.
    ASSERT_TRUE(waitUntil(
        [&] {
            return run.stats().size() > 0 && run.lastStats()["connectFailures"].toInt() >= pumps &&
                   run.consoleLines().filter(refused).size() >= pumps;
        },
        30s))
        << run.consoleLines().join(u'\n').toStdString();

    run.terminate();
    EXPECT_EQ(run.waitForExit(30s), 0) << run.errors().toStdString();
}
#endif

// Every mode reads the same settings; a mistake in them is a usage error
// that names the setting and its source, and nothing reaches the broker.
TEST(TlsRun, SettingsMistakesStopEveryModeBeforeAnythingIsSent)
{
    FakeBroker broker;
    QTemporaryDir dir;
    // This file exists and can be read but holds no PEM data, while the missing.pem path below is
    // never created. The two reach different errors.
    const QString notPem = dir.filePath(QStringLiteral("notes.txt"));
    QFile notes(notPem);
    ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
    notes.write("not a certificate\n");
    notes.close();
    const QString missing = dir.filePath(QStringLiteral("missing.pem"));
    const QStringList headless{QStringLiteral("--headless"), QStringLiteral("--device-id"), QStringLiteral("d1")};
    const QStringList fleet{QStringLiteral("--fleet"), QStringLiteral("10")};
    const QString tls = QStringLiteral("--broker-tls");
    // One mistake: the arguments, extra environment variables, and the pieces of text that the
    // error output must contain. Those pieces usually pair the bad value with the option or
    // variable it came from.
    struct Case
    {
        QStringList arguments;
        std::map<QString, QString> environment;
        QStringList mentions;
    };
    const Case cases[] = {
        {headless + QStringList{QStringLiteral("--broker-tls=maybe")}, {}, {"\"maybe\"", "--broker-tls"}},
        {headless, {{"PUMP_SIMULATOR_BROKER_TLS", "sometimes"}}, {"\"sometimes\"", "PUMP_SIMULATOR_BROKER_TLS"}},
        {headless + QStringList{QStringLiteral("--mqtt-version"), QStringLiteral("4")},
         {},
         {"MQTT version", "\"4\"", "--mqtt-version"}},
        {headless + QStringList{tls, QStringLiteral("--broker-ca-file"), missing}, {}, {missing, "--broker-ca-file"}},
        {headless + QStringList{tls},
         {{"PUMP_SIMULATOR_BROKER_CERT_FILE", certs().clientCert()}},
         {"has no key", "PUMP_SIMULATOR_BROKER_CERT_FILE"}},
        {fleet + QStringList{tls, QStringLiteral("--broker-key-file"), certs().clientKey()},
         {},
         {"has no certificate", "--broker-key-file"}},
        {fleet + QStringList{tls, QStringLiteral("--broker-cert-file"), certs().clientCert(),
                             QStringLiteral("--broker-key-file"), certs().encryptedClientKey()},
         {},
         {"encrypted", certs().encryptedClientKey()}},
        {fleet, {{"PUMP_SIMULATOR_MQTT_VERSION", "3.2"}}, {"\"3.2\"", "PUMP_SIMULATOR_MQTT_VERSION"}},
        // The window, on Qt's offscreen platform: no message box to wait for.
        {QStringList{tls, QStringLiteral("--broker-ca-file"), notPem}, {}, {"CA file", notPem, "holds no"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(u' ').toStdString());
        ProgramRun run(broker.port(), c.arguments);
        // Starts from the environment the run already has and adds to it, so nothing set there is
        // lost. It must be handed back before start(), because a running process no longer picks
        // up changes.
        QProcessEnvironment environment = run.process().processEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        for (const auto& [name, value] : c.environment)
            environment.insert(name, value);
        run.process().setProcessEnvironment(environment);
        run.start();
        // Status 2 is the usage error. The normal output must stay empty too, so the message
        // belongs in errors() alone.
        EXPECT_EQ(run.waitForExit(), 2);
        const QString errors = run.errors();
        for (const QString& part : c.mentions)
            EXPECT_TRUE(errors.contains(part)) << errors.toStdString() << "\nlacks " << part.toStdString();
        EXPECT_TRUE(run.lines().isEmpty()) << run.lines().join(u'\n').toStdString();
    }
    // Leaves time for a late connection to be counted before zero is asserted for all the cases
    // together.
    pump::test::runFor(200ms);
    EXPECT_EQ(broker.connectionCount(), 0);
}

} // namespace
