// Scenario runs of the built program against a real mosquitto and the
// example back end: the verdict and its exit status, shards merged into the
// verdict of one process, a generator starved of CPU, drops, bad files.

#include "loop/manual/ManualEventLoop.h"
#include "support/Files.h"
#include "support/Json.h"
#include "support/Mosquitto.h"
#include "support/Process.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/stat.h>

namespace {

using pump::test::Json;
using pump::test::MosquittoBroker;
using pump::test::Process;
using pump::test::Subscriber;
using pump::test::TemporaryDir;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

// Turns the helpers' pipes (subscribers) while waiting; the programs under
// test run on their own.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s)
{
    static pump::loop::ManualEventLoop loop;
    return pump::test::waitUntil(loop, condition, timeout);
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

Json parsed(const std::string& text)
{
    std::string error;
    Json json = Json::parse(text, &error);
    EXPECT_TRUE(error.empty()) << error << "\n" << text;
    return json;
}

// The programs take the test broker's account from the environment, never
// a developer's own settings file.
void useTestAccount(const TemporaryDir& home)
{
    ::setenv("PUMP_SIMULATOR_BROKER_USER", MosquittoBroker::user, 1);
    ::setenv("PUMP_SIMULATOR_BROKER_PASSWORD", MosquittoBroker::password, 1);
    ::setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
}

// The example back end, answering faults with off after `delay` (or never,
// when silent), then reset.
class Backend
{
public:
    Backend(const MosquittoBroker& broker, const Lines& options)
        : m_process(command(broker, options), Process::Stream::null(), Process::Stream::pipe())
    {
        EXPECT_TRUE(waitUntil([&] {
            m_output += m_process.readOutput();
            return contains(m_output, "listening on pump/status/+\n");
        })) << "the back end did not start";
    }

private:
    static Lines command(const MosquittoBroker& broker, const Lines& options)
    {
        Lines line{PUMP_EXAMPLE_BACKEND, "--port", std::to_string(broker.port())};
        line.insert(line.end(), options.begin(), options.end());
        return line;
    }

    Process m_process;
    std::string m_output;
};

// One run of the program, its output and errors collected while it runs.
class Program
{
public:
    Program(const MosquittoBroker& broker, const Lines& arguments)
        : m_process(command(broker, arguments), Process::Stream::null(), Process::Stream::pipe(),
                    Process::Stream::pipe())
    {}

    pid_t pid() const { return m_process.pid(); }
    void collect()
    {
        output += m_process.readOutput();
        errors += m_process.readErrors();
    }
    // The exit status once it has ended by itself; -1 if it had not by
    // `timeout` (then it is killed) or a signal ended it.
    int finish(std::chrono::milliseconds timeout = 60s)
    {
        const bool ended = waitUntil(
            [&] {
                collect();
                return !m_process.running();
            },
            timeout);
        collect();
        if (!ended) {
            m_process.kill();
            m_process.waitForExit(5s);
            return -1;
        }
        return m_process.exitCode().value_or(-1);
    }
    // The stats lines written so far, as JSON.
    std::vector<Json> statsLines()
    {
        collect();
        std::vector<Json> lines;
        std::size_t start = 0;
        for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
            const std::string line = output.substr(start, end - start);
            if (!line.empty() && line.front() == '{') {
                std::string error;
                Json json = Json::parse(line, &error);
                if (error.empty())
                    lines.push_back(std::move(json));
            }
        }
        return lines;
    }

    std::string output;
    std::string errors;

private:
    static Lines command(const MosquittoBroker& broker, const Lines& arguments)
    {
        Lines line{PUMP_SIMULATOR_BINARY,
                   "--broker-host",
                   "127.0.0.1",
                   "--broker-port",
                   std::to_string(broker.port()),
                   "--stats-format",
                   "json",
                   "--stats-interval",
                   "0.5"};
        line.insert(line.end(), arguments.begin(), arguments.end());
        return line;
    }

    Process m_process;
};

// Every line of standard output one JSON object, as `| jq` needs: no seed,
// table or console line among them, and at least the last stats line.
void expectJsonLinesOnly(const std::string& output)
{
    ASSERT_FALSE(output.empty());
    EXPECT_EQ(output.back(), '\n');
    std::size_t start = 0;
    for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = output.substr(start, end - start);
        std::string error;
        const Json json = Json::parse(line, &error);
        EXPECT_TRUE(error.empty() && json.isObject()) << error << ": " << line;
    }
}

