#pragma once

#include "pump/Pump.h"

#include <array>
#include <cstdint>
#include <string>

namespace pump::fleet {

// What a fleet has done so far; one line of it at every stats interval and
// at exit, and the same for metrics. Headless mode's one pump counts into
// one of these too.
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
    std::array<std::uint64_t, 5> pumpsByState{}; // off, starting, running, stopping, fault
};

enum class StatsFormat { Text, Json };

// One line, without its line break. JSON: one object with the keys
// elapsed, pumps, connected, published, commands, sessionsLost,
// connectFailures, reconnects, linesDropped, and "final":true on the last
// line. A fleet over TLS adds tlsHandshakesFull and tlsHandshakesResumed. A
// twin fleet adds commandsAccepted, commandsRefused, acksSent and pumpsOff,
// pumpsStarting, pumpsRunning, pumpsStopping, pumpsFault.
std::string formatStats(const Stats& stats, StatsFormat format, bool final);

} // namespace pump::fleet
