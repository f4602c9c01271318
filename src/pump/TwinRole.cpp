#include "pump/TwinRole.h"

#include "pump/TwinTexts.h"

#include <chrono>

namespace pump {

namespace {

// A payload as a console line may show it: bounded, and UTF-8.
std::string shownPayload(std::string_view payload, CommandPayload check)
{
    switch (check) {
    case CommandPayload::TooLarge:
        return oversizedCommandText(payload);
    case CommandPayload::NotUtf8:
        return "(" + std::to_string(payload.size()) + " bytes, not UTF-8)";
    case CommandPayload::Readable:
        break;
    }
    return std::string(payload);
}

} // namespace

TwinRole::TwinRole(const TwinSettings& settings, std::string_view deviceId, twin::Millis start)
    : m_machine(settings.parameters, settings.seed, deviceId, start), m_values(settings.seed, deviceId)
{}

int TwinRole::commandQos() const
{
    // A twin takes its commands at least once: each of them is owed an ack.
    return 1;
}

void TwinRole::sessionUp(Pump& pump)
{
    publishOnline(pump, "online");
}

void TwinRole::stopping(Pump& pump)
{
    publishOnline(pump, "offline");
}

void TwinRole::publishOnline(Pump& pump, std::string_view word)
{
    try {
        pump.m_session.publish(deviceName(pump.m_host.twin->parameters.onlinePrefix, pump.deviceId()), word, 1, true);
    } catch (const mqtt::Error& error) {
        pump.say(console::kUnhandledError, error.what());
    }
}

void TwinRole::report(Pump& pump)
{
    const TwinSettings& settings = *pump.m_host.twin;
    const twin::Millis now = pump.m_host.now().count();
    m_machine.advance(settings.parameters, now);
    const twin::Reading reading = m_values.next(settings.parameters, settings.nominal, m_machine.phase(), now);
    pump.publishRecord(twin::recordJson(pump.deviceId(), reading, std::chrono::system_clock::now()));
    // Timed as the record went to the connection: the console line and the
    // sink's work after it are no part of the back end's reaction time, and
    // the loop's clock stands still meanwhile.
    if (m_reaction.recordHanded(reading.state == twin::PumpState::Fault, now))
        pump.m_host.sink.faultReaction(pump);
}

bool TwinRole::injectFault(Pump& pump, twin::FaultKind kind)
{
    return m_machine.inject(pump.m_host.twin->parameters, kind, pump.m_host.now().count());
}

twin::Outcome TwinRole::switchLocally(Pump& pump, twin::CommandRequest::Kind kind)
{
    twin::CommandRequest command;
    command.kind = kind;
    return m_machine.apply(pump.m_host.twin->parameters, command, pump.m_host.now().count());
}

void TwinRole::endReaction(Pump& pump)
{
    if (m_reaction.end(pump.m_host.now().count()))
        pump.m_host.sink.faultReaction(pump);
}

void TwinRole::command(Pump& pump, const mqtt::Message& message)
{
    const auto started = std::chrono::steady_clock::now();
    const auto receivedAt = std::chrono::system_clock::now();
    // Checked and read once; an oversized command is refused unread, and
    // neither its ack nor its console line holds more than its start and
    // its size.
    const twin::CommandRequest command = twin::parseCommandRequest(message.payload);
    if (m_retained.alreadyHandled(message.payload, message.retain))
        return pump.say(console::kRetainedSkipped, shownPayload(message.payload, command.payload));
    const TwinSettings& settings = *pump.m_host.twin;
    Counters& counters = pump.m_host.counters;
    PumpSink& sink = pump.m_host.sink;
    ++counters.commands;
    if (command.payload != CommandPayload::NotUtf8)
        pump.say(console::kReceived, shownPayload(message.payload, command.payload));
    ++(command.kind == twin::CommandRequest::Kind::On    ? counters.commandsOn
       : command.kind == twin::CommandRequest::Kind::Off ? counters.commandsOff
                                                         : counters.commandsUnknown);
    const twin::Millis now = pump.m_host.now().count();
    // The answer is timed as it arrives, before the pump acts on it: a
    // reset that ends the fault is still an answer to it.
    bool reacted = m_reaction.commandArrived(command.kind, now);
    const twin::Outcome outcome = m_machine.apply(settings.parameters, command, now);
    if (outcome.state != twin::PumpState::Fault)
        reacted |= m_reaction.end(now);
    ++(outcome.accepted ? counters.commandsAccepted : counters.commandsRefused);
    const std::string ack = twin::ackJson(pump.deviceId(), command, outcome, receivedAt);
    const std::string ackTopic = deviceName(settings.parameters.ackPrefix, pump.deviceId());
    // With MQTT 5 the sender may name where its answer goes, but not a topic
    // where the answer would reach a pump as a command, a record or its
    // online state: such a topic is refused and the ack goes where it would
    // without one.
    std::string_view replyTo = message.responseTopic;
    if (!replyTo.empty()) {
        if (const auto allowed = checkResponseTopic(replyTo, settings.parameters.onlinePrefix); !allowed) {
            ++counters.responseTopicsRefused;
            pump.say(console::kResponseTopicRefused,
                     "\"" + message.responseTopic + "\": " + allowed.error() + "; the ack goes to " + ackTopic);
            replyTo = {};
        }
    }
    const bool reply = !replyTo.empty();
    bool acked = true;
    try {
        pump.m_session.publish(reply ? replyTo : std::string_view(ackTopic), ack, 1, false,
                               reply ? std::string_view(message.correlationData) : std::string_view());
    } catch (const mqtt::Error& error) {
        pump.say(console::kUnhandledError, error.what());
        acked = false;
    }
    if (acked) {
        ++counters.acksSent;
        counters.ack.record(std::uint64_t(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count()));
        pump.say(console::kAcked, ack);
    }
    sink.twinCommand(pump, command, outcome);
    if (reacted)
        sink.faultReaction(pump);
}

} // namespace pump
