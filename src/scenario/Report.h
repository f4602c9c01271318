#pragma once

#include "pump/Pump.h"
#include "pump/Stats.h"
#include "scenario/Scenario.h"
#include "telemetry/Histogram.h"

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pump::scenario {

// What one reaction expectation measured. Every fault that began (its
// pump handed its first record in `fault` to the connection) ends up in
// exactly one of the three counts.
struct ReactionFigures
{
    std::uint64_t answered = 0; // a command of the expectation's kinds arrived within `within`
    std::uint64_t missed = 0;   // none had arrived by `within`
    // The fault ended first (a reset that the expectation does not wait
    // for, the run's end) before `within` was up: counted apart, neither
    // answered nor missed.
    std::uint64_t ended = 0;
    telemetry::Histogram times; // the answered faults' reaction times, µs

    std::uint64_t faults() const { return answered + missed + ended; }
    void merge(const ReactionFigures& other);
};

struct StageStart
{
    std::string name;
    Millis atMs = 0; // since the run's start, on the shard's own clock
};

// One stats line's figures: elapsed time, the stage it fell in, and the
// counters by the names of counterNames().
struct SeriesPoint
{
    Millis elapsedMs = 0;
    std::string stage;
    std::map<std::string, std::uint64_t> figures;
};

// What one process of a run did: its pumps, its timeline and its own
// health, which the figures of every shard depend on.
struct ShardRun
{
    std::uint64_t index = 0; // I of --shard I/K; 0 for a run without shards
    std::uint64_t first = 1; // its pumps, first..last of the run's 1..N
    std::uint64_t last = 0;
    std::vector<StageStart> stages;   // the stages that started, in order
    Millis endedMs = 0;               // when the run ended, since its start
    bool complete = false;            // ran to the last stage's end (else stopped early, by SIGTERM)
    std::vector<SeriesPoint> series;  // one per stats line
    std::vector<double> busy;         // the loop's busy share of each stats interval, 0..1
    telemetry::Histogram punctuality; // how late each record was handed to the connection, µs
};

// A run's report, or the sum of the shards' reports of one run. The
// expectations are judged again from these figures wherever a report is
// read (docs/report.md).
struct Report
{
    std::string scenario;     // the scenario's name
    std::string scenarioText; // the scenario file as read: merge judges by the same rules
    std::uint64_t seed = 0;
    std::uint64_t pumps = 0; // the whole run's N, over every shard
    std::int64_t intervalSeconds = 1;
    std::uint64_t shardCount = 1;                           // K of --shard I/K
    std::vector<ShardRun> shards;                           // those this report holds, by index
    std::map<std::string, std::uint64_t> counters;          // by counterNames() name, at the run's end
    std::map<std::string, telemetry::Histogram> histograms; // "ack", "punctuality" (the shards' sum), ...
    std::map<std::string, ReactionFigures> reactions;       // by reaction expectation's name
};

// The stats line's figures by the names of counterNames(), for a report's
// counters and series: the pumps' counters, the process's pumps, the twins
// by state (off, starting, running, stopping, fault), and of a scenario the
// faults the stages injected and those the first reaction expectation
// judged answered or missed.
std::map<std::string, std::uint64_t> statsFigures(const Stats& stats);

} // namespace pump::scenario
