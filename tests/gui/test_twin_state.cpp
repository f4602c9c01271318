// The twin in the window, through its state object, against a real
// mosquitto: the buttons at the pump, the commands from the back end, the
// back end's reaction to a fault, and the twin's online state.

#include "support/qt/Simulator.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <gtest/gtest.h>

using pump::PumpSimulatorState;
using pump::test::settingsFor;
using pump::test::Simulator;
using pump::test::waitUntil;
using pump::test::qt::MosquittoBroker;
using pump::test::qt::Subscriber;
using pump::twin::FaultKind;
using pump::twin::PumpState;
using namespace std::chrono_literals;

namespace {

QJsonObject json(const QString& text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

// The subscriber's lines are "topic payload".
QList<QByteArray> payloads(Subscriber& subscriber)
{
    QList<QByteArray> out;
    for (const QByteArray& line : subscriber.payloads())
        out << line.mid(line.indexOf(' ') + 1);
    return out;
}

class TwinState : public ::testing::Test
{
protected:
    TwinState()
    {
        // Short transitions, so that the tests wait little for them; no
        // faults but the injected ones.
        twin.parameters.startSeconds = 0.2;
        twin.parameters.stopSeconds = 0.2;
        twin.seed = 11;
    }

    // A twin on the broker, subscribed and waiting for commands. The report
    // interval is long: the tests make each record when they want it.
    std::unique_ptr<Simulator> connected(const QString& deviceId = QStringLiteral("dev1"))
    {
        auto sim = std::make_unique<Simulator>(settingsFor(broker), deviceId, QStringLiteral("3600"), twin);
        sim->state._connectMQTT();
        EXPECT_TRUE(sim->waitForLine(QStringLiteral("📥 已订阅 pump/control/") + deviceId));
        return sim;
    }

    static PumpState stateOf(const Simulator& sim) { return sim.state.twinPhase()->state; }
    static bool reaches(const Simulator& sim, PumpState state)
    {
        return waitUntil([&] { return stateOf(sim) == state; });
    }
    // The record that a tick would publish now, as the broker got it.
    static QJsonObject nextRecord(Simulator& sim)
    {
        sim.state._report();
        return json(sim.state.reportHistory().first());
    }
    void command(const QByteArray& payload, const QString& deviceId = QStringLiteral("dev1"))
    {
        ASSERT_TRUE(broker.publish(QStringLiteral("pump/control/") + deviceId, payload));
    }

    MosquittoBroker broker;
    pump::TwinSettings twin;
};

// Each button acts at the pump: the next record shows it, the console says
// it, and the back end gets no ack for any of it.
TEST_F(TwinState, EachButtonChangesTheStateAndTheNextRecord)
{
    Subscriber acks(broker, QStringLiteral("pump/ack/#"));
    auto sim = connected();
    EXPECT_EQ(sim->lines.first(), QStringLiteral("✅ MQTT 连接成功"));

    sim->state._switchLocally(true);
    EXPECT_EQ(stateOf(*sim), PumpState::Starting);
    EXPECT_EQ(nextRecord(*sim)[QStringLiteral("state")], QStringLiteral("starting"));
    EXPECT_TRUE(sim->lines.contains(QStringLiteral("🖐️ 本地开机")));
    EXPECT_TRUE(sim->lines.contains(QStringLiteral("🔄 状态变化: off → starting")));
    EXPECT_TRUE(sim->waitForLine(QStringLiteral("🔄 状态变化: starting → running")))
        << "a timed transition is seen between records";
    EXPECT_EQ(nextRecord(*sim)[QStringLiteral("state")], QStringLiteral("running"));

    // Each fault as its kind shows it in the record; a reset from the back
    // end and a local on bring the pump back for the next.
    struct Case
    {
        FaultKind kind;
        QString name;
        std::function<bool(double voltage, double current)> shows;
    };
    const Case cases[] = {
        {FaultKind::OverCurrent, QStringLiteral("over_current"), [](double, double a) { return a > 10; }},
        {FaultKind::DryRun, QStringLiteral("dry_run"), [](double, double a) { return a > 0 && a < 2.5; }},
        {FaultKind::UnderVoltage, QStringLiteral("under_voltage"),
         [](double v, double a) { return v < 200 && a == 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        sim->state._injectFault(c.kind);
        EXPECT_TRUE(sim->lines.contains(QStringLiteral("⚡ 注入故障: ") + c.name));
        EXPECT_TRUE(sim->lines.contains(QStringLiteral("🔄 状态变化: running → fault (") + c.name + ")"));
        const QJsonObject record = nextRecord(*sim);
        EXPECT_EQ(record[QStringLiteral("state")], QStringLiteral("fault"));
        EXPECT_TRUE(c.shows(record[QStringLiteral("voltage")].toString().toDouble(),
                            record[QStringLiteral("current")].toString().toDouble()))
            << QJsonDocument(record).toJson().toStdString();

        // On site, "on" cannot clear a fault.
        sim->state._switchLocally(true);
        EXPECT_EQ(sim->lines.last(),
                  QStringLiteral("🖐️ 本地开机, 被拒绝: the pump is in fault; reset it first"));
        command("reset");
        ASSERT_TRUE(reaches(*sim, PumpState::Off));
        sim->state._switchLocally(true);
        ASSERT_TRUE(reaches(*sim, PumpState::Running));
    }

    sim->state._switchLocally(false);
    EXPECT_EQ(nextRecord(*sim)[QStringLiteral("state")], QStringLiteral("stopping"));
    EXPECT_TRUE(sim->lines.contains(QStringLiteral("🖐️ 本地关机")));
    ASSERT_TRUE(reaches(*sim, PumpState::Off));

    // Only a running pump faults, as with drawn faults.
    sim->state._injectFault(FaultKind::DryRun);
    EXPECT_EQ(sim->lines.last(), QStringLiteral("⚡ 注入故障: dry_run, 未注入: 只有运行中的泵会出故障, 现在是 off"));
    EXPECT_EQ(nextRecord(*sim)[QStringLiteral("state")], QStringLiteral("off"));

    // The three resets were the back end's only commands, and got the only
    // acks.
    ASSERT_TRUE(waitUntil([&] { return acks.payloads().size() >= 3; }));
    pump::test::runFor(200ms);
    EXPECT_EQ(acks.payloads().size(), 3);
    EXPECT_EQ(sim->state.twinCommands().size(), 3);
}

// A command from the back end moves the lamp and is listed, newest first,
// with what its ack said.
TEST_F(TwinState, ACommandFromTheBrokerMovesTheLampAndListsItsAck)
{
    Subscriber acks(broker, QStringLiteral("pump/ack/dev1"));
    auto sim = connected();

    struct Case
    {
        QByteArray payload;
        PumpState state; // the lamp's, after it
        pump::TwinCommandEntry listed;
    };
    const Case cases[] = {
        {R"({"command":"on","id":"c-1"})", PumpState::Starting, {"on", true, PumpState::Starting, "", R"("c-1")"}},
        {R"({"command":"jump","id":2})",
         PumpState::Starting,
         {"jump", false, PumpState::Starting, "unknown command", "2"}},
        {"OFF", PumpState::Stopping, {"OFF", true, PumpState::Stopping, "", ""}},
        {R"({"command":)", PumpState::Stopping, {"", false, PumpState::Stopping, "the payload is malformed JSON", ""}},
    };
    qsizetype listed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload.toStdString());
        command(c.payload);
        ASSERT_TRUE(waitUntil([&] { return sim->state.twinCommands().size() == listed + 1; }));
        ++listed;
        EXPECT_EQ(stateOf(*sim), c.state);
        const pump::TwinCommandEntry& entry = sim->state.twinCommands().first();
        EXPECT_EQ(entry.text, c.listed.text);
        EXPECT_EQ(entry.accepted, c.listed.accepted);
        EXPECT_EQ(entry.state, c.listed.state);
        EXPECT_EQ(entry.reason, c.listed.reason);
        EXPECT_EQ(entry.id, c.listed.id);
        // The list says what the ack on the wire says.
        ASSERT_TRUE(waitUntil([&] { return acks.payloads().size() == listed; }));
        const QJsonObject ack = json(QString::fromUtf8(payloads(acks).last()));
        EXPECT_EQ(ack[QStringLiteral("accepted")].toBool(), entry.accepted);
        EXPECT_EQ(ack[QStringLiteral("state")].toString().toStdString(), pump::twin::stateName(entry.state));
        EXPECT_EQ(ack[QStringLiteral("reason")].toString(), entry.reason);
    }
    EXPECT_EQ(sim->state.twinCommands().last().text, QStringLiteral("on")) << "newest first";
    ASSERT_TRUE(reaches(*sim, PumpState::Off));
}

// The back end's reaction: nothing before a fault, "无应答" from the fault's
// first record on, and the time to its "off" once that came.
TEST_F(TwinState, TheReactionTimeAppearsAfterAFaultAnsweredByOff)
{
    auto sim = connected();
    sim->state._switchLocally(true);
    ASSERT_TRUE(reaches(*sim, PumpState::Running));
    EXPECT_EQ(sim->state.twinReaction(), QString());

    sim->state._injectFault(FaultKind::DryRun);
    EXPECT_EQ(sim->state.twinReaction(), QString()) << "timed from the first record in fault";
    nextRecord(*sim);
    EXPECT_EQ(sim->state.twinReaction(), QStringLiteral("无应答"));
    command("on"); // refused in fault, and no answer to it
    ASSERT_TRUE(waitUntil([&] { return sim->state.twinCommands().size() == 1; }));
    EXPECT_EQ(sim->state.twinReaction(), QStringLiteral("无应答"));

    command(R"({"command":"off","id":"a-1"})");
    const QRegularExpression answered(QStringLiteral("^故障后 \\d+\\.\\d s 收到 off$"));
    ASSERT_TRUE(waitUntil([&] { return answered.match(sim->state.twinReaction()).hasMatch(); }))
        << sim->state.twinReaction().toStdString();
    EXPECT_EQ(sim->lines.filter(QStringLiteral("⏱️ 后端反应: ")),
              QStringList{QStringLiteral("⏱️ 后端反应: ") + sim->state.twinReaction()});

    // The reset that ends the fault keeps the first answer.
    const QString first = sim->state.twinReaction();
    command("reset");
    ASSERT_TRUE(reaches(*sim, PumpState::Off));
    EXPECT_EQ(sim->state.twinReaction(), first);
}

// The twin's online state on its retained topic: online once up, offline
// when the window closes or a press moves to another device, said before
// the DISCONNECT because the broker sends the will only for a lost session.
TEST_F(TwinState, OnlineWhileUpAndOfflineWhenEndedByThePress)
{
    Subscriber online(broker, QStringLiteral("pump/online/#"));
    auto sim = connected(QStringLiteral("dev1"));
    ASSERT_TRUE(waitUntil([&] { return online.payloads().size() == 1; }));
    sim->state.typeText(PumpSimulatorState::Input::DeviceId, QStringLiteral("dev2"));
    sim->state._connectMQTT();
    ASSERT_TRUE(sim->waitForLine(QStringLiteral("📥 已订阅 pump/control/dev2")));
    sim->state.dispose();
    ASSERT_TRUE(waitUntil([&] { return online.payloads().size() == 4; }));
    EXPECT_EQ(online.payloads(), (QList<QByteArray>{"pump/online/dev1 online", "pump/online/dev1 offline",
                                                    "pump/online/dev2 online", "pump/online/dev2 offline"}));
    EXPECT_EQ(sim->count(QStringLiteral("🚫 MQTT 已断开")), 2);
}

// The twin's values follow the form as the plain record's do.
TEST_F(TwinState, TheRecordsFollowTheFormsNominalValues)
{
    auto sim = connected();
    sim->state.typeText(PumpSimulatorState::Input::VoltageBase, QStringLiteral("110"));
    sim->state.typeText(PumpSimulatorState::Input::VoltageRange, QStringLiteral("0"));
    EXPECT_EQ(nextRecord(*sim)[QStringLiteral("voltage")], QStringLiteral("110.0"));
    EXPECT_EQ(sim->state.twinSamples().last().voltage, 110.0);
    EXPECT_EQ(sim->state.twinSamples().last().state, PumpState::Off);
}

} // namespace
