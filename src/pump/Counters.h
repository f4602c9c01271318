#pragma once

#include "telemetry/Histogram.h"

#include <array>
#include <cstdint>

namespace pump {

// What pumps have done so far. All the pumps of one user count into one of
// these (a fleet's thousands, headless mode's one, the window's one per
// press in turn); the stats lines, headless mode and the metrics page read
// it as it is.
struct Counters
{
    std::uint64_t connected = 0; // sessions up now
    std::uint64_t published = 0;
    // Commands received (for a plain pump the well-formed UTF-8 ones), by
    // what they ask: on, off, or anything else (a twin's reset, an unknown
    // command, an invalid or oversized one).
    std::uint64_t commands = 0;
    std::uint64_t commandsOn = 0;
    std::uint64_t commandsOff = 0;
    std::uint64_t commandsUnknown = 0;
    std::uint64_t sessionsLost = 0;    // sessions the broker or the network ended
    std::uint64_t connectFailures = 0; // connects that ended without a session
    std::uint64_t reconnects = 0;      // sessions that came up again after a loss or failure
    std::uint64_t linesDropped = 0;    // console lines dropped because standard output did not keep up; set by the user
    // Completed TLS handshakes: full ones, and ones that resumed an earlier
    // connection's session.
    std::uint64_t tlsHandshakesFull = 0;
    std::uint64_t tlsHandshakesResumed = 0;

    // Twins only.
    std::uint64_t commandsAccepted = 0;
    std::uint64_t commandsRefused = 0;
    std::uint64_t acksSent = 0;
    std::uint64_t responseTopicsRefused = 0; // MQTT 5 response topics not obeyed; the ack went to the ack topic
    // How long pumps took from reading a command to handing its ack over,
    // in microseconds. The metrics page shows it as a classic histogram
    // with the bounds kAckBucketMicros, each an edge of the histogram's
    // buckets, so its counts are exact.
    telemetry::Histogram ack;
    static constexpr std::array<std::uint64_t, 10> kAckBucketMicros{100,  250,   500,   1000,  2500,
                                                                    5000, 10000, 25000, 50000, 100000};
};

} // namespace pump
