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
        ShownCommand command;
    } cases[] = {
        {"on", ShownCommand::On},         {"ON", ShownCommand::On},        {"On", ShownCommand::On},
        {"oN", ShownCommand::On},         {"off", ShownCommand::Off},      {"OFF", ShownCommand::Off},
        {"Off", ShownCommand::Off},       {" on", ShownCommand::Unknown},  {"on ", ShownCommand::Unknown},
        {"on\n", ShownCommand::Unknown},  {"", ShownCommand::Unknown},     {"1", ShownCommand::Unknown},
        {"start", ShownCommand::Unknown}, {"开机", ShownCommand::Unknown}, {"{\"cmd\":\"on\"}", ShownCommand::Unknown},
        {"onn", ShownCommand::Unknown},   {"of", ShownCommand::Unknown},
    };
    for (const auto& c : cases)
        EXPECT_EQ(interpretCommand(c.text), c.command) << c.text;
}

TEST(PumpProtocol, StatusTextsFollowFromTheSessionAndTheLastCommand)
{
    const struct
    {
        SessionStatus session;
        ShownCommand command;
        bool earlierClientEnded;
        std::string_view text;
    } cases[] = {
        {SessionStatus::Idle, ShownCommand::None, false, "未连接"},
        {SessionStatus::Connecting, ShownCommand::None, false, "未连接"},
        {SessionStatus::Connecting, ShownCommand::None, true, "断开连接"},
        {SessionStatus::Connected, ShownCommand::None, true, "等待指令..."},
        {SessionStatus::Connected, ShownCommand::On, false, "开机"},
        {SessionStatus::Connected, ShownCommand::Off, false, "关机"},
        {SessionStatus::Connected, ShownCommand::Unknown, false, "未知命令"},
        {SessionStatus::Failed, ShownCommand::None, true, "连接异常"},
        {SessionStatus::Ended, ShownCommand::None, true, "断开连接"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(statusText(c.session, c.command, c.earlierClientEnded), c.text);
}

TEST(PumpProtocol, DeviceIdsThatCanNeverWorkAreNamedWithTheReason)
{
    const std::string tooLong(65535, 'x'); // with "hydrant_client_" before it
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
        // A position counts within the device identifier, not within the
        // client identifier that carries it.
        {"a\tb", "character U+0009 at position 2 is a control character"},
        {"\x1b", "character U+001B at position 1 is a control character"},
        {"site/7\x7f", "character U+007F at position 7 is a control character"},
        {"泵", "outside U+0000..U+007F"},
        {tooLong, "longer than 65535 bytes"},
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

// A response topic may not be published to with a wildcard, nor lead into
// any pump's control, status or online topics, whichever pump it names.
TEST(PumpProtocol, ResponseTopicsThatWouldReachPumpsAreRefused)
{
    const struct
    {
        std::string_view topic;
        const char* reason; // nullptr: allowed
    } cases[] = {
        {"backend/replies/42", nullptr},     {"pump/ack/B", nullptr}, // another pump's acks: only read, never obeyed
        {"pump/control", nullptr},                                    // not under "pump/control/"
        {"pump/controls/x", nullptr},        {"pump/control/B", "control topics"},
        {"pump/control/", "control topics"}, {"pump/control/A/x", "control topics"},
        {"pump/status/B", "status topics"},  {"site/online/B", "online topics"},
        {"backend/+/replies", "wildcard"},   {"backend/#", "wildcard"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.topic));
        const auto checked = checkResponseTopic(c.topic, "site/online/");
        if (!c.reason) {
            EXPECT_TRUE(checked);
            continue;
        }
        ASSERT_FALSE(checked);
        EXPECT_NE(checked.error().find(c.reason), std::string::npos) << checked.error();
    }
}

// An oversized command is shown by a bounded start and its size, and the
// start is never cut inside a character or made of bytes that are not UTF-8.
TEST(PumpProtocol, AnOversizedCommandIsShownByItsStartAndSize)
{
    const std::string tail = "… (5000 bytes; a command has at most 4096, so it was not read)";
    std::string threeByteCharacters; // "泵" is three bytes: 64 bytes end inside the 22nd
    while (threeByteCharacters.size() < 4998)
        threeByteCharacters += "泵";
    const struct
    {
        std::string payload;
        std::string shown;
    } cases[] = {
        {std::string(5000, 'a'), std::string(kShownCommandBytes, 'a') + tail},
        {threeByteCharacters + "ab", threeByteCharacters.substr(0, 21 * 3) + tail},
        {"on\xFF" + std::string(4997, 'x'), "on" + tail},
        {std::string(5000, '\0'), std::string(kShownCommandBytes, '\0') + tail},
    };
    for (const auto& c : cases)
        EXPECT_EQ(oversizedCommandText(c.payload), c.shown);
}

} // namespace
