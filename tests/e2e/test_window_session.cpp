// The window, offscreen, running a real session: the press, the status line
// and the history list as a user sees them.

#include "gui/PumpSimulator.h"
#include "gui/PumpSimulatorState.h"
#include "support/qt/Simulator.h"
#include "support/qt/Mosquitto.h"
#include "support/qt/Wait.h"

#include <QAbstractItemModel>
#include <QLabel>
#include <QListView>
#include <QPushButton>

#include <gtest/gtest.h>

using pump::test::waitUntil;
using pump::test::qt::MosquittoBroker;
using pump::test::qt::Subscriber;

// Drives the window through one session against a real broker: a click connects, records fill the
// history list and reach a subscriber, an "off" command changes the status line, and closing
// disconnects. Each wait lets the session reach the state that the next check relies on.
TEST(WindowSession, PressConnectsReportsAndListsRecordsNewestFirst)
{
    MosquittoBroker broker;
    // Subscribed before the click, so that the payload indexes below count from the session's
    // first record.
    Subscriber subscriber(broker, QStringLiteral("pump/status/#"));
    PumpSimulator window(
        pump::test::brokerAt(QStringLiteral("127.0.0.1"), broker.port(), MosquittoBroker::user, MosquittoBroker::password));
    window.show();
    ASSERT_TRUE(window.state());
    QStringList lines;
    window.state()->setLogSink([&](const QString& line) { lines << line; });
    window.state()->typeText(pump::PumpSimulatorState::Input::ReportInterval, QStringLiteral("1"));

    window.connectButton()->click();
    ASSERT_TRUE(waitUntil([&] { return window.statusLine()->text() == QStringLiteral("当前状态：等待指令..."); }));
    QAbstractItemModel* model = window.historyView()->model();
    ASSERT_TRUE(waitUntil([&] { return model->rowCount() >= 2; }));

    const QStringList& history = window.state()->reportHistory();
    for (int row = 0; row < model->rowCount(); ++row)
        EXPECT_EQ(model->index(row, 0).data().toString(), history.at(row));
    ASSERT_TRUE(waitUntil([&] { return subscriber.payloads().size() >= 2; }));
    // The history is newest first, the payloads oldest first, so the second record sent sits at
    // size - 2: index 1 of three. Counting from the end still holds when more records arrive
    // during the wait.
    EXPECT_EQ(subscriber.payloads().at(1), "pump/status/KTV42BD3E008817 " + history.at(history.size() - 2).toLatin1());

    ASSERT_TRUE(broker.publish(QStringLiteral("pump/control/KTV42BD3E008817"), "off"));
    ASSERT_TRUE(waitUntil([&] { return window.statusLine()->text() == QStringLiteral("当前状态：关机"); }));

    lines.clear();
    window.close();
    // Checked without a wait: close() itself must log this line, and no other.
    EXPECT_EQ(lines, QStringList{QStringLiteral("🚫 MQTT 已断开")});
    ASSERT_TRUE(waitUntil(
        [&] { return broker.log().contains(QStringLiteral("Client hydrant_client_KTV42BD3E008817 disconnected.")); }));
}
