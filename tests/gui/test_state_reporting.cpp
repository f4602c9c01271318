// Periodic status reporting through a real mosquitto.

#include "support/qt/Simulator.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using pump::test::settingsFor;
using pump::test::Simulator;
using pump::test::waitUntil;
using pump::test::qt::MosquittoBroker;
using pump::test::qt::Subscriber;
using namespace std::chrono_literals;

namespace {

class Reporting : public ::testing::Test
{
protected:
    MosquittoBroker broker;
};

TEST_F(Reporting, RecordsGoOutOnTheStatusTopicExactlyAsLoggedAndListed)
{
    // Subscribed before the simulator connects, so the first record is not missed. The "#" filter
    // would also catch a record sent to a wrong topic below pump/status.
    Subscriber subscriber(broker, QStringLiteral("pump/status/#"));
    Simulator sim(settingsFor(broker), QStringLiteral("dev1"), QStringLiteral("1"));
    ASSERT_TRUE(sim.connect());
    ASSERT_TRUE(waitUntil([&] { return subscriber.payloads().size() >= 2; }));
    // Ends the reporting before the two lists are compared, so no later tick can add to one of
    // them.
    sim.state.dispose();

    const QStringList reports = sim.reports();
    const QList<QByteArray> received = subscriber.payloads();
    ASSERT_EQ(received.size(), reports.size());
    for (qsizetype i = 0; i < reports.size(); ++i) {
        // The subscriber gives each message as the topic, a blank and the payload, so this
        // compares both topic and bytes with the logged record.
        EXPECT_EQ(received[i], ("pump/status/dev1 " + reports[i]).toLatin1());
        EXPECT_EQ(QJsonDocument::fromJson(reports[i].toUtf8()).object().value("deviceId").toString(),
                  QStringLiteral("dev1"));
    }
    // Newest first in the history.
    QStringList newestFirst(reports.crbegin(), reports.crend());
    EXPECT_EQ(sim.state.reportHistory(), newestFirst);
}

TEST_F(Reporting, HistoryKeepsTheFiftyNewestAcrossSessions)
{
    // At an interval of 3600 seconds the timer does not fire during the test, so the records are
    // exactly those made by the direct calls below.
    Simulator sim(settingsFor(broker), QStringLiteral("dev1"), QStringLiteral("3600"));
    ASSERT_TRUE(sim.connect());
    for (int i = 0; i < 40; ++i)
        sim.state._report();
    ASSERT_EQ(sim.state.reportHistory().size(), 40);

    // A new session adds in front of what the last one left.
    ASSERT_TRUE(sim.connect());
    for (int i = 0; i < 20; ++i)
        sim.state._report();

    const QStringList reports = sim.reports();
    ASSERT_EQ(reports.size(), 60);
    const QStringList& history = sim.state.reportHistory();
    // Sixty records against a limit of fifty: history[0] is reports[59] and history[49] is
    // reports[10], so the ten oldest have been dropped.
    ASSERT_EQ(history.size(), 50);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(history[i], reports[59 - i]) << i;
}

TEST_F(Reporting, EditsReachTheNextRecordButNotTheRunningTimerOrTopic)
{
    Subscriber subscriber(broker, QStringLiteral("pump/status/#"));
    Simulator sim(settingsFor(broker), QStringLiteral("dev1"), QStringLiteral("1"));
    ASSERT_TRUE(sim.connect());
    // The running timer keeps the one-second period it was started with; a typed interval counts
    // from the next press.
    sim.state.typeText(pump::PumpSimulatorState::Input::ReportInterval, QStringLiteral("100"));
    // The device identifier is fixed for the session too, in the record as well as in the topic,
    // while the voltage fields are read anew for each record.
    sim.state.typeText(pump::PumpSimulatorState::Input::DeviceId, QStringLiteral("other"));
    sim.state.typeText(pump::PumpSimulatorState::Input::VoltageBase, QStringLiteral("100"));
    // A range of 0 removes the variation around the base, so each voltage must read exactly
    // "100.0".
    sim.state.typeText(pump::PumpSimulatorState::Input::VoltageRange, QStringLiteral("0"));

    ASSERT_TRUE(waitUntil([&] { return sim.reports().size() >= 2; }));
    EXPECT_EQ(sim.state.reportTimer()->period(), 1s);
    for (const QString& report : sim.reports()) {
        const QJsonObject record = QJsonDocument::fromJson(report.toUtf8()).object();
        EXPECT_EQ(record.value("deviceId").toString(), QStringLiteral("dev1"));
        EXPECT_EQ(record.value("voltage").toString(), QStringLiteral("100.0"));
    }
    // A logged record may not have come back through the broker yet, so the subscriber needs a
    // wait of its own.
    ASSERT_TRUE(waitUntil([&] { return subscriber.payloads().size() >= 2; }));
    for (const QByteArray& line : subscriber.payloads())
        EXPECT_TRUE(line.startsWith("pump/status/dev1 ")) << line.constData();
}

// MQTT allows "+" in a subscription filter but not in the topic of a PUBLISH. The command
// subscription therefore succeeds, and the first status record is what fails.
TEST_F(Reporting, WildcardStatusTopicFailsOneTickAndStopsReporting)
{
    Simulator sim(settingsFor(broker), QStringLiteral("+"), QStringLiteral("1"));
    ASSERT_TRUE(sim.connect());
    ASSERT_TRUE(waitUntil([&] { return sim.lines.contains(QStringLiteral("📥 已订阅 pump/control/+")); }));
    ASSERT_TRUE(waitUntil([&] { return !sim.unhandled().isEmpty(); }));
    EXPECT_TRUE(sim.unhandled().first().contains(QStringLiteral("pump/status/+")));
    EXPECT_FALSE(sim.state.reportTimer()->isActive());

    // Room for two more one-second ticks. A timer still running would add further errors to the
    // single one expected.
    pump::test::runFor(2500ms);
    EXPECT_EQ(sim.unhandled().size(), 1);
    EXPECT_TRUE(sim.reports().isEmpty());
    // A record that could not be published is neither logged nor kept in the history, and the
    // session itself stays connected.
    EXPECT_TRUE(sim.state.reportHistory().isEmpty());
    EXPECT_EQ(sim.state.statusText(), QStringLiteral("等待指令..."));
}

TEST_F(Reporting, ATickWithoutASessionPublishesNothing)
{
    Simulator sim(settingsFor(broker), QStringLiteral("dev1"), QStringLiteral("3600"));
    ASSERT_TRUE(sim.connect());
    broker.stop();
    ASSERT_TRUE(waitUntil([&] { return sim.state.statusText() == QStringLiteral("断开连接"); }));
    sim.lines.clear();
    // Called directly in place of a timer tick. The error must be thrown before the record is
    // logged or added to the history, as the next checks show.
    EXPECT_THROW(sim.state._report(), pump::mqtt::Error);
    EXPECT_TRUE(sim.lines.isEmpty());
    EXPECT_TRUE(sim.state.reportHistory().isEmpty());
    EXPECT_EQ(sim.state.statusText(), QStringLiteral("断开连接"));
}

TEST_F(Reporting, DroppedSessionStopsTheTicks)
{
    Simulator sim(settingsFor(broker), QStringLiteral("dev1"), QStringLiteral("1"));
    ASSERT_TRUE(sim.connect());
    ASSERT_TRUE(waitUntil([&] { return sim.reports().size() >= 1; }));
    broker.stop();
    ASSERT_TRUE(waitUntil([&] { return sim.state.statusText() == QStringLiteral("断开连接"); }));
    // Taken once the session is known to have ended, as the number of ticks before that depends on
    // timing.
    const qsizetype reportsAtEnd = sim.reports().size();
    pump::test::runFor(2500ms);
    EXPECT_EQ(sim.reports().size(), reportsAtEnd);
    // A tick without a session throws, as the test above shows, and would turn up here, so an
    // empty list means that no tick ran at all.
    EXPECT_TRUE(sim.unhandled().isEmpty());
    EXPECT_EQ(sim.state.reportHistory().size(), reportsAtEnd);
}

} // namespace
