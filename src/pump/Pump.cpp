#include "pump/Pump.h"

#include "pump/TwinRole.h"

#include <chrono>

namespace pump {

// A plain pump: it shows the commands it is given and makes the plain
// record from its user's form.
class PlainRole final : public PumpRole
{
public:
    void command(Pump& pump, const mqtt::Message& message) override;
    void report(Pump& pump) override;
};

namespace {

PlainRole& plainRole()
{
    static PlainRole role;
    return role;
}

} // namespace

Pump::Pump(PumpHost& host, const mqtt::ConnectSettings& settings, std::string_view deviceId,
           const std::string* bindAddress, std::uint32_t slot)
    : m_host(host), m_session(host.sessions, settings, deviceName(kClientIdPrefix, deviceId), *this),
      m_timer(host.sessions.loop().createTimer([this] { onTimer(); })),
      m_statusTopic(deviceName(kStatusTopicPrefix, deviceId)), m_slot(slot)
{
    m_session.setBindAddress(bindAddress);
    if (const TwinSettings* twin = host.twin) {
        m_twin = std::make_unique<TwinRole>(*twin, deviceId, host.now().count());
        // A pump that vanishes without a word is shown offline by the
        // broker.
        m_session.setWill(mqtt::Will{deviceName(twin->parameters.onlinePrefix, deviceId), "offline", 1, true});
    }
}

Pump::~Pump() = default;

PumpRole& Pump::role()
{
    return m_twin ? static_cast<PumpRole&>(*m_twin) : plainRole();
}

const twin::StateMachine* Pump::twinState() const
{
    return m_twin ? &m_twin->machine() : nullptr;
}

const Reaction& Pump::reaction() const
{
    static const Reaction none;
    return m_twin ? m_twin->reaction() : none;
}

std::string_view Pump::deviceId() const
{
    return std::string_view(m_session.clientId()).substr(kClientIdPrefix.size());
}

std::string Pump::controlTopic() const
{
    return deviceName(kControlTopicPrefix, deviceId());
}

void Pump::say(std::string_view head, std::string_view tail) const
{
    m_host.sink.line(*this, head, tail);
}

void Pump::setStatus(SessionStatus status, ShownCommand command)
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
    m_command = ShownCommand::None;
    m_session.connect();
}

void Pump::fail(std::string_view error)
{
    m_status = SessionStatus::Connecting;
    m_command = ShownCommand::None;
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
    if (state == mqtt::State::Connected)
        role().stopping(*this); // a twin says "offline" before its DISCONNECT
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
    PumpRole& role = this->role();
    role.sessionUp(*this);
    try {
        // A filter that breaks MQTT's rules is refused without a word: the
        // session goes on without commands.
        m_session.subscribe(controlTopic(), role.commandQos());
    } catch (const mqtt::Error& error) {
        say(console::kUnhandledError, error.what());
    }
    setStatus(SessionStatus::Connected, ShownCommand::None);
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
    setStatus(SessionStatus::Failed, ShownCommand::None);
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
    setStatus(SessionStatus::Ended, ShownCommand::None);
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
    role().command(*this, message);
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
    role().report(*this);
}

void Pump::publishRecord(std::string_view payload)
{
    m_session.publish(m_statusTopic, payload, 0, false);
    ++m_host.counters.published;
    say(console::kReported, payload);
    m_host.sink.published(*this, payload);
}

bool Pump::injectFault(twin::FaultKind kind)
{
    return m_twin && m_twin->injectFault(*this, kind);
}

std::optional<twin::Outcome> Pump::switchLocally(twin::CommandRequest::Kind kind)
{
    if (!m_twin)
        return std::nullopt;
    return m_twin->switchLocally(*this, kind);
}

void Pump::endReaction()
{
    if (m_twin)
        m_twin->endReaction(*this);
}

void PlainRole::command(Pump& pump, const mqtt::Message& message)
{
    Counters& counters = pump.m_host.counters;
    // Refused unread, and shown only by its start and its size: a payload of
    // megabytes copied into the console line would hold up every pump of the
    // process.
    const CommandPayload check = checkCommandPayload(message.payload);
    if (check == CommandPayload::TooLarge) {
        ++counters.commands;
        ++counters.commandsUnknown;
        pump.say(console::kReceived, oversizedCommandText(message.payload));
        pump.setStatus(SessionStatus::Connected, ShownCommand::Unknown);
        return;
    }
    if (check == CommandPayload::NotUtf8) {
        pump.say(console::kUnhandledError, "the payload of a message on \"" + message.topic +
                                               "\" is not well-formed UTF-8; the message was ignored");
        return;
    }
    const ShownCommand command = interpretCommand(message.payload);
    ++counters.commands;
    ++(command == ShownCommand::On    ? counters.commandsOn
       : command == ShownCommand::Off ? counters.commandsOff
                                      : counters.commandsUnknown);
    pump.say(console::kReceived, message.payload);
    pump.setStatus(SessionStatus::Connected, command);
}

void PlainRole::report(Pump& pump)
{
    PumpHost& host = pump.m_host;
    const SimulationNumbers numbers = host.sink.simulationNumbers(pump);
    const RecordDraws draws = host.sink.draws(pump);
    host.idJson.clear();
    appendJsonString(host.idJson, pump.deviceId());
    host.record.clear();
    appendDeviceStatus(host.record, host.idJson, numbers, draws, host.timestamp.now());
    pump.publishRecord(host.record);
}

} // namespace pump
