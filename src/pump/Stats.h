#pragma once

#include "pump/Counters.h"
#include "pump/TwinModel.h"
#include "telemetry/Histogram.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pump {

// A scenario run's progress, as the stats lines and the metrics show it.
struct ScenarioStats
{
    std::string stage;           // the stage under way; the last one once the run is over
    std::size_t stageNumber = 1; // its place, 1..stageCount
    std::size_t stageCount = 1;
    double stageElapsedSeconds = 0;
    double stageSeconds = 0;   // the stage's whole duration
    double runLeftSeconds = 0; // until the last stage's end
    std::uint64_t faultsInjected = 0;
    // The faults that the first reaction expectation has judged so far:
    // answered within its bound, or not.
    std::uint64_t faultsAnswered = 0;
    std::uint64_t faultsMissed = 0;
    // The generator's health over the last stats interval: the records'
    // punctuality p99 and the loop's busy share (nothing before the first
    // interval ended, or when the loop cannot tell).
    std::optional<std::uint64_t> lateP99Micros;
    std::optional<double> busy;
    // Every reaction expectation's figures so far, by its name.
    struct Reaction
    {
        std::string expectation;
        std::uint64_t answered = 0;
        std::uint64_t missed = 0;
        std::uint64_t ended = 0;
        telemetry::Histogram times; // the answered faults', µs
    };
    std::vector<Reaction> reactions;
    telemetry::Histogram punctuality; // every record of the run so far, µs
};

// What the pumps of one process have done so far, as the stats lines and
// the metrics page show it: a fleet's, or headless mode's one pump as a
// fleet of one.
struct Stats
{
    double elapsedSeconds = 0;
    std::uint64_t pumps = 0;
    Counters counters; // every pump of the process counts into these

    // Pumps over TLS: lines show the TLS handshakes only when set.
    bool tls = false;

    // Twin pumps only; lines and metrics show their counters only when
    // `twin` is set.
    bool twin = false;
    std::array<std::uint64_t, twin::kStateCount> pumpsByState{}; // off, starting, running, stopping, fault

    // While a scenario runs.
    std::optional<ScenarioStats> scenario;
};

} // namespace pump
