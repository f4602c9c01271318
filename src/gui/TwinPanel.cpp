/*
 * Creates the widgets once in the constructor and afterwards copies the pump state into them. Data
 * flows one way through build(): the lamp, texts and button states are set on each call, while the
 * chart and the command table are rebuilt when their list differs from the copy last shown. Clicks
 * go the other way, as calls on the state, and change nothing here until build() runs again.
 * Between builds a one-second timer refreshes the time text alone. The labels stay blank until the
 * first build().
 */
#include "gui/TwinPanel.h"

#include "gui/PixelFont.h"

#include <QDateTime>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#if defined(PUMP_TWIN_CHART)
#include <QChart>
#include <QChartView>
#include <QDateTimeAxis>
#include <QLegendMarker>
#include <QLineSeries>
#include <QScatterSeries>
#include <QValueAxis>
#endif

#include <algorithm>
#include <cmath>

namespace {

using pump::twin::FaultKind;
using pump::twin::PumpState;

constexpr int kLampSize = 22;
constexpr int kChartHeight = 220;
constexpr int kCommandRows = 4; // rows the table shows at least

QString qtText(std::string_view utf8)
{
    return pump::consoleText(utf8);
}

QLabel* heading(const QString& text, const QFont& base)
{
    auto* label = new QLabel(text);
    label->setFont(pixelFont(base, 16, QFont::Bold));
    return label;
}

// The button texts say what happens at the pump; the tooltips say what the
// back end sees of it.
struct FaultButton
{
    FaultKind kind;
    const char* text;
    const char* tip;
};
// The constructor stores each button in m_faultButtons at the index of its kind, and build()
// dereferences every slot of that array. Each fault kind therefore needs an entry here; the order
// of the entries decides only the order on screen.
constexpr FaultButton kFaultButtons[] = {
    {FaultKind::OverCurrent, "过流故障",
     "over_current: the current jumps to about three times nominal once, then the "
     "protection trips; only a running pump faults"},
    {FaultKind::DryRun, "干转故障",
     "dry_run: the current falls to about a third of nominal; only a running pump faults"},
    {FaultKind::UnderVoltage, "欠压故障",
     "under_voltage: the voltage drops below its band and the current stops; only a running pump faults"},
};

#if defined(PUMP_TWIN_CHART)
// A range that shows `low`..`high` with a margin, and never an empty one.
std::pair<double, double> padded(double low, double high, double floorAt)
{
    // buildChart() starts its bounds at +inf and -inf, so without a finite value low exceeds high
    // and the axis shows floorAt..floorAt + 1. The negated test also catches NaN.
    if (!(low <= high))
        return {floorAt, floorAt + 1};
    // The margin is a tenth of the span, but at least 0.5 so that a constant value still gets a
    // range: 220..240 becomes 218..242, and a steady 5 becomes 4.5..5.5. The lower end stops at
    // floorAt.
    const double margin = std::max((high - low) * 0.1, 0.5);
    return {std::max(floorAt, low - margin), high + margin};
}
#endif

} // namespace

QColor TwinPanel::lampColour(PumpState state)
{
    switch (state) {
    case PumpState::Off:
        return QColor(0x9e, 0x9e, 0x9e);
    case PumpState::Starting:
    case PumpState::Stopping:
        return QColor(0xff, 0xb3, 0x00);
    case PumpState::Running:
        return QColor(0x2e, 0xa0, 0x43);
    case PumpState::Fault:
        return QColor(0xd3, 0x2f, 0x2f);
    }
    // Reached for a value outside the enumerators above; the result is an invalid QColor.
    return {};
}

QString TwinPanel::durationText(pump::twin::Millis ms)
{
    // Part seconds are cut off, and a negative time, as when the two clock readings are out of
    // order, counts as 0 s. 125,000 ms gives 125 and so "2 min 05 s".
    const qint64 seconds = std::max<qint64>(0, ms / 1000);
    if (seconds < 60)
        return QStringLiteral("%1 s").arg(seconds);
    if (seconds < 3600)
        return QStringLiteral("%1 min %2 s").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
    // The division runs before the remainder: 7620 s is 127 min, and 127 % 60 leaves 7, shown as
    // "2 h 07 min". The seconds are dropped from an hour upwards.
    return QStringLiteral("%1 h %2 min").arg(seconds / 3600).arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'));
}

