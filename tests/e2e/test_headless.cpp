// The built program, headless, against a real mosquitto and a real subscriber.

#include "support/qt/FakeBroker.h"
#include "support/qt/Metrics.h"
#include "support/qt/ProgramRun.h"

#include <gtest/gtest.h>

using pump::test::waitUntil;
using pump::test::qt::FakeBroker;
using pump::test::qt::MosquittoBroker;
using pump::test::qt::Subscriber;
using namespace std::chrono_literals;

namespace {

// One run of `pump-simulator --headless`.
class HeadlessRun : public pump::test::ProgramRun
{
public:
    // The run starts within the constructor, so the program is already under way when a test gets
    // the object. Whatever must be set before the start needs a plain ProgramRun.
    HeadlessRun(quint16 port, const QStringList& arguments)
        : ProgramRun(port, QStringList{QStringLiteral("--headless")} + arguments)
    {
        start();
    }
};

// GoogleTest builds a new fixture for each test, so each gets its own broker, with a log and
// sessions that no other test has touched.
class Headless : public ::testing::Test
{
protected:
    MosquittoBroker broker;
};

// One session is followed from its first line to its last, and the program's own log is compared
// with what the broker and a subscriber saw.
TEST_F(Headless, PublishesWhatItLogsShowsCommandsAndDisconnectsCleanlyOnSigterm)
{
    Subscriber subscriber(broker, QStringLiteral("pump/status/#"));
    HeadlessRun run(broker.port(), {QStringLiteral("--device-id"), QStringLiteral("e2e-1"),
                                    QStringLiteral("--interval"), QStringLiteral("1")});
    // The command may go out only after this line; sent earlier, it could reach the broker before
    // the pump had subscribed.
    ASSERT_TRUE(run.waitForLine(QStringLiteral("📥 已订阅 pump/control/e2e-1")));
    ASSERT_TRUE(waitUntil([&] { return run.reports().size() >= 3; }));

    ASSERT_TRUE(broker.publish(QStringLiteral("pump/control/e2e-1"), "ON"));
    ASSERT_TRUE(run.waitForLine(QStringLiteral("当前状态：开机")));
    EXPECT_TRUE(run.lines().contains(QStringLiteral("📩 收到消息: ON")));

    run.terminate();
    ASSERT_EQ(run.waitForExit(), 0) << run.errors().toStdString();
    // Read after the exit, so that the closing lines are in.
    const QStringList lines = run.lines();
    EXPECT_EQ(lines.mid(lines.size() - 2),
              (QStringList{QStringLiteral("🚫 MQTT 已断开"), QStringLiteral("当前状态：断开连接")}));
    // Mosquitto words it this way for a client that sent DISCONNECT; a connection that just drops
    // is logged differently. The log may lag behind the exit, hence the wait.
    ASSERT_TRUE(
        waitUntil([&] { return broker.log().contains(QStringLiteral("Client hydrant_client_e2e-1 disconnected.")); }));

    // Byte for byte what was logged, on the device's status topic, in order.
    const QStringList reports = run.reports();
    // The wait accepts more records than were logged, and the equality below then rejects them, so
    // both a lost and an extra record fail.
    ASSERT_TRUE(waitUntil([&] { return subscriber.payloads().size() >= reports.size(); }));
    const QList<QByteArray> received = subscriber.payloads();
    ASSERT_EQ(received.size(), reports.size());
    // The subscriber's lines hold topic, space and payload. toLatin1() gives the same bytes as
    // UTF-8 as long as the record is plain ASCII.
    for (qsizetype i = 0; i < reports.size(); ++i)
        EXPECT_EQ(received[i], "pump/status/e2e-1 " + reports[i].toLatin1());
    // The first lines of a session, in order.
    EXPECT_EQ(lines.mid(0, 3), (QStringList{QStringLiteral("✅ MQTT 连接成功"), QStringLiteral("当前状态：等待指令..."),
                                            QStringLiteral("📥 已订阅 pump/control/e2e-1")}));
}

TEST_F(Headless, MetricsCountWhatThePumpDid)
{
    const quint16 metricsPort = pump::test::freeLoopbackPort();
    HeadlessRun run(broker.port(),
                    {QStringLiteral("--device-id"), QStringLiteral("e2e-m"), QStringLiteral("--interval"),
                     QStringLiteral("1"), QStringLiteral("--metrics-port"), QString::number(metricsPort)});
    // Two reports are awaited first, so the published counter has a known lower bound. It is not
    // compared for equality, because the pump goes on reporting during the scrape.
    ASSERT_TRUE(waitUntil([&] { return run.reports().size() >= 2; }));
    ASSERT_TRUE(broker.publish(QStringLiteral("pump/control/e2e-m"), "ON"));
    ASSERT_TRUE(run.waitForLine(QStringLiteral("当前状态：开机")));
    const QMap<QString, double> metrics = pump::test::scrape(metricsPort);
    ASSERT_FALSE(metrics.isEmpty());
    EXPECT_EQ(metrics.value(QStringLiteral("pump_simulator_pumps")), 1);
    EXPECT_EQ(metrics.value(QStringLiteral("pump_simulator_connected")), 1);
    EXPECT_EQ(metrics.value(QStringLiteral("pump_simulator_commands_total{command=\"on\"}")), 1);
    EXPECT_GE(metrics.value(QStringLiteral("pump_simulator_records_published_total")), 2);
    EXPECT_EQ(metrics.value(QStringLiteral("pump_simulator_connect_failures_total")), 0);
    run.terminate();
    EXPECT_EQ(run.waitForExit(), 0);
}

TEST_F(Headless, BrokerGoingAwayEndsTheProcessWithAFailure)
{
    HeadlessRun run(broker.port(), {QStringLiteral("--device-id"), QStringLiteral("e2e-2"),
                                    QStringLiteral("--interval"), QStringLiteral("1")});
    // A first report proves that the session was up, so what follows is the loss of a broker and
    // not a failed connect.
    ASSERT_TRUE(waitUntil([&] { return run.reports().size() >= 1; }));
    broker.stop();
    EXPECT_EQ(run.waitForExit(), 1);
    const QStringList lines = run.lines();
    const qsizetype ended = lines.indexOf(QStringLiteral("🚫 MQTT 已断开"));
    // Without the line the index would be -1, and the loop below would read before the start of
    // the list.
    ASSERT_GE(ended, 0);
    // Once the disconnect is logged, no further report may appear.
    for (qsizetype i = ended; i < lines.size(); ++i)
        EXPECT_FALSE(lines[i].startsWith(pump::test::kReportedPrefix));
    EXPECT_EQ(lines.last(), QStringLiteral("当前状态：断开连接"));
}

TEST(HeadlessWithoutBroker, ClosedPortFailsAtOnce)
{
    const quint16 port = pump::test::freeLoopbackPort();
    HeadlessRun run(port, {});
    EXPECT_EQ(run.waitForExit(), 1);
    const QStringList lines = run.lines();
    // The checks below index the first three lines, so a shorter output has to end the test here.
    ASSERT_GE(lines.size(), 3);
    EXPECT_EQ(lines[0], QStringLiteral("❌ 连接异常: Connection refused"));
    // Which broker refused, and where its address came from.
    EXPECT_EQ(lines[1], QStringLiteral("   broker 127.0.0.1:%1 (host from option --broker-host, port from option "
                                       "--broker-port)")
                            .arg(port));
    EXPECT_EQ(lines[2], QStringLiteral("🚫 MQTT 已断开"));
    // The final state stays the connection error; the disconnect line before it must not turn it
    // into an ordinary disconnect.
    EXPECT_EQ(lines.last(), QStringLiteral("当前状态：连接异常"));
}

TEST(HeadlessWithoutBroker, BlankDeviceIdIsAUsageError)
{
    // Two spaces are not an empty argument, yet count as no id. The port does not matter, as the
    // program stops before connecting.
    HeadlessRun run(1883, {QStringLiteral("--device-id"), QStringLiteral("  ")});
    EXPECT_EQ(run.waitForExit(), 2);
    // The complaint goes to standard error alone.
    EXPECT_TRUE(run.lines().isEmpty());
    EXPECT_TRUE(run.errors().contains(QStringLiteral("--device-id")));
}

// Unattended, such an identifier would subscribe to a wildcard (and show
// commands meant for other pumps), fail its first report and then sit there;
// it is refused before anything is sent.
TEST(HeadlessWithoutBroker, DeviceIdsThatCanNeverWorkAreUsageErrors)
{
    FakeBroker broker;
    // The wildcards are refused as the whole id and inside a longer one, as in a/#.
    const struct
    {
        QString id;
        QString reason;
    } cases[] = {
        {QStringLiteral("+"), QStringLiteral("wildcard")},
        {QStringLiteral("#"), QStringLiteral("wildcard")},
        {QStringLiteral("a/#"), QStringLiteral("wildcard")},
        {QStringLiteral("a\tb"), QStringLiteral("control character")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id.toStdString());
        HeadlessRun run(broker.port(), {QStringLiteral("--device-id"), c.id});
        EXPECT_EQ(run.waitForExit(), 2);
        EXPECT_TRUE(run.lines().isEmpty());
        const QString errors = run.errors();
        EXPECT_TRUE(errors.contains(QStringLiteral("--device-id"))) << errors.toStdString();
        EXPECT_TRUE(errors.contains(c.reason)) << errors.toStdString();
    }
    // All cases share this broker, so a single connection from any of them would show here.
    EXPECT_EQ(broker.connectionCount(), 0);
}

} // namespace
