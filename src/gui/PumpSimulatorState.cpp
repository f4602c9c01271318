#include "gui/PumpSimulatorState.h"

#include "telemetry/NumberText.h"
#include "telemetry/Reporting.h"

namespace {
QString unhandledErrorLine(const QString& what)
{
    return pump::consoleText(pump::console::kUnhandledError) + what;
}
} // namespace

// The values one press fixes: its handlers and its report timer keep them,
// whatever is typed into the form afterwards.
struct PumpSimulatorState::Attempt
{
    QString deviceId;
    QString controlTopic;
    QString statusTopic;
    QPointer<pump::MqttClient> client;
};

PumpSimulatorState::PumpSimulatorState(BrokerSettings settings, QObject* parent)
    : QObject(parent),
      _deviceIdInput(new TextInput(pump::form_defaults::deviceId, this)),
      _voltageBaseInput(new TextInput(pump::form_defaults::voltageBase, this)),
      _currentBaseInput(new TextInput(pump::form_defaults::currentBase, this)),
      _voltageRangeInput(new TextInput(pump::form_defaults::voltageRange, this)),
      _currentRangeInput(new TextInput(pump::form_defaults::currentRange, this)),
      _reportIntervalInput(new TextInput(pump::form_defaults::reportInterval, this)),
      _brokerSettings(std::move(settings))
{
}

PumpSimulatorState::~PumpSimulatorState()
{
    dispose();
}

void PumpSimulatorState::log(const QString& line) const
{
    if (m_log)
        m_log(line);
}

void PumpSimulatorState::setState(const std::function<void()>& change)
{
    change();
    if (m_disposing || m_disposed || m_rebuildScheduled)
        return;
    m_rebuildScheduled = true;
    QMetaObject::invokeMethod(this, &PumpSimulatorState::flushRebuild, Qt::QueuedConnection);
}

