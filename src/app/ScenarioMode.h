#pragma once

#include "config/Config.h"
#include "scenario/ScenarioRun.h"

#include <optional>
#include <string>

// The end of a scenario run, and merge: the table of verdicts on standard
// output, the report and JUnit files, the exit status.
namespace pump {

// The files a scenario run writes at its end, each where given.
struct ScenarioFiles
{
    std::optional<std::string> report; // the JSON report
    std::optional<std::string> junit;  // the verdict as JUnit XML
    std::optional<std::string> html;   // the report as one HTML page
};

// Judges what the run ran, writes the files and prints the table. Returns
// the exit status, which the table and the files state: the verdict's (0, 3,
// 4), 1 when a file cannot be written or the fleet itself failed
// (`fleetStatus` 1: no pump ever connected).
int finishScenario(const scenario::ScenarioRun& run, const ScenarioFiles& files, int fleetStatus);

} // namespace pump
