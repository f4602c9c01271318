#pragma once

#include "pump/Stats.h"

#include <string>

namespace pump::metrics {

// The counters in Prometheus' text exposition format (version 0.0.4): each
// family with its HELP and TYPE lines, names prefixed `pump_simulator_`.
// Only counts: nothing of the settings, the broker or its account.
std::string prometheusText(const Stats& stats);

} // namespace pump::metrics
