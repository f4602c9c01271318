// A scenario played by a fleet of twins against a real mosquitto, on a
// clock that only the test turns: stage boundaries, the ramp of connects,
// the faults a stage injects, the back end's reactions judged against
// their bounds, drops, and the loop's busy share. The back end here is the
// test itself, sending commands at chosen moments of the pumps' clock.

#include "scenario/ScenarioRun.h"
#include "loop/manual/ManualEventLoop.h"
#include "scenario/Selection.h"
#include "scenario/Verdict.h"
#include "support/Json.h"
#include "support/Mosquitto.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace pump::fleet;
using pump::loop::ManualEventLoop;
using pump::scenario::ScenarioConfig;
using pump::scenario::ScenarioRun;
using pump::test::Json;
using pump::test::MosquittoBroker;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

namespace {

// One process of a scenario run: its fleet of twins, the run, and the stats
// lines it wrote (JSON).
class Harness
{
public:
    Harness(const MosquittoBroker& broker, const std::string& scenarioText, std::uint64_t pumps,
            const std::string& idTemplate = "S{n}")
    {
        auto parsed = pump::scenario::parseScenario(scenarioText, "test.yaml");
        if (!parsed)
            throw std::invalid_argument(parsed.error());
        FleetConfig config;
        config.pumps = {1, pumps};
        config.idTemplate = DeviceIdTemplate::parse(idTemplate).value();
        config.reportPeriod = 1s;
        config.connectRate = 1000;
        config.statsInterval = 5s;
        config.statsFormat = StatsFormat::Json;
        config.broker.host = "127.0.0.1";
        config.broker.port = broker.port();
        config.broker.user = MosquittoBroker::user;
        config.broker.password = MosquittoBroker::password;
        const std::uint64_t seed = parsed->seed.value_or(1);
        config.twin = pump::TwinSettings{};
        config.twin->parameters = parsed->twin;
        config.twin->seed = seed;
        FleetOutput output;
        output.out = [this](std::string_view line) { lines.emplace_back(line); };
        output.error = [this](std::string_view line) { errors.emplace_back(line); };
        fleet = std::make_unique<Fleet>(std::move(config), std::move(output), loop);
        ScenarioConfig scenario;
        scenario.text = scenarioText;
        scenario.runPumps = pumps;
        scenario.seed = seed;
        scenario.wallClockMs = [] { return kWallStartMs; };
        scenario.scenario = std::move(*parsed);
        run = std::make_unique<ScenarioRun>(std::move(scenario), *fleet);
    }

    void start() { ASSERT_TRUE(fleet->start()); }

    // Lets the network do what it has brought, the clock standing still.
    void settle()
    {
        for (int idle = 0; idle < 5;) {
            pump::test::Background::serveAll();
            idle = loop.poll(1ms) ? 0 : idle + 1;
        }
        loop.advance(0ms);
    }
    // Moves the clock to `at` (since the start), stopping at every timer on
    // the way for the network to settle.
    void advanceTo(milliseconds at)
    {
        settle();
        while (loop.now() < at) {
            const milliseconds next = std::min(at, std::max(loop.nextDue().value_or(at), loop.now()));
            loop.advance(next - loop.now());
            settle();
        }
    }
    bool waitFor(const std::function<bool()>& condition) { return pump::test::waitUntil(loop, condition); }
    // Until `pumps` sessions are up: the clock moves a millisecond at a time
    // whenever the connect rate holds the next connect back.
    bool connectAll(std::uint64_t pumps)
    {
        for (int step = 0; step < 2000; ++step) {
            if (pump::test::waitUntil(
                    loop, [&] { return stats().counters.connected == pumps; }, 20ms))
                return true;
            loop.advance(1ms);
        }
        return false;
    }

    const pump::Stats& stats() { return fleet->stats(); }
    pump::Pump& pump(std::uint32_t number) { return fleet->pumpAt(number - 1); }

