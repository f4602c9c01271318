#pragma once

#include "pump/Pump.h"
#include "pump/Stats.h"
#include "scenario/Scenario.h"
#include "telemetry/Histogram.h"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pump::scenario {

// A fault that a reaction expectation did not see answered in time, so
// that it can be looked up in the back end's log: the pump, when its fault
// began (wall clock, milliseconds since 1970 UTC) and what became of it.
struct NotedFault
{
    enum class Outcome : std::uint8_t { Missed, Slow, Ended };
    std::string deviceId;
    std::int64_t atMs = 0;
    Outcome outcome = Outcome::Missed;
    Millis afterMs = 0; // a slow fault's answer, after the fault began; 0 for the others

    // Earliest first; equal times by device id and outcome, so that every
    // list of the same faults is kept in the same order.
    bool operator<(const NotedFault& other) const;
    bool operator==(const NotedFault& other) const = default;
};
std::string_view outcomeName(NotedFault::Outcome outcome); // "missed", "slow", "ended"
// Milliseconds since 1970 UTC as ISO 8601 in UTC: 2026-12-18T09:30:01.123Z.
std::string isoTime(std::int64_t unixMs);
NotedFault::Outcome outcomeNamed(std::string_view name, bool* known);

// The faults an expectation keeps by name: at most this many, the earliest.
inline constexpr std::size_t kMaxNotedFaults = 1000;

// What one reaction expectation measured. Every fault that began (its
// pump handed its first record in `fault` to the connection) ends up in
// exactly one of the four counts.
struct ReactionFigures
{
    std::uint64_t answered = 0; // a command of the expectation's kinds arrived within `within`
    std::uint64_t missed = 0;   // none had arrived by `within`
    // The fault ended first (a reset that the expectation does not wait
    // for) before `within` was up.
    std::uint64_t ended = 0;
    // The run ended before `within` was up and before an answer: never
    // judged, since the back end still had time.
    std::uint64_t unfinished = 0;
    telemetry::Histogram times; // the answered faults' reaction times, µs
    // The missed, ended and slow faults (answered later than the
    // expectation's highest percentile bound): the earliest
    // kMaxNotedFaults, in order, and how many more there were.
    std::vector<NotedFault> noted;
    std::uint64_t notedLeftOut = 0;

    std::uint64_t faults() const { return answered + missed + ended + unfinished; }
    // Keeps the fault by name if it is among the earliest kMaxNotedFaults.
    void note(NotedFault fault);
    void merge(const ReactionFigures& other);
};

struct StageStart
{
    std::string name;
    Millis atMs = 0; // since the run's start, on the shard's own clock
    // A stage with faults: the pumps the draw hit, and those of them that
    // were running and went into a fault (faults only hit running pumps).
    std::optional<std::uint64_t> faultsAsked{};
    std::optional<std::uint64_t> faultsInjected{};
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
