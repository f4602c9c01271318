/*
 * Drives the simulator's window as a user would, with no broker host set, and compares the widgets
 * with the state object behind them. Text moves between a field and the state at once, while
 * status and history changes reach the screen in a rebuild on a later turn of the event loop.
 * Tests therefore change the state or press the button, let the loop run through settle() or
 * waitUntil(), and then read the widgets. The window's rebuild count shows whether changes were
 * merged or ignored, and the collected log lines show what the state reported.
 */
#include "gui/OutlinedTextField.h"
#include "gui/PumpSimulator.h"
#include "gui/PumpSimulatorState.h"
#include "support/qt/Simulator.h"
#include "gui/ReportCardDelegate.h"
#include "gui/ReportHistoryModel.h"
#include "support/qt/Wait.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace std::chrono_literals;
using pump::PumpSimulatorState;

// In screen order, so that an index here is also the index into fields() and the argument of
// edit(): 0 is the device id, 1 the nominal voltage, 5 the report interval.
const QStringList kLabels{
    QStringLiteral("设备ID"),         QStringLiteral("电压初始值 (V)"),    QStringLiteral("电压波动范围 (±V)"),
    QStringLiteral("电流初始值 (A)"), QStringLiteral("电流波动范围 (±A)"), QStringLiteral("上报频率 (秒)"),
};

class PumpSimulatorTest : public ::testing::Test
{
protected:
    // The window must be shown before state() is used, because the state is created on the first
    // show. The log sink is attached after that, so logLines holds only what is logged from then
    // on. A failed ASSERT here makes gtest skip the test body.
    void SetUp() override
    {
        window = std::make_unique<PumpSimulator>(pump::BrokerSettings{});
        window->resize(480, 900);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        ASSERT_NE(window->state(), nullptr);
        window->state()->setLogSink([this](const QString& line) { logLines << line; });
    }

    // Destroys the window while logLines still exists. Members are destroyed in reverse order of
    // declaration, so without this logLines would go first and a line logged during the window's
    // teardown would reach a dead list through the sink.
    void TearDown() override { window.reset(); }

    PumpSimulatorState* state() const { return window->state(); }
    // The field is the position on the screen, not the value of PumpSimulatorState::Input; the two
    // orders differ.
    QLineEdit* edit(int field) const { return window->fields().at(field)->lineEdit(); }

    // Needed before any check of hasFocus() or of focus-dependent behaviour, since a widget has
    // keyboard focus only while its window is the active one.
    void activate()
    {
        window->activateWindow();
        QApplication::setActiveWindow(window.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }

    // Lets the pending state-change notification and layout run; returns
    // how many rebuilds happened meanwhile.
    int settle()
    {
        // The difference covers only rebuilds inside these 50 ms, so a rebuild still pending from
        // earlier steps is counted too. Tests that need an exact count from a known point settle
        // once before they start.
        const int before = window->rebuildCount();
        pump::test::runFor(50ms);
        return window->rebuildCount() - before;
    }

    // Replaces the field's text the way an input method commits it, which
    // also carries characters no key on a keyboard produces (U+3000, U+FEFF).
    static void typeReplacing(QLineEdit* lineEdit, const QString& text)
    {
        // Selecting everything first makes one Backspace empty the field whatever its length. For
        // an empty replacement that is the whole job, so no commit event follows.
        lineEdit->selectAll();
        QTest::keyClick(lineEdit, Qt::Key_Backspace);
        if (text.isEmpty())
            return;
        QInputMethodEvent commit;
        commit.setCommitString(text);
        // sendEvent() delivers synchronously: on return the line edit has handled the text, and
        // callers can check the state without running the event loop.
        QApplication::sendEvent(lineEdit, &commit);
    }

    std::unique_ptr<PumpSimulator> window;
    QStringList logLines;
};

TEST_F(PumpSimulatorTest, FirstShowHasPrefilledFormStatusAndEmptyHistory)
{
    // Fatal on a mismatch, because the loops below index all six fields.
    ASSERT_EQ(window->fields().size(), 6);
    const QStringList texts{"KTV42BD3E008817", "220", "10", "5", "2", "5"};
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(kLabels.at(i).toStdString());
        EXPECT_EQ(window->fields().at(i)->label(), kLabels.at(i));
        EXPECT_EQ(edit(i)->text(), texts.at(i));
    }
    // Screen order differs from the state's field order: voltage range comes
    // before nominal current.
    EXPECT_EQ(window->fields().at(2)->input(), &state()->input(pump::PumpSimulatorState::Input::VoltageRange));
    EXPECT_EQ(window->fields().at(3)->input(), &state()->input(pump::PumpSimulatorState::Input::CurrentBase));