// Keeps a reference to the state, which must outlive the panel's use of it: build() and the
// clock's ticks both read it.
TwinPanel::TwinPanel(pump::PumpSimulatorState& state, QWidget* parent) : QWidget(parent), m_state(state)
{
    setObjectName(QStringLiteral("twinPanel"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    // The lamp, the state's name and how long the pump has been in it.
    auto* stateRow = new QHBoxLayout;
    stateRow->setSpacing(10);
    m_lamp = new QLabel;
    m_lamp->setObjectName(QStringLiteral("twinLamp"));
    m_lamp->setFixedSize(kLampSize, kLampSize);
    stateRow->addWidget(m_lamp);
    m_stateName = new QLabel;
    m_stateName->setObjectName(QStringLiteral("twinState"));
    m_stateName->setFont(pixelFont(font(), 20, QFont::Bold));
    m_stateName->setTextFormat(Qt::PlainText);
    stateRow->addWidget(m_stateName);
    m_stateTime = new QLabel;
    m_stateTime->setObjectName(QStringLiteral("twinStateTime"));
    m_stateTime->setFont(pixelFont(font(), 16));
    stateRow->addWidget(m_stateTime);
    stateRow->addStretch(1);
    // The back end's reaction to the last fault, beside the state it ends.
    m_reaction = new QLabel;
    m_reaction->setObjectName(QStringLiteral("twinReaction"));
    m_reaction->setFont(pixelFont(font(), 16));
    m_reaction->setTextFormat(Qt::PlainText);
    stateRow->addWidget(m_reaction);
    // The labels were created without a parent; joining the row to the panel's own layout makes
    // the panel their parent and thus their owner.
    column->addLayout(stateRow);

    // The buttons at the pump.
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    m_localOn = new QPushButton(QStringLiteral("本地开机"));
    m_localOn->setToolTip(QStringLiteral("Switches the pump on where it stands: no command, no ack; the back end sees "
                                         "it only in the records"));
    m_localOff = new QPushButton(QStringLiteral("本地关机"));
    m_localOff->setToolTip(QStringLiteral("Switches the pump off where it stands: no command, no ack; the back end "
                                          "sees it only in the records"));
    // The state is the context object, so Qt drops the connection if the state is destroyed first
    // and a later click cannot reach it.
    connect(m_localOn, &QPushButton::clicked, &m_state, [this] { m_state._switchLocally(true); });
    connect(m_localOff, &QPushButton::clicked, &m_state, [this] { m_state._switchLocally(false); });
    buttons->addWidget(m_localOn);
    buttons->addWidget(m_localOff);
    buttons->addSpacing(12);
    for (const FaultButton& b : kFaultButtons) {
        auto* button = new QPushButton(QString::fromUtf8(b.text));
        button->setToolTip(QString::fromUtf8(b.tip));
        // The kind is copied into the lambda, so each button keeps its own after the loop has
        // moved on.
        connect(button, &QPushButton::clicked, &m_state, [this, kind = b.kind] { m_state._injectFault(kind); });
        m_faultButtons[std::size_t(b.kind)] = button;
        buttons->addWidget(button);
    }
    for (QPushButton* button : findChildren<QPushButton*>())
        button->setMinimumHeight(34);
    buttons->addStretch(1);
    column->addLayout(buttons);

#if defined(PUMP_TWIN_CHART)
    // Voltage on the left axis, current on the right, over the records the
    // history holds; a state change is a line in the new state's colour.
    m_chart = new QChart;
    m_chart->setMargins(QMargins(4, 4, 4, 4));
    m_chart->legend()->setAlignment(Qt::AlignTop);
    m_voltage = new QLineSeries;
    m_voltage->setName(QStringLiteral("电压 (V)"));
    m_current = new QLineSeries;
    m_current->setName(QStringLiteral("电流 (A)"));
    m_chart->addSeries(m_voltage);
    m_chart->addSeries(m_current);
    m_timeAxis = new QDateTimeAxis;
    m_timeAxis->setFormat(QStringLiteral("HH:mm:ss"));
    m_timeAxis->setTickCount(5);
    m_voltageAxis = new QValueAxis;
    m_voltageAxis->setTitleText(QStringLiteral("V"));
    m_currentAxis = new QValueAxis;
    m_currentAxis->setTitleText(QStringLiteral("A"));
    m_chart->addAxis(m_timeAxis, Qt::AlignBottom);
    m_chart->addAxis(m_voltageAxis, Qt::AlignLeft);
    m_chart->addAxis(m_currentAxis, Qt::AlignRight);
    // A series and an axis must both belong to the chart before they are attached. The curves
    // share the time axis but have separate value axes, so the size of one does not flatten the
    // other.
    m_voltage->attachAxis(m_timeAxis);
    m_voltage->attachAxis(m_voltageAxis);
    m_current->attachAxis(m_timeAxis);
    m_current->attachAxis(m_currentAxis);
    // The view takes ownership of the chart, and the chart owns its series and axes; the members
    // are plain pointers into that tree.
    m_chartView = new QChartView(m_chart);
    m_chartView->setObjectName(QStringLiteral("twinChart"));
    m_chartView->setRenderHint(QPainter::Antialiasing);
    m_chartView->setMinimumHeight(kChartHeight);
    column->addWidget(m_chartView, 1);
#endif

    column->addWidget(heading(QStringLiteral("收到的指令："), font()));
    m_commands = new QTableWidget(0, 5);
    m_commands->setObjectName(QStringLiteral("twinCommands"));
    m_commands->setHorizontalHeaderLabels({QStringLiteral("指令"), QStringLiteral("结果"), QStringLiteral("之后状态"),
                                           QStringLiteral("原因"), QStringLiteral("应答 id")});
    m_commands->verticalHeader()->setVisible(false);
    m_commands->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_commands->setSelectionMode(QAbstractItemView::NoSelection);
    m_commands->setFocusPolicy(Qt::NoFocus);
    m_commands->setWordWrap(false);
    m_commands->setTextElideMode(Qt::ElideRight);
    QHeaderView* header = m_commands->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::ResizeToContents);
    // The reason is free text, so column 3 takes the width the others leave and is elided when it
    // is too long. The tooltips set in buildCommands() still hold the full text.
    header->setSectionResizeMode(3, QHeaderView::Stretch);
    // The vertical header is hidden but still defines the row height. With rows of 30 pixels this
    // asks for 4 * 30 + 4 = 124 pixels below the column titles.
    m_commands->setMinimumHeight(header->sizeHint().height() +
                                 kCommandRows * m_commands->verticalHeader()->defaultSectionSize() + 4);
    column->addWidget(m_commands, 1);

    // The time in the state moves on between state changes.
    m_clock = new QTimer(this);
    m_clock->setInterval(1000);
    connect(m_clock, &QTimer::timeout, this, &TwinPanel::showTimeInState);
    m_clock->start();
}

void TwinPanel::build()
{
    const std::optional<pump::twin::Phase> phase = m_state.twinPhase();
    // Without a phase the lamp takes the grey of Off, while the name shows a dash and the buttons
    // at the pump are disabled.
    const PumpState state = phase ? phase->state : PumpState::Off;
    m_lamp->setStyleSheet(
        QStringLiteral("background: %1; border-radius: %2px;").arg(lampColour(state).name()).arg(kLampSize / 2));
    m_lamp->setToolTip(qtText(pump::twin::stateName(state)));
    if (!phase) {
        m_stateName->setText(QStringLiteral("—"));
    } else {
        QString name = qtText(pump::twin::stateName(phase->state));
        if (phase->fault)
            name += QStringLiteral(" · ") + qtText(pump::twin::faultName(*phase->fault));
        m_stateName->setText(name);
    }
    showTimeInState();

    // Local switching needs a known phase but does not depend on which state it is.
    m_localOn->setEnabled(phase.has_value());
    m_localOff->setEnabled(phase.has_value());
    // As with a drawn fault, only a running pump can fault.
    for (QPushButton* button : m_faultButtons)
        button->setEnabled(phase && phase->state == PumpState::Running);

    const QString reaction = m_state.twinReaction();
    m_reaction->setText(QStringLiteral("后端对上次故障的反应：") +
                        (reaction.isEmpty() ? QStringLiteral("尚无故障") : reaction));

    // Both shown lists start empty, so a first build with an empty history leaves the chart and
    // the table as the constructor made them.
    if (m_state.twinSamples() != m_shownSamples)
        buildChart();
    if (m_state.twinCommands() != m_shownCommands)
        buildCommands();
}

void TwinPanel::showTimeInState()
{
    const std::optional<pump::twin::Phase> phase = m_state.twinPhase();
    // Both times must come from the state's own clock, since their difference is shown as a
    // duration.
    m_stateTime->setText(phase ? durationText(m_state.twinNow() - phase->since) : QString());
}

void TwinPanel::buildChart()
{
    // Stored before the chart code, so a build without charts also records the samples as shown
    // and does not come back here until they change.
    m_shownSamples = m_state.twinSamples();
#if defined(PUMP_TWIN_CHART)
    // removeSeries() hands ownership back to the caller, hence the delete. The voltage and current
    // series stay in the chart and are refilled below.
    for (QXYSeries* mark : std::as_const(m_marks)) {
        m_chart->removeSeries(mark);
        delete mark;
    }
    m_marks.clear();

    QList<QPointF> voltage;
    QList<QPointF> current;
    double vLow = qInf(), vHigh = -qInf(), aLow = qInf(), aHigh = -qInf();
    for (const pump::TwinSample& s : std::as_const(m_shownSamples)) {
        const auto x = double(s.wallTime);
        // Each curve skips its own non-finite values: a record with a voltage but no current still
        // adds a voltage point, and the current line joins its neighbours across the gap.
        if (std::isfinite(s.voltage)) {
            voltage.append({x, s.voltage});
            vLow = std::min(vLow, s.voltage);
            vHigh = std::max(vHigh, s.voltage);
        }
        if (std::isfinite(s.current)) {
            current.append({x, s.current});
            aLow = std::min(aLow, s.current);
            aHigh = std::max(aHigh, s.current);
        }
    }
    m_voltage->replace(voltage);
    m_current->replace(current);

    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const qint64 first = m_shownSamples.isEmpty() ? now - 60'000 : m_shownSamples.first().wallTime;
    // The axis spans at least 10 s, so a single record at time t is shown over t..t + 10 s instead
    // of an empty range. With no records it covers the last minute. Taking the first and last
    // entries relies on the samples being in time order.
    const qint64 last = m_shownSamples.isEmpty() ? now : std::max(m_shownSamples.last().wallTime, first + 10'000);
    m_timeAxis->setRange(QDateTime::fromMSecsSinceEpoch(first), QDateTime::fromMSecsSinceEpoch(last));
    const auto [v0, v1] = padded(vLow, vHigh, 0);
    const auto [a0, a1] = padded(aLow, aHigh, 0);
    m_voltageAxis->setRange(v0, v1);
    m_currentAxis->setRange(a0, a1);

    // A state change: a line across the chart at the first record in the new
    // state, in its colour, with its name at the top.
    for (qsizetype i = 1; i < m_shownSamples.size(); ++i) {
        const pump::TwinSample& s = m_shownSamples.at(i);
        if (s.state == m_shownSamples.at(i - 1).state)
            continue;
        const QColor colour = lampColour(s.state);
        const QString name = qtText(pump::twin::stateName(s.state));
        auto* line = new QLineSeries;
        // v0 and v1 are the ends of the voltage axis set above, so the line runs the full height
        // of the plot; the ranges have to be computed first.
        line->append(double(s.wallTime), v0);
        line->append(double(s.wallTime), v1);
        line->setPen(QPen(colour, 2, Qt::DashLine));
        line->setName(name);
        // The name once, at the top: a series labels all its points.
        auto* label = new QScatterSeries;
        label->append(double(s.wallTime), v1);
        label->setMarkerSize(6);
        label->setColor(colour);
        label->setBorderColor(colour);
        label->setPointLabelsVisible(true);
        label->setPointLabelsFormat(name);
        label->setPointLabelsColor(colour.darker(130));
        // The label sits on the upper edge of the plot, where clipping would cut the name off.
        label->setPointLabelsClipping(false);
        // Adding comes before attaching, and the legend has markers for a series only once it is
        // added. They are hidden so that the legend keeps just the two curves. m_marks remembers
        // both series for removal at the next rebuild.
        for (QXYSeries* mark : {static_cast<QXYSeries*>(line), static_cast<QXYSeries*>(label)}) {
            m_chart->addSeries(mark);
            mark->attachAxis(m_timeAxis);
            mark->attachAxis(m_voltageAxis);
            for (QLegendMarker* marker : m_chart->legend()->markers(mark))
                marker->setVisible(false);
            m_marks.append(mark);
        }
    }
#endif
}

void TwinPanel::buildCommands()
{
    m_shownCommands = m_state.twinCommands();
    // Surplus rows are deleted with their items, and setItem() deletes the item it replaces, so
    // the table can be refilled in place.
    m_commands->setRowCount(int(m_shownCommands.size()));
    for (int row = 0; row < m_shownCommands.size(); ++row) {
        const pump::TwinCommandEntry& c = m_shownCommands.at(row);
        // The order must match the header labels set in the constructor; the colouring below also
        // relies on the result being column 1.
        const QStringList cells{
            c.text.isEmpty() ? QStringLiteral("(无法读取)") : c.text,
            c.accepted ? QStringLiteral("接受") : QStringLiteral("拒绝"),
            qtText(pump::twin::stateName(c.state)),
            c.reason,
            c.id,
        };
        for (int column = 0; column < cells.size(); ++column) {
            auto* item = new QTableWidgetItem(cells.at(column));
            item->setToolTip(cells.at(column));
            if (column == 1)
                item->setForeground(c.accepted ? lampColour(PumpState::Running) : lampColour(PumpState::Fault));
            m_commands->setItem(row, column, item);
        }
    }
}
