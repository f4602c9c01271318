#pragma once

#include "gui/BrokerSettings.h"
#include "app/CommandLine.h"

namespace pump {

// `pump-simulator --fleet N`: checks the fleet's options (usage errors give
// exit status 2 before anything is sent), then runs the fleet until it is
// asked to stop. Returns the exit status.
int runFleet(const CommandLine& commandLine, const BrokerSettings& settings);

// `pump-simulator --headless --twin`: the one pump as a twin. It runs as a
// fleet of one with every console line, and reconnects by itself as a
// fleet pump does.
int runTwinPump(const CommandLine& commandLine, const BrokerSettings& settings);

} // namespace pump
