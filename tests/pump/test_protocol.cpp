// What a pump makes of commands and identifiers, and what it shows.

#include "pump/Protocol.h"

#include <gtest/gtest.h>

using namespace pump;

namespace {

TEST(PumpProtocol, CommandsIgnoreLetterCaseOnly)
{
    const struct
    {
        std::string_view text;
        Command command;
    } cases[] = {
        {"on", Command::On},         {"ON", Command::On},        {"On", Command::On},
        {"oN", Command::On},         {"off", Command::Off},      {"OFF", Command::Off},
        {"Off", Command::Off},       {" on", Command::Unknown},  {"on ", Command::Unknown},
        {"on\n", Command::Unknown},  {"", Command::Unknown},     {"1", Command::Unknown},
        {"start", Command::Unknown}, {"开机", Command::Unknown}, {"{\"cmd\":\"on\"}", Command::Unknown},
        {"onn", Command::Unknown},   {"of", Command::Unknown},
    };
    for (const auto& c : cases)
        EXPECT_EQ(interpretCommand(c.text), c.command) << c.text;
}

TEST(PumpProtocol, StatusTextsFollowFromTheSessionAndTheLastCommand)
{
    const struct
    {
        SessionStatus session;
        Command command;
        bool earlierClientEnded;
        std::string_view text;
    } cases[] = {
        {SessionStatus::Idle, Command::None, false, "未连接"},
        {SessionStatus::Connecting, Command::None, false, "未连接"},
        {SessionStatus::Connecting, Command::None, true, "断开连接"},
        {SessionStatus::Connected, Command::None, true, "等待指令..."},
        {SessionStatus::Connected, Command::On, false, "开机"},
        {SessionStatus::Connected, Command::Off, false, "关机"},
        {SessionStatus::Connected, Command::Unknown, false, "未知命令"},
        {SessionStatus::Failed, Command::None, true, "连接异常"},
        {SessionStatus::Ended, Command::None, true, "断开连接"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(statusText(c.session, c.command, c.earlierClientEnded), c.text);
}

TEST(PumpProtocol, DeviceIdsThatCanNeverWorkAreNamedWithTheReason)
{
    const struct
    {
        std::string_view id;
        const char* reason; // nullptr: usable
    } cases[] = {
        {"KTV42BD3E008817", nullptr},
        {"a b", nullptr},
        {"site/7", nullptr},
        {"+", "wildcard"},
        {"#", "wildcard"},
        {"a/#", "wildcard"},
        {"a+b", "wildcard"},
        {"a\tb", "control character"},
        {"\x1b", "control character"},
        {"泵", "outside U+0000..U+007F"},
    };
    for (const auto& c : cases) {
        const auto checked = checkDeviceId(c.id);
        if (!c.reason) {
            EXPECT_TRUE(checked) << c.id;
            continue;
        }
        ASSERT_FALSE(checked) << c.id;
        EXPECT_NE(checked.error().find(c.reason), std::string::npos) << checked.error();
    }
}

} // namespace