// The device ids that reported a record in `fault`, from a subscription to
// every pump's status topic.
std::set<std::string> faultedPumps(Subscriber& statuses)
{
    std::set<std::string> ids;
    for (const std::string& line : statuses.payloads()) {
        const std::size_t space = line.find(' ');
        if (space == std::string::npos)
            continue;
        std::string error;
        const Json record = Json::parse(line.substr(space + 1), &error);
        if (error.empty() && record["state"].toString() == "fault")
            ids.insert(record["deviceId"].toString());
    }
    return ids;
}

// Four running twins; after a second, every one goes into a dry run, and
// the back end has `within` to answer each with off or reset. The fault
// stage lasts long enough for every `within` to be over before the end.
std::string faultScenario(const std::string& within, const std::string& share = "100%", int pumps = 4)
{
    return "name: e2e\n"
           "pumps: " +
           std::to_string(pumps) +
           "\n"
           "interval: 1\n"
           "seed: 7\n"
           "twin: { start_time: 1, fault_rate: 0, initial_state: running }\n"
           "stages:\n"
           "  - { name: warm, duration: 1500ms }\n"
           "  - { name: faults, duration: 4s, faults: { kind: dry_run, share: " +
           share +
           " } }\n"
           "expect:\n"
           "  - { name: faults answered, after: fault, command: [off, reset], within: " +
           within +
           ", missed: 0% }\n"
           "  - { name: only valid commands, counter: commands_refused, max: 0 }\n";
}

class ScenarioRunTest : public ::testing::Test
{
protected:
    ScenarioRunTest() { useTestAccount(home); }

    std::string write(const std::string& name, const std::string& text)
    {
        const std::string path = (std::filesystem::path(dir.path()) / name).string();
        pump::test::writeFile(path, text);
        return path;
    }
    std::string path(const std::string& name) const { return (std::filesystem::path(dir.path()) / name).string(); }
    Json report(const std::string& name) { return parsed(pump::test::readFile(path(name))); }

    TemporaryDir home;
    TemporaryDir dir;
};

