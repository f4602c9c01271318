#pragma once

#include "pump/Counters.h"
#include "pump/Twin.h"

#include <array>
#include <cstdint>

namespace pump {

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
};

} // namespace pump
