#pragma once

#include "base/Expected.h"
#include "gui/BrokerSettings.h"
#include "gui/TextInput.h"
#include "pump/Protocol.h"
#include "pump/Pump.h"
#include "telemetry/DeviceStatus.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pump {

// One line per event, no levels and no timestamps: the console is where
// back-end engineers watch the simulator, so it stays plain text.
using LogSink = std::function<void(const QString& line)>;

// A UTF-8 text of the console or the status line, for Qt.
inline QString consoleText(std::string_view utf8)
{
    return QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
}

// How many records the window lists: the newest first.
inline constexpr int kReportHistoryLimit = 50;

// Puts `record` at the head of `history` and drops the oldest beyond the limit.
void pushReport(QStringList& history, const QString& record);

// Whether a press can start a connect with these settings, or why not (a
// device identifier the CONNECT cannot carry, no broker host, a text too long
// for MQTT) as the console says it. The
// settings file is named where the host is missing.
Expected<void> checkConnect(const mqtt::ConnectSettings& settings, std::string_view deviceId,
                            const QString& settingsFile);

// The Qt face of one pump: the form (six inputs), the broker settings, the
// pump of the latest press, the status and the report history. Each press
// plays a new pump on a new session, the earlier one disconnected first.
// Widget-free: the window binds to it, headless mode and the tests drive
// it directly.
class PumpSimulatorState final : public QObject, private PumpSink
{
    Q_OBJECT
public:
    // The form's inputs, in screen order.
    enum class Input { DeviceId, VoltageBase, VoltageRange, CurrentBase, CurrentRange, ReportInterval };

    explicit PumpSimulatorState(BrokerSettings settings, QObject* parent = nullptr);
    ~PumpSimulatorState() override;

    // --- The form: its texts as typed, and the one way to type into it.
    const TextInput& input(Input which) const;
    void typeText(Input which, const QString& text);

    // The session and the last command of the session, as values; the
    // status text shown after "当前状态：" is derived from them.
    SessionStatus sessionStatus() const { return _sessionStatus; }
    Command lastCommand() const { return _lastCommand; }
    QString statusText() const;
    const QStringList& reportHistory() const { return _reportHistory; }
    const BrokerSettings& brokerSettings() const { return _brokerSettings; }
    // The pump of the latest press, or nothing before the first.
    const Pump* brokerClient() const;
    // When its records are due; active while its session reports.
    const ReportGrid* reportTimer() const { return _reportTimer; }
    // What the pumps of this state have done so far, for metrics.
    const Counters& counters() const { return _counters; }
    bool isDisposed() const { return _disposed; }

    // The one way a change reaches the screen: `change` runs at once, then
    // stateChanged() is emitted once on the next turn of the event loop,
    // however many requests came in meanwhile. During and after the teardown
    // the change still runs but nothing is redrawn.
    void setState(const std::function<void()>& change);

    // The changes the screen shows, each in one state-change request. A
    // new session status starts without a command.
    void _setSessionStatus(SessionStatus status);
    void _setCommand(Command command);
    void _addToHistory(const QString& record);

    // Teardown: disconnects the session and releases the inputs. Runs once;
    // later calls do nothing.
    void dispose();

    // The button: a new pump for the identifier in the form, on a new
    // session. A blank identifier does nothing.
    void _connectMQTT();

    // A record from the form as it reads now, as the pump publishes it.
    QString _generateDeviceStatus(const QString& deviceId);
    // A record now, as a tick makes it; throws mqtt::Error, with nothing
    // sent, said or listed, when there is no session to publish it.
    void _report();

    // --- Seams for tests and headless mode; the program uses the defaults.
    void setLogSink(LogSink sink) { _log = std::move(sink); }
    // Applied to the settings of every new session before it connects
    // (tests shorten the CONNACK wait with it).
    void setSessionSetup(std::function<void(mqtt::ConnectSettings&)> setup) { _sessionSetup = std::move(setup); }

signals:
    // Emitted once before the next frame after one or more state changes.
    void stateChanged();
    // Emitted at once, for every status set (also when it does not change
    // the text); headless mode prints them.
    void statusChanged();

private:
    struct Press;

    // What the pump tells its face.
    void line(const Pump& pump, std::string_view head, std::string_view tail) override;
    void statusSet(const Pump& pump) override;
    void published(const Pump& pump, std::string_view record) override;
    std::chrono::milliseconds reportPeriod(const Pump& pump) override;
    SimulationNumbers simulationNumbers(const Pump& pump) override;
    RecordDraws draws(const Pump& pump) override;

    void _onBrokerConnected();
    void _onBrokerDisconnected();
    void _flushRebuild();
    TextInput* _inputAt(Input which) const { return _inputs[std::size_t(which)]; }
    std::string _inputText(Input which) const;
    SimulationInputs _simulationInputs() const;

    // The form, owned for the whole life of the state.
    TextInput* _deviceIdInput;
    TextInput* _voltageBaseInput;
    TextInput* _voltageRangeInput;
    TextInput* _currentBaseInput;
    TextInput* _currentRangeInput;
    TextInput* _reportIntervalInput;
    std::array<TextInput*, 6> _inputs;

    BrokerSettings _brokerSettings;
    SessionStatus _sessionStatus = SessionStatus::Idle;
    Command _lastCommand = Command::None;
    bool _earlierClientEnded = false;
    QStringList _reportHistory;

    Counters _counters;
    PumpHost _host;
    std::unique_ptr<Press> _brokerClient;
    // The press before, kept until the next one: its pump may still be on
    // the call stack when it is replaced.
    std::unique_ptr<Press> _retiredClient;
    const ReportGrid* _reportTimer = nullptr;

    LogSink _log;
    // Seeded once: the draws of every record come from it.
    UniformSource _draw = makeUniformSource();
    std::function<void(mqtt::ConnectSettings&)> _sessionSetup;
    bool _rebuildScheduled = false;
    bool _disposing = false;
    bool _disposed = false;
};

} // namespace pump
