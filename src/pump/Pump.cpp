#include "pump/Pump.h"

#include "base/Utf8.h"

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

// A payload as a console line may show it: bounded, and UTF-8.
std::string shownPayload(std::string_view payload)
{
    if (payload.size() > kMaxCommandBytes)
        return oversizedCommandText(payload);
    if (isWellFormedUtf8(payload))
        return std::string(payload);
    return "(" + std::to_string(payload.size()) + " bytes, not UTF-8)";
}

} // namespace

Pump::Pump(PumpHost& host, const mqtt::ConnectSettings& settings, std::string_view deviceId,
           const std::string* bindAddress, std::uint32_t slot)
    : m_host(host), m_session(host.sessions, settings, joined(kClientIdPrefix, deviceId), *this),
      m_timer(host.sessions.loop().createTimer([this] { onTimer(); })),
      m_statusTopic(joined(kStatusTopicPrefix, deviceId)), m_slot(slot)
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

void Pump::abandon()
{
    m_session.abandon();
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
    Counters& counters = m_host.counters;
    // Refused unread, and shown only by its start and its size: a payload of
    // megabytes copied into the console line would hold up every pump of the
    // process.
    if (message.payload.size() > kMaxCommandBytes) {
        ++counters.commands;
        ++counters.commandsUnknown;
        say(console::kReceived, oversizedCommandText(message.payload));
        setStatus(SessionStatus::Connected, Command::Unknown);
        return;
    }
    // Strict: a malformed or truncated sequence is an error, nothing is
    // replaced. A leading byte-order mark is kept as part of the text.
    if (!isWellFormedUtf8(message.payload)) {
        say(console::kUnhandledError,
            "the payload of a message on \"" + message.topic + "\" is not well-formed UTF-8; the message was ignored");
        return;
    }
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
    const auto scheduled = m_grid.nextDue();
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
        return;
    }
    // Once the record is with the connection: building it is part of being
    // late.
    m_host.sink.recordLate(*this, m_host.now() - scheduled);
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
    // Timed as the record goes to the connection: the console line and the
    // sink's work after it are no part of the back end's reaction time.
    const twin::Millis handedAt = m_twin ? m_host.now().count() : 0;
    ++m_host.counters.published;
    say(console::kReported, payload);
    m_host.sink.published(*this, payload);
    if (m_twin && m_reaction.recordHanded(m_twin->state() == twin::PumpState::Fault, handedAt))
        m_host.sink.faultReaction(*this);
}

bool Pump::injectFault(twin::FaultKind kind)
{
    return m_twin && m_twin->inject(m_host.twin->parameters, kind, m_host.now().count());
}

std::optional<twin::Outcome> Pump::switchLocally(twin::Command::Kind kind)
{
    if (!m_twin)
        return std::nullopt;
    twin::Command command;
    command.kind = kind;
    return m_twin->apply(m_host.twin->parameters, command, m_host.now().count());
}

void Pump::endReaction()
{
    if (m_reaction.end(m_host.now().count()))
        m_host.sink.faultReaction(*this);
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
    if (m_retained.alreadyHandled(message.payload, message.retain))
        return say(console::kRetainedSkipped, shownPayload(message.payload));
    const TwinSettings& settings = *m_host.twin;
    Counters& counters = m_host.counters;
    ++counters.commands;
    // An oversized command is refused unread (parseCommand), and neither its
    // ack nor its console line holds more than its start and its size.
    if (message.payload.size() > kMaxCommandBytes)
        say(console::kReceived, oversizedCommandText(message.payload));
    else if (isWellFormedUtf8(message.payload))
        say(console::kReceived, message.payload);
    const twin::Command command = twin::parseCommand(message.payload);
    ++(command.kind == twin::Command::Kind::On    ? counters.commandsOn
       : command.kind == twin::Command::Kind::Off ? counters.commandsOff
                                                  : counters.commandsUnknown);
    const twin::Millis now = m_host.now().count();
    // The answer is timed as it arrives, before the pump acts on it: a
    // reset that ends the fault is still an answer to it.
    bool reacted = m_reaction.commandArrived(command.kind, now);
    const twin::Outcome outcome = m_twin->apply(settings.parameters, command, now);
    if (outcome.state != twin::PumpState::Fault)
        reacted |= m_reaction.end(now);
    ++(outcome.accepted ? counters.commandsAccepted : counters.commandsRefused);
    const std::string ack = twin::ackJson(deviceId(), command, outcome, receivedAt);
    const std::string ackTopic = joined(settings.parameters.ackPrefix, deviceId());
    // With MQTT 5 the sender may name where its answer goes, but not a topic
    // where the answer would reach a pump as a command, a record or its
    // online state: such a topic is refused and the ack goes where it would
    // without one.
    std::string_view replyTo = message.responseTopic;
    if (!replyTo.empty()) {
        if (const auto allowed = checkResponseTopic(replyTo, settings.parameters.onlinePrefix); !allowed) {
            ++counters.responseTopicsRefused;
            say(console::kResponseTopicRefused,
                "\"" + message.responseTopic + "\": " + allowed.error() + "; the ack goes to " + ackTopic);
            replyTo = {};
        }
    }
    const bool reply = !replyTo.empty();
    try {
        m_session.publish(reply ? replyTo : std::string_view(ackTopic), ack, 1, false,
                          reply ? std::string_view(message.correlationData) : std::string_view());
    } catch (const mqtt::Error& error) {
        say(console::kUnhandledError, error.what());
        m_host.sink.twinCommand(*this, command, outcome);
        if (reacted)
            m_host.sink.faultReaction(*this);
        return;
    }
    ++counters.acksSent;
    counters.ack.record(std::uint64_t(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count()));
    say(console::kAcked, ack);
    m_host.sink.twinCommand(*this, command, outcome);
    if (reacted)
        m_host.sink.faultReaction(*this);
}

} // namespace pump
