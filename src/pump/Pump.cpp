#include "pump/Pump.h"

#include <chrono>

namespace pump {

namespace {

std::string joined(std::string_view a, std::string_view b)
{
    std::string out;
    out.reserve(a.size() + b.size());
    out += a;
    out += b;
    return out;
}

} // namespace

void Counters::countAck(std::uint64_t micros)
{
    std::size_t bucket = 0;
    while (bucket < kAckBucketMicros.size() && micros > kAckBucketMicros[bucket])
        ++bucket;
    ++ackMicros[bucket];
    ackMicrosSum += micros;
}

Pump::Pump(PumpHost& host, const mqtt::ConnectSettings& settings, std::string_view deviceId,
           const std::string* bindAddress)
    : m_host(host),
      m_session(host.sessions, settings, joined(kClientIdPrefix, deviceId), static_cast<mqtt::SessionObserver&>(*this)),
      m_timer(host.sessions.loop().createTimer([this] { onTimer(); })),
      m_statusTopic(joined(kStatusTopicPrefix, deviceId))
{
    m_session.setBindAddress(bindAddress);
    if (const TwinSettings* twin = host.twin) {
        m_twin = std::make_unique<twin::Pump>(twin->parameters, twin->seed, deviceId, host.now().count());
        // A pump that vanishes without a word is shown offline by the
        // broker.
        m_session.setWill(mqtt::Will{joined(twin->parameters.onlinePrefix, deviceId), "offline", 1, true});
    }
}

Pump::~Pump() = default;

std::string_view Pump::deviceId() const
{
    return std::string_view(m_session.clientId()).substr(kClientIdPrefix.size());
}

std::string Pump::controlTopic() const
{
    return joined(kControlTopicPrefix, deviceId());
}

void Pump::say(std::string_view head, std::string_view tail) const
{
    m_host.sink.line(*this, head, tail);
}

void Pump::setStatus(SessionStatus status, Command command)
{
    m_status = status;
    m_command = command;
    m_host.sink.statusSet(*this);
}

void Pump::connect()
{
    switch (m_session.state()) {
    case mqtt::State::Connecting:
        return m_session.continueConnect();
    case mqtt::State::Connected:
        return;
    default:
        break;
    }
    // The text shown stays what it was, so this is no status worth
    // announcing.
    m_status = SessionStatus::Connecting;
    m_command = Command::None;
    m_session.connect();
}

void Pump::fail(std::string_view error)
{
    m_status = SessionStatus::Connecting;
    m_command = Command::None;
    onConnectFailed(std::string(error));
}

void Pump::disconnect()
{
    m_session.disconnect();
}

void Pump::stopReporting()
{
    m_timer->stop();
    m_grid.cancel();
}

void Pump::stop()
{
    stopReporting();
    const mqtt::State state = m_session.state();
    if (m_twin && state == mqtt::State::Connected)
        publishOnline("offline"); // a clean stop says so before its DISCONNECT
    if (state == mqtt::State::Connected || state == mqtt::State::Connecting)
        m_session.disconnect();
}

void Pump::waitThenAsk(std::chrono::milliseconds delay)
{
    m_grid.cancel();
    m_timer->start(delay);
}

void Pump::onSessionConnected()
{
    Counters& counters = m_host.counters;
    ++counters.connected;
    m_up = true;
    if (m_endedBefore)
        ++counters.reconnects;
    m_endedBefore = true;
    m_host.sink.connected(*this);

    say(console::kConnected);
    if (m_twin)
        publishOnline("online");
    try {
        // A filter that breaks MQTT's rules is refused without a word: the
        // session goes on without commands. A twin takes its commands at
        // least once: each of them is owed an ack.
        m_session.subscribe(controlTopic(), m_twin ? 1 : 0);
    } catch (const mqtt::Error& error) {
        say(console::kUnhandledError, error.what());
    }
    setStatus(SessionStatus::Connected, Command::None);
    // The sink may have ended the session meanwhile.
    if (m_session.state() != mqtt::State::Connected)
        return;
    m_grid.start(m_host.now(), m_host.sink.reportPeriod(*this));
    armReportTimer();
}

void Pump::onConnectFailed(const std::string& error)
{
    m_endedBefore = true;
    ++m_host.counters.connectFailures;
    say(console::kConnectError, error);
    m_session.disconnect(); // "🚫" follows the error
    setStatus(SessionStatus::Failed, Command::None);
    m_host.sink.connectFailed(*this, error);
}

void Pump::onSessionEnded(bool asked)
{
    stopReporting();
    say(console::kDisconnected);
    if (m_up) {
        m_up = false;
        --m_host.counters.connected;
        if (!asked)
            ++m_host.counters.sessionsLost;
    }
    setStatus(SessionStatus::Ended, Command::None);
    m_host.sink.sessionEnded(*this, asked);
}

bool Pump::onAttemptDue()
{
    return m_host.sink.attemptDue(*this);
}

void Pump::onTlsHandshake(bool resumed)
{
    ++(resumed ? m_host.counters.tlsHandshakesResumed : m_host.counters.tlsHandshakesFull);
}

void Pump::onSubscribed(const std::string& filter, bool granted)
{
    // A refusal is not a subscription: saying "subscribed" would report a
    // failure as success.
    say(granted ? console::kSubscribed : console::kSubscriptionRefused, filter);
}

void Pump::onMessage(const mqtt::Message& message)
{
    if (m_twin)
        return onTwinCommand(message);
    // Strict: a malformed or truncated sequence is an error, nothing is
    // replaced. A leading byte-order mark is kept as part of the text.
    if (!isWellFormedUtf8(message.payload)) {
        say(console::kUnhandledError,
            "the payload of a message on \"" + message.topic + "\" is not well-formed UTF-8; the message was ignored");
        return;
    }
    Counters& counters = m_host.counters;
    const Command command = interpretCommand(message.payload);
    ++counters.commands;
    ++(command == Command::On    ? counters.commandsOn
       : command == Command::Off ? counters.commandsOff
                                 : counters.commandsUnknown);
    say(console::kReceived, message.payload);
    setStatus(SessionStatus::Connected, command);
}

void Pump::armReportTimer()
{
    m_timer->start(m_grid.wait(m_host.now()));
}

void Pump::onTimer()
{
    if (!m_grid.isActive())
        return m_host.sink.waitOver(*this);
    // Re-armed first: the tick may stop reporting, which must then stay
    // stopped.
    const bool due = m_grid.due(m_host.now());
    armReportTimer();
    if (!due)
        return;
    try {
        report();
    } catch (const mqtt::Error& error) {
        // Nothing went out, and reporting stops until the next session.
        say(console::kUnhandledError, error.what());
        stopReporting();
    }
}

void Pump::report()
{
    if (m_twin) {
        const TwinSettings& settings = *m_host.twin;
        return publishRecord(m_twin->record(settings.parameters, settings.nominal, deviceId(), m_host.now().count(),
                                            std::chrono::system_clock::now()));
    }
    PumpSink& sink = m_host.sink;
    const SimulationNumbers numbers = sink.simulationNumbers(*this);
    const RecordDraws draws = sink.draws(*this);
    m_host.idJson.clear();
    appendJsonString(m_host.idJson, deviceId());
    m_host.record.clear();
    appendDeviceStatus(m_host.record, m_host.idJson, numbers, draws, m_host.timestamp.now());
    publishRecord(m_host.record);
}

void Pump::publishRecord(std::string_view payload)
{
    m_session.publish(m_statusTopic, payload, 0, false);
    ++m_host.counters.published;
    say(console::kReported, payload);
    m_host.sink.published(*this, payload);
}

void Pump::publishOnline(std::string_view word)
{
    try {
        m_session.publish(joined(m_host.twin->parameters.onlinePrefix, deviceId()), word, 1, true);
    } catch (const mqtt::Error& error) {
        say(console::kUnhandledError, error.what());
    }
}

void Pump::onTwinCommand(const mqtt::Message& message)
{
    const auto started = std::chrono::steady_clock::now();
    const auto receivedAt = std::chrono::system_clock::now();
    const TwinSettings& settings = *m_host.twin;
    Counters& counters = m_host.counters;
    ++counters.commands;
    if (isWellFormedUtf8(message.payload))
        say(console::kReceived, message.payload);
    const twin::Command command = twin::parseCommand(message.payload);
    const twin::Outcome outcome = m_twin->apply(settings.parameters, command, m_host.now().count());
    ++(outcome.accepted ? counters.commandsAccepted : counters.commandsRefused);
    const std::string ack = twin::ackJson(deviceId(), command, outcome, receivedAt);
    // With MQTT 5 the sender may name where its answer goes.
    const bool reply = !message.responseTopic.empty();
    try {
        m_session.publish(reply ? message.responseTopic : joined(settings.parameters.ackPrefix, deviceId()), ack, 1,
                          false, reply ? std::string_view(message.correlationData) : std::string_view());
    } catch (const mqtt::Error& error) {
        say(console::kUnhandledError, error.what());
        return;
    }
    ++counters.acksSent;
    counters.countAck(std::uint64_t(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count()));
    say(console::kAcked, ack);
}

} // namespace pump