// The back end answers in time, late or never: the verdict, its exit
// status, the failing expectation named in the table with the faults to
// look up, and the figures in the report and the JUnit file. The verdict's
// rules themselves are tested on the manual clock; what only the program
// shows is that the back end's answers reach them. A loaded machine may
// make the generator late enough for an inconclusive run: that is taken
// only when the generator's health is why, and the expectation's own
// result must still follow the back end's answers.
TEST_F(ScenarioRunTest, TheVerdictFollowsTheBackEndsAnswers)
{
    const struct
    {
        const char* what;
        Lines backend;
        int status;
        const char* verdictLine;
        bool answered; // every fault answered, else every one missed
    } cases[] = {
        {"in time", {"--delay", "200ms", "--reset-after", "300ms"}, 0, "verdict: pass (exit 0)", true},
        {"too late", {"--delay", "2500ms", "--reset-after", "300ms"}, 3, "verdict: fail (exit 3)", false},
        {"silent", {"--silent"}, 3, "verdict: fail (exit 3)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MosquittoBroker broker;
        Backend backend(broker, c.backend);
        const std::string scenario = write("e2e.yaml", faultScenario("1500ms"));
        Program run(broker, {"--scenario", scenario, "--report", path("report.json"), "--junit", path("junit.xml")});
        const int status = run.finish();

        // Standard output holds the JSON stats lines alone, for jq; the
        // seed and the verdict table are on standard error.
        EXPECT_TRUE(contains(run.errors, "🎲 孪生种子 7 (--seed 7)\n")) << run.errors;
        expectJsonLinesOnly(run.output);
        const Json r = report("report.json");
        const Json& verdict = r["verdict"];
        const Json& row = verdict["expectations"].at(0);
        if (status == 4 && !verdict["conclusive"].toBool()) {
            // Too slow a generator passes nothing, but fails what the back
            // end failed.
            EXPECT_EQ(row["result"].toString(), c.answered ? "inconclusive" : "fail") << run.errors;
        } else {
            ASSERT_EQ(status, c.status) << run.output << run.errors;
            EXPECT_TRUE(contains(run.errors, c.verdictLine)) << run.errors;
        }

        const Json& reaction = r["reactions"]["faults answered"];
        const int injected = r["counters"]["faults_injected"].toInt();
        EXPECT_EQ(injected, 4) << "every running pump";
        EXPECT_EQ(reaction["answered"].toInt(), c.answered ? injected : 0);
        EXPECT_EQ(reaction["missed"].toInt(), c.answered ? 0 : injected);
        EXPECT_EQ(reaction["ended"].toInt(), 0);
        EXPECT_EQ(r["counters"]["commands_refused"].toInt(), 0);
        EXPECT_TRUE(contains(pump::test::readFile(path("junit.xml")),
                             "<testcase classname=\"e2e\" name=\"faults answered\" time=\""));
        if (c.answered) {
            // Timed on the pump's clock from its first fault record to the
            // off: at least the back end's delay, less the clock's
            // millisecond steps at either end.
            EXPECT_GE(reaction["times"]["minUs"].toDouble(), 199000);
        } else {
            // The failing expectation is named with what it measured, and
            // the faults it missed by device id and wall-clock time.
            const std::size_t at = run.errors.find("faults answered  ");
            ASSERT_NE(at, std::string::npos) << run.errors;
            const std::size_t end = run.errors.find('\n', at);
            const std::string line = run.errors.substr(at, end - at);
            EXPECT_TRUE(contains(line, "4 faults: 0 answered, 4 missed, 0 ended")) << line;
            const std::string below = run.errors.substr(end + 1, run.errors.find('\n', end + 1) - end - 1);
            const Json& first = reaction["noted"].at(0);
            EXPECT_TRUE(contains(below, "missed " + first["deviceId"].toString() + " at " + first["at"].toString()))
                << below;
            EXPECT_TRUE(contains(below, "; 1 more in the report")) << below;
            EXPECT_EQ(reaction["noted"].size(), 4u);
        }
    }
}

// A generator that cannot keep its schedule says nothing about the back
// end: stopped for longer than the punctuality allows, its records go out
// late, and the run is inconclusive even though the back end answered.
TEST_F(ScenarioRunTest, AGeneratorStarvedOfCpuIsInconclusive)
{
    MosquittoBroker broker;
    Backend backend(broker, {"--delay", "200ms", "--reset-after", "300ms"});
    const std::string scenario = write("e2e.yaml", faultScenario("1500ms"));
    Program run(broker, {"--scenario", scenario, "--report", path("report.json")});
    // Once the pumps are under way, stop the process for 1.5 s: every pump
    // misses its schedule by far more than 100 ms.
    ASSERT_TRUE(waitUntil([&] {
        const std::vector<Json> lines = run.statsLines();
        return !lines.empty() && lines.back()["connected"].toInt() == 4;
    })) << run.output;
    std::this_thread::sleep_for(1200ms); // a record or more of each pump on time
    ASSERT_EQ(::kill(run.pid(), SIGSTOP), 0);
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(::kill(run.pid(), SIGCONT), 0);
    ASSERT_EQ(run.finish(), 4) << run.output << run.errors;

    EXPECT_TRUE(contains(run.errors, "verdict: inconclusive (exit 4)")) << run.errors;
    const Json r = report("report.json");
    EXPECT_GT(r["histograms"]["punctuality"]["maxUs"].toDouble(), 1000000) << "over a second late";
    EXPECT_EQ(r["verdict"]["result"].toString(), "inconclusive") << pump::test::readFile(path("report.json"));
}

// With no broker to connect to, the run failed as a run (exit status 1),
// whatever its figures would say; the table says the status the process
// ends with, and so does the report.
TEST_F(ScenarioRunTest, WithTheBrokerDownTheTableStatesTheExitStatus)
{
    MosquittoBroker broker;
    broker.stop();
    const std::string scenario = write("e2e.yaml", faultScenario("1500ms"));
    Program run(broker, {"--scenario", scenario, "--report", path("report.json")});
    ASSERT_EQ(run.finish(), 1) << run.output << run.errors;
    // The table is on standard error: standard output carries the JSON stats.
    EXPECT_TRUE(contains(run.errors, " (exit 1)")) << run.errors;
    EXPECT_FALSE(contains(run.errors, " (exit 4)")) << run.errors;
    EXPECT_EQ(report("report.json")["verdict"]["exitStatus"].toInt(), 1);
}

// A drop that closes the sockets makes the broker publish every dropped
// pump's will; a clean one does not. Either way the pumps come back.
TEST_F(ScenarioRunTest, AbruptDropsFireTheWillsAndCleanOnesDoNot)
{
    const struct
    {
        const char* how;
        int wills;
    } cases[] = {{"abrupt", 3}, {"clean", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        MosquittoBroker broker;
        Subscriber online(broker, "pump/online/#");
        const std::string scenario =
            write("drop.yaml", std::string("name: drops\npumps: 3\ninterval: 1\nseed: 5\n"
                                           "twin: { fault_rate: 0 }\n"
                                           "stages:\n"
                                           "  - { name: up, duration: 1500ms }\n"
                                           "  - { name: storm, duration: 2500ms, drop: { share: 100%, how: ") +
                                   c.how + " } }\n");
        Program run(broker, {"--scenario", scenario, "--report", path("report.json")});
        ASSERT_EQ(run.finish(), 0) << run.output << run.errors;

        // Every pump says offline itself as the run ends; what comes on top
        // are the wills. A message of the test's own marks the end of what
        // the broker had to deliver.
        ASSERT_TRUE(broker.publish("pump/online/marker", "end"));
        ASSERT_TRUE(waitUntil([&] {
            const Lines all = online.payloads();
            return std::find(all.begin(), all.end(), "pump/online/marker end") != all.end();
        }));
        const Lines all = online.payloads();
        const auto offline = std::count_if(all.begin(), all.end(),
                                           [](const std::string& line) { return line.ends_with(" offline"); });
        EXPECT_EQ(offline, 3 + c.wills) << "offline as the run ended, and the wills";
        const Json r = report("report.json");
        EXPECT_GE(r["counters"]["reconnects"].toInt(), 3) << "the dropped pumps came back";
    }
}

// Bad scenario files stop the program before it connects, with exit 2 and
// an error that names the file and the key.
TEST_F(ScenarioRunTest, BadScenarioFilesExitTwoNamingFileAndKey)
{
    MosquittoBroker broker;
    const struct
    {
        const char* what;
        std::string text; // empty: no such file
        const char* mention;
    } cases[] = {
        {"an unknown key", "name: n\npumps: 2\nstages: [{ name: s, duration: 1s }]\nwithin: 3s\n",
         "unknown key \"within\""},
        {"a share out of range",
         "name: n\npumps: 2\nstages: [{ name: s, duration: 1s, drop: { share: 2, how: abrupt } }]\n", "\"share\""},
        {"a bad duration", "name: n\npumps: 2\nstages: [{ name: s, duration: soon }]\n", "\"duration\""},
        {"a reaction without within",
         "name: n\npumps: 2\nstages: [{ name: s, duration: 1s }]\nexpect: [{ name: e, after: fault, command: off }]\n",
         "\"within\""},
        {"a missing file", "", "cannot be read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = c.text.empty() ? path("none.yaml") : write("bad.yaml", c.text);
        Program run(broker, {"--scenario", file, "--report", path("report.json")});
        EXPECT_EQ(run.finish(), 2) << run.output << run.errors;
        EXPECT_TRUE(contains(run.errors, file)) << run.errors;
        EXPECT_TRUE(contains(run.errors, c.mention)) << run.errors;
        EXPECT_FALSE(std::filesystem::exists(path("report.json"))) << "no run, no report";
    }
    EXPECT_EQ(broker.connectionsAccepted(), 0);
}

// A run stopped before it begins (its scenario file a FIFO nobody writes)
// tested nothing: never a pass, and no report.
TEST_F(ScenarioRunTest, ARunStoppedBeforeItBeginsIsNoPass)
{
    MosquittoBroker broker;
    const std::string fifo = path("later.yaml");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Program run(broker, {"--scenario", fifo, "--report", path("report.json")});
    std::this_thread::sleep_for(500ms); // waiting on the FIFO by then
    ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
    EXPECT_EQ(run.finish(10s), 4) << run.output << run.errors;
    EXPECT_FALSE(std::filesystem::exists(path("report.json")));
    EXPECT_EQ(broker.connectionsAccepted(), 0);
}

// Two shards, each with its share of the run's pumps, against one broker
// and back end; and one process running the whole, against another.
class ScenarioShards : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s = new Shared;
        useTestAccount(s->home);
        const std::string scenario = s->file("shards.yaml", faultScenario("2s", "50%", 8));

        MosquittoBroker wholeBroker;
        MosquittoBroker shardBroker;
        Subscriber wholeStatus(wholeBroker, "pump/status/+");
        Subscriber shardStatus(shardBroker, "pump/status/+");
        Backend wholeBackend(wholeBroker, {"--delay", "200ms", "--reset-after", "300ms"});
        Backend shardBackend(shardBroker, {"--delay", "200ms", "--reset-after", "300ms"});

        Program whole(wholeBroker, {"--scenario", scenario, "--report", s->file("whole.json")});
        Program first(shardBroker, {"--scenario", scenario, "--shard", "0/2", "--report", s->file("shard0.json")});
        Program second(shardBroker, {"--scenario", scenario, "--shard", "1/2", "--report", s->file("shard1.json")});
        s->wholeStatus = whole.finish();
        s->shardStatus = {first.finish(), second.finish()};
        s->wholeOutput = whole.output + whole.errors;
        s->shardOutput = first.output + first.errors + second.output + second.errors;
        waitUntil([] { return false; }, 500ms); // the last records reach the subscribers
        s->wholeFaulted = faultedPumps(wholeStatus);
        s->shardFaulted = faultedPumps(shardStatus);
    }
    static void TearDownTestSuite()
    {
        delete s;
        s = nullptr;
    }

    static Process::Result merge(const Lines& arguments)
    {
        Lines command{PUMP_SIMULATOR_BINARY, "merge"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return Process::run(command);
    }

    struct Shared
    {
        std::string file(const std::string& name) const { return (std::filesystem::path(dir.path()) / name).string(); }
        std::string file(const std::string& name, const std::string& text) const
        {
            pump::test::writeFile(file(name), text);
            return file(name);
        }

        TemporaryDir home;
        TemporaryDir dir;
        int wholeStatus = -1;
        std::vector<int> shardStatus;
        std::string wholeOutput;
        std::string shardOutput;
        std::set<std::string> wholeFaulted;
        std::set<std::string> shardFaulted;
    };
    static Shared* s;
};

ScenarioShards::Shared* ScenarioShards::s = nullptr;

TEST_F(ScenarioShards, MergedShardsHitThePumpsOneProcessHitsAndJudgeTheSame)
{
    ASSERT_EQ(s->wholeStatus, 0) << s->wholeOutput;
    ASSERT_EQ(s->shardStatus, (std::vector<int>{0, 0})) << s->shardOutput;

    // Half the pumps, the same ones, whether one process or two ran them.
    EXPECT_EQ(s->wholeFaulted.size(), 4u);
    EXPECT_EQ(s->shardFaulted, s->wholeFaulted);

    const Process::Result merged = merge({s->file("shard1.json"), s->file("shard0.json"), "--json",
                                          s->file("merged.json"), "--junit", s->file("merged.xml")});
    ASSERT_TRUE(merged.succeeded()) << merged.output << merged.errors;
    EXPECT_EQ(merged.output.rfind("2 of 2 shards, 8 pumps, seed 7\n", 0), 0u) << merged.output;
    EXPECT_TRUE(contains(merged.output, "verdict: pass (exit 0)")) << merged.output;

    const Json whole = parsed(pump::test::readFile(s->file("whole.json")));
    const Json sum = parsed(pump::test::readFile(s->file("merged.json")));
    EXPECT_EQ(sum["shards"].size(), 2u);
    // The figures the back end and the stages decide; records published
    // depend on the moment each process stopped, and are left out.
    for (const char* counter : {"pumps", "faults_injected", "faults_answered", "faults_missed", "commands_off",
                                "commands_refused", "connected"}) {
        SCOPED_TRACE(counter);
        EXPECT_EQ(sum["counters"][counter].toInt(-1), whole["counters"][counter].toInt(-2));
    }
    const Json& wholeReaction = whole["reactions"]["faults answered"];
    const Json& sumReaction = sum["reactions"]["faults answered"];
    for (const char* figure : {"faults", "answered", "missed", "ended"})
        EXPECT_EQ(sumReaction[figure].toInt(-1), wholeReaction[figure].toInt(-2)) << figure;
    EXPECT_EQ(sumReaction["times"]["count"].toInt(), 4);
    EXPECT_EQ(sum["verdict"]["result"].toString(), whole["verdict"]["result"].toString());
    EXPECT_TRUE(
        contains(pump::test::readFile(s->file("merged.xml")), "<testcase classname=\"e2e\" name=\"faults answered\""));
}

// A set of shards with one missing or one counted twice is no run: merge
// refuses it with exit 2 and says why, and writes nothing.
TEST_F(ScenarioShards, MergeRefusesAMissingOrADoubledShard)
{
    ASSERT_EQ(s->shardStatus, (std::vector<int>{0, 0})) << s->shardOutput;
    const struct
    {
        const char* what;
        Lines reports;
        const char* why;
    } cases[] = {
        {"a missing shard", {s->file("shard0.json")}, "shard 1/2 is missing"},
        {"a doubled shard",
         {s->file("shard0.json"), s->file("shard1.json"), s->file("shard0.json")},
         "shard 0/2 is counted twice"},
        {"a shard beside the whole run",
         {s->file("shard0.json"), s->file("whole.json")},
         "different numbers of shards"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Lines arguments = c.reports;
        arguments.insert(arguments.end(), {"--json", s->file("refused.json")});
        const Process::Result result = merge(arguments);
        EXPECT_TRUE(result.finished);
        EXPECT_EQ(result.exitCode, std::optional<int>(2)) << result.output << result.errors;
        EXPECT_TRUE(contains(result.errors, c.why)) << result.errors;
        EXPECT_FALSE(std::filesystem::exists(s->file("refused.json")));
    }
}

// A merge stopped while it waits for a report (a FIFO nobody writes yet)
// has judged nothing: never a pass.
TEST_F(ScenarioShards, AMergeStoppedBeforeItJudgesIsNoPass)
{
    const std::string fifo = s->file("later.json");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Process merge({PUMP_SIMULATOR_BINARY, "merge", s->file("shard0.json"), fifo}, Process::Stream::null(),
                  Process::Stream::pipe(), Process::Stream::pipe());
    std::this_thread::sleep_for(500ms); // waiting on the FIFO by then
    merge.terminate();
    ASSERT_TRUE(merge.waitForExit(10s));
    EXPECT_EQ(merge.exitCode(), std::optional<int>(4));
    EXPECT_FALSE(contains(merge.readOutput(), "verdict:"));
    std::filesystem::remove(fifo);
}

} // namespace
