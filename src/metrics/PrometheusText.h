#pragma once

#include "base/Platform.h"
#include "pump/Stats.h"

#include <string>
#include <string_view>

namespace pump::metrics {

// The counters in Prometheus' text exposition format (version 0.0.4): each
// family with its HELP and TYPE lines, names prefixed `pump_simulator_`.
// Only counts: nothing of the settings, the broker or its account.
std::string prometheusText(const Stats& stats);

// The families about the program itself: pump_simulator_build_info with the
// version as a label, and the process_* families that Prometheus' client
// libraries serve, those of `figures` that the system gave.
std::string processText(const platform::ProcessFigures& figures, std::string_view version);

// The page the endpoint serves: prometheusText(stats), then processText()
// of this process and this build.
std::string metricsPage(const Stats& stats);

} // namespace pump::metrics
