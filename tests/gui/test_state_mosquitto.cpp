// The window's state against a real mosquitto: the session as the window
// shows it, the command channel, presses, identifiers, and host lookups on
// Qt's loop. The session's own rules are tested below the window, in
// tests/broker.

#include "support/qt/Simulator.h"

#include <gtest/gtest.h>

using pump::test::settingsFor;
using pump::test::Simulator;
using pump::test::waitUntil;
using pump::test::qt::MosquittoBroker;
using namespace std::chrono_literals;
using pump::PumpSimulatorState;

namespace {

const QString kConnected = QStringLiteral("✅ MQTT 连接成功");
// Tests count this line as well as look for it: one ended session must write it once, and a second
// copy would mean the same end was handled twice.
const QString kDisconnected = QStringLiteral("🚫 MQTT 已断开");

// GoogleTest builds a new fixture object for each test, so retained messages, sessions and the
// broker log of one test do not carry over into the next. The checks that count log entries depend
// on that.
class MosquittoState : public ::testing::Test
{
protected:
    // A fixture member outlives the locals of the test body, so each Simulator is destroyed before
    // the broker it talks to.
    MosquittoBroker broker;
};

// Command words are compared without regard to case but are not trimmed: "oN" switches on, while "
// on" with its leading blank is an unknown command. Whatever arrives is logged exactly as
// received, including the empty payload.
TEST_F(MosquittoState, AcceptedSessionSubscribesAndShowsEachCommand)
{
    Simulator sim(settingsFor(broker));
    sim.state._connectMQTT();
    ASSERT_TRUE(sim.waitForLine(QStringLiteral("📥 已订阅 pump/control/dev1")));
    EXPECT_EQ(sim.state.statusText(), QStringLiteral("等待指令..."));
    EXPECT_EQ(sim.lines.first(), kConnected);
    EXPECT_EQ(sim.count(kDisconnected), 0);

    struct Case
    {
        QByteArray payload;
        QString logged;
        QString status;
    };
    // The order matters. Up to the empty payload each case expects a status that differs from the
    // one before it, so a command that left the status untouched would be noticed. The last case
    // repeats the previous status, so there only the log line is new evidence.
    const Case cases[] = {
        {"ON", QStringLiteral("📩 收到消息: ON"), QStringLiteral("开机")},
        {"Off", QStringLiteral("📩 收到消息: Off"), QStringLiteral("关机")},
        {"start", QStringLiteral("📩 收到消息: start"), QStringLiteral("未知命令")},
        {"oN", QStringLiteral("📩 收到消息: oN"), QStringLiteral("开机")},
        {" on", QStringLiteral("📩 收到消息:  on"), QStringLiteral("未知命令")},
        {"OFF", QStringLiteral("📩 收到消息: OFF"), QStringLiteral("关机")},
        {"", QStringLiteral("📩 收到消息: "), QStringLiteral("未知命令")},
        {"开机", QStringLiteral("📩 收到消息: 开机"), QStringLiteral("未知命令")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged.toStdString());
        sim.lines.clear();
        ASSERT_TRUE(broker.publish(QStringLiteral("pump/control/dev1"), c.payload));
        ASSERT_TRUE(sim.waitForLine(c.logged));
        // Read without a further wait, so the status has to be in place by the time the log line
        // is noticed.
        EXPECT_EQ(sim.state.statusText(), c.status);
    }
}

TEST_F(MosquittoState, MalformedUtf8IsReportedAndTheSessionCarriesOn)
{
    Simulator sim(settingsFor(broker));
    sim.state._connectMQTT();
    ASSERT_TRUE(sim.waitForLine(QStringLiteral("📥 已订阅 pump/control/dev1")));
    // A valid "off" first gives the status a value that neither a new session nor an unknown
    // command would show. That makes "left unchanged" something the loop below can check.
    ASSERT_TRUE(broker.publish(QStringLiteral("pump/control/dev1"), "off"));
    ASSERT_TRUE(sim.waitForStatus(QStringLiteral("关机")));

    // Three ways to break UTF-8: a byte that occurs in no sequence, a two-byte sequence cut off
    // after valid text, and an encoded surrogate (U+D800).
    for (const QByteArray& bad : {QByteArray("\xff"), QByteArray("on\xc3"), QByteArray("\xed\xa0\x80")}) {
        sim.lines.clear();
        ASSERT_TRUE(broker.publish(QStringLiteral("pump/control/dev1"), bad));
        // Waits for any line instead of the expected one, so that the size check can also rule out
        // a "received" line written next to the error.
        ASSERT_TRUE(waitUntil([&] { return !sim.lines.isEmpty(); }));
        ASSERT_EQ(sim.lines.size(), 1);
        EXPECT_TRUE(sim.lines.first().startsWith(QStringLiteral("Unhandled error: ")))
            << sim.lines.first().toStdString();
        EXPECT_EQ(sim.state.statusText(), QStringLiteral("关机"));
    }

    // A good command after the three bad ones shows that the subscription and its listener
    // survived the errors.
    ASSERT_TRUE(broker.publish(QStringLiteral("pump/control/dev1"), "on"));
    ASSERT_TRUE(sim.waitForStatus(QStringLiteral("开机")));
    EXPECT_EQ(sim.count(QStringLiteral("📩 收到消息: on")), 1);
}

TEST_F(MosquittoState, RetainedCommandIsShownRightAfterSubscribing)
{
    // Published before the simulator exists, so the broker can deliver it only as a retained
    // message in answer to the subscription.
    ASSERT_TRUE(broker.publish(QStringLiteral("pump/control/dev1"), "off", /*retain=*/true));
    Simulator sim(settingsFor(broker));
    sim.state._connectMQTT();
    ASSERT_TRUE(sim.waitForStatus(QStringLiteral("关机")));
    const qsizetype subscribed = sim.lines.indexOf(QStringLiteral("📥 已订阅 pump/control/dev1"));
    const qsizetype received = sim.lines.indexOf(QStringLiteral("📩 收到消息: off"));
    // indexOf gives -1 for a missing line. Without this check a received line at index 0 would
    // count as later than a subscription line that was never written.
    ASSERT_GE(subscribed, 0);
    EXPECT_GT(received, subscribed);
}

TEST_F(MosquittoState, WrongPasswordFailsAfterThreeRefusedConnects)
{
    Simulator sim(settingsFor(broker, QStringLiteral("wrong")));
    sim.state._connectMQTT();
    // The long limit leaves room for all three attempts, since the status changes only when the
    // last one has failed.
    ASSERT_TRUE(sim.waitForStatus(QStringLiteral("连接异常"), 30s));
    // Two lines for three attempts: the refusals are summed up in one error line and not logged
    // one by one.
    ASSERT_EQ(sim.lines.size(), 2) << sim.lines.join(u'\n').toStdString();
    EXPECT_TRUE(sim.lines[0].startsWith(QStringLiteral("❌ 连接异常: ")));
    EXPECT_TRUE(sim.lines[0].contains(QStringLiteral("(3)")));
    // In MQTT 3.1.1, code 4 means a bad user name or password and code 5 means not authorized. The
    // text may name either, but the log check below expects the broker to have sent 5.
    EXPECT_TRUE(sim.lines[0].contains(QStringLiteral("return code 5")) ||
                sim.lines[0].contains(QStringLiteral("return code 4")))
        << sim.lines[0].toStdString();
    EXPECT_EQ(sim.lines[1], kDisconnected);
    // One refused CONNECT per attempt, each on its own connection.
    EXPECT_EQ(broker.log().count(QStringLiteral("Sending CONNACK to 127.0.0.1 (0, 5)")), 3)
        << broker.log().toStdString();
    EXPECT_FALSE(sim.state.reportTimer()->isActive());
}

// The client identifier is derived from the device identifier, so both simulators present the same
// one. MQTT obliges a broker to drop the older connection when a second client connects under an
// identifier in use.
TEST_F(MosquittoState, SecondSimulatorWithTheSameIdTakesTheSessionOver)
{
    Simulator first(settingsFor(broker), QStringLiteral("twin"));
    Simulator second(settingsFor(broker), QStringLiteral("twin"));
    first.state._connectMQTT();
    ASSERT_TRUE(first.waitForLine(QStringLiteral("📥 已订阅 pump/control/twin")));

    second.state._connectMQTT();
    ASSERT_TRUE(first.waitForStatus(QStringLiteral("断开连接")));
    EXPECT_EQ(first.count(kDisconnected), 1);
    EXPECT_FALSE(first.state.reportTimer()->isActive());
    ASSERT_TRUE(second.waitForLine(QStringLiteral("📥 已订阅 pump/control/twin")));

    // Nothing reconnects by itself.
    pump::test::runFor(1500ms);
    // If the first simulator did reconnect, the two would keep evicting each other, and this count
    // would rise above 1.
    EXPECT_EQ(first.count(kConnected), 1);
    EXPECT_EQ(first.state.statusText(), QStringLiteral("断开连接"));
    EXPECT_EQ(second.state.statusText(), QStringLiteral("等待指令..."));
}

TEST_F(MosquittoState, BrokerGoingAwayEndsTheSessionAndReporting)
{
    Simulator sim(settingsFor(broker));
    sim.state._connectMQTT();
    ASSERT_TRUE(sim.waitForStatus(QStringLiteral("等待指令...")));
    ASSERT_TRUE(sim.state.reportTimer() && sim.state.reportTimer()->isActive());

    broker.stop();
    ASSERT_TRUE(sim.waitForLine(kDisconnected));
    EXPECT_EQ(sim.state.statusText(), QStringLiteral("断开连接"));
    // The timer object must still exist after the session has ended: it is stopped, not deleted,
    // and callers may go on asking it.
    EXPECT_FALSE(sim.state.reportTimer()->isActive());
    // Leaves time for a second disconnect line or a reconnect to appear before the counts are
    // taken.
    pump::test::runFor(1000ms);
    EXPECT_EQ(sim.count(kDisconnected), 1);
    EXPECT_EQ(sim.count(kConnected), 1);
}

TEST_F(MosquittoState, PressDuringSessionSendsDisconnectAndStartsAFreshSession)
{
    Simulator sim(settingsFor(broker));
    sim.state._connectMQTT();
    ASSERT_TRUE(sim.waitForLine(QStringLiteral("📥 已订阅 pump/control/dev1")));
    // Kept only to compare addresses after the second press. It is not dereferenced, because the
    // old timer may be gone by then.
    const pump::ReportGrid* firstTimer = sim.state.reportTimer();

    sim.state.typeText(pump::PumpSimulatorState::Input::ReportInterval, QStringLiteral("7"));
    // Cleared right before the press, with no event loop run in between, so the next check sees
    // exactly what the press itself wrote.
    sim.lines.clear();
    sim.state._connectMQTT();
    // The old client is disconnected before the press returns.
    ASSERT_EQ(sim.lines, QStringList{kDisconnected});
    EXPECT_EQ(sim.state.statusText(), QStringLiteral("断开连接"));

    ASSERT_TRUE(sim.waitForLine(QStringLiteral("📥 已订阅 pump/control/dev1")));
    EXPECT_EQ(sim.state.statusText(), QStringLiteral("等待指令..."));
    EXPECT_NE(sim.state.reportTimer(), firstTimer);
    EXPECT_EQ(sim.state.reportTimer()->period(), 7s);
    // Polled because the broker writes its log in its own time. Mosquitto uses this wording for a
    // client that sent DISCONNECT; a connection that merely drops is logged differently.
    ASSERT_TRUE(
        waitUntil([&] { return broker.log().contains(QStringLiteral("Client hydrant_client_dev1 disconnected.")); }));

    // Only the new listener handles a command, once.
    sim.lines.clear();
    ASSERT_TRUE(broker.publish(QStringLiteral("pump/control/dev1"), "on"));
    ASSERT_TRUE(sim.waitForStatus(QStringLiteral("开机")));
    // Gives a leftover listener of the first session time to log the command a second time.
    pump::test::runFor(300ms);
    EXPECT_EQ(sim.count(QStringLiteral("📩 收到消息: on")), 1);
}

TEST_F(MosquittoState, IdentifierIsTrimmedAndKeepsInnerBlanks)
{
    // The ideographic space U+3000, the blank after it and the trailing tab are all stripped,
    // leaving "pump 7". The inner blank goes into both the topic and the client identifier.
    Simulator sim(settingsFor(broker), QStringLiteral("\u3000 pump 7\t"));
    sim.state._connectMQTT();
    ASSERT_TRUE(sim.waitForLine(QStringLiteral("📥 已订阅 pump/control/pump 7")));
    EXPECT_TRUE(broker.log().contains(QStringLiteral("hydrant_client_pump 7")));
}

TEST_F(MosquittoState, HostNameIsResolvedWithoutBlockingAndPrefersIpv4)
{
    // The broker listens on 127.0.0.1 only, so "localhost" must not end up
    // as ::1.
    pump::BrokerSettings settings = settingsFor(broker);
    // Only the host is replaced; the port and the credentials still come from the running broker.
    settings._brokerHost = "localhost";
    Simulator sim(settings);
    sim.state._connectMQTT();
    ASSERT_TRUE(sim.waitForLine(QStringLiteral("📥 已订阅 pump/control/dev1")));
}

TEST_F(MosquittoState, TeardownAfterConnectDisconnectsOnceAndStopsReporting)
{
    auto sim = std::make_unique<Simulator>(settingsFor(broker));
    sim->state._connectMQTT();
    ASSERT_TRUE(sim->waitForStatus(QStringLiteral("等待指令...")));
    int rebuilds = 0;
    QObject::connect(&sim->state, &PumpSimulatorState::stateChanged, [&] { ++rebuilds; });
    // Lets changes still pending from the connect arrive first, so that the counter, once reset,
    // sees only what dispose() causes.
    pump::test::runFor(50ms);
    rebuilds = 0;

    sim->lines.clear();
    sim->state.dispose();
    EXPECT_EQ(sim->lines, QStringList{kDisconnected});
    EXPECT_FALSE(sim->state.reportTimer()->isActive());
    pump::test::runFor(100ms);
    // Teardown still writes its log line but must not announce a state change, not even a queued
    // one that the loop run above would have delivered.
    EXPECT_EQ(rebuilds, 0);
    ASSERT_TRUE(
        waitUntil([&] { return broker.log().contains(QStringLiteral("Client hydrant_client_dev1 disconnected.")); }));
}

TEST(StateConnect, ClosedPortFailsAtOnceWithTheSocketError)
{
    const quint16 port = pump::test::freeLoopbackPort();
    Simulator sim(pump::test::brokerAt(QStringLiteral("127.0.0.1"), port));
    sim.state._connectMQTT();
    ASSERT_TRUE(sim.waitForStatus(QStringLiteral("连接异常")));
    ASSERT_EQ(sim.lines.size(), 2);
    // Compared as a whole, so no attempt count such as the "(3)" of a refused login may follow the
    // socket error.
    EXPECT_EQ(sim.lines[0], QStringLiteral("❌ 连接异常: Connection refused"));
    EXPECT_EQ(sim.lines[1], kDisconnected);
}

TEST(StateConnect, MissingHostFailsWithAHintOnHowToSetIt)
{
    // Default settings carry no host, so the connect fails before there is an address to try, and
    // the message names the setting to fill in.
    Simulator sim(pump::BrokerSettings{});
    sim.state._connectMQTT();
    ASSERT_TRUE(sim.waitForStatus(QStringLiteral("连接异常")));
    ASSERT_EQ(sim.lines.size(), 2);
    EXPECT_TRUE(sim.lines[0].startsWith(QStringLiteral("❌ 连接异常: no broker host")));
    EXPECT_TRUE(sim.lines[0].contains(QStringLiteral("PUMP_SIMULATOR_BROKER_HOST")));
    EXPECT_EQ(sim.lines[1], kDisconnected);
}

TEST(StateConnect, BlankIdentifierPressDoesNothing)
{
    // A null string, plain blanks, and a mix with U+3000 and U+FEFF. Qt does not class U+FEFF as a
    // space, so QString::trimmed() alone would leave the last identifier non-empty.
    for (const QString& blank : {QString(), QStringLiteral("   "), QStringLiteral("\u3000\t\ufeff")}) {
        Simulator sim(pump::test::brokerAt(QStringLiteral("127.0.0.1"), 1), blank);
        sim.state._connectMQTT();
        pump::test::runFor(50ms);
        EXPECT_TRUE(sim.lines.isEmpty());
        EXPECT_EQ(sim.state.statusText(), QStringLiteral("未连接"));
        // The press returns before a client is created, which is why there is not even a
        // disconnect line and the initial status stays.
        EXPECT_FALSE(sim.state.brokerClient());
    }
}

} // namespace