    // The stats lines as JSON objects.
    std::vector<Json> statsLines() const
    {
        std::vector<Json> out;
        for (const std::string& line : lines) {
            std::string error;
            Json json = Json::parse(line, &error);
            if (error.empty() && json.contains("stage"))
                out.push_back(std::move(json));
        }
        return out;
    }

    // The wall clock as the run starts: 2026-12-18T09:30:00.000Z.
    static constexpr std::int64_t kWallStartMs = 1'797'586'200'000;

    ManualEventLoop loop;
    std::vector<std::string> lines;
    std::vector<std::string> errors;
    std::unique_ptr<Fleet> fleet;
    std::unique_ptr<ScenarioRun> run;
};

std::vector<std::string> stageNames(const pump::scenario::ShardRun& shard)
{
    std::vector<std::string> names;
    for (const auto& s : shard.stages)
        names.push_back(s.name + "@" + std::to_string(s.atMs));
    return names;
}

// Stages follow each other on the run's clock; the connects follow the
// ramp's whole pumps (one a second for 10 pumps over 10 s) and no earlier;
// a stage's faults hit the drawn pumps at its start; the run ends after the
// last stage, with its figures taken before the pumps disconnect.
TEST(ScenarioRun, StagesRampAndFaultsKeepTheirTimes)
{
    MosquittoBroker broker;
    Harness h(broker, R"(name: timing
seed: 5
twin: { initial_state: running }
stages:
  - { name: ramp, duration: 10s, connected: 100% }
  - { name: hold, duration: 5s }
  - { name: faults, duration: 5s, faults: { kind: dry_run, share: 50% } }
)",
              10);
    h.start();
    // Its length before anything else.
    ASSERT_FALSE(h.lines.empty());
    EXPECT_EQ(h.lines[0], "🎬 场景 timing  泵 10  代理 127.0.0.1:" + std::to_string(broker.port()) +
                              "  阶段 1 ramp 10s, 2 hold 5s, 3 faults 5s  共 20s");
    for (std::uint64_t k = 0; k <= 10; ++k) {
        SCOPED_TRACE(k);
        if (k > 0) {
            h.advanceTo(milliseconds(k * 1000 - 1));
            EXPECT_EQ(h.stats().counters.connected, k - 1) << "not before its turn";
            h.advanceTo(milliseconds(k * 1000));
        }
        ASSERT_TRUE(h.waitFor([&] { return h.stats().counters.connected == k; }));
    }

    h.advanceTo(15s);
    std::set<std::string> hit;
    for (std::uint32_t n = 1; n <= 10; ++n)
        if (pump::scenario::isHit(5, "faults", pump::scenario::Action::Faults, h.pump(n).deviceId(), 0.5))
            hit.insert(std::string(h.pump(n).deviceId()));
    ASSERT_FALSE(hit.empty());
    ASSERT_LT(hit.size(), 10u);
    std::set<std::string> inFault;
    for (std::uint32_t n = 1; n <= 10; ++n)
        if (h.pump(n).twinState()->state() == pump::twin::PumpState::Fault)
            inFault.insert(std::string(h.pump(n).deviceId()));
    EXPECT_EQ(inFault, hit);
    EXPECT_EQ(h.stats().scenario->faultsInjected, hit.size());

