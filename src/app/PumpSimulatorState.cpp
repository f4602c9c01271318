/*
 * Runs the form's broker session: a connect attempt replaces the previous client, and when it
 * succeeds a timer starts whose ticks build a status record, publish it and add it to the history.
 * Incoming commands take the opposite path and change nothing but the status text. The attempt is
 * shared by the callbacks it gives the client, and comparing it with m_currentAttempt tells a late
 * result from a current one. Changes to the visible state go through setState(), which gathers
 * them into one queued stateChanged(). After dispose() no new attempt starts and no further
 * stateChanged() is emitted.
 */
#include "app/PumpSimulatorState.h"

#include "app/Settings.h"
#include "telemetry/NumberText.h"
#include "telemetry/Reporting.h"

#include <QStringDecoder>

// The values one press fixes: its handlers and its report timer keep them,
// whatever is typed into the form afterwards.
struct PumpSimulatorState::Attempt
{
    QString deviceId;
    QString controlTopic;
    QString statusTopic;
    // Does not own the client: the client's onConnected handler holds this attempt, so an owning
    // pointer here would close a cycle. It turns null when the client is deleted, hence the checks
    // before each use.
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
      _statusText(pump::status_text::notConnected),
      _brokerSettings(std::move(settings)),
      m_log(pump::writeConsoleLine),
      m_clock([] { return QDateTime::currentDateTimeUtc(); }),
      m_uniformSourceFactory(pump::makeUniformSource)
{
}

PumpSimulatorState::~PumpSimulatorState()
{
    // Does nothing if dispose() was already called; otherwise the session and the timer are
    // stopped while the members still exist.
    dispose();
}

void PumpSimulatorState::log(const QString& line) const
{
    if (m_log)
        m_log(line);
}

// Applies the change at once but announces it later: a status change and a history entry made in
// the same event lead to one stateChanged(), not two. While disposing, the change is still made
// but no announcement is queued.
void PumpSimulatorState::setState(const std::function<void()>& change)
{
    change();
    if (m_disposing || m_disposed || m_rebuildScheduled)
        return;
    m_rebuildScheduled = true;
    QMetaObject::invokeMethod(this, &PumpSimulatorState::flushRebuild, Qt::QueuedConnection);
}

void PumpSimulatorState::_setStatus(const QString& statusText)
{
    setState([&] { _statusText = statusText; });
    // Emitted directly, without waiting for the queued stateChanged(), and also when the text is
    // the same as before.
    emit statusTextChanged(statusText);
}

void PumpSimulatorState::_addToHistory(const QString& record)
{
    // History has no signal of its own here; listeners learn of the new record through
    // stateChanged().
    setState([&] { pump::pushReport(_reportHistory, record); });
}

void PumpSimulatorState::flushRebuild()
{
    // Cleared before the signal, so that a listener calling setState() from its slot gets another
    // notification queued instead of losing it.
    m_rebuildScheduled = false;
    if (!m_disposing && !m_disposed)
        emit stateChanged();
}

void PumpSimulatorState::dispose()
{
    if (m_disposing || m_disposed)
        return;
    // Set before the client is disconnected: a disconnect notification arriving during that call
    // must not queue a rebuild, and a nested dispose() returns at once.
    m_disposing = true;
    if (_brokerClient)
        _brokerClient->disconnect();
    for (TextInput* input : {_deviceIdInput, _voltageBaseInput, _currentBaseInput, _voltageRangeInput,
                             _currentRangeInput, _reportIntervalInput})
        input->disconnect();
    // Stopped here too, so that this does not depend on the client's disconnect notification
    // having come.
    if (_reportTimer)
        _reportTimer->cancel();
    m_disposing = false;
    m_disposed = true;
}

// A blank device id or a disposed state returns before anything is touched, so a running session
// goes on.
void PumpSimulatorState::_connectMQTT()
{
    if (m_disposed)
        return;

    const QString deviceId = pump::trimBlanks(_deviceIdInput->text()).toString();
    if (deviceId.isEmpty())
        return;

    auto attempt = std::make_shared<Attempt>();
    attempt->deviceId = deviceId;
    // With device id "p7" the topics are pump/control/p7 for commands and pump/status/p7 for
    // reports.
    attempt->controlTopic = QStringLiteral("pump/control/") + deviceId;
    attempt->statusTopic = QStringLiteral("pump/status/") + deviceId;

    // The previous client goes first; its notification stops its reporting.
    // Disconnecting also cancels a connect it still has under way, so an
    // earlier press never comes back to touch this attempt's state.
    if (pump::MqttClient* previous = _brokerClient) {
        previous->disconnect();
        // Deferred deletion, because a handler of the old client may still be on the call stack.
        previous->deleteLater();
    }

    auto* client = new pump::MqttClient(_brokerSettings._brokerHost,
                                        QStringLiteral("hydrant_") +
                                            QString::number(QDateTime::currentMSecsSinceEpoch()),
                                        this);
    _brokerClient = client;
    // From here on, results of earlier attempts fail the comparison in finishConnect() and are
    // dropped.
    m_currentAttempt = attempt;
    attempt->client = client;
    client->setPort(_brokerSettings._brokerPort);
    client->setLogging(false);
    client->setKeepAlivePeriod(20);
    client->onDisconnected = [this] { _onBrokerDisconnected(); };
    client->onConnected = [this, attempt] { _onBrokerConnected(attempt); };
    client->onSubscribed = [this](const QString& filter) { _onSubscriptionConfirmed(filter); };
    // Runs after the defaults above, so it can override them, and before the connect message and
    // the connection itself.
    if (m_clientSetup)
        m_clientSetup(*client);

    try {
        client->setConnectMessage({QStringLiteral("hydrant_client_") + deviceId, _brokerSettings._brokerUser,
                                   _brokerSettings._brokerPassword, true});
    } catch (const pump::MqttError& error) {
        return failConnect(attempt, error.text());
    }
    // Checked once the client exists, so that this failure takes the same path through
    // failConnect() as the others. The previous session has already been ended by then.
    if (_brokerSettings._brokerHost.isEmpty()) {
        return failConnect(attempt,
                           QStringLiteral("no broker host is configured; set it with --broker-host, the "
                                          "environment variable PUMP_SIMULATOR_BROKER_HOST, or host= in the "
                                          "[broker] section of the settings file (%1)")
                               .arg(pump::defaultConfigPath()));
    }
    client->connectToBroker([this, attempt](const std::optional<pump::MqttError>& error) {
        finishConnect(attempt, error);
    });
}

void PumpSimulatorState::finishConnect(const std::shared_ptr<Attempt>& attempt,
                                       const std::optional<pump::MqttError>& error)
{
    // The result may arrive after a newer press, after dispose() or after the client's deletion;
    // in each case it must not alter the present state.
    if (attempt != m_currentAttempt || m_disposed || !attempt->client)
        return;
    if (error)
        return failConnect(attempt, error->text());
    try {
        // No error was given, yet the session is not up: this has its own status text, and
        // reporting does not start.
        if (attempt->client->state() != pump::MqttClient::State::Connected) {
            _setStatus(pump::status_text::connectFailed);
            return;
        }
        connect(attempt->client, &pump::MqttClient::messagesReceived, this,
                &PumpSimulatorState::_onMessagesReceived);
        // Comes after the message handler is attached, so commands are already heard when the
        // first report goes out.
        startReporting(attempt);
    } catch (const pump::MqttError& e) {
        failConnect(attempt, e.text());
    }
}

void PumpSimulatorState::failConnect(const std::shared_ptr<Attempt>& attempt, const QString& errorText)
{
    log(QStringLiteral("❌ 连接异常: ") + errorText);
    if (attempt->client)
        attempt->client->disconnect();
    // Set after the disconnect, so that a "disconnected" status set during that call does not hide
    // the connection error.
    _setStatus(pump::status_text::connectError);
}

void PumpSimulatorState::_onBrokerDisconnected()
{
    log(QStringLiteral("🚫 MQTT 已断开"));
    _setStatus(pump::status_text::disconnected);
    // The cancelled timer stays referenced; startReporting() deletes it at the next successful
    // connect. Nothing here reconnects.
    if (_reportTimer)
        _reportTimer->cancel();
}

void PumpSimulatorState::_onBrokerConnected(const std::shared_ptr<Attempt>& attempt)
{
    log(QStringLiteral("✅ MQTT 连接成功"));
    try {
        // A filter that breaks MQTT's rules is refused without a word; the
        // session goes on without commands.
        if (attempt->client)
            attempt->client->subscribe(attempt->controlTopic, 0);
    } catch (const pump::MqttError& error) {
        log(pump::unhandledErrorLine(error.text()));
    }
    // Outside the try block, so it is shown even if the subscription was refused.
    _setStatus(pump::status_text::waitingForCommand);
}

void PumpSimulatorState::_onSubscriptionConfirmed(const QString& topicFilter)
{
    log(QStringLiteral("📥 已订阅 ") + topicFilter);
}

void PumpSimulatorState::_onMessagesReceived(const QList<pump::MqttMessage>& messages)
{
    if (messages.isEmpty())
        return;
    const pump::MqttMessage& message = messages.first();
    // Strict: a malformed or truncated sequence is an error, nothing is
    // replaced. A leading byte-order mark is kept as part of the text.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless |
                                                     QStringDecoder::Flag::ConvertInitialBom);
    // The decoding happens in the conversion to QString; with auto here, hasError() below would be
    // asked before any byte was decoded.
    const QString text = decoder.decode(message.payload);
    if (decoder.hasError()) {
        log(pump::unhandledErrorLine(
            QStringLiteral("the payload of a message on \"%1\" is not well-formed UTF-8; the message was ignored")
                .arg(message.topic)));
        return;
    }
    log(QStringLiteral("📩 收到消息: ") + text);
    _setStatus(_interpretCommand(text));
}

