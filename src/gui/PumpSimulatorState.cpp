#include "gui/PumpSimulatorState.h"

#include "broker/MqttTexts.h"
#include "loop/qt/QtEventLoop.h"
#include "telemetry/DeviceStatus.h"
#include "telemetry/NumberText.h"
#include "telemetry/Reporting.h"

#include <QMetaObject>

namespace pump {

namespace {

// The sessions of every window and of headless mode: on Qt's loop.
mqtt::SessionLoop& sessionLoop()
{
    static mqtt::SessionLoop loop(loop::QtEventLoop::instance());
    return loop;
}

QString qtText(std::string_view utf8)
{
    return consoleText(utf8);
}

} // namespace

Expected<void> checkConnect(const mqtt::ConnectSettings& settings, std::string_view deviceId,
                            const QString& settingsFile)
{
    // The device identifier is checked as the user typed it, so that an
    // error names the position of a character within it.
    if (auto checked = checkDeviceIdText(deviceId); !checked)
        return checked;
    const std::pair<const char*, const std::string*> texts[] = {{"user name", &settings.user},
                                                                {"password", &settings.password}};
    for (const auto& [what, text] : texts) {
        if (text->size() > mqtt::kMaxStringBytes)
            return fail(std::string("the ") + what + " is longer than " + std::to_string(mqtt::kMaxStringBytes) +
                        " bytes");
    }
    if (settings.host.empty())
        return fail(missingHostText(settingsFile));
    return {};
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
    : QObject(parent), _deviceIdInput(new TextInput(qtText(form_defaults::deviceId), this)),
      _voltageBaseInput(new TextInput(qtText(form_defaults::voltageBase), this)),
      _voltageRangeInput(new TextInput(qtText(form_defaults::voltageRange), this)),
      _currentBaseInput(new TextInput(qtText(form_defaults::currentBase), this)),
      _currentRangeInput(new TextInput(qtText(form_defaults::currentRange), this)),
      _reportIntervalInput(new TextInput(qtText(form_defaults::reportInterval), this)), _inputs{_deviceIdInput,
                                                                                                _voltageBaseInput,
                                                                                                _voltageRangeInput,
                                                                                                _currentBaseInput,
                                                                                                _currentRangeInput,
                                                                                                _reportIntervalInput},
      _brokerSettings(std::move(settings)), _host(sessionLoop(), static_cast<PumpSink&>(*this), _counters)
{}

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
        _lastCommand = Command::None;
    });
    emit statusChanged();
}

void PumpSimulatorState::_setCommand(Command command)
{
    setState([&] { _lastCommand = command; });
    emit statusChanged();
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
    if (_brokerClient)
        _brokerClient->pump->disconnect();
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
        _brokerClient->pump->disconnect();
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

    if (const auto checked = checkConnect(settings, deviceId, _brokerSettings.settingsFile); !checked)
        return pump.fail(checked.error());
    // The text shown stays what it was ("未连接", or "断开连接" once an
    // earlier session has ended), so this is no status change worth
    // announcing.
    setState([&] {
        _earlierClientEnded = _earlierClientEnded || previousExisted;
        _sessionStatus = SessionStatus::Connecting;
        _lastCommand = Command::None;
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

void PumpSimulatorState::statusSet(const Pump& pump)
{
    switch (pump.sessionStatus()) {
    case SessionStatus::Connected:
        if (pump.lastCommand() == Command::None)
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

void PumpSimulatorState::published(const Pump&, std::string_view record)
{
    _addToHistory(consoleText(record));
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