    h.advanceTo(20s);
    const pump::scenario::Report report = h.run->report();
    ASSERT_EQ(report.shards.size(), 1u);
    const pump::scenario::ShardRun& shard = report.shards[0];
    EXPECT_EQ(stageNames(shard), (std::vector<std::string>{"ramp@0", "hold@10000", "faults@15000"}));
    EXPECT_EQ(shard.stages[2].faultsAsked, hit.size());
    EXPECT_EQ(shard.stages[2].faultsInjected, hit.size());
    EXPECT_FALSE(shard.stages[1].faultsAsked) << "a stage without faults asks none";
    EXPECT_TRUE(h.errors.empty()) << h.errors.front();
    EXPECT_TRUE(shard.complete);
    EXPECT_EQ(shard.endedMs, 20'000);
    EXPECT_EQ(report.counters.at("connected"), 10u) << "as the run ended, not after the pumps left";
    EXPECT_EQ(report.counters.at("faults_injected"), hit.size());
    EXPECT_EQ(report.counters.at("pumps_fault"), hit.size());

    // A stats line every 5 s and a last one, each in the stage it fell in.
    std::vector<std::string> progress;
    for (const Json& line : h.statsLines())
        progress.push_back(std::to_string(line["stageNumber"].toInt()) + "/" +
                           std::to_string(line["stageCount"].toInt()) + " " + line["stage"].toString() + " " +
                           std::to_string(int(line["stageElapsed"].toDouble())) + "/" +
                           std::to_string(int(line["stageDuration"].toDouble())) + " left " +
                           std::to_string(int(line["runLeft"].toDouble())));
    // At a boundary the next stage has begun; the last line comes as the
    // run ends, at the last stage's end.
    EXPECT_EQ(progress, (std::vector<std::string>{"1/3 ramp 5/10 left 15", "2/3 hold 0/5 left 10",
                                                  "3/3 faults 0/5 left 5", "3/3 faults 5/5 left 0"}));
    ASSERT_EQ(shard.series.size(), 4u);
    EXPECT_EQ(shard.series[1].elapsedMs, 10'000);
    EXPECT_EQ(shard.series[2].figures.at("connected"), 10u);
    EXPECT_EQ(shard.series[3].elapsedMs, 20'000);
}

// Each reaction expectation judges each fault with its own kinds and
// bound, on the pumps' clock: the time runs from each pump's first record in
// fault (a second after it connected) to the command's arrival.
TEST(ScenarioRun, ReactionsAreJudgedByEachExpectationsKindsAndBound)
{
    MosquittoBroker broker;
    Harness h(broker, R"(name: reactions
seed: 3
twin: { initial_state: running }
stages:
  - { name: faults, duration: 20s, faults: { kind: over_current, share: 100% } }
expect:
  - { name: off in 3s, after: fault, command: off, within: 3s }
  - { name: off or reset in 3s, after: fault, command: [off, reset], within: 3s }
  - { name: reset in 15s, after: fault, command: reset, within: 15s, p99: 2s }
)",
              4, "R{n}");
    const std::int64_t runStart = h.loop.now().count();
    h.start();
    ASSERT_TRUE(h.connectAll(4));
    h.advanceTo(h.loop.now() + 1s);
    ASSERT_EQ(h.stats().counters.published, 4u);
    std::int64_t latest = 0;
    for (std::uint32_t n = 1; n <= 4; ++n) {
        ASSERT_TRUE(h.pump(n).reaction().open()) << n;
        latest = std::max(latest, h.pump(n).reaction().start());
    }
    // `after` the start of pump n's fault.
    const auto at = [&](std::uint32_t n, std::int64_t after) {
        return milliseconds(h.pump(n).reaction().start() + after);
    };
    const auto send = [&](std::uint32_t n, std::int64_t after, const std::string& command) {
        h.advanceTo(at(n, after));
        const std::uint64_t acks = h.stats().counters.acksSent;
        ASSERT_TRUE(broker.publish("pump/control/R" + std::to_string(n), command));
        ASSERT_TRUE(h.waitFor([&] { return h.stats().counters.acksSent == acks + 1; }));
    };
    send(2, 500, "reset"); // ends the fault; not what "off in 3s" waits for
    send(1, 2500, "off");
    send(4, 3000, "off");   // at the bound itself: still within
    send(4, 3001, "reset"); // too late for 3 s, within 15 s
    // Pump 3 hears nothing.

    h.advanceTo(milliseconds(latest + 3001));
    {
        // The 3 s expectations have judged every fault; the 15 s one only
        // those that had its answer.
        const auto& r = h.stats().scenario->reactions;
        ASSERT_EQ(r.size(), 3u);
        EXPECT_EQ(std::tuple(r[0].answered, r[0].missed, r[0].ended), std::tuple(2u, 1u, 1u));
        EXPECT_EQ(std::tuple(r[1].answered, r[1].missed, r[1].ended), std::tuple(3u, 1u, 0u));
        EXPECT_EQ(std::tuple(r[2].answered, r[2].missed, r[2].ended), std::tuple(2u, 0u, 0u));
        EXPECT_EQ(h.stats().scenario->faultsAnswered, 2u) << "the first expectation's";
        EXPECT_EQ(h.stats().scenario->faultsMissed, 1u);
    }
    h.advanceTo(std::min(at(1, 15'000), at(3, 15'000)));
    EXPECT_EQ(h.stats().scenario->reactions[2].missed, 0u) << "15 s are not over yet";
    h.advanceTo(std::max(at(1, 15'001), at(3, 15'001)));
    EXPECT_EQ(h.stats().scenario->reactions[2].missed, 2u) << "pump 1 (off only) and pump 3";

    h.advanceTo(20s);
    const pump::scenario::Report report = h.run->report();
    const auto& off = report.reactions.at("off in 3s");
    EXPECT_EQ(off.times.min(), 2'500'000u);
    EXPECT_EQ(off.times.max(), 3'000'000u);
    const auto& either = report.reactions.at("off or reset in 3s");
    EXPECT_EQ(either.times.count(), 3u);
    EXPECT_EQ(either.times.min(), 500'000u);
    const auto& reset = report.reactions.at("reset in 15s");
    EXPECT_EQ(reset.times.min(), 500'000u);
    EXPECT_EQ(reset.times.max(), 3'001'000u);

    // Each expectation names its missed, ended and slow faults by device id
    // and the wall-clock time the fault began, earliest first.
    using pump::scenario::NotedFault;
    const auto noted = [&](std::uint32_t n, NotedFault::Outcome outcome, std::int64_t after) {
        return NotedFault{"R" + std::to_string(n), Harness::kWallStartMs + h.pump(n).reaction().start() - runStart,
                          outcome, after};
    };
    const auto sorted = [](std::vector<NotedFault> faults) {
        std::sort(faults.begin(), faults.end());
        return faults;
    };
    EXPECT_EQ(off.noted, sorted({noted(2, NotedFault::Outcome::Ended, 0), noted(3, NotedFault::Outcome::Missed, 0)}));
    EXPECT_EQ(either.noted, sorted({noted(3, NotedFault::Outcome::Missed, 0)}));
    // Answered later than its p99 bound: slow.
    EXPECT_EQ(reset.noted, sorted({noted(1, NotedFault::Outcome::Missed, 0), noted(3, NotedFault::Outcome::Missed, 0),
                                   noted(4, NotedFault::Outcome::Slow, 3001)}));
}

// Commands that come after every expectation has judged a fault (a late
// off, an on, the reset that ends it) belong to that fault: it stays one
// fault, missed once, and only the pump's next fault is a new one.
TEST(ScenarioRun, LateCommandsDoNotMakeAJudgedFaultANewOne)
{
    MosquittoBroker broker;
    Harness h(broker, R"(name: late
seed: 3
twin: { initial_state: running, start_time: 1 }
stages:
  - { name: faults, duration: 6s, faults: { kind: dry_run, share: 100% } }
  - { name: again, duration: 4s, faults: { kind: dry_run, share: 100% } }
expect:
  - { name: off in 1s, after: fault, command: off, within: 1s }
)",
              1, "L{n}");
    h.start();
    ASSERT_TRUE(h.connectAll(1));
    h.advanceTo(h.loop.now() + 1s);
    ASSERT_TRUE(h.pump(1).reaction().open());
    const std::int64_t start = h.pump(1).reaction().start();
    const auto send = [&](std::int64_t after, const std::string& command) {
        h.advanceTo(milliseconds(start + after));
        const std::uint64_t acks = h.stats().counters.acksSent;
        ASSERT_TRUE(broker.publish("pump/control/L1", command));
        ASSERT_TRUE(h.waitFor([&] { return h.stats().counters.acksSent == acks + 1; }));
    };
    send(1500, "off"); // missed at 1 s; the pump stays in fault
    send(1700, "on");
    send(2000, "reset"); // ends it
    const auto& r = h.stats().scenario->reactions.at(0);
    EXPECT_EQ(std::tuple(r.answered, r.missed, r.ended), std::tuple(0u, 1u, 0u));
    EXPECT_EQ(h.stats().scenario->faultsMissed, 1u);

    // Running again by the next stage, whose fault is a fault of its own,
    // answered in time.
    send(2100, "on");
    h.advanceTo(6s + 1s);
    ASSERT_TRUE(h.pump(1).reaction().open());
    ASSERT_NE(h.pump(1).reaction().start(), start);
    const std::int64_t second = h.pump(1).reaction().start();
    h.advanceTo(milliseconds(second + 200));
    const std::uint64_t acks = h.stats().counters.acksSent;
    ASSERT_TRUE(broker.publish("pump/control/L1", "off"));
    ASSERT_TRUE(h.waitFor([&] { return h.stats().counters.acksSent == acks + 1; }));
    const auto& after = h.stats().scenario->reactions.at(0);
    EXPECT_EQ(std::tuple(after.answered, after.missed, after.ended), std::tuple(1u, 1u, 0u));
}

// The run's end ends the faults still open: one whose bound is not over is
// unfinished (never judged: the back end still had time), one whose bound
// is over was missed already.
TEST(ScenarioRun, TheRunsEndEndsOpenFaults)
{
    MosquittoBroker broker;
    Harness h(broker, R"(name: end
seed: 3
twin: { initial_state: running }
stages:
  - { name: faults, duration: 5s, faults: { kind: dry_run, share: 100% } }
expect:
  - { name: quick, after: fault, command: off, within: 2s }
  - { name: slow, after: fault, command: off, within: 10s }
)",
              2);
    h.start();
    ASSERT_TRUE(h.connectAll(2));
    h.advanceTo(5s);
    const pump::scenario::Report report = h.run->report();
    EXPECT_EQ(report.reactions.at("quick").missed, 2u);
    EXPECT_EQ(report.reactions.at("quick").ended, 0u);
    EXPECT_EQ(report.reactions.at("slow").missed, 0u);
    EXPECT_EQ(report.reactions.at("slow").ended, 0u);
    EXPECT_EQ(report.reactions.at("slow").unfinished, 2u);
    EXPECT_TRUE(report.reactions.at("slow").noted.empty());
    EXPECT_TRUE(report.shards[0].complete);
}

// Faults only hit running pumps: a fault stage that finds none (the twins
// start off) says so as it starts, the report keeps what it asked and what
// it injected, and the expectation that had nothing to judge makes the run
// inconclusive, not failed: the back end was never tested.
TEST(ScenarioRun, AFaultStageThatHitsNoRunningPumpSaysSo)
{
    MosquittoBroker broker;
    const std::string text = R"(name: off
seed: 3
stages:
  - { name: warm, duration: 2s }
  - { name: dry-run, duration: 5s, faults: { kind: dry_run, share: 100% } }
expect:
  - { name: faults answered, after: fault, command: off, within: 2s }
)";
    Harness h(broker, text, 3);
    h.start();
    ASSERT_TRUE(h.connectAll(3));
    h.advanceTo(2s);
    EXPECT_EQ(h.errors, std::vector<std::string>{"stage \"dry-run\": faults asked of 3 pumps, 0 injected: faults only "
                                                 "hit running pumps (twin: { initial_state: running } starts them "
                                                 "running)"});
    h.advanceTo(7s);
    const pump::scenario::Report report = h.run->report();
    EXPECT_EQ(report.shards[0].stages[1].faultsAsked, 3u);
    EXPECT_EQ(report.shards[0].stages[1].faultsInjected, 0u);
    const pump::scenario::Judgement j = pump::scenario::judge(h.run->config().scenario, report);
    EXPECT_EQ(j.exitStatus, pump::scenario::kExitInconclusive);
    EXPECT_EQ(j.verdicts[0].why, "no fault was timed (the stages put 0 of the 3 pumps they drew into a fault: faults "
                                 "only hit running pumps)");
}

// A drop ends the sessions of the drawn pumps at its stage's start: abrupt
// ones without DISCONNECT, so the broker publishes their wills ("offline"),
// clean ones with it, so it does not. Either way they come back at once.
TEST(ScenarioRun, AbruptDropsFireTheWillsAndCleanOnesDoNot)
{
    for (const std::string how : {"abrupt", "clean"}) {
        SCOPED_TRACE(how);
        MosquittoBroker broker;
        pump::test::Subscriber online(broker, "pump/online/#");
        Harness h(broker,
                  R"(name: drops
seed: 9
stages:
  - { name: up, duration: 2s }
  - { name: storm, duration: 3s, drop: { share: 50%, how: )" +
                      how +
                      R"( } }
)",
                  8, "D{n}");
        h.start();
        ASSERT_TRUE(h.connectAll(8));
        ASSERT_TRUE(h.waitFor([&] { return online.payloads().size() >= 8; }));
        std::set<std::string> drawn;
        for (std::uint32_t n = 1; n <= 8; ++n)
            if (pump::scenario::isHit(9, "storm", pump::scenario::Action::Drop, h.pump(n).deviceId(), 0.5))
                drawn.insert("pump/online/" + std::string(h.pump(n).deviceId()) + " offline");
        ASSERT_FALSE(drawn.empty());

        h.advanceTo(2s);
        // Back at once: connected again without waiting for a backoff.
        ASSERT_TRUE(h.waitFor([&] { return h.stats().counters.reconnects == drawn.size(); }));
        EXPECT_EQ(h.stats().counters.connected, 8u);
        EXPECT_EQ(h.stats().counters.sessionsLost, how == "abrupt" ? drawn.size() : 0u);
        // Everything the broker had to say has come once the pumps say
        // "online" again.
        ASSERT_TRUE(h.waitFor([&] {
            const auto all = online.payloads();
            return std::count_if(all.begin(), all.end(), [](const std::string& m) { return m.ends_with(" online"); }) ==
                   std::ptrdiff_t(8 + drawn.size());
        }));
        std::set<std::string> offline;
        for (const std::string& m : online.payloads())
            if (m.ends_with(" offline"))
                offline.insert(m);
        EXPECT_EQ(offline, how == "abrupt" ? drawn : std::set<std::string>{});
        h.fleet->stop();
    }
}

// The loop's busy share per stats interval, from its idle time; a last
// interval shorter than half an interval joins the one before it.
TEST(ScenarioRun, TheBusyShareIsTakenPerStatsInterval)
{
    MosquittoBroker broker;
    Harness h(broker, R"(name: busy
stages:
  - { name: only, duration: 11s }
)",
              1);
    h.loop.setIdleTime(0us);
    h.start();
    h.loop.setIdleTime(4'000'000us); // 1 s of 5 busy
    h.advanceTo(5s);
    h.loop.setIdleTime(4'500'000us); // 4.5 s of 5 busy
    h.advanceTo(10s);
    h.loop.setIdleTime(4'700'000us); // the last second: 0.8 s busy
    h.advanceTo(11s);
    const pump::scenario::Report report = h.run->report();
    ASSERT_EQ(report.shards[0].busy.size(), 2u);
    EXPECT_DOUBLE_EQ(report.shards[0].busy[0], 0.2);
    EXPECT_DOUBLE_EQ(report.shards[0].busy[1], (0.9 * 5 + 0.8 * 1) / 6);
    const auto lines = h.statsLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_DOUBLE_EQ(lines[1]["busy"].toDouble(), 0.9);
}

} // namespace
