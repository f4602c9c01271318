#pragma once

#include "config/Config.h"

#include <string>

// The program's modes, each given its finished configuration. Each returns
// the process's exit status.
namespace pump {

// `pump-simulator --headless`: one pump without a window until SIGINT or
// SIGTERM (exit 0 after a clean disconnect) or until the session fails or
// ends by itself (exit 1); as a twin, a fleet of one.
int runHeadless(const config::RunConfig& config);

// `pump-simulator --fleet N`: checks what the machine allows (local
// addresses, ports, open files; exit 2 when a shard cannot fit), then runs
// the fleet until it is asked to stop.
int runFleet(const config::RunConfig& config);

// A headless twin: the one pump as a fleet of one that tells everything;
// with --scenario, it plays the scenario.
int runTwinPump(const config::RunConfig& config);

// The line a twin's run starts with: its seed, and how to play it again.
std::string twinSeedLine(const TwinSettings& twin);

// `pump-simulator merge REPORT... [--json FILE] [--junit FILE]`: the reports
// added and judged, the table printed, the merged JSON and JUnit XML
// written if asked. 2 for a report that cannot be read or a set that merge
// refuses; else the verdict's status, or 1 when a file cannot be written.
int runMerge(const config::MergeConfig& config);

// Whether this build has the window.
bool hasWindow();

// The window until it closes. Builds without the window say so and return
// the usage error's status.
int runWindow(const config::RunConfig& config, int& argc, char** argv);

// A usage or settings error of the window's mode: on standard error, and in
// a message box for someone who started the window from a desktop icon and
// has no console to look at. Returns the usage error's status.
int stopWindowWithUsageError(const std::string& message, int& argc, char** argv);

} // namespace pump
