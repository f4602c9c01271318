#include "gui/PumpSimulatorState.h"

#include "broker/MqttTexts.h"
#include "loop/qt/QtEventLoop.h"
#include "telemetry/DeviceStatus.h"
#include "telemetry/PrefilledForm.h"
#include "telemetry/NumberText.h"
#include "telemetry/Reporting.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>

#include <limits>

namespace pump {

namespace {

QString qtText(std::string_view utf8)
{
    return consoleText(utf8);
}

// The window's own console lines for its twin, in the style of the pump's.
constexpr std::string_view kTwinState = "🔄 状态变化: "; // from → to
constexpr std::string_view kLocalOn = "🖐️ 本地开机";
constexpr std::string_view kLocalOff = "🖐️ 本地关机";
constexpr std::string_view kFaultInjected = "⚡ 注入故障: ";
constexpr std::string_view kReaction = "⏱️ 后端反应: ";

QString utf8(std::string_view text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// Often enough that the lamp moves with a start or a stop as it ends.
constexpr std::chrono::milliseconds kTwinClockPeriod{100};

QString phaseName(const twin::Phase& phase)
{
    QString name = qtText(twin::stateName(phase.state));
    if (phase.fault)
        name += QStringLiteral(" (") + qtText(twin::faultName(*phase.fault)) + QLatin1Char(')');
    return name;
}

// A number of the record's JSON text, for the chart; NaN when it is none.
double recordNumber(const QJsonObject& record, const QString& key)
{
    bool ok = false;
    const double value = record.value(key).toString().toDouble(&ok);
    return ok ? value : std::numeric_limits<double>::quiet_NaN();
}

} // namespace

QString reactionText(const Reaction& reaction)
{
    using Kind = twin::CommandRequest::Kind;
    if (!reaction.any())
        return {};
    const auto answer = reaction.answer({Kind::Off, Kind::Reset});
    if (!answer)
        return QStringLiteral("无应答");
    return QStringLiteral("故障后 %1 s 收到 %2")
        .arg(double(answer->after) / 1000.0, 0, 'f', 1)
        .arg(answer->kind == Kind::Off ? QStringLiteral("off") : QStringLiteral("reset"));
}

void pushReport(QStringList& history, const QString& record)
{
    history.prepend(record);
    while (history.size() > kReportHistoryLimit)
        history.removeLast();
}

// One press: the settings its session connects with (the session keeps a
// reference to them) and the pump on that session.
struct PumpSimulatorState::Press
{
    mqtt::ConnectSettings settings;
    std::unique_ptr<Pump> pump;
};

PumpSimulatorState::PumpSimulatorState(BrokerSettings settings, QObject* parent)
    : PumpSimulatorState(std::move(settings), std::nullopt, parent)
{}

PumpSimulatorState::PumpSimulatorState(BrokerSettings settings, std::optional<TwinSettings> twin, QObject* parent)
    : QObject(parent), _deviceIdInput(new TextInput(qtText(prefilled_form::deviceId), this)),
      _voltageBaseInput(new TextInput(qtText(prefilled_form::voltageBase), this)),
      _voltageRangeInput(new TextInput(qtText(prefilled_form::voltageRange), this)),
      _currentBaseInput(new TextInput(qtText(prefilled_form::currentBase), this)),
      _currentRangeInput(new TextInput(qtText(prefilled_form::currentRange), this)),
      _reportIntervalInput(new TextInput(qtText(prefilled_form::reportInterval), this)), _inputs{_deviceIdInput,
                                                                                                 _voltageBaseInput,
                                                                                                 _voltageRangeInput,
                                                                                                 _currentBaseInput,
                                                                                                 _currentRangeInput,
                                                                                                 _reportIntervalInput},
      _brokerSettings(std::move(settings)), _twinSettings(std::move(twin)),
      _sessions(std::make_unique<mqtt::SessionLoop>(loop::QtEventLoop::instance())),
      _host(*_sessions, static_cast<PumpSink&>(*this), _counters, _twinSettings ? &*_twinSettings : nullptr)
{
    if (!_twinSettings)
        return;
    _twinSettings->nominal = readSimulationNumbers(_simulationInputs());
    _twinClock = new QTimer(this);
    _twinClock->setInterval(kTwinClockPeriod);
    connect(_twinClock, &QTimer::timeout, this, &PumpSimulatorState::_checkTwinPhase);
    _twinClock->start();
}

PumpSimulatorState::~PumpSimulatorState()
{
    dispose();
}

const TextInput& PumpSimulatorState::input(Input which) const
{
    return *_inputAt(which);
}

void PumpSimulatorState::typeText(Input which, const QString& text)
{
    _inputAt(which)->setText(text);
    // The twin's values follow the form as the plain record's do: from the
    // next record on.
    if (_twinSettings)
        _twinSettings->nominal = readSimulationNumbers(_simulationInputs());
}

std::string PumpSimulatorState::_inputText(Input which) const
{
    return _inputAt(which)->text().toStdString();
}

SimulationInputs PumpSimulatorState::_simulationInputs() const
{
    return {_inputText(Input::VoltageBase), _inputText(Input::VoltageRange), _inputText(Input::CurrentBase),
            _inputText(Input::CurrentRange)};
}

const Pump* PumpSimulatorState::brokerClient() const
{
    return _brokerClient ? _brokerClient->pump.get() : nullptr;
}

void PumpSimulatorState::setState(const std::function<void()>& change)
{
    change();
    if (_disposing || _disposed || _rebuildScheduled)
        return;
    _rebuildScheduled = true;
    QMetaObject::invokeMethod(this, &PumpSimulatorState::_flushRebuild, Qt::QueuedConnection);
}

QString PumpSimulatorState::statusText() const
{
    return consoleText(pump::statusText(_sessionStatus, _lastCommand, _earlierClientEnded));
}

void PumpSimulatorState::_setSessionStatus(SessionStatus status)
{
    setState([&] {
        _sessionStatus = status;
        _lastCommand = ShownCommand::None;
    });
}

void PumpSimulatorState::_setCommand(ShownCommand command)
{
    setState([&] { _lastCommand = command; });
}

void PumpSimulatorState::_addToHistory(const QString& record)
{
    setState([&] { pushReport(_reportHistory, record); });
}

void PumpSimulatorState::_flushRebuild()
{
    _rebuildScheduled = false;
    if (!_disposing && !_disposed)
        emit stateChanged();
}

void PumpSimulatorState::dispose()
{
    if (_disposing || _disposed)
        return;
    _disposing = true;
    if (_twinClock)
        _twinClock->stop();
    if (_brokerClient)
        _endPump(*_brokerClient->pump);
    for (TextInput* input : _inputs)
        input->disconnect();
    _disposing = false;
    _disposed = true;
}

void PumpSimulatorState::_connectMQTT()
{
    if (_disposed)
        return;

    const std::string typed = _inputText(Input::DeviceId);
    const std::string_view deviceId = trimBlanks(typed);
    if (deviceId.empty())
        return;

    // The earlier pump goes first; the end of its session stops its
    // reporting, and a connect it still has under way is cancelled, so an
    // earlier press never comes back to touch this one's state.
    const bool previousExisted = bool(_brokerClient);
    if (_brokerClient) {
        _endPump(*_brokerClient->pump);
        _retiredClient = std::move(_brokerClient);
    }

    auto press = std::make_unique<Press>();
    mqtt::ConnectSettings& settings = press->settings;
    settings = connectSettings(_brokerSettings);
    if (_sessionSetup)
        _sessionSetup(settings);
    press->pump = std::make_unique<Pump>(_host, settings, deviceId);
    _brokerClient = std::move(press);
    Pump& pump = *_brokerClient->pump;
    _reportTimer = &pump.reportGrid();
    // A new twin starts afresh: its phase is shown, not announced.
    if (_twinSettings)
        setState([&] { _shownPhase = twinPhase(); });

    if (const auto checked = checkConnect(settings, deviceId, _brokerSettings.settingsFile); !checked)
        return pump.fail(checked.error());
    // The text shown stays what it was ("未连接", or "断开连接" once an
    // earlier session has ended), so this is no status change worth
    // announcing.
    setState([&] {
        _earlierClientEnded = _earlierClientEnded || previousExisted;
        _sessionStatus = SessionStatus::Connecting;
        _lastCommand = ShownCommand::None;
    });
    pump.connect();
}

QString PumpSimulatorState::_generateDeviceStatus(const QString& deviceId)
{
    return consoleText(
        generateDeviceStatus(deviceId.toStdString(), _simulationInputs(), _draw, std::chrono::system_clock::now()));
}

void PumpSimulatorState::_report()
{
    if (!_brokerClient)
        throw mqtt::Error("cannot publish: there is no MQTT session");
    _brokerClient->pump->report();
}

void PumpSimulatorState::line(const Pump&, std::string_view head, std::string_view tail)
{
    if (_log)
        _log(consoleText(head) + consoleText(tail));
}

void PumpSimulatorState::_say(const QString& line) const
{
    if (_log)
        _log(line);
}

// A twin says it goes offline before its DISCONNECT, as a headless twin does
// when it is stopped; the retained "online" would otherwise stay with the
// broker, which sends the will only for a session that is lost. The plain
// pump ends as it always has.
void PumpSimulatorState::_endPump(Pump& pump)
{
    const SessionStatus status = pump.sessionStatus();
    if (pump.twinState() && (status == SessionStatus::Connected || status == SessionStatus::Connecting))
        return pump.stop();
    pump.disconnect();
}

twin::Millis PumpSimulatorState::twinNow() const
{
    return _host.now().count();
}

std::optional<twin::Phase> PumpSimulatorState::twinPhase() const
{
    const Pump* pump = brokerClient();
    if (!pump || !pump->twinState())
        return std::nullopt;
    return pump->twinState()->phaseAt(_twinSettings->parameters, twinNow());
}

QString PumpSimulatorState::twinReaction() const
{
    const Pump* pump = brokerClient();
    return pump ? reactionText(pump->reaction()) : QString();
}

void PumpSimulatorState::_checkTwinPhase()
{
    if (_disposed)
        return;
    const std::optional<twin::Phase> phase = twinPhase();
    if (!phase)
        return;
    if (_shownPhase && _shownPhase->state == phase->state && _shownPhase->fault == phase->fault)
        return;
    if (_shownPhase)
        _say(utf8(kTwinState) + phaseName(*_shownPhase) + QStringLiteral(" → ") + phaseName(*phase));
    setState([&] { _shownPhase = phase; });
}

void PumpSimulatorState::_switchLocally(bool on)
{
    if (_disposed || !_brokerClient || !_twinSettings)
        return;
    // A start or stop that ended since the clock last looked is told first,
    // so that the lines give every state in its order.
    _checkTwinPhase();
    const auto outcome = _brokerClient->pump->switchLocally(on ? twin::CommandRequest::Kind::On
                                                               : twin::CommandRequest::Kind::Off);
    QString line = utf8(on ? kLocalOn : kLocalOff);
    if (!outcome->accepted)
        line += QStringLiteral(", 被拒绝: ") + qtText(outcome->reason);
    _say(line);
    _checkTwinPhase();
}

void PumpSimulatorState::_injectFault(twin::FaultKind kind)
{
    if (_disposed || !_brokerClient || !_twinSettings)
        return;
    _checkTwinPhase();
    const twin::PumpState before = twinPhase()->state;
    QString line = utf8(kFaultInjected) + qtText(twin::faultName(kind));
    if (!_brokerClient->pump->injectFault(kind))
        line += QStringLiteral(", 未注入: 只有运行中的泵会出故障, 现在是 ") + qtText(twin::stateName(before));
    _say(line);
    _checkTwinPhase();
}

void PumpSimulatorState::faultReaction(Pump&)
{
    const QString text = twinReaction();
    // The answer is worth a line of its own; the start of the timing is
    // already in the records' lines.
    if (text != _loggedReaction && text.startsWith(QStringLiteral("故障后"))) {
        _say(utf8(kReaction) + text);
    }
    _loggedReaction = text;
    setState([] {});
}

void PumpSimulatorState::twinCommand(const Pump&, const twin::CommandRequest& command, const twin::Outcome& outcome)
{
    TwinCommandEntry entry;
    entry.text = qtText(command.text);
    entry.accepted = outcome.accepted;
    entry.state = outcome.state;
    entry.reason = qtText(outcome.reason);
    entry.id = command.idJson ? qtText(*command.idJson) : QString();
    setState([&] {
        _twinCommands.prepend(entry);
        while (_twinCommands.size() > kReportHistoryLimit)
            _twinCommands.removeLast();
    });
    _checkTwinPhase();
}

void PumpSimulatorState::statusSet(const Pump& pump)
{
    switch (pump.sessionStatus()) {
    case SessionStatus::Connected:
        if (pump.lastCommand() == ShownCommand::None)
            return _onBrokerConnected();
        return _setCommand(pump.lastCommand());
    case SessionStatus::Ended:
        return _onBrokerDisconnected();
    default:
        return _setSessionStatus(pump.sessionStatus());
    }
}

void PumpSimulatorState::_onBrokerConnected()
{
    _setSessionStatus(SessionStatus::Connected);
}

void PumpSimulatorState::_onBrokerDisconnected()
{
    _setSessionStatus(SessionStatus::Ended);
}

void PumpSimulatorState::published(const Pump& pump, std::string_view record)
{
    _addToHistory(consoleText(record));
    if (!pump.twinState())
        return;
    const QJsonObject json =
        QJsonDocument::fromJson(QByteArray::fromRawData(record.data(), qsizetype(record.size()))).object();
    TwinSample sample;
    sample.at = twinNow();
    sample.wallTime = QDateTime::currentMSecsSinceEpoch();
    sample.voltage = recordNumber(json, QStringLiteral("voltage"));
    sample.current = recordNumber(json, QStringLiteral("current"));
    sample.state =
        twin::stateNamed(json.value(QStringLiteral("state")).toString().toStdString()).value_or(twin::PumpState::Off);
    setState([&] {
        _twinSamples.append(sample);
        while (_twinSamples.size() > kReportHistoryLimit)
            _twinSamples.removeFirst();
    });
    _checkTwinPhase();
}

// The interval is read when the session comes up: an edit during a session
// takes effect with the next press.
std::chrono::milliseconds PumpSimulatorState::reportPeriod(const Pump&)
{
    return pump::reportPeriod(_inputText(Input::ReportInterval));
}

// The four numbers are read at every record: the user may edit them while
// the pump reports.
SimulationNumbers PumpSimulatorState::simulationNumbers(const Pump&)
{
    return readSimulationNumbers(_simulationInputs());
}

RecordDraws PumpSimulatorState::draws(const Pump&)
{
    return drawRecord(_draw);
}

} // namespace pump
