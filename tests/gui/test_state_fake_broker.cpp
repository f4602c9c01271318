// The window's state against a scripted broker: what it shows and does when
// the broker refuses a subscription, ignores pings or stays silent while the
// button is pressed again, and how the device identifier it is given forms
// the client identifier and the command filter. The session's own rules and
// bytes are tested below the window, in tests/broker.

#include "support/qt/FakeBroker.h"
#include "support/qt/Simulator.h"

#include <gtest/gtest.h>

using pump::test::waitUntil;
using pump::test::qt::FakeBroker;
using namespace std::chrono_literals;

namespace {

const QString kDisconnected = QStringLiteral("🚫 MQTT 已断开");

// A simulator pointed at a scripted broker.
struct Simulator : pump::test::Simulator
{
    Simulator(const FakeBroker& broker, const QString& user, const QString& password,
              const QString& deviceId = QStringLiteral("KTV42BD3E008817"))
        : pump::test::Simulator(pump::test::brokerAt(QStringLiteral("127.0.0.1"), broker.port(), user, password),
                                deviceId)
    {}
};

// Accepts every CONNECT; answers SUBSCRIBE with `grant` unless told not to.
void acceptSessions(FakeBroker& broker, std::optional<quint8> grant = quint8(0), bool answerPings = true)
{
    broker.onPacket = [=](FakeBroker& b, int c, const QByteArray& packet) {
        const auto type = static_cast<quint8>(packet.at(0)) >> 4;
        if (type == 1)
            b.send(c, FakeBroker::connack(0));
        else if (type == 8 && grant)
            b.send(c, QByteArray::fromHex("9003") + packet.mid(2, 2) + QByteArray(1, char(*grant)));
        else if (type == 12 && answerPings)
            b.send(c, QByteArray::fromHex("d000"));
    };
}

TEST(FakeBrokerState, RefusedSubscriptionIsReportedAsRefused)
{
    FakeBroker broker;
    acceptSessions(broker, quint8(0x80));
    Simulator sim(broker, {}, {}, QStringLiteral("dev9"));
    sim.state._connectMQTT();
    ASSERT_TRUE(sim.waitForLine(QStringLiteral("❌ 订阅被拒绝: pump/control/dev9")));
    EXPECT_FALSE(sim.lines.contains(QStringLiteral("📥 已订阅 pump/control/dev9")));
    EXPECT_EQ(sim.state.statusText(), QStringLiteral("等待指令..."));
    EXPECT_EQ(sim.state.sessionStatus(), pump::SessionStatus::Connected);
}

// Texts that libmosquitto would refuse (some of them without a word) fail
// the connect with the field named, before anything is opened.
TEST(FakeBrokerState, TextsMqttForbidsFailTheConnectBeforeAnythingIsOpened)
{
    struct Case
    {
        QString deviceId;
        QString user;
        QString password;
        QString expected;  // part of the error line
        QString forbidden; // must not show
    };
    const Case cases[] = {
        // The position counts within the device identifier as typed, not
        // within the client identifier that carries it.
        {QStringLiteral("a\tb"), {}, {}, QStringLiteral("device identifier: character U+0009 at position 2 "), {}},
        {QStringLiteral("a\x1b[2J"), {}, {}, QStringLiteral("U+001B at position 2 "), {}},
        {QStringLiteral("a\u007f"), {}, {}, QStringLiteral("U+007F"), {}},
        {QStringLiteral("d"),
         QStringLiteral("pu\x01mp"),
         QStringLiteral("pw"),
         QStringLiteral("user name: character U+0001"),
         {}},
        {QStringLiteral("d"), QStringLiteral("pump"), QStringLiteral("se\u0000cret"), QStringLiteral("password"),
         QStringLiteral("cret")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.toStdString());
        FakeBroker broker;
        Simulator sim(broker, c.user, c.password, c.deviceId);
        sim.state._connectMQTT();
        ASSERT_TRUE(sim.waitForStatus(QStringLiteral("连接异常")));
        ASSERT_EQ(sim.lines.size(), 2);
        EXPECT_TRUE(sim.lines[0].startsWith(QStringLiteral("❌ 连接异常: ")));
        EXPECT_TRUE(sim.lines[0].contains(c.expected)) << sim.lines[0].toStdString();
        if (!c.forbidden.isEmpty()) {
            EXPECT_FALSE(sim.lines[0].contains(c.forbidden)) << sim.lines[0].toStdString();
        }
        EXPECT_EQ(sim.lines[1], kDisconnected);
        pump::test::runFor(100ms);
        EXPECT_EQ(broker.connectionCount(), 0);
    }
}

TEST(FakeBrokerState, WildcardIdentifiersFormFiltersByMqttRules)
{
    struct Case
    {
        QString deviceId;
        bool subscribes;
    };
    for (const Case& c :
         {Case{QStringLiteral("+"), true}, Case{QStringLiteral("#"), true}, Case{QStringLiteral("a#"), false},
          Case{QStringLiteral("a+"), false}, Case{QStringLiteral("x/+/y"), true}}) {
        SCOPED_TRACE(c.deviceId.toStdString());
        FakeBroker broker;
        acceptSessions(broker);
        Simulator sim(broker, {}, {}, c.deviceId);
        sim.state._connectMQTT();
        ASSERT_TRUE(sim.waitForStatus(QStringLiteral("等待指令...")));
        pump::test::runFor(200ms);
        const QList<QByteArray> packets = broker.packets(0);
        const bool subscribed = packets.size() >= 2 && (quint8(packets[1][0]) >> 4) == 8;
        EXPECT_EQ(subscribed, c.subscribes);
        EXPECT_EQ(sim.lines.contains(QStringLiteral("📥 已订阅 pump/control/") + c.deviceId), c.subscribes);
        // The client identifier carries the identifier unchanged.
        EXPECT_TRUE(packets[0].contains(("hydrant_client_" + c.deviceId).toUtf8()));
        sim.state.dispose();
    }
}

TEST(FakeBrokerState, MissingPingResponseEndsTheSession)
{
    FakeBroker broker;
    acceptSessions(broker, quint8(0), /*answerPings=*/false);
    Simulator sim(broker, {}, {});
    // Five seconds (libmosquitto's least) instead of twenty keeps the test
    // short; the logic is the same.
    sim.state.setSessionSetup([](pump::mqtt::ConnectSettings& settings) { settings.keepAliveSeconds = 5; });
    sim.state._connectMQTT();
    ASSERT_TRUE(sim.waitForStatus(QStringLiteral("等待指令...")));
    ASSERT_TRUE(sim.waitForStatus(QStringLiteral("断开连接"), 30s));
    EXPECT_EQ(sim.lines.count(kDisconnected), 1);
    EXPECT_FALSE(sim.state.reportTimer()->isActive());
    bool pinged = false;
    for (const QByteArray& p : broker.packets(0))
        pinged |= p.toHex() == "c000";
    EXPECT_TRUE(pinged);
}

TEST(FakeBrokerState, AnsweredPingsKeepTheSessionUp)
{
    FakeBroker broker;
    acceptSessions(broker);
    Simulator sim(broker, {}, {});
    sim.state.setSessionSetup([](pump::mqtt::ConnectSettings& settings) { settings.keepAliveSeconds = 5; });
    sim.state._connectMQTT();
    ASSERT_TRUE(sim.waitForStatus(QStringLiteral("等待指令...")));
    ASSERT_TRUE(waitUntil(
        [&] {
            int pings = 0;
            for (const QByteArray& p : broker.packets(0))
                pings += p.toHex() == "c000";
            return pings >= 2;
        },
        30s));
    EXPECT_EQ(sim.state.statusText(), QStringLiteral("等待指令..."));
    EXPECT_EQ(sim.lines.count(kDisconnected), 0);
}

TEST(FakeBrokerState, NonAsciiIdentifierFailsAtOnceWithoutAConnect)
{
    FakeBroker broker;
    Simulator sim(broker, {}, {}, QStringLiteral("泵1"));
    sim.state._connectMQTT();
    ASSERT_TRUE(sim.waitForStatus(QStringLiteral("连接异常")));
    ASSERT_EQ(sim.lines.size(), 2);
    EXPECT_TRUE(sim.lines[0].contains(QStringLiteral("U+6CF5"))) << sim.lines[0].toStdString();
    EXPECT_EQ(sim.lines[1], kDisconnected);
    pump::test::runFor(100ms);
    for (int i = 0; i < broker.connectionCount(); ++i)
        EXPECT_TRUE(broker.packets(i).isEmpty());
}

TEST(FakeBrokerState, PressWhileAnAttemptWaitsLeavesTheNewAttemptInCharge)
{
    FakeBroker broker;
    // Silent on the first connection, accepting on later ones.
    broker.onPacket = [](FakeBroker& b, int c, const QByteArray& packet) {
        const auto type = static_cast<quint8>(packet.at(0)) >> 4;
        if (c > 0 && type == 1)
            b.send(c, FakeBroker::connack(0));
    };
    Simulator sim(broker, {}, {});
    sim.state.typeText(pump::PumpSimulatorState::Input::ReportInterval, QStringLiteral("3600"));
    sim.state._connectMQTT();
    ASSERT_TRUE(waitUntil([&] { return broker.connectionCount() == 1 && !broker.packets(0).isEmpty(); }));

    sim.state._connectMQTT();
    ASSERT_TRUE(sim.waitForStatus(QStringLiteral("等待指令...")));
    // The superseded attempt neither retries nor reports, however long we wait.
    pump::test::runFor(6s);
    EXPECT_EQ(broker.connectionCount(), 2);
    EXPECT_EQ(sim.state.statusText(), QStringLiteral("等待指令..."));
    EXPECT_EQ(sim.lines, (QStringList{kDisconnected, QStringLiteral("✅ MQTT 连接成功")}));
    EXPECT_TRUE(broker.connection(0).closedByPeer);
}

} // namespace
