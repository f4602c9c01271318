#pragma once

#include "config/BrokerSettings.h"
#include "gui/PumpSimulatorState.h"

#include <QList>
#include <QMainWindow>

#include <optional>

class OutlinedTextField;
class QLabel;
class QListView;
class QPushButton;
class QScrollArea;
class ReportHistoryModel;
class TextInput;
class TwinPanel;

// The one window. It only maps the state to widgets: the widgets are built
// once, when the window is first shown and the state object is created, and
// every state change afterwards updates them in build(). All behaviour
// lives in PumpSimulatorState.
class PumpSimulator : public QMainWindow
{
    Q_OBJECT
public:
    // With `twin`, the form's pump is a twin, and the window has the twin's
    // panel beside the form; without, it is the window as it always was.
    explicit PumpSimulator(pump::BrokerSettings settings, std::optional<pump::TwinSettings> twin = std::nullopt,
                           QWidget* parent = nullptr);
    ~PumpSimulator() override;
    // Where the state's console lines go; set before the window is shown.
    void setLogSink(pump::LogSink sink) { m_log = std::move(sink); }

    // Absent until the window is first shown.
    pump::PumpSimulatorState* state() const { return m_state; }
    // How many times build() ran, the first build included.
    int rebuildCount() const { return m_rebuildCount; }

    // The widgets, for tests and for whoever embeds the window. All null
    // until the window is first shown.
    QWidget* topBar() const { return m_topBar; }
    QScrollArea* page() const { return m_page; }
    // The six inputs in screen order.
    const QList<OutlinedTextField*>& fields() const { return m_fields; }
    QPushButton* connectButton() const { return m_connectButton; }
    QLabel* statusLine() const { return m_statusLine; }
    QLabel* historyHeader() const { return m_historyHeader; }
    QListView* historyView() const { return m_historyView; }
    ReportHistoryModel* historyModel() const { return m_historyModel; }
    // Only in a twin's window.
    TwinPanel* twinPanel() const { return m_twinPanel; }

    void setVisible(bool visible) override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void createState();
    void buildWidgets();
    OutlinedTextField* _buildInputField(const QString& label, pump::PumpSimulatorState::Input which);
    void build();
    void dispose();

    pump::BrokerSettings m_settings;
    std::optional<pump::TwinSettings> m_twin;
    pump::LogSink m_log;
    pump::PumpSimulatorState* m_state = nullptr;
    int m_rebuildCount = 0;

    QWidget* m_topBar = nullptr;
    QScrollArea* m_page = nullptr;
    QList<OutlinedTextField*> m_fields;
    QPushButton* m_connectButton = nullptr;
    QLabel* m_statusLine = nullptr;
    QLabel* m_historyHeader = nullptr;
    QListView* m_historyView = nullptr;
    ReportHistoryModel* m_historyModel = nullptr;
    TwinPanel* m_twinPanel = nullptr;
};
