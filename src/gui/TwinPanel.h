#pragma once

#include "gui/PumpSimulatorState.h"

#include <QColor>
#include <QList>
#include <QWidget>

#include <array>

class QChart;
class QChartView;
class QLabel;
class QLineSeries;
class QPushButton;
class QTableWidget;
class QTimer;
class QValueAxis;
class QXYSeries;
class QDateTimeAxis;

// The twin's part of the window, beside the form: the state lamp with the
// time spent in the state, the buttons at the pump, the back end's reaction
// to the last fault, a chart of the records' voltage and current with the
// state changes marked, and the commands received. Like the window it only
// maps the state to widgets; the window calls build() on every state change.
class TwinPanel : public QWidget
{
    Q_OBJECT
public:
    explicit TwinPanel(pump::PumpSimulatorState& state, QWidget* parent = nullptr);

    void build();

    // off grey, starting and stopping amber, running green, fault red.
    static QColor lampColour(pump::twin::PumpState state);
    // "45 s", "3 min 05 s", "2 h 07 min".
    static QString durationText(pump::twin::Millis ms);

    QLabel* lamp() const { return m_lamp; }
    QLabel* stateName() const { return m_stateName; }
    QLabel* stateTime() const { return m_stateTime; }
    QPushButton* localOnButton() const { return m_localOn; }
    QPushButton* localOffButton() const { return m_localOff; }
    // One per fault kind, in the order of twin::FaultKind.
    QPushButton* faultButton(pump::twin::FaultKind kind) const { return m_faultButtons[std::size_t(kind)]; }
    QLabel* reactionLine() const { return m_reaction; }
    // Null in a build without Qt Charts (PUMP_TWIN_CHART off).
    QChartView* chartView() const { return m_chartView; }
    QChart* chart() const { return m_chart; }
    QTableWidget* commandTable() const { return m_commands; }

private:
    void showTimeInState();
    void buildChart();
    void buildCommands();

    pump::PumpSimulatorState& m_state;
    QLabel* m_lamp = nullptr;
    QLabel* m_stateName = nullptr;
    QLabel* m_stateTime = nullptr;
    QPushButton* m_localOn = nullptr;
    QPushButton* m_localOff = nullptr;
    std::array<QPushButton*, pump::twin::kFaultKindCount> m_faultButtons{};
    QLabel* m_reaction = nullptr;
    QChartView* m_chartView = nullptr;
    QChart* m_chart = nullptr;
    QLineSeries* m_voltage = nullptr;
    QLineSeries* m_current = nullptr;
    QDateTimeAxis* m_timeAxis = nullptr;
    QValueAxis* m_voltageAxis = nullptr;
    QValueAxis* m_currentAxis = nullptr;
    QList<QXYSeries*> m_marks; // the state changes' lines and labels
    QTableWidget* m_commands = nullptr;
    QTimer* m_clock = nullptr;

    // What the chart and the table show, so that they are redrawn only when
    // it changes.
    QList<pump::TwinSample> m_shownSamples;
    QList<pump::TwinCommandEntry> m_shownCommands;
};
