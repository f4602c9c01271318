#pragma once

#include <array>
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

    // Twin pumps only; lines and metrics show these only when `twin` is set.
    bool twin = false;
    std::uint64_t commandsAccepted = 0;
    std::uint64_t commandsRefused = 0;
    std::uint64_t acksSent = 0;
    std::array<std::uint64_t, 5> pumpsByState{}; // off, starting, running, stopping, fault
    // How long pumps took from reading a command to handing its ack over,
    // counted into buckets whose upper bounds are kAckBucketMicros.
    static constexpr std::array<std::uint64_t, 10> kAckBucketMicros{100, 250, 500, 1000, 2500,
                                                                     5000, 10000, 25000, 50000, 100000};
    std::array<std::uint64_t, kAckBucketMicros.size() + 1> ackMicros{}; // the last: above them all
    std::uint64_t ackMicrosSum = 0;
    void countAck(std::uint64_t micros);
};

enum class StatsFormat { Text, Json };

// One line, without its line break. JSON: one object with the keys
// elapsed, pumps, connected, published, commands, sessionsLost,
// connectFailures, reconnects, linesDropped, and "final":true on the last
// line. A twin fleet adds commandsAccepted, commandsRefused, acksSent and
// pumpsOff, pumpsStarting, pumpsRunning, pumpsStopping, pumpsFault.
std::string formatStats(const Stats& stats, StatsFormat format, bool final);

} // namespace pump::fleet
