#include "pump/Protocol.h"

#include "broker/MqttTexts.h"

namespace pump {

Expected<void> checkDeviceId(std::string_view deviceId)
{
    std::string clientId(kClientIdPrefix);
    clientId += deviceId;
    if (auto checked = mqtt::checkConnectText("client identifier", clientId, false); !checked)
        return fail("the device identifier cannot be used in the client identifier: " + checked.error());
    if (deviceId.find_first_of("+#") != std::string_view::npos)
        return fail("the device identifier \"" + std::string(deviceId) +
                    "\" holds an MQTT wildcard (+ or #): its control topic would take commands meant for other "
                    "pumps, and no status record could be published on its status topic");
    return {};
}

Command interpretCommand(std::string_view text)
{
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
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
        return Command::On;
    if (is("off"))
        return Command::Off;
    return Command::Unknown;
}

std::string_view statusText(SessionStatus session, Command command, bool earlierClientEnded)
{
    switch (session) {
    case SessionStatus::Idle:
        return "未连接";
    case SessionStatus::Connecting:
        return earlierClientEnded ? "断开连接" : "未连接";
    case SessionStatus::Connected:
        switch (command) {
        case Command::None:
            return "等待指令...";
        case Command::On:
            return "开机";
        case Command::Off:
            return "关机";
        case Command::Unknown:
            return "未知命令";
        }
        break;
    case SessionStatus::Failed:
        return "连接异常";
    case SessionStatus::Ended:
        return "断开连接";
    }
    return "未连接";
}

} // namespace pump
