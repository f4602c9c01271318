#pragma once

#include "scenario/Report.h"
#include "scenario/ReportJson.h"
#include "scenario/Scenario.h"
#include "scenario/Selection.h"
#include "scenario/Verdict.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pump::scenario::test {

// A run of 100 pumps with one reaction and one counter expectation.
inline const std::string kScenarioText = R"(name: nightly
pumps: 100
interval: 1
seed: 17
twin: { initial_state: running }
stages:
  - { name: steady, duration: 10s }
  - { name: faults, duration: 20s, faults: { kind: dry_run, share: 20% } }
expect:
  - { name: faults answered, after: fault, command: [off, reset], within: 10s, missed: 1%, p99: 3s }
  - { name: only valid commands, counter: commands_refused, max: 0 }
)";

inline Scenario fixtureScenario()
{
    return *parseScenario(kScenarioText, "nightly.yaml");
}

// What one shard of the fixture's run measured. The figures are given by
// the caller so that sums and verdicts show which shard they came from.
struct ShardFigures
{
    std::uint64_t index = 0;
    std::uint64_t count = 1;
    std::uint64_t published = 0;
    std::uint64_t refused = 0;
    std::vector<std::uint64_t> reactionMicros; // one per answered fault
    std::uint64_t missed = 0;
    std::uint64_t ended = 0;
    std::uint64_t unfinished = 0;
    std::vector<NotedFault> noted{}; // in the order the faults began
    // The fault stage's pumps drawn and those that went into a fault.
    std::uint64_t faultsAsked = 20;
    std::uint64_t faultsInjected = 20;
    std::vector<std::uint64_t> lateMicros{100, 2000, 2000, 40'000}; // punctuality
    std::vector<double> busy{0.2, 0.35};
    bool complete = true;
};

inline Report shardReport(const ShardFigures& f)
{
    Report r;
    r.scenario = "nightly";
    r.scenarioText = kScenarioText;
    r.seed = 17;
    r.pumps = 100;
    r.intervalSeconds = 1;
    r.shardCount = f.count;
    ShardRun shard;
    shard.index = f.index;
    const ShardPumps pumps = shardPumps(100, f.index, f.count);
    shard.first = pumps.first;
    shard.last = pumps.last;
    shard.stages = {{"steady", 0}, {"faults", 10'004, f.faultsAsked, f.faultsInjected}};
    shard.endedMs = 30'010;
    shard.complete = f.complete;
    shard.series = {{5000, "steady", {{"published", f.published / 2}, {"connected", 50}}},
                    {30'010, "faults", {{"published", f.published}, {"connected", 50}}}};
    shard.busy = f.busy;
    for (const std::uint64_t late : f.lateMicros)
        shard.punctuality.record(late);
    r.histograms["punctuality"] = shard.punctuality;
    r.shards.push_back(std::move(shard));
    r.counters = {{"published", f.published}, {"commands_refused", f.refused}, {"faults_injected", 10 + f.index}};
    r.histograms["ack"].record(120 + f.index);
    ReactionFigures& reaction = r.reactions["faults answered"];
    for (const std::uint64_t micros : f.reactionMicros)
        reaction.times.record(micros);
    reaction.answered = f.reactionMicros.size();
    reaction.missed = f.missed;
    reaction.ended = f.ended;
    reaction.unfinished = f.unfinished;
    for (const NotedFault& fault : f.noted)
        reaction.note(fault);
    return r;
}

// `n` reaction times spread from `from` to `to` µs.
inline std::vector<std::uint64_t> spread(std::size_t n, std::uint64_t from, std::uint64_t to)
{
    std::vector<std::uint64_t> values;
    for (std::size_t i = 0; i < n; ++i)
        values.push_back(from + (to - from) * i / (n > 1 ? n - 1 : 1));
    return values;
}

} // namespace pump::scenario::test
