#pragma once

#include "config/Config.h"
#include "scenario/ScenarioRun.h"

#include <optional>
#include <string>

// The end of a scenario run, and merge: the table of verdicts on standard
// output, the report and JUnit files, the exit status.
namespace pump {

// Judges what the run ran, prints the table and writes the report to
// `reportFile` and its HTML page to `htmlFile` where given. Returns the exit
// status: the verdict's (0, 3, 4), 1 when a file cannot be written or the
// fleet itself failed (`fleetStatus` 1: no pump ever connected).
int finishScenario(const scenario::ScenarioRun& run, const std::optional<std::string>& reportFile,
                   const std::optional<std::string>& htmlFile, int fleetStatus);

} // namespace pump
