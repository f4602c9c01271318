#pragma once

#include "gui/BrokerSettings.h"
#include "app/CommandLine.h"

namespace pump {

// Runs the simulator without a window until SIGINT/SIGTERM (exit 0 after a
// clean disconnect) or until the session fails or ends by itself (exit 1).
// With --metrics-port it serves its counters for Prometheus. Needs a
// QCoreApplication.
int runHeadless(const CommandLine& commandLine, const BrokerSettings& settings);

} // namespace pump
