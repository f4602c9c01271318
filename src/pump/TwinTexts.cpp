/*
 * Builds the JSON texts of a twin, its records and its acks, by appending to one string reserved
 * up front. Device identifiers, command names and refusal reasons go through appendJsonString,
 * while formatted numbers and state names are put between plain quotes. Both texts take their
 * calendar part from formatUtcSeconds, so their times agree in form.
 */
#include "pump/TwinTexts.h"

#include "telemetry/StatusRecord.h"

#include <charconv>

namespace pump::twin {

namespace {

// Escapes nothing, so key and value must hold no quote, backslash or control character.
void appendMember(std::string& out, std::string_view key, std::string_view value)
{
    out += '"';
    out += key;
    out += "\":\"";
    out += value;
    out += '"';
}

} // namespace

std::string recordJson(std::string_view deviceId, const Reading& r, std::chrono::system_clock::time_point wallTime)
{
    // Ten digits are the most a 32-bit sequence number needs, so to_chars cannot run out of room.
    char seq[16];
    const auto end = std::to_chars(seq, seq + sizeof seq, r.seq).ptr;
    std::string json;
    json.reserve(deviceId.size() + 200);
    json += "{\"deviceId\":";
    appendJsonString(json, deviceId);
    json += ',';
    char timestamp[19];
    formatUtcSeconds(timestamp, std::chrono::floor<std::chrono::seconds>(wallTime).time_since_epoch().count());
    appendMember(json, "timestamp", std::string_view(timestamp, sizeof timestamp));
    json += ',';
    appendMember(json, "voltage", r.voltage);
    json += ',';
    appendMember(json, "current", r.current);
    json += ',';
    appendMember(json, "power", r.power);
    json += ",\"location\":{";
    appendMember(json, "lat", r.latitude);
    json += ',';
    appendMember(json, "lng", r.longitude);
    json += "},";
    appendMember(json, "state", stateName(r.state));
    json += ',';
    appendMember(json, "seq", std::string_view(seq, std::size_t(end - seq)));
    json += '}';
    return json;
}

std::string formatIsoMillis(std::chrono::system_clock::time_point time)
{
    // The calendar is the record's: whole seconds as it writes them, then
    // the milliseconds.
    using namespace std::chrono;
    // Rounding down, not towards zero, keeps the milliseconds within 0 to 999 even before 1970:
    // -0.25 s gives second -1 and 750 ms.
    const auto second = floor<seconds>(time);
    const auto milli = static_cast<unsigned>((floor<milliseconds>(time) - second).count());
    char text[19];
    formatUtcSeconds(text, second.time_since_epoch().count());
    // The date fills indices 0 to 9, so index 10 is the separator before the time.
    text[10] = 'T';
    std::string out(text, sizeof text);
    out += '.';
    out += char('0' + milli / 100);
    out += char('0' + milli / 10 % 10);
    out += char('0' + milli % 10);
    out += 'Z';
    return out;
}

std::string ackJson(std::string_view deviceId, const CommandRequest& command, const Outcome& outcome,
                    std::chrono::system_clock::time_point receivedAt)
{
    std::string json;
    json.reserve(160 + deviceId.size() + command.text.size());
    json += "{\"deviceId\":";
    appendJsonString(json, deviceId);
    // An invalid command without any text has nothing to name, so the member is left out.
    if (command.kind != CommandRequest::Kind::Invalid || !command.text.empty()) {
        json += ",\"command\":";
        appendJsonString(json, command.ackedName());
    }
    // The id is JSON text already; quoting it here would turn a number into a string.
    if (command.idJson) {
        json += ",\"id\":";
        json += *command.idJson;
    }
    json += outcome.accepted ? ",\"accepted\":true" : ",\"accepted\":false";
    // An accepted command says whether it changed anything; a refused one gives its reason further
    // down instead.
    if (outcome.accepted)
        json += outcome.changed ? ",\"changed\":true" : ",\"changed\":false";
    json += ",\"state\":\"";
    json += stateName(outcome.state);
    json += '"';
    if (!outcome.accepted) {
        json += ",\"reason\":";
        appendJsonString(json, outcome.reason);
    }
    if (command.oversizedBytes != 0) {
        json += ",\"bytes\":";
        json += std::to_string(command.oversizedBytes);
    }
    json += ",\"receivedAt\":\"";
    json += formatIsoMillis(receivedAt);
    json += "\"}";
    return json;
}

} // namespace pump::twin
