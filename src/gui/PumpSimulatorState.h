#pragma once

#include "base/Expected.h"
#include "config/BrokerSettings.h"
#include "gui/TextInput.h"
#include "pump/Protocol.h"
#include "pump/Pump.h"
#include "telemetry/DeviceStatus.h"

#include <QObject>
#include <QString>
#include <QList>
#include <QStringList>
#include <QTimer>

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

// A command that the twin received, as the window lists it.
struct TwinCommandEntry
{
    QString text;                                 // the command as read; empty when unreadable
    bool accepted = false;                        //
    twin::PumpState state = twin::PumpState::Off; // after the command
    QString reason;                               // why it was refused
    QString id;                                   // the ack's "id", as its JSON text; empty without one
    bool operator==(const TwinCommandEntry&) const = default;
};

// One record of the twin, as the chart draws it.
struct TwinSample
{
    twin::Millis at = 0; // when it went out, on the pump's clock
    qint64 wallTime = 0; // the same moment on the wall clock (ms since 1970), for the chart's axis
    double voltage = 0;  // NaN when the record's text is no number
    double current = 0;
    twin::PumpState state = twin::PumpState::Off;
    bool operator==(const TwinSample&) const = default;
};

// "故障后 1.8 s 收到 off" once the back end answered the last fault with off
// or reset, "无应答" while it has not, and nothing before the first fault.
QString reactionText(const Reaction& reaction);

// The Qt face of one pump: the form (six inputs), the broker settings, the
// pump of the latest press, the status and the report history. Each press
// plays a new pump on a new session, the earlier one disconnected first.
// Widget-free: the window binds to it, and the tests drive it directly.
class PumpSimulatorState final : public QObject, private PumpSink
{
    Q_OBJECT
public:
    // The form's inputs, in screen order.
    enum class Input { DeviceId, VoltageBase, VoltageRange, CurrentBase, CurrentRange, ReportInterval };

    explicit PumpSimulatorState(BrokerSettings settings, QObject* parent = nullptr);
    // With `twin`, every press plays a twin with these settings, as headless
    // mode does; their nominal values follow the form.
    PumpSimulatorState(BrokerSettings settings, std::optional<TwinSettings> twin, QObject* parent = nullptr);
    ~PumpSimulatorState() override;

    // --- The form: its texts as typed, and the one way to type into it.
    const TextInput& input(Input which) const;
    void typeText(Input which, const QString& text);

    // The session and the last command of the session, as values; the
    // status text shown after "当前状态：" is derived from them.
    SessionStatus sessionStatus() const { return _sessionStatus; }
    ShownCommand lastCommand() const { return _lastCommand; }
    QString statusText() const;
    const QStringList& reportHistory() const { return _reportHistory; }
    const BrokerSettings& brokerSettings() const { return _brokerSettings; }
    // The pump of the latest press, or nothing before the first.
    const Pump* brokerClient() const;
    // When its records are due; active while its session reports.
    const ReportGrid* reportTimer() const { return _reportTimer; }
    bool isDisposed() const { return _disposed; }

    // The one way a change reaches the screen: `change` runs at once, then
    // stateChanged() is emitted once on the next turn of the event loop,
    // however many requests came in meanwhile. During and after the teardown
    // the change still runs but nothing is redrawn.
    void setState(const std::function<void()>& change);

    // The changes the screen shows, each in one state-change request. A
    // new session status starts without a command.
    void _setSessionStatus(SessionStatus status);
    void _setCommand(ShownCommand command);
    void _addToHistory(const QString& record);

    // Teardown: disconnects the session and releases the inputs. Runs once;
    // later calls do nothing.
    void dispose();

    // The button: a new pump for the identifier in the form, on a new
    // session. A blank identifier does nothing.
    void _connectMQTT();

