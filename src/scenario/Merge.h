#pragma once

#include "base/Expected.h"
#include "scenario/Report.h"
#include "scenario/Verdict.h"

#include <span>
#include <string>

namespace pump::scenario {

// One report as read from its file: its name, for messages, and its text.
struct ReportText
{
    std::string name;
    std::string text;
};

// The shards' reports added into the whole run's, judged on the whole.
struct Merged
{
    Report report;
    Judgement judgement;
    std::string header; // what was merged: "2 of 2 shards, 200 pumps, seed 17"
    std::string json;   // the merged report, as reportJson() writes it
    std::string table;  // verdictTable()
    std::string junit;  // junitXml()
    int exitStatus = kExitPass;
};

// Adds the reports of a run's shards exactly (counters and histogram counts
// added, every shard's timeline, series and health kept apart) and judges
// every expectation on the sum. A merged report is a report like any other
// (merged alone, it gives itself). Fails, for exit status 2, on a text that is
// not a report, on reports of different scenarios, seeds, pump counts,
// intervals or shard counts, and on a set of shards with one missing or
// counted twice, or whose pump ranges are not the shards' of the run.
Expected<Merged> mergeReports(std::span<const ReportText> reports);

} // namespace pump::scenario
