// The Qt-facing client's own rules: what each state allows, and that its
// notifications come as signals in the right order.

#include "gui/MqttClient.h"
#include "support/FakeBroker.h"
#include "support/Wait.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

using pump::MqttClient;
using pump::mqtt::Error;
using pump::test::FakeBroker;
using pump::test::waitUntil;

namespace {

// Drives the client through its states and checks which calls it accepts, which it refuses with an
// exception, and which signals come out. The refusal and cancel tests need no broker: they stay
// disconnected or aim at a port where nothing answers. The last test runs a whole session against
// a fake broker, where results arrive through the event loop and have to be waited for.
TEST(MqttClient, CallsThatNeedASessionAreRefusedWithTheStateNamed)
{
    MqttClient client(QStringLiteral("127.0.0.1"), QStringLiteral("hydrant_1"));
    try {
        client.publish(QStringLiteral("pump/status/a"), "x", 0, false);
        FAIL() << "publish without a session";
    } catch (const MqttError& e) {
        const QString text = pump::errorText(e);
        EXPECT_TRUE(text.contains(QStringLiteral("connected state"))) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("disconnected"))) << text.toStdString();
    }
    EXPECT_THROW(client.subscribe(QStringLiteral("pump/control/a"), 0), MqttError);
}

TEST(MqttClient, ConnectingTwiceIsRefused)
{
    MqttClient client(QStringLiteral("127.0.0.1"), QStringLiteral("hydrant_1"));
    client.setPort(1);
    client.connectToBroker();
    // No events are processed between the two calls, so the first attempt is still pending when
    // the second is refused.
    EXPECT_THROW(client.connectToBroker(), MqttError);
    client.disconnect();
}

TEST(MqttClient, DisconnectNotifiesInEveryStateBeforeItReturns)
{
    MqttClient client(QStringLiteral("127.0.0.1"), QStringLiteral("hydrant_1"));
    int notified = 0;
    QObject::connect(&client, &MqttClient::disconnected, [&] { ++notified; });
    client.disconnect(); // never connected
    // Counted straight after the call, with no event loop run in between, so a queued notification
    // would fail here.
    EXPECT_EQ(notified, 1);
    client.disconnect(); // already disconnected
    EXPECT_EQ(notified, 2);
    EXPECT_EQ(client.state(), MqttClient::State::Disconnected);
}

TEST(MqttClient, DisconnectDuringAConnectCancelsItWithoutReportingBack)
{
    MqttClient client(QStringLiteral("127.0.0.1"), QStringLiteral("hydrant_1"));
    client.setPort(1); // nothing listens there
    QSignalSpy failed(&client, &MqttClient::connectFailed);
    QSignalSpy connected(&client, &MqttClient::connected);
    client.connectToBroker();
    EXPECT_EQ(client.state(), MqttClient::State::Connecting);
    client.disconnect();
    // Gives a late result of the cancelled attempt time to arrive; checking at once would pass
    // even if a signal were still on its way.
    pump::test::runFor(std::chrono::milliseconds(200));
    EXPECT_EQ(failed.count(), 0);
    EXPECT_EQ(connected.count(), 0);
    EXPECT_EQ(client.state(), MqttClient::State::Disconnected);
}

TEST(MqttClient, StatesFollowASessionFromConnectToItsEnd)
{
    FakeBroker broker;
    broker.onPacket = [](FakeBroker& b, int c, const QByteArray& packet) {
        // The upper four bits of the first byte are the MQTT packet type, and 1 is CONNECT: 0x10
        // >> 4 is 1. The cast keeps a byte such as 0x82 (SUBSCRIBE) from turning negative where
        // char is signed. That packet gets no answer, so the subscribe below must succeed without
        // one.
        if ((quint8(packet.at(0)) >> 4) == 1)
            b.send(c, FakeBroker::connack(0));
    };
    MqttClient client(QStringLiteral("127.0.0.1"), QStringLiteral("hydrant_1"));
    client.setPort(broker.port());
    client.setConnectMessage({QStringLiteral("hydrant_client_x"), {}, {}});
    QList<MqttClient::State> states;
    QObject::connect(&client, &MqttClient::stateChanged, [&](MqttClient::State s) { states << s; });
    // The connected signal comes once the state says connected, so a slot
    // may subscribe from it.
    bool subscribedFromSlot = false;
    QObject::connect(&client, &MqttClient::connected, [&] {
        subscribedFromSlot = client.subscribe(QStringLiteral("pump/control/x"), 0).has_value();
    });
    client.connectToBroker();
    ASSERT_TRUE(waitUntil([&] { return client.state() == MqttClient::State::Connected; }));
    EXPECT_TRUE(subscribedFromSlot);
    // The broker ends the session here, so Disconnected is reached without a call to disconnect.
    broker.close(0);
    ASSERT_TRUE(waitUntil([&] { return client.state() == MqttClient::State::Disconnected; }));
    // Comparing the whole list also catches a state reported twice or out of order.
    EXPECT_EQ(states, (QList<MqttClient::State>{MqttClient::State::Connecting, MqttClient::State::Connected,
                                                 MqttClient::State::Disconnected}));
}

} // namespace
