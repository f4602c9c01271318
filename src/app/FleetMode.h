#pragma once

#include "app/BrokerSettings.h"
#include "app/CommandLine.h"

namespace pump {

// `pump-simulator --fleet N`: checks the fleet's options (usage errors give
// exit status 2 before anything is sent), then runs the fleet until it is
// asked to stop. Returns the exit status.
int runFleet(const CommandLine& commandLine, const BrokerSettings& settings);

} // namespace pump