QString PumpSimulatorState::statusText() const
{
    const std::string_view text = pump::statusText(_sessionStatus, _lastCommand, m_earlierClientEnded);
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

void PumpSimulatorState::_setSessionStatus(pump::SessionStatus status)
{
    setState([&] {
        _sessionStatus = status;
        _lastCommand = pump::Command::None;
    });
    emit statusChanged();
}

void PumpSimulatorState::_setCommand(pump::Command command)
{
    setState([&] { _lastCommand = command; });
    emit statusChanged();
}

void PumpSimulatorState::_addToHistory(const QString& record)
{
    setState([&] { pump::pushReport(_reportHistory, record); });
}

void PumpSimulatorState::flushRebuild()
{
    m_rebuildScheduled = false;
    if (!m_disposing && !m_disposed)
        emit stateChanged();
}

void PumpSimulatorState::dispose()
{
    if (m_disposing || m_disposed)
        return;
    m_disposing = true;
    if (_brokerClient)
        disconnectClient(_brokerClient);
    for (TextInput* input : {_deviceIdInput, _voltageBaseInput, _currentBaseInput, _voltageRangeInput,
                             _currentRangeInput, _reportIntervalInput})
        input->disconnect();
    if (_reportTimer)
        _reportTimer->cancel();
    m_disposing = false;
    m_disposed = true;
}

void PumpSimulatorState::_connectMQTT()
{
    if (m_disposed)
        return;

    const QString deviceId = pump::trimBlanks(_deviceIdInput->text()).toString();
    if (deviceId.isEmpty())
        return;

    auto attempt = std::make_shared<Attempt>();
    attempt->deviceId = deviceId;
    attempt->controlTopic = pump::consoleText(pump::kControlTopicPrefix) + deviceId;
    attempt->statusTopic = pump::consoleText(pump::kStatusTopicPrefix) + deviceId;

    // The previous client goes first; its notification stops its reporting.
    // Disconnecting also cancels a connect it still has under way, so an
    // earlier press never comes back to touch this attempt's state.
    const bool previousExisted = _brokerClient;
    if (pump::MqttClient* previous = _brokerClient) {
        disconnectClient(previous);
        previous->deleteLater();
    }

    auto* client = new pump::MqttClient(_brokerSettings._brokerHost,
                                        QStringLiteral("hydrant_") +
                                            QString::number(QDateTime::currentMSecsSinceEpoch()),
                                        this);
    _brokerClient = client;
    m_currentAttempt = attempt;
    attempt->client = client;
    client->setPort(quint16(_brokerSettings._brokerPort));
    client->setLogging(false);
    client->setKeepAlivePeriod(20);
    client->setProtocolVersion(_brokerSettings._mqttVersion);
    client->setTls(pump::tlsSettings(_brokerSettings));
    connect(client, &pump::MqttClient::disconnected, this, &PumpSimulatorState::_onBrokerDisconnected);
    connect(client, &pump::MqttClient::connected, this, [this, attempt] {
        _onBrokerConnected(attempt);
        finishConnect(attempt);
    });
    connect(client, &pump::MqttClient::subscribed, this, &PumpSimulatorState::_onSubscriptionConfirmed);
    connect(client, &pump::MqttClient::connectFailed, this,
            [this, attempt](const QString& error) { failConnect(attempt, error); });
    if (m_clientSetup)
        m_clientSetup(*client);

    try {
        client->setConnectMessage({pump::consoleText(pump::kClientIdPrefix) + deviceId, _brokerSettings._brokerUser,
                                   _brokerSettings._brokerPassword});
    } catch (const pump::MqttError& error) {
        return failConnect(attempt, pump::errorText(error));
    }
    if (_brokerSettings._brokerHost.isEmpty()) {
        return failConnect(attempt,
                           QStringLiteral("no broker host is configured; set it with --broker-host, the "
                                          "environment variable PUMP_SIMULATOR_BROKER_HOST, or host= in the "
                                          "[broker] section of the settings file (%1)")
                               .arg(_brokerSettings.settingsFile));
    }
    // The text shown stays what it was ("未连接", or "断开连接" after step
    // 3), so this is no status change worth announcing.
    setState([&] {
        m_earlierClientEnded = m_earlierClientEnded || previousExisted;
        _sessionStatus = pump::SessionStatus::Connecting;
        _lastCommand = pump::Command::None;
    });
    client->connectToBroker();
}

// The connect has succeeded: the connected notification has run, and no
// network input has been handled since.
void PumpSimulatorState::finishConnect(const std::shared_ptr<Attempt>& attempt)
{
    if (attempt != m_currentAttempt || m_disposed || !attempt->client ||
        attempt->client->state() != pump::MqttClient::State::Connected)
        return;
    connect(attempt->client, &pump::MqttClient::messageReceived, this, &PumpSimulatorState::_onMessagesReceived);
    startReporting(attempt);
}

void PumpSimulatorState::failConnect(const std::shared_ptr<Attempt>& attempt, const QString& errorText)
{
    if (attempt != m_currentAttempt || m_disposed)
        return;
    log(pump::consoleText(pump::console::kConnectError) + errorText);
    ++m_activity.connectFailures;
    if (attempt->client)
        disconnectClient(attempt->client);
    _setSessionStatus(pump::SessionStatus::Failed);
}

void PumpSimulatorState::disconnectClient(pump::MqttClient* client)
{
    const bool outer = !m_disconnectAsked;
    m_disconnectAsked = true;
    client->disconnect();
    if (outer)
        m_disconnectAsked = false;
}

void PumpSimulatorState::_onBrokerDisconnected()
{
    if (!m_disconnectAsked && _sessionStatus == pump::SessionStatus::Connected)
        ++m_activity.sessionsLost;
    log(pump::consoleText(pump::console::kDisconnected));
    _setSessionStatus(pump::SessionStatus::Ended);
    if (_reportTimer)
        _reportTimer->cancel();
}

void PumpSimulatorState::_onBrokerConnected(const std::shared_ptr<Attempt>& attempt)
{
    log(pump::consoleText(pump::console::kConnected));
    try {
        // A filter that breaks MQTT's rules is refused without a word; the
        // session goes on without commands.
        if (attempt->client)
            attempt->client->subscribe(attempt->controlTopic, 0);
    } catch (const pump::MqttError& error) {
        log(unhandledErrorLine(pump::errorText(error)));
    }
    _setSessionStatus(pump::SessionStatus::Connected);
}

void PumpSimulatorState::_onSubscriptionConfirmed(const QString& topicFilter, bool granted)
{
    // A refusal is not a subscription: saying "subscribed" would report a
    // failure as success.
    log(pump::consoleText(granted ? pump::console::kSubscribed : pump::console::kSubscriptionRefused) + topicFilter);
}

void PumpSimulatorState::_onMessagesReceived(const pump::MqttMessage& message)
{
    // Strict: a malformed or truncated sequence is an error, nothing is
    // replaced. A leading byte-order mark is kept as part of the text.
    const std::string_view bytes(message.payload.constData(), size_t(message.payload.size()));
    if (!pump::isWellFormedUtf8(bytes)) {
        log(unhandledErrorLine(
            QStringLiteral("the payload of a message on \"%1\" is not well-formed UTF-8; the message was ignored")
                .arg(message.topic)));
        return;
    }
    log(pump::consoleText(pump::console::kReceived) + QString::fromUtf8(message.payload));
    const pump::Command command = pump::interpretCommand(bytes);
    ++(command == pump::Command::On    ? m_activity.commandsOn
       : command == pump::Command::Off ? m_activity.commandsOff
                                       : m_activity.commandsUnknown);
    _setCommand(command);
}

void PumpSimulatorState::startReporting(const std::shared_ptr<Attempt>& attempt)
{
    const auto period = pump::reportPeriod(_reportIntervalInput->text());
    // Only one timer ever runs: one still referenced here is stopped first.
    if (pump::ReportTimer* previous = _reportTimer) {
        previous->cancel();
        previous->deleteLater();
    }
    _reportTimer = new pump::ReportTimer(
        period,
        [this, deviceId = attempt->deviceId, statusTopic = attempt->statusTopic] {
            _onReportTick(deviceId, statusTopic);
        },
        this);
}

void PumpSimulatorState::_onReportTick(const QString& deviceId, const QString& statusTopic)
{
    try {
        _report(deviceId, statusTopic);
    } catch (const pump::MqttError& error) {
        // Nothing went out; reporting stops until the next successful connect.
        log(unhandledErrorLine(pump::errorText(error)));
        if (_reportTimer)
            _reportTimer->cancel();
    }
}

QString PumpSimulatorState::_generateDeviceStatus(const QString& deviceId)
{
    const pump::SimulationInputs inputs{_voltageBaseInput->text(), _voltageRangeInput->text(),
                                        _currentBaseInput->text(), _currentRangeInput->text()};
    return pump::generateDeviceStatus(deviceId, inputs, pump::makeUniformSource(), QDateTime::currentDateTimeUtc());
}

namespace {

// One byte per UTF-16 code unit up to 255, two (low byte first) above. The
// record is ASCII in practice, so this is its ASCII bytes.
QByteArray payloadBytes(const QString& text)
{
    QByteArray bytes;
    bytes.reserve(text.size());
    for (const QChar c : text) {
        const char16_t unit = c.unicode();
        bytes.append(static_cast<char>(unit & 0xFF));
        if (unit > 0xFF)
            bytes.append(static_cast<char>(unit >> 8));
    }
    return bytes;
}

} // namespace

void PumpSimulatorState::_report(const QString& deviceId, const QString& topic)
{
    const QString text = _generateDeviceStatus(deviceId);
    if (!_brokerClient)
        throw pump::MqttError("cannot publish to \"" + topic.toStdString() + "\": there is no MQTT client");
    _brokerClient->publish(topic, payloadBytes(text), 0, false);
    ++m_activity.published;
    log(pump::consoleText(pump::console::kReported) + text);
    _addToHistory(text);
}
