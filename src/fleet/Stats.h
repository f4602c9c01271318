#pragma once

#include <cstdint>
#include <string>

namespace pump::fleet {

// What a fleet has done so far; one line of it at every stats interval and
// at exit, and the same counters for metrics.
struct Stats
{
    double elapsedSeconds = 0;
    std::uint64_t pumps = 0;
    std::uint64_t connected = 0; // sessions up now
    std::uint64_t published = 0;
    std::uint64_t commands = 0;  // well-formed commands received, by outcome:
    std::uint64_t commandsOn = 0;
    std::uint64_t commandsOff = 0;
    std::uint64_t commandsUnknown = 0;
    std::uint64_t sessionsLost = 0;    // sessions the broker or the network ended
    std::uint64_t connectFailures = 0; // connects that ended without a session
    std::uint64_t reconnects = 0;      // sessions that came up again after a loss or failure
    std::uint64_t linesDropped = 0;    // console lines dropped because standard output did not keep up
};

enum class StatsFormat { Text, Json };

// One line, without its line break. JSON: one object with the keys
// elapsed, pumps, connected, published, commands, sessionsLost,
// connectFailures, reconnects, linesDropped, and "final":true on the last
// line.
std::string formatStats(const Stats& stats, StatsFormat format, bool final);

} // namespace pump::fleet
