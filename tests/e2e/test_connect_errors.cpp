// The built program at start and after a failed connect: the console's
// error line is followed by the broker's address and where it came from, a
// fleet tells each kind of failure once, and the modes without a window stop
// at start when no host is set or an option is mistyped.

#include "support/Files.h"
#include "support/Mosquitto.h"
#include "support/Process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using pump::test::Process;
using Lines = std::vector<std::string>;

std::size_t count(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// No settings of the developer's: no variables, an empty configuration folder.
class ConnectErrors : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const char* name :
             {"PUMP_SIMULATOR_BROKER_HOST", "PUMP_SIMULATOR_BROKER_PORT", "PUMP_SIMULATOR_BROKER_USER",
              "PUMP_SIMULATOR_BROKER_PASSWORD", "PUMP_SIMULATOR_BROKER_TLS"})
            ::unsetenv(name);
        ::setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
    }

    static Process::Result run(Lines arguments)
    {
        arguments.insert(arguments.begin(), PUMP_SIMULATOR_BINARY);
        return Process::run(arguments);
    }

    pump::test::TemporaryDir home;
};

TEST_F(ConnectErrors, HeadlessNamesTheBrokerAndWhereItsAddressCameFromAfterTheErrorLine)
{
    const std::string port = std::to_string(pump::test::freeLoopbackPort()); // nobody listens there
    const Process::Result result = run({"--headless", "--broker-host", "127.0.0.1", "--broker-port", port});
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, std::optional<int>(1)) << result.errors;
    EXPECT_NE(result.output.find("❌ 连接异常: Connection refused\n   broker 127.0.0.1:" + port +
                                 " (host from option --broker-host, port from option --broker-port)\n"),
              std::string::npos)
        << result.output;
}

TEST_F(ConnectErrors, AFleetTellsEachKindOfFailureOnceNotOncePerPump)
{
    const std::string port = std::to_string(pump::test::freeLoopbackPort());
    ::setenv("PUMP_SIMULATOR_BROKER_PORT", port.c_str(), 1);
    const Process::Result result = run({"--fleet", "5", "--broker-host", "127.0.0.1", "--stats-interval", "60"});
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, std::optional<int>(1)) << result.errors;
    EXPECT_EQ(count(result.errors, "connects fail with \"Connection refused\": broker 127.0.0.1:" + port +
                                       " (host from option --broker-host, port from environment variable "
                                       "PUMP_SIMULATOR_BROKER_PORT)\n"),
              1U)
        << result.errors;
}

// Usage errors: exit status 2 before anything connects.
TEST_F(ConnectErrors, ModesWithoutAWindowStopAtStartWithoutAHostOrOnATypo)
{
    const struct
    {
        Lines arguments;
        std::string error;
    } cases[] = {
        {{"--headless"}, "no broker host is configured"},
        {{"--fleet", "2"}, "no broker host is configured"},
        {{"--headles"}, "Did you mean --headless? See --help"},
        {{"--headless", "--twin", "docs/twin.yaml"}, "--twin=docs/twin.yaml"},
        {{"--headless", "--broker-host", "127.0.0.1:18831"}, "--broker-port 18831"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        const Process::Result result = run(c.arguments);
        ASSERT_TRUE(result.finished);
        EXPECT_EQ(result.exitCode, std::optional<int>(2));
        EXPECT_NE(result.errors.find(c.error), std::string::npos) << result.errors;
        EXPECT_EQ(result.output.find("连接异常"), std::string::npos) << result.output;
    }
}

} // namespace