    EXPECT_EQ(window->fields().at(0)->hint(), QStringLiteral("例如 device123"));
    for (int i = 1; i < 6; ++i)
        EXPECT_TRUE(window->fields().at(i)->hint().isEmpty()) << i;

    EXPECT_EQ(window->connectButton()->text(), QStringLiteral("连接设备并开始上报"));
    EXPECT_TRUE(window->connectButton()->isEnabled());
    EXPECT_EQ(window->statusLine()->text(), QStringLiteral("当前状态：未连接"));
    EXPECT_EQ(window->statusLine()->font().pixelSize(), 20);
    EXPECT_EQ(window->historyHeader()->text(), QStringLiteral("最近上报状态："));
    EXPECT_EQ(window->historyHeader()->font().pixelSize(), 18);
    EXPECT_EQ(window->historyHeader()->font().weight(), 700);

    EXPECT_EQ(window->historyModel()->rowCount(), 0);
    EXPECT_EQ(window->historyView()->height(), 300);
    EXPECT_TRUE(window->historyView()->isVisible());
    // Showing the form alone starts no connection, so nothing was logged since the sink was
    // attached.
    EXPECT_TRUE(logLines.isEmpty());
}

TEST_F(PumpSimulatorTest, TopBarIsEmpty)
{
    ASSERT_NE(window->topBar(), nullptr);
    EXPECT_TRUE(window->topBar()->isVisible());
    // findChildren() searches recursively, so a widget nested deeper in the bar would be found as
    // well.
    EXPECT_TRUE(window->topBar()->findChildren<QWidget*>().isEmpty());
    EXPECT_TRUE(window->topBar()->actions().isEmpty());
    EXPECT_LT(window->topBar()->geometry().bottom(), window->page()->geometry().top());
}

TEST_F(PumpSimulatorTest, InputsAndHistorySpanThePageWhileButtonAndLabelsAreCentred)
{
    QWidget* content = window->page()->widget();
    // The first field sets the reference edges; the other fields and the history list must match
    // them exactly.
    const int left = window->fields().at(0)->geometry().left();
    const int width = window->fields().at(0)->geometry().width();
    EXPECT_GT(width, content->width() * 8 / 10);
    for (OutlinedTextField* field : window->fields()) {
        EXPECT_EQ(field->geometry().left(), left);
        EXPECT_EQ(field->geometry().width(), width);
    }
    EXPECT_EQ(window->historyView()->geometry().left(), left);
    EXPECT_EQ(window->historyView()->geometry().width(), width);

    const int middle = left + width / 2;
    for (QWidget* w : {static_cast<QWidget*>(window->connectButton()), static_cast<QWidget*>(window->statusLine()),
                       static_cast<QWidget*>(window->historyHeader())}) {
        // The tolerance of 1 absorbs integer rounding. With left 0 and width 100 the middle is 50,
        // but a centred widget 40 wide spans 30 to 69, and QRect::center() gives (30 + 69) / 2 =
        // 49.
        EXPECT_NEAR(w->geometry().center().x(), middle, 1) << w->metaObject()->className();
        // A widget stretched to the full width would pass the centre check too; this tells it from
        // one that keeps its own size.
        EXPECT_LT(w->width(), width);
    }

    // Top to bottom in the listed order.
    QList<QWidget*> order;
    for (OutlinedTextField* field : window->fields())
        order << field;
    order << window->connectButton() << window->statusLine() << window->historyHeader() << window->historyView();
    // QRect::bottom() is top + height - 1, so widgets that touch without a gap still pass, while
    // an overlap of one pixel fails.
    for (int i = 1; i < order.size(); ++i)
        EXPECT_GT(order.at(i)->geometry().top(), order.at(i - 1)->geometry().bottom()) << i;
}

