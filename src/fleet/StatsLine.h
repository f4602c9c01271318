#pragma once

#include "pump/Stats.h"

#include <string>

namespace pump::fleet {

enum class StatsFormat { Text, Json };

// One line of the stats that a fleet writes at every stats interval and at
// exit, without its line break. JSON: one object with the keys elapsed,
// pumps, connected, published, commands, sessionsLost, connectFailures,
// reconnects, linesDropped, and "final":true on the last line. A fleet
// over TLS adds tlsHandshakesFull and tlsHandshakesResumed. A twin fleet
// adds commandsAccepted, commandsRefused, acksSent, responseTopicsRefused
// and pumpsOff, pumpsStarting, pumpsRunning, pumpsStopping, pumpsFault. A
// scenario run adds stage, stageNumber and stageCount, stageElapsed,
// stageDuration and runLeft (seconds),
// faultsInjected, faultsAnswered, faultsMissed, and once a stats interval
// has passed punctualityP99 (seconds) and busy (0 to 1) of that interval.
std::string formatStats(const Stats& stats, StatsFormat format, bool final);

} // namespace pump::fleet