// Case is ignored but blanks are not: "ON" counts as on, while "on " or "on" with a line break is
// unknown. The result is just a status text; reporting goes on either way.
QString PumpSimulatorState::_interpretCommand(const QString& command)
{
    const QString lower = command.toLower();
    if (lower == u"on")
        return pump::status_text::on;
    if (lower == u"off")
        return pump::status_text::off;
    return pump::status_text::unknownCommand;
}

void PumpSimulatorState::startReporting(const std::shared_ptr<Attempt>& attempt)
{
    // Read once per connect: a new interval typed later takes effect with the next successful
    // connect.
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
    // A failed publish ends here rather than travelling on into the timer that called.
    try {
        _report(deviceId, statusTopic);
    } catch (const pump::MqttError& error) {
        // Nothing went out; reporting stops until the next successful connect.
        log(pump::unhandledErrorLine(error.text()));
        if (_reportTimer)
            _reportTimer->cancel();
    }
}

QString PumpSimulatorState::_generateDeviceStatus(const QString& deviceId)
{
    // Read afresh at every tick, so edits to the bases and ranges show in the next record, unlike
    // the device id and the interval, which stay fixed.
    const pump::SimulationInputs inputs{_voltageBaseInput->text(), _voltageRangeInput->text(),
                                        _currentBaseInput->text(), _currentRangeInput->text()};
    return pump::generateDeviceStatus(deviceId, inputs, m_uniformSourceFactory(), m_clock());
}

namespace {

// One byte per UTF-16 code unit up to 255, two (low byte first) above. The
// record is ASCII in practice, so this is its ASCII bytes.
QByteArray payloadBytes(const QString& text)
{
    QByteArray bytes;
    // A lower bound; units above 255 make the array grow further.
    bytes.reserve(text.size());
    for (const QChar c : text) {
        const char16_t unit = c.unicode();
        // For example, U+0041 gives 41, U+00E9 gives the single byte E9, and U+4E2D gives 2D 4E.
        // Beyond ASCII this is not UTF-8.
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
    // Thrown as MqttError so that _onReportTick() logs it and stops the timer, just as for a
    // failed publish.
    if (!_brokerClient)
        throw pump::MqttError(QStringLiteral("cannot publish to \"%1\": there is no MQTT client").arg(topic));
    _brokerClient->publish(topic, payloadBytes(text), 0, false);
    // Reached only if publish() did not throw, so a record that was refused appears neither in the
    // log as reported nor in the history.
    log(QStringLiteral("📤 上报状态: ") + text);
    _addToHistory(text);
}