TEST_F(PumpSimulatorTest, NumericInputsHintTheKeyboardButAcceptAnyText)
{
    // The device id is free text, so it must not ask for the number keyboard.
    EXPECT_FALSE(edit(0)->inputMethodHints() & Qt::ImhFormattedNumbersOnly);
    for (int i = 1; i < 6; ++i) {
        SCOPED_TRACE(kLabels.at(i).toStdString());
        QLineEdit* e = edit(i);
        EXPECT_TRUE(e->inputMethodHints() & Qt::ImhFormattedNumbersOnly);
        EXPECT_EQ(e->validator(), nullptr);
        EXPECT_TRUE(e->inputMask().isEmpty());

        // Moves the cursor to the end without selecting, so that the keys append to the prefilled
        // text: "220" becomes "220abc-,x".
        e->end(false);
        QTest::keyClicks(e, "abc-,x");
        EXPECT_TRUE(e->text().endsWith("abc-,x")) << e->text().toStdString();
        EXPECT_TRUE(e->hasAcceptableInput());
        EXPECT_EQ(window->fields().at(i)->input()->text(), e->text());
    }
    settle();
    // Read again after the loop has run, to show that nothing put the typed text back to a number
    // or to the prefilled value.
    EXPECT_EQ(state()->input(pump::PumpSimulatorState::Input::VoltageBase).text(), "220abc-,x");
    EXPECT_EQ(state()->input(pump::PumpSimulatorState::Input::ReportInterval).text(), "5abc-,x");
    EXPECT_EQ(window->statusLine()->text(), QStringLiteral("当前状态：未连接"));
    EXPECT_TRUE(logLines.isEmpty());
}

TEST_F(PumpSimulatorTest, HintShowsOnlyWhileDeviceIdIsFocused)
{
    activate();
    OutlinedTextField* deviceId = window->fields().at(0);
    typeReplacing(edit(1), "1"); // any edit; the device id is left alone
    edit(1)->setFocus();
    QCoreApplication::processEvents();
    EXPECT_TRUE(edit(0)->placeholderText().isEmpty());

    edit(0)->setFocus();
    QCoreApplication::processEvents();
    ASSERT_TRUE(edit(0)->hasFocus());
    // The field is now both empty and focused. Below it loses the focus but stays empty, so the
    // hint's disappearance there can come only from the focus.
    typeReplacing(edit(0), "");
    EXPECT_EQ(edit(0)->placeholderText(), deviceId->hint());

    edit(2)->setFocus();
    QCoreApplication::processEvents();
    EXPECT_TRUE(edit(0)->placeholderText().isEmpty());
}

TEST_F(PumpSimulatorTest, TypingGoesToTheStateAndStateChangesReachTheField)
{
    // No settle() in either direction: text is passed on directly between the field and the
    // state's input and does not wait for a rebuild.
    QTest::keyClicks(edit(0), "Z");
    EXPECT_EQ(state()->input(pump::PumpSimulatorState::Input::DeviceId).text(), edit(0)->text());
    EXPECT_TRUE(state()->input(pump::PumpSimulatorState::Input::DeviceId).text().endsWith('Z'));

    state()->typeText(pump::PumpSimulatorState::Input::CurrentBase, QStringLiteral("7.5"));
    EXPECT_EQ(edit(3)->text(), "7.5");
}

TEST_F(PumpSimulatorTest, RebuildKeepsTextCursorSelectionAndFocus)
{
    activate();
    QLineEdit* voltage = edit(1);
    QLineEdit* deviceId = edit(0);

    // A cursor position in a field without focus, so that the test covers more than the field
    // being edited.
    deviceId->setCursorPosition(3);
    voltage->setFocus();
    voltage->end(false);
    QTest::keyClicks(voltage, "9x");
    // "220" plus the typed "9x" is "2209x"; three characters from position 1 are "209".
    voltage->setSelection(1, 3);
    ASSERT_EQ(voltage->selectedText(), "209");

    state()->_setSessionStatus(pump::SessionStatus::Connected);
    state()->_setCommand(pump::ShownCommand::On);
    state()->_addToHistory(QStringLiteral("{\"a\":1}"));
    // Must be exactly one: with no rebuild the checks below would pass without testing anything.
    ASSERT_EQ(settle(), 1);
    ASSERT_EQ(window->statusLine()->text(), QStringLiteral("当前状态：开机"));

    EXPECT_EQ(voltage->text(), "2209x");
    EXPECT_EQ(state()->input(pump::PumpSimulatorState::Input::VoltageBase).text(), "2209x");
    EXPECT_TRUE(voltage->hasFocus());
    EXPECT_EQ(voltage->selectionStart(), 1);
    EXPECT_EQ(voltage->selectedText(), "209");
    EXPECT_EQ(deviceId->cursorPosition(), 3);
    EXPECT_EQ(deviceId->text(), "KTV42BD3E008817");
}

