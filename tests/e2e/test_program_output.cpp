// What the built program does with its standard streams as users pipe
// them: a reader that closes standard output (`| head -1`) ends the run,
// JSON stats leave standard output to JSON lines alone, and the window
// without a desktop says what to run instead of letting Qt abort.

#include "loop/manual/ManualEventLoop.h"
#include "support/Files.h"
#include "support/Json.h"
#include "support/Mosquitto.h"
#include "support/Process.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using pump::test::Json;
using pump::test::MosquittoBroker;
using pump::test::Process;
using pump::test::TemporaryDir;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

// The bound is a safety net against a hang, never what a test asserts on.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s)
{
    static pump::loop::ManualEventLoop loop;
    return pump::test::waitUntil(loop, condition, timeout);
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

class ProgramOutput : public ::testing::Test
{
protected:
    ProgramOutput()
    {
        // The test broker's account, never a developer's own settings file.
        ::setenv("PUMP_SIMULATOR_BROKER_USER", MosquittoBroker::user, 1);
        ::setenv("PUMP_SIMULATOR_BROKER_PASSWORD", MosquittoBroker::password, 1);
        ::setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
    }

    Lines command(const Lines& arguments) const
    {
        Lines line{PUMP_SIMULATOR_BINARY, "--broker-host", "127.0.0.1", "--broker-port", std::to_string(broker.port())};
        line.insert(line.end(), arguments.begin(), arguments.end());
        return line;
    }
    std::string path(const std::string& name) const { return (std::filesystem::path(dir.path()) / name).string(); }

    TemporaryDir home;
    TemporaryDir dir;
    MosquittoBroker broker;
};

// The reader reads the first line and goes: the program ends at once with
// exit status 0, even where its next line would be an hour away.
TEST_F(ProgramOutput, AReaderThatClosesStandardOutputEndsTheRun)
{
    const struct
    {
        const char* what;
        Lines arguments;
    } cases[] = {
        {"fleet", {"--fleet", "3", "--stats-interval", "0.2"}},
        {"twin fleet, next line an hour away", {"--fleet", "3", "--twin", "--stats-interval", "3600"}},
        {"headless", {"--headless"}},
        {"headless twin", {"--headless", "--twin"}},
        {"fleet, JSON stats", {"--fleet", "2", "--stats-format", "json", "--stats-interval", "0.2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Process run(command(c.arguments), Process::Stream::null(), Process::Stream::pipe(), Process::Stream::pipe());
        std::string output;
        ASSERT_TRUE(waitUntil([&] {
            output += run.readOutput();
            return contains(output, "\n");
        })) << output;
        run.closeOutput();
        ASSERT_TRUE(run.waitForExit(20s)) << "still running with nobody reading its output";
        EXPECT_EQ(run.exitCode(), std::optional<int>(0)) << run.readErrors();
    }
}

// A scenario whose reader goes still judges what it ran and writes its
// report: cut short, the verdict is inconclusive (exit 4), never a pass.
TEST_F(ProgramOutput, AScenarioWhoseReaderGoesStillWritesItsReport)
{
    const std::string scenario = path("short.yaml");
    pump::test::writeFile(scenario, "name: cut short\n"
                                    "pumps: 2\n"
                                    "interval: 1\n"
                                    "seed: 3\n"
                                    "stages:\n"
                                    "  - { name: steady, duration: 60m }\n"
                                    "expect:\n"
                                    "  - { name: no refusals, counter: commands_refused, max: 0 }\n");
    Process run(command({"--scenario", scenario, "--report", path("report.json"), "--stats-interval", "0.2"}),
                Process::Stream::null(), Process::Stream::pipe(), Process::Stream::pipe());
    std::string output;
    ASSERT_TRUE(waitUntil([&] {
        output += run.readOutput();
        return contains(output, "\n");
    }));
    run.closeOutput();
    ASSERT_TRUE(run.waitForExit(20s)) << "still running with nobody reading its output";
    EXPECT_EQ(run.exitCode(), std::optional<int>(4)) << run.readErrors();
    std::string error;
    const Json report = Json::parse(pump::test::readFile(path("report.json")), &error);
    EXPECT_TRUE(error.empty()) << error;
    EXPECT_TRUE(report.isObject());
}

// Verbose twins with JSON stats: the seed and every pump's line go to
// standard error, and each line of standard output parses as JSON.
TEST_F(ProgramOutput, JsonStatsLeaveStandardOutputToJsonLines)
{
    Process run(command({"--fleet", "2", "--twin", "--seed", "5", "--verbose", "--stats-format", "json",
                         "--stats-interval", "0.2"}),
                Process::Stream::null(), Process::Stream::pipe(), Process::Stream::pipe());
    std::string output, errors;
    ASSERT_TRUE(waitUntil([&] {
        output += run.readOutput();
        errors += run.readErrors();
        return std::count(output.begin(), output.end(), '\n') >= 3 && contains(errors, "已订阅");
    })) << output
        << errors;
    run.terminate();
    ASSERT_TRUE(run.waitForExit(20s));
    EXPECT_EQ(run.exitCode(), std::optional<int>(0));
    output += run.readOutput();
    errors += run.readErrors();
    EXPECT_TRUE(contains(errors, "🎲 孪生种子 5 (--seed 5)\n")) << errors;
    std::size_t start = 0, lines = 0;
    for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1, ++lines) {
        const std::string line = output.substr(start, end - start);
        std::string error;
        const Json json = Json::parse(line, &error);
        EXPECT_TRUE(error.empty() && json.isObject()) << error << ": " << line;
    }
    EXPECT_EQ(start, output.size()) << "a line without its end";
    EXPECT_GE(lines, 3u);
}

#ifdef PUMP_HAS_WINDOW
// Without DISPLAY and WAYLAND_DISPLAY, and with no display-free Qt
// platform asked for, the window says what to run instead (exit 2) rather
// than letting Qt abort (exit 134) with advice to reinstall.
TEST_F(ProgramOutput, TheWindowWithoutADesktopSaysWhatToRunInstead)
{
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        ::unsetenv(name);
    for (const char* platform : {"", "xcb"}) {
        SCOPED_TRACE(platform);
        if (*platform)
            ::setenv("QT_QPA_PLATFORM", platform, 1);
        const Process::Result result = Process::run(command({}), {}, 30s);
        ASSERT_TRUE(result.finished);
        EXPECT_EQ(result.exitCode, std::optional<int>(2)) << result.errors;
        EXPECT_TRUE(result.output.empty()) << result.output;
        for (const char* way : {"no display was found", "--headless", "--fleet", "xvfb-run"})
            EXPECT_TRUE(contains(result.errors, way)) << way << "\n" << result.errors;
        EXPECT_FALSE(contains(result.errors, "Qt platform plugin")) << result.errors;
    }
    ::unsetenv("QT_QPA_PLATFORM");
}
#endif

} // namespace
