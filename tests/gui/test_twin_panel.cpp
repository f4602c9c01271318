// The twin's panel in the window: its texts, and its buttons driving the lamp
// of a twin that needs no broker to change its state.

#include "gui/PumpSimulator.h"
#include "gui/TwinPanel.h"
#include "support/qt/Wait.h"

#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using Kind = pump::twin::CommandRequest::Kind;
using pump::twin::FaultKind;
using pump::twin::PumpState;

// Times are in milliseconds and the text shows seconds with one decimal. Only off and reset count
// as answers, and the first of them is kept.
TEST(TwinTexts, TheReactionSaysTheFirstOffOrResetAfterTheFaultsFirstRecord)
{
    struct Case
    {
        const char* what;
        // Replays a sequence of events on a fresh Reaction, so no case inherits a fault or an
        // answer from another.
        std::function<void(pump::Reaction&)> events;
        QString text;
    };
    const Case cases[] = {
        {"no fault yet", [](pump::Reaction&) {}, QString()},
        {"a fault, no answer", [](pump::Reaction& r) { r.recordHanded(true, 10'000); }, QStringLiteral("无应答")},
        {"on is no answer",
         [](pump::Reaction& r) {
             r.recordHanded(true, 10'000);
             // An on command after the fault leaves the text at "no answer", although it did
             // arrive.
             r.commandArrived(Kind::On, 10'400);
         },
         QStringLiteral("无应答")},
        {"off",
         [](pump::Reaction& r) {
             r.recordHanded(true, 10'000);
             // 11'800 - 10'000 = 1'800 ms, shown as 1.8 s.
             r.commandArrived(Kind::Off, 11'800);
         },
         QStringLiteral("故障后 1.8 s 收到 off")},
        {"reset first, then off",
         [](pump::Reaction& r) {
             r.recordHanded(true, 10'000);
             // 49 ms after the fault, which rounds to 0.0 s. The off that follows one millisecond
             // later must not replace the reset.
             r.commandArrived(Kind::Reset, 10'049);
             r.commandArrived(Kind::Off, 10'050);
         },
         QStringLiteral("故障后 0.0 s 收到 reset")},
        {"minutes later",
         [](pump::Reaction& r) {
             r.recordHanded(true, 0);
             // 125'360 ms is 125.36 s and is rounded to 125.4. The text stays in seconds however
             // long the answer took.
             r.commandArrived(Kind::Off, 125'360);
         },
         QStringLiteral("故障后 125.4 s 收到 off")},
        {"ended unanswered",
         [](pump::Reaction& r) {
             r.recordHanded(true, 0);
             // Ending without an answer keeps the "no answer" text and does not fall back to the
             // empty one.
             r.end(5'000);
         },
         QStringLiteral("无应答")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pump::Reaction reaction;
        c.events(reaction);
        EXPECT_EQ(pump::reactionText(reaction), c.text);
    }
}

TEST(TwinTexts, TheTimeInAStateIsInSecondsThenMinutesThenHours)
{
    // Values are cut, not rounded: 59'999 ms is still 59 s. Negative times show as 0 s. The last
    // case is 25 hours and 61 seconds, giving "25 h 01 min": hours do not roll over into days, and
    // seconds are dropped once hours are shown.
    const std::pair<pump::twin::Millis, QString> cases[] = {
        {-5, QStringLiteral("0 s")},
        {999, QStringLiteral("0 s")},
        {59'999, QStringLiteral("59 s")},
        {60'000, QStringLiteral("1 min 00 s")},
        {605'000, QStringLiteral("10 min 05 s")},
        {3'600'000, QStringLiteral("1 h 00 min")},
        {90'061'000, QStringLiteral("25 h 01 min")},
    };
    for (const auto& [ms, text] : cases)
        EXPECT_EQ(TwinPanel::durationText(ms), text) << ms;
}

class TwinWindow : public ::testing::Test
{
protected:
    void SetUp() override
    {
        pump::TwinSettings twin;
        // Long enough that the lamp is seen amber on a slow machine (under
        // Wine, say) before the pump runs.
        twin.parameters.startSeconds = 2;
        twin.parameters.stopSeconds = 2;
        // No broker host: the press fails to connect, but its twin is there
        // and works at the pump all the same.
        window = std::make_unique<PumpSimulator>(pump::BrokerSettings{}, twin);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        // Installed before any press, so the lines the tests compare are complete from the first
        // click on.
        window->state()->setLogSink([this](const QString& line) { lines << line; });
        panel = window->twinPanel();
        ASSERT_NE(panel, nullptr);
    }

    // The lamp's colour as drawn.
    QString lampColour() const { return panel->lamp()->styleSheet().section(QLatin1Char(';'), 0, 0); }
    // Builds the same text that lampColour() cuts out of the style sheet, namely everything before
    // the first semicolon, so the two can be compared as strings.
    static QString colourOf(PumpState state)
    {
        return QStringLiteral("background: ") + TwinPanel::lampColour(state).name();
    }
    // Waits for the state's name only; the colour is then read once. The panel must therefore have
    // changed both by the time the new name is seen.
    bool shows(PumpState state, const QString& name)
    {
        return pump::test::waitUntil([&] { return panel->stateName()->text() == name; }) &&
               lampColour() == colourOf(state);
    }
    QList<QPushButton*> faultButtons() const
    {
        return {panel->faultButton(FaultKind::OverCurrent), panel->faultButton(FaultKind::DryRun),
                panel->faultButton(FaultKind::UnderVoltage)};
    }
    // True only if the buttons all agree with the flag. Asking for false thus means that none is
    // enabled, and a mixed set fails either way.
    static bool allEnabled(const QList<QPushButton*>& buttons, bool enabled)
    {
        return std::all_of(buttons.begin(), buttons.end(), [&](QPushButton* b) { return b->isEnabled() == enabled; });
    }

    // Before the window: closing the window still writes lines.
    QStringList lines;
    std::unique_ptr<PumpSimulator> window;
    // Borrowed from the window and valid only as long as the window lives.
    TwinPanel* panel = nullptr;
};

TEST_F(TwinWindow, TheButtonsDriveTheLampAndOnlyARunningPumpCanFault)
{
    // Nothing to act on before the first press.
    EXPECT_EQ(panel->stateName()->text(), QStringLiteral("—"));
    EXPECT_FALSE(panel->localOnButton()->isEnabled());
    EXPECT_TRUE(allEnabled(faultButtons(), false));
    // Before any fault the panel puts its own wording here, where reactionText() gives an empty
    // string.
    EXPECT_EQ(panel->reactionLine()->text(), QStringLiteral("后端对上次故障的反应：尚无故障"));

    // The press creates the twin even though the connect fails for want of a host. From here on
    // the local buttons have a pump to act on.
    QTest::mouseClick(window->connectButton(), Qt::LeftButton);
    ASSERT_TRUE(shows(PumpState::Off, QStringLiteral("off")));
    EXPECT_TRUE(panel->localOnButton()->isEnabled());
    EXPECT_TRUE(allEnabled(faultButtons(), false));

    QTest::mouseClick(panel->localOnButton(), Qt::LeftButton);
    // The amber state has to be caught while it lasts, which the two-second start time set in
    // SetUp makes possible. Waiting only for "running" would not show that the pump passed through
    // it.
    ASSERT_TRUE(shows(PumpState::Starting, QStringLiteral("starting")));
    ASSERT_TRUE(shows(PumpState::Running, QStringLiteral("running")));
    EXPECT_TRUE(allEnabled(faultButtons(), true));

    QTest::mouseClick(panel->faultButton(FaultKind::DryRun), Qt::LeftButton);
    ASSERT_TRUE(shows(PumpState::Fault, QStringLiteral("fault · dry_run")));
    EXPECT_TRUE(allEnabled(faultButtons(), false));
    QTest::mouseClick(panel->localOffButton(), Qt::LeftButton);
    // The panel already shows the fault, so shows() would succeed at once. The pause gives an
    // unwanted change time to appear first.
    pump::test::runFor(std::chrono::milliseconds(150));
    EXPECT_TRUE(shows(PumpState::Fault, QStringLiteral("fault · dry_run"))) << "off does not clear a fault";

    // Keeps only the lines about local buttons, injected faults and state changes; those of the
    // failed connect are left out. The local off at the end is logged but has no state change
    // after it, because the fault stays.
    const QStringList twinLines = lines.filter(QRegularExpression(QStringLiteral("^(🖐️|⚡|🔄)")));
    EXPECT_EQ(twinLines, (QStringList{
                             QStringLiteral("🖐️ 本地开机"),
                             QStringLiteral("🔄 状态变化: off → starting"),
                             QStringLiteral("🔄 状态变化: starting → running"),
                             QStringLiteral("⚡ 注入故障: dry_run"),
                             QStringLiteral("🔄 状态变化: running → fault (dry_run)"),
                             QStringLiteral("🖐️ 本地关机"),
                         }));
    // Local buttons act on the twin directly and must not be listed among the commands received.
    EXPECT_EQ(panel->commandTable()->rowCount(), 0) << "the buttons are no commands";
}

} // namespace