TEST_F(PumpSimulatorTest, ManyStateChangesBeforeAFrameGiveOneRebuild)
{
    // Uses up whatever the first show left pending, so that the count below belongs to this test's
    // changes alone.
    settle();
    const int before = window->rebuildCount();
    state()->_setSessionStatus(pump::SessionStatus::Connected);
    state()->_addToHistory(QStringLiteral("r1"));
    state()->_setCommand(pump::ShownCommand::Off);
    state()->_addToHistory(QStringLiteral("r2"));
    // An empty change still asks for a rebuild, but it joins the one already pending.
    state()->setState([] {});
    // The changes are made at once; the screen follows on the next turn.
    EXPECT_EQ(state()->statusText(), QStringLiteral("关机"));
    // The event loop has not run since the first change, so the screen cannot have followed yet.
    EXPECT_EQ(window->rebuildCount(), before);

    EXPECT_EQ(settle(), 1);
    EXPECT_EQ(window->statusLine()->text(), QStringLiteral("当前状态：关机"));
    EXPECT_EQ(window->historyModel()->rowCount(), 2);

    // No change, no rebuild.
    EXPECT_EQ(settle(), 0);
}

TEST_F(PumpSimulatorTest, HistoryShowsNewestFirstAndAtMostFiftyInsideItsBox)
{
    for (const char* r : {"r1", "r2", "r3"})
        state()->_addToHistory(QString::fromLatin1(r));
    settle();
    QAbstractItemModel* model = window->historyModel();
    ASSERT_EQ(model->rowCount(), 3);
    EXPECT_EQ(model->index(0, 0).data().toString(), "r3");
    EXPECT_EQ(model->index(2, 0).data().toString(), "r1");
    // Asks the view rather than the model: the point is in viewport coordinates, near the top
    // left, and must hit the newest record's card.
    EXPECT_EQ(window->historyView()->indexAt(QPoint(20, 10)).row(), 0);

    // Taken while the list holds three rows, to compare with the page's range once the list is
    // full.
    const int pageRange = window->page()->verticalScrollBar()->maximum();
    // With r1 to r3 this makes 60 records. The newest 50 stay, record-60 down to record-11, and
    // the ten oldest drop out.
    for (int i = 4; i <= 60; ++i)
        state()->_addToHistory(QStringLiteral("record-%1").arg(i));
    settle();
    ASSERT_EQ(model->rowCount(), 50);
    EXPECT_EQ(model->index(0, 0).data().toString(), "record-60");
    EXPECT_EQ(model->index(49, 0).data().toString(), "record-11");
    // The list scrolls inside its fixed box; the page does not grow.
    EXPECT_EQ(window->historyView()->height(), 300);
    EXPECT_GT(window->historyView()->verticalScrollBar()->maximum(), 0);
    EXPECT_EQ(window->page()->verticalScrollBar()->maximum(), pageRange);
}

TEST_F(PumpSimulatorTest, LongRecordWrapsInsideItsCardInsteadOfBeingCut)
{
    const QString shortRecord = QStringLiteral("{\"v\":1}");
    // Records are compact JSON: no spaces to break at.
    QString longRecord = QStringLiteral("{\"deviceId\":\"");
    longRecord += QString(300, QLatin1Char('X'));
    longRecord += QStringLiteral("\",\"voltage\":\"220.00\"}");
    // Added first, so it ends up in row 1 below the long record. Its card is the one-line
    // reference for the height check.
    state()->_addToHistory(shortRecord);
    state()->_addToHistory(longRecord);
    settle();

    QListView* view = window->historyView();
    const QModelIndex longIndex = window->historyModel()->index(0, 0);
    const QModelIndex shortIndex = window->historyModel()->index(1, 0);
    ASSERT_EQ(longIndex.data().toString(), longRecord);
    const QRect longRect = view->visualRect(longIndex);
    const QRect shortRect = view->visualRect(shortIndex);

    EXPECT_LE(longRect.width(), view->viewport()->width());
    EXPECT_EQ(view->horizontalScrollBar()->maximum(), 0);
    // Room for every line the text needs at the card's width.
    const QFontMetrics fm(ReportCardDelegate::cardFont());
    // Margin and padding lie on both sides of the text, hence the factor 2.
    const int textWidth = longRect.width() - 2 * (ReportCardDelegate::kMarginX + ReportCardDelegate::kPadding);
    // Division rounded up: a text 2300 pixels wide in 420 pixels gives (2300 + 419) / 420 = 6
    // lines.
    const int lines = (fm.horizontalAdvance(longRecord) + textWidth - 1) / textWidth;
    EXPECT_GE(lines, 3);
    // Subtracting the short card's height cancels margins and padding, which both cards share, and
    // leaves the extra lines: at least five line spacings for six lines.
    EXPECT_GE(longRect.height() - shortRect.height(), (lines - 1) * fm.lineSpacing());

    // QFont::family() returns the family that was asked for, so this holds even where the system
    // substitutes another font.
    EXPECT_EQ(ReportCardDelegate::cardFont().family(), QStringLiteral("Courier"));
    EXPECT_EQ(ReportCardDelegate::cardFont().pixelSize(), 12);
}