    // --- The twin; all of it only with TwinSettings.
    bool isTwin() const { return _twinSettings.has_value(); }
    const TwinSettings* twinSettings() const { return _twinSettings ? &*_twinSettings : nullptr; }
    // The time on the pumps' clock, which the phase's `since` and the
    // samples' `at` count in.
    twin::Millis twinNow() const;
    // What the twin of the latest press is doing now; nothing before the
    // first press.
    std::optional<twin::Phase> twinPhase() const;
    // The commands received, newest first, and the records for the chart,
    // oldest first; as many as the report history keeps.
    const QList<TwinCommandEntry>& twinCommands() const { return _twinCommands; }
    const QList<TwinSample>& twinSamples() const { return _twinSamples; }
    // The back end's reaction to the last fault, as reactionText() says it.
    QString twinReaction() const;

    // The buttons at the pump. Local on and off act as a person on site
    // would: the back end learns of them only from the records. An injected
    // fault takes only on a running pump, as a drawn one. Each press writes
    // a console line; nothing happens before the first press of the connect
    // button.
    void _switchLocally(bool on);
    void _injectFault(twin::FaultKind kind);

    // A record from the form as it reads now, as the pump publishes it.
    QString _generateDeviceStatus(const QString& deviceId);
    // A record now, as a tick makes it; throws mqtt::Error, with nothing
    // sent, said or listed, when there is no session to publish it.
    void _report();

    // --- Seams for tests; the program uses the defaults.
    void setLogSink(LogSink sink) { _log = std::move(sink); }
    // Applied to the settings of every new session before it connects
    // (tests shorten the CONNACK wait with it).
    void setSessionSetup(std::function<void(mqtt::ConnectSettings&)> setup) { _sessionSetup = std::move(setup); }

signals:
    // Emitted once before the next frame after one or more state changes.
    void stateChanged();

private:
    struct Press;

    // What the pump tells its face.
    void line(const Pump& pump, std::string_view head, std::string_view tail) override;
    void statusSet(const Pump& pump) override;
    void published(const Pump& pump, std::string_view record) override;
    std::chrono::milliseconds reportPeriod(const Pump& pump) override;
    SimulationNumbers simulationNumbers(const Pump& pump) override;
    RecordDraws draws(const Pump& pump) override;
    void faultReaction(Pump& pump) override;
    void twinCommand(const Pump& pump, const twin::CommandRequest& command, const twin::Outcome& outcome) override;

    // Shows and logs a change of the twin's phase, whatever caused it: a
    // command, a button, a record, or a timed transition seen by the clock.
    void _checkTwinPhase();
    void _endPump(Pump& pump);
    void _say(const QString& line) const;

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
    // Before the host, which points to it.
    std::optional<TwinSettings> _twinSettings;
    SessionStatus _sessionStatus = SessionStatus::Idle;
    ShownCommand _lastCommand = ShownCommand::None;
    bool _earlierClientEnded = false;
    QStringList _reportHistory;

    Counters _counters;
    // The sessions of this state's presses, on Qt's loop; they go before the
    // program ends, so that their TLS contexts are freed while OpenSSL is
    // still there.
    std::unique_ptr<mqtt::SessionLoop> _sessions;
    PumpHost _host;
    std::unique_ptr<Press> _brokerClient;
    // The press before, kept until the next one: its pump may still be on
    // the call stack when it is replaced.
    std::unique_ptr<Press> _retiredClient;
    const ReportGrid* _reportTimer = nullptr;

    // The twin's phase as last shown, the lists behind its panel, and the
    // reaction as last logged.
    std::optional<twin::Phase> _shownPhase;
    QList<TwinCommandEntry> _twinCommands;
    QList<TwinSample> _twinSamples;
    QString _loggedReaction;
    // Looks for the twin's timed transitions (the end of a start or a stop,
    // a drawn fault), which happen between records.
    QTimer* _twinClock = nullptr;

    LogSink _log;
    // Seeded once: the draws of every record come from it.
    UniformSource _draw = makeUniformSource();
    std::function<void(mqtt::ConnectSettings&)> _sessionSetup;
    bool _rebuildScheduled = false;
    bool _disposing = false;
    bool _disposed = false;
};

} // namespace pump
