// The client's own rules: what each state allows, and MQTT's topic rules.

#include "broker/MqttClient.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

using pump::MqttClient;
using pump::MqttError;

namespace {

// No broker runs for these tests, so they cover what the client decides by itself. FAIL() returns
// from the test and throws nothing, so the handler sees only what publish() threw.
TEST(MqttClient, CallsThatNeedASessionAreRefusedWithTheStateNamed)
{
    MqttClient client(QStringLiteral("127.0.0.1"), QStringLiteral("hydrant_1"));
    try {
        client.publish(QStringLiteral("pump/status/a"), "x", 0, false);
        FAIL() << "publish without a session";
    } catch (const MqttError& e) {
        // The text has to give both the state that the call needs and the one the client is in.
        EXPECT_TRUE(e.text().contains(QStringLiteral("connected state")));
        EXPECT_TRUE(e.text().contains(QStringLiteral("disconnected")));
    }
    EXPECT_THROW(client.subscribe(QStringLiteral("pump/control/a"), 0), MqttError);
}

// The count is read straight after each call with no wait between, so a notification that was only
// queued would fail here. A repeated disconnect() notifies again: 1, then 2.
TEST(MqttClient, DisconnectNotifiesInEveryStateBeforeItReturns)
{
    MqttClient client(QStringLiteral("127.0.0.1"), QStringLiteral("hydrant_1"));
    int notified = 0;
    client.onDisconnected = [&] { ++notified; };
    client.disconnect(); // never connected
    EXPECT_EQ(notified, 1);
    client.disconnect(); // already disconnected
    EXPECT_EQ(notified, 2);
    EXPECT_EQ(client.state(), MqttClient::State::Disconnected);
}

TEST(MqttClient, DisconnectDuringAConnectCancelsItWithoutReportingBack)
{
    MqttClient client(QStringLiteral("127.0.0.1"), QStringLiteral("hydrant_1"));
    client.setPort(1); // nothing listens there
    bool reported = false;
    client.connectToBroker([&](const std::optional<MqttError>&) { reported = true; });
    EXPECT_EQ(client.state(), MqttClient::State::Connecting);
    client.disconnect();
    // A report from the cancelled attempt could still come late; checking right after disconnect()
    // would miss it.
    pump::test::runFor(std::chrono::milliseconds(200));
    EXPECT_FALSE(reported);
    EXPECT_EQ(client.state(), MqttClient::State::Disconnected);
}

TEST(MqttClient, TopicFiltersFollowMqttRules)
{
    struct Case
    {
        const char16_t* filter;
        bool valid;
    };
    // A wildcard must fill its whole level, and # must also be the last one: "pump/+/x" passes,
    // "pump/control/a+" and "pump/#/x" do not. Blanks and empty levels are allowed.
    const Case cases[] = {
        {u"pump/control/a", true},   {u"pump/control/+", true},   {u"pump/control/#", true},
        {u"#", true},                {u"+", true},                {u"pump/+/x", true},
        {u"", false},                {u"pump/control/a#", false}, {u"pump/control/a+", false},
        {u"pump/#/x", false},        {u"pump/control/#/", false}, {u"a/b#", false},
        {u"pump/control/ a", true},  {u"pump//x", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MqttClient::isValidTopicFilter(QString::fromUtf16(c.filter)), c.valid)
            << QString::fromUtf16(c.filter).toStdString();
    // MQTT sends a string's length in 16 bits, so 65535 bytes is the most; each 'a' is one byte in
    // UTF-8.
    EXPECT_TRUE(MqttClient::isValidTopicFilter(QString(65535, u'a')));
    EXPECT_FALSE(MqttClient::isValidTopicFilter(QString(65536, u'a')));
}

TEST(MqttClient, TopicNamesForPublishingHaveNoWildcardsAndAreAscii)
{
    struct Case
    {
        const char16_t* topic;
        bool valid;
    };
    // A name may not hold # even inside a level, as in "a#b". U+007F, the last ASCII character,
    // passes here, though isValidTopicName in pump::mqtt refuses it.
    const Case cases[] = {
        {u"pump/status/a", true}, {u"pump/status/a b/c", true}, {u"pump/status/+", false},
        {u"pump/status/#", false}, {u"pump/status/a#b", false}, {u"", false},
        {u"pump/status/泵", false}, {u"pump/status/\u007f", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MqttClient::isValidTopicName(QString::fromUtf16(c.topic)), c.valid)
            << QString::fromUtf16(c.topic).toStdString();
}

} // namespace