// The rebuild and the list's layout after it take several turns of the
// event loop, and how long those take depends on the machine's load: the
// test waits for what each gives (the scroll ranges, the new first row)
// rather than for a time.
TEST_F(PumpSimulatorTest, RebuildKeepsPageAndListScrollPositions)
{
    // Lower than the fixture's 900 pixels, so that the page itself has to scroll and not just the
    // list.
    window->resize(480, 500);
    for (int i = 1; i <= 30; ++i)
        state()->_addToHistory(QStringLiteral("record-%1").arg(i));

    QScrollBar* pageBar = window->page()->verticalScrollBar();
    QScrollBar* listBar = window->historyView()->verticalScrollBar();
    // The lower bounds guarantee room for a halfway position that is neither 0 nor the maximum,
    // where a reset or a jump to the end would show.
    ASSERT_TRUE(pump::test::waitUntil([&] { return pageBar->maximum() > 40 && listBar->maximum() > 100; }))
        << "page " << pageBar->maximum() << ", list " << listBar->maximum();
    settle();
    pageBar->setValue(pageBar->maximum() / 2);
    listBar->setValue(listBar->maximum() / 2);
    const int pageValue = pageBar->value();
    const int listValue = listBar->value();

    // Two changes, one rebuild; the list grows by a row and keeps its place.
    const int rebuilds = window->rebuildCount();
    // Read before the change: the range grows only once the list has laid out the added row, which
    // makes it the signal to wait for.
    const int listMaximum = listBar->maximum();
    state()->_setCommand(pump::ShownCommand::Unknown);
    state()->_addToHistory(QStringLiteral("record-31"));
    ASSERT_TRUE(pump::test::waitUntil([&] { return listBar->maximum() > listMaximum; })) << listBar->maximum();
    settle();
    EXPECT_EQ(window->rebuildCount(), rebuilds + 1);
    EXPECT_EQ(pageBar->value(), pageValue);
    EXPECT_EQ(listBar->value(), listValue);

    // At the top of the list, a new record shows as the first row.
    listBar->setValue(0);
    state()->_addToHistory(QStringLiteral("record-32"));
    // Reads what is visible at the top of the viewport, so it depends on the scroll position as
    // well as on the model.
    const auto firstRow = [&] { return window->historyView()->indexAt(QPoint(20, 10)).data().toString(); };
    ASSERT_TRUE(pump::test::waitUntil([&] { return firstRow() == QStringLiteral("record-32"); }))
        << firstRow().toStdString();
    settle();
    EXPECT_EQ(listBar->value(), 0);
    EXPECT_EQ(firstRow(), QStringLiteral("record-32"));
    EXPECT_EQ(pageBar->value(), pageValue);
}

TEST_F(PumpSimulatorTest, PressWithBlankDeviceIdChangesNothing)
{
    // U+FEFF is not white space in Unicode, so QString::trimmed() would leave it in place; it must
    // count as blank here all the same.
    const QStringList blanks{
        QString(),
        QStringLiteral("   "),
        QStringLiteral("\u3000\u3000"),
        QStringLiteral("\uFEFF"),
        QStringLiteral("\t \t"),
        QStringLiteral(" \u3000\t\uFEFF\u00A0 "),
    };
    settle();
    for (const QString& id : blanks) {
        // The text itself would be invisible in a failure message, so the trace gives its length:
        // 6 for the last one.
        SCOPED_TRACE(id.toStdU16String().size());
        typeReplacing(edit(0), id);
        ASSERT_EQ(state()->input(pump::PumpSimulatorState::Input::DeviceId).text(), id);
        // Taken right after the typing, before the loop runs, so the comparison at the end also
        // catches a rebuild caused by the typing.
        const int before = window->rebuildCount();

        QTest::mouseClick(window->connectButton(), Qt::LeftButton);
        pump::test::runFor(100ms);

        EXPECT_TRUE(logLines.isEmpty()) << logLines.join('\n').toStdString();
        EXPECT_EQ(state()->statusText(), QStringLiteral("未连接"));
        EXPECT_EQ(window->statusLine()->text(), QStringLiteral("当前状态：未连接"));
        // The press is turned down before a client is created, not after a failed attempt.
        EXPECT_EQ(state()->brokerClient(), nullptr);
        EXPECT_EQ(window->rebuildCount(), before);
    }
}

