/*
 * Holds the rules for names, topics and payloads that pumps share, and the status text shown to
 * people. The check functions return an empty Expected when all is well and otherwise a text
 * naming the reason. No function here keeps state. Sizes are in bytes, not characters.
 */
#include "pump/Protocol.h"

#include "base/Utf8.h"

#include "broker/MqttTexts.h"

#include <algorithm>
#include <utility>

namespace pump {

std::string deviceName(std::string_view prefix, std::string_view deviceId)
{
    std::string name;
    name.reserve(prefix.size() + deviceId.size());
    name.append(prefix).append(deviceId);
    return name;
}

// The limit applies to prefix and identifier together, because the client identifier is made of
// both.
Expected<void> checkDeviceIdText(std::string_view deviceId)
{
    if (kClientIdPrefix.size() + deviceId.size() > mqtt::kMaxStringBytes)
        return fail("the device identifier cannot be used in the client identifier: it would be longer than " +
                    std::to_string(mqtt::kMaxStringBytes) + " bytes");
    // The characters are checked in the device identifier itself, so that a
    // position counts from its first character.
    return mqtt::checkConnectText("device identifier", deviceId, false);
}

// Runs the checks of checkDeviceIdText() first and adds the rule for topics, so a caller that
// needs both calls only this one.
Expected<void> checkDeviceId(std::string_view deviceId)
{
    if (auto checked = checkDeviceIdText(deviceId); !checked)
        return checked;
    if (deviceId.find_first_of("+#") != std::string_view::npos)
        return fail("the device identifier \"" + std::string(deviceId) +
                    "\" holds an MQTT wildcard (+ or #): its control topic would take commands meant for other "
                    "pumps, and no status record could be published on its status topic");
    return {};
}

Expected<void> checkResponseTopic(std::string_view topic, std::string_view onlinePrefix)
{
    if (topic.find_first_of("+#") != std::string_view::npos)
        return fail("it holds an MQTT wildcard (+ or #), and an ack cannot be published there");
    const std::pair<std::string_view, const char*> reserved[] = {
        {kControlTopicPrefix, "control topics, where it would be taken for a command"},
        {kStatusTopicPrefix, "status topics, where it would be taken for a record"},
        {onlinePrefix, "online topics, where it would be taken for the online state"},
    };
    for (const auto& [prefix, what] : reserved) {
        // Every string starts with an empty prefix, so without the first test an unset
        // onlinePrefix would refuse all topics.
        if (!prefix.empty() && topic.starts_with(prefix))
            return fail("it falls under the pumps' " + std::string(what) + " (" + std::string(prefix) + ")");
    }
    return {};
}

std::string oversizedCommandText(std::string_view payload)
{
    std::size_t shown = std::min(payload.size(), kShownCommandBytes);
    // The cut may fall inside a character; after two bytes of a three-byte one, the loop drops
    // those two. If the payload itself is broken it backs up to before the first bad byte,
    // possibly to nothing, so the message stays valid UTF-8.
    while (shown > 0 && !isWellFormedUtf8(payload.substr(0, shown)))
        --shown;
    std::string text(payload.substr(0, shown));
    text += "… (";
    text += std::to_string(payload.size());
    text += " bytes; a command has at most ";
    text += std::to_string(kMaxCommandBytes);
    text += ", so it was not read)";
    return text;
}

CommandPayload checkCommandPayload(std::string_view payload)
{
    // Size comes first, so an oversized payload is not scanned. Exactly kMaxCommandBytes is still
    // accepted.
    if (payload.size() > kMaxCommandBytes)
        return CommandPayload::TooLarge;
    return isWellFormedUtf8(payload) ? CommandPayload::Readable : CommandPayload::NotUtf8;
}

// Knows only on and off; "reset" is Unknown here, though a twin's parser has a kind for it. It
// never returns None, which stands for no command yet.
ShownCommand interpretCommand(std::string_view text)
{
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    // Only `text` is put in lower case, so `word` has to be given in lower case.
    const auto is = [&](std::string_view word) {
        if (text.size() != word.size())
            return false;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (lower(text[i]) != word[i])
                return false;
        }
        return true;
    };
    if (is("on"))
        return ShownCommand::On;
    if (is("off"))
        return ShownCommand::Off;
    return ShownCommand::Unknown;
}

// `command` matters only while connected and `earlierClientEnded` only while connecting. The views
// point at literals and stay valid.
std::string_view statusText(SessionStatus session, ShownCommand command, bool earlierClientEnded)
{
    switch (session) {
    case SessionStatus::Idle:
        return "未连接";
    case SessionStatus::Connecting:
        return earlierClientEnded ? "断开连接" : "未连接";
    case SessionStatus::Connected:
        switch (command) {
        case ShownCommand::None:
            return "等待指令...";
        case ShownCommand::On:
            return "开机";
        case ShownCommand::Off:
            return "关机";
        case ShownCommand::Unknown:
            return "未知命令";
        }
        // Reached only when `command` holds none of the listed values; the last return then
        // answers as for Idle.
        break;
    case SessionStatus::Failed:
        return "连接异常";
    case SessionStatus::Ended:
        return "断开连接";
    }
    return "未连接";
}

} // namespace pump
