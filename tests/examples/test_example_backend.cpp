// The example back end that the README's CI walk-through runs scenarios
// against: what it sends, to whom and in which order, on a real broker.

#include "loop/manual/ManualEventLoop.h"
#include "support/Mosquitto.h"
#include "support/Process.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using pump::test::MosquittoBroker;
using pump::test::Process;
using pump::test::Subscriber;
using Lines = std::vector<std::string>;

// Turns the helpers' sockets and pipes while waiting; no pump is involved.
bool waitUntil(const std::function<bool()>& condition)
{
    static pump::loop::ManualEventLoop loop;
    return pump::test::waitUntil(loop, condition);
}

// A twin's record, laid out as the pump writes it, in `state`.
std::string record(const char* id, const char* state)
{
    return std::string(R"({"deviceId":")") + id +
           R"(","timestamp":"2026-03-14T08:30:05Z","voltage":"221.3","current":"5.02","power":"1110.9",)"
           R"("location":{"lat":"31.2","lng":"121.4"},"state":")" +
           state + R"(","seq":"7"})";
}

class Backend
{
public:
    Backend(const MosquittoBroker& broker, const Lines& options)
        : m_process(command(broker, options), Process::Stream::null(), Process::Stream::pipe())
    {}

    bool waitForLine(const std::string& line)
    {
        return waitUntil([&] {
            m_output += m_process.readOutput();
            return m_output.find(line + "\n") != std::string::npos;
        });
    }
    // SIGTERM, and the exit status once it has ended.
    int stop()
    {
        m_process.terminate();
        if (!m_process.waitForExit(std::chrono::seconds(5)) || !m_process.exitCode())
            return -1;
        return *m_process.exitCode();
    }

private:
    static Lines command(const MosquittoBroker& broker, const Lines& options)
    {
        // The back end takes its account from the environment, never from
        // its arguments; the child inherits it.
        ::setenv("PUMP_SIMULATOR_BROKER_USER", MosquittoBroker::user, 1);
        ::setenv("PUMP_SIMULATOR_BROKER_PASSWORD", MosquittoBroker::password, 1);
        Lines line{PUMP_EXAMPLE_BACKEND, "--port", std::to_string(broker.port())};
        line.insert(line.end(), options.begin(), options.end());
        return line;
    }

    Process m_process;
    std::string m_output;
};

TEST(ExampleBackend, AnswersEachFaultOnceWithOffThenReset)
{
    MosquittoBroker broker;
    Subscriber control(broker, "pump/control/#");
    Backend backend(broker, {"--delay", "0.2s", "--reset-after", "300ms"});
    ASSERT_TRUE(backend.waitForLine("listening on pump/status/+"));

    ASSERT_TRUE(broker.publish("pump/status/pump-1", record("pump-1", "running")));
    ASSERT_TRUE(broker.publish("pump/status/pump-1", record("pump-1", "fault")));
    ASSERT_TRUE(broker.publish("pump/status/pump-1", record("pump-1", "fault"))); // the same fault, still on
    ASSERT_TRUE(waitUntil([&] { return control.payloads().size() >= 2; }));
    EXPECT_EQ(control.payloads(), (Lines{"pump/control/pump-1 off", "pump/control/pump-1 reset"}));

    // Out of fault and into a new one: answered again. Another pump gets
    // its own answers.
    ASSERT_TRUE(broker.publish("pump/status/pump-1", record("pump-1", "off")));
    ASSERT_TRUE(broker.publish("pump/status/pump-1", record("pump-1", "fault")));
    ASSERT_TRUE(broker.publish("pump/status/pump-2", record("pump-2", "fault")));
    ASSERT_TRUE(waitUntil([&] { return control.payloads().size() >= 6; }));
    const Lines all = control.payloads();
    EXPECT_EQ(std::count(all.begin(), all.end(), "pump/control/pump-1 off"), 2);
    EXPECT_EQ(std::count(all.begin(), all.end(), "pump/control/pump-1 reset"), 2);
    const auto off = std::find(all.rbegin(), all.rend(), "pump/control/pump-2 off");
    const auto reset = std::find(all.rbegin(), all.rend(), "pump/control/pump-2 reset");
    EXPECT_TRUE(off != all.rend() && reset != all.rend() && reset < off) << "reset after off";
    EXPECT_EQ(backend.stop(), 0);
}

TEST(ExampleBackend, SilentSeesFaultsAndNeverAnswers)
{
    MosquittoBroker broker;
    Subscriber control(broker, "pump/control/#");
    Backend backend(broker, {"--silent", "--delay", "0"});
    ASSERT_TRUE(backend.waitForLine("listening on pump/status/+"));
    ASSERT_TRUE(broker.publish("pump/status/pump-1", record("pump-1", "fault")));
    ASSERT_TRUE(backend.waitForLine("fault on pump-1 (silent: no answer)"));
    EXPECT_EQ(backend.stop(), 0);
    // Whatever it had sent would have reached the broker before its
    // DISCONNECT; a message of our own after that marks the end.
    ASSERT_TRUE(broker.publish("pump/control/marker", "end"));
    ASSERT_TRUE(waitUntil([&] { return !control.payloads().empty(); }));
    EXPECT_EQ(control.payloads(), Lines{"pump/control/marker end"});
}

TEST(ExampleBackend, RefusesBadOptionsWithUsage)
{
    for (const Lines& options : {Lines{"--delay", "soon"}, Lines{"--port", "0"}, Lines{"--password", "x"}}) {
        SCOPED_TRACE(options.front() + " " + options.back());
        Lines command{PUMP_EXAMPLE_BACKEND};
        command.insert(command.end(), options.begin(), options.end());
        const Process::Result result = Process::run(command);
        EXPECT_EQ(result.exitCode, std::optional<int>(2));
        EXPECT_NE(result.errors.find("usage: pump-example-backend"), std::string::npos) << result.errors;
    }
}

TEST(ExampleBackend, HelpShowsUsageWithDefaultsAndExitsZero)
{
    const Process::Result result = Process::run({PUMP_EXAMPLE_BACKEND, "--help"});
    EXPECT_EQ(result.exitCode, std::optional<int>(0));
    for (const char* part :
         {"usage: pump-example-backend", "(default 127.0.0.1)", "(default 1883)", "(default 1.5s)", "(default 5s)"})
        EXPECT_NE(result.output.find(part), std::string::npos) << part << "\n" << result.output;
}

} // namespace