// Without a host the attempt cannot succeed; what matters here is that the
// button reaches the state and the outcome comes back to the screen.
TEST_F(PumpSimulatorTest, PressStartsAConnectAttemptWhoseOutcomeIsShown)
{
    QTest::mouseClick(window->connectButton(), Qt::LeftButton);
    ASSERT_TRUE(pump::test::waitUntil([&] { return state()->statusText() != QStringLiteral("未连接"); }));
    settle();
    // Compares with the state's own text instead of a fixed one: the test requires the outcome to
    // be shown, not a particular wording.
    EXPECT_EQ(window->statusLine()->text(), QStringLiteral("当前状态：") + state()->statusText());
    EXPECT_FALSE(logLines.isEmpty());
}

TEST_F(PumpSimulatorTest, ClosingTheWindowWithoutAClientTearsDownQuietly)
{
    settle();
    const int before = window->rebuildCount();
    // Kept for use after close(), which hides and disposes but does not destroy the window, so the
    // pointer stays valid.
    PumpSimulatorState* s = state();
    EXPECT_FALSE(s->isDisposed());

    EXPECT_TRUE(window->close());
    EXPECT_TRUE(s->isDisposed());
    EXPECT_EQ(window->state(), s); // the same object, not a new one
    EXPECT_TRUE(logLines.isEmpty()) << logLines.join('\n').toStdString();

    // A late change has no visible effect and does not fail.
    s->_setSessionStatus(pump::SessionStatus::Ended);
    // Once disposed, the state asks for no more rebuilds, and the status line keeps its last text.
    EXPECT_EQ(settle(), 0);
    EXPECT_EQ(window->rebuildCount(), before);
    EXPECT_EQ(window->statusLine()->text(), QStringLiteral("当前状态：未连接"));
}

TEST_F(PumpSimulatorTest, ClosingTheWindowAfterAnAttemptDisconnectsOnceWithoutRedrawing)
{
    QTest::mouseClick(window->connectButton(), Qt::LeftButton);
    ASSERT_TRUE(pump::test::waitUntil([&] { return state()->statusText() != QStringLiteral("未连接"); }));
    settle();
    // A failed attempt still leaves a client behind, which is why closing has something to
    // disconnect, unlike in the test above.
    ASSERT_NE(state()->brokerClient(), nullptr);
    const QString shownBefore = window->statusLine()->text();
    const int rebuildsBefore = window->rebuildCount();
    const qsizetype linesBefore = logLines.size();

    EXPECT_TRUE(window->close());
    settle();
    // Exactly one more line: closing reports the disconnect once, and nothing else is logged while
    // the loop runs on.
    ASSERT_EQ(logLines.size(), linesBefore + 1) << logLines.join('\n').toStdString();
    EXPECT_EQ(logLines.last(), QStringLiteral("🚫 MQTT 已断开"));
    EXPECT_EQ(window->rebuildCount(), rebuildsBefore);
    EXPECT_EQ(window->statusLine()->text(), shownBefore);
}

TEST_F(PumpSimulatorTest, StateIsCreatedOnFirstShowAndKeptAfterwards)
{
    // A window of its own, because the fixture's has already been shown and so has its state.
    PumpSimulator fresh(
        pump::test::brokerAt(QStringLiteral("192.0.2.1"), 1884, QStringLiteral("u"), QStringLiteral("p")));
    EXPECT_EQ(fresh.state(), nullptr);
    fresh.show();
    ASSERT_NE(fresh.state(), nullptr);
    PumpSimulatorState* first = fresh.state();
    EXPECT_EQ(first->brokerSettings()._brokerHost, "192.0.2.1");
    EXPECT_EQ(first->brokerSettings()._brokerPort, 1884);
    fresh.hide();
    fresh.show();
    EXPECT_EQ(fresh.state(), first);
    // The single rebuild comes from the first show. Hiding and showing again neither replaces the
    // state nor builds the page anew.
    EXPECT_EQ(fresh.rebuildCount(), 1);
}

} // namespace
