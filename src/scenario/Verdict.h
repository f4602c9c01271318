#pragma once

#include "scenario/Report.h"
#include "scenario/Scenario.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pump::scenario {

// Exit statuses of a scenario run and of merge. When an expectation fails
// and the run is also inconclusive, inconclusive wins: the figures then
// describe the generator, not the back end, so the failure may be the
// generator's own.
inline constexpr int kExitPass = 0;         // every expectation holds
inline constexpr int kExitRuntime = 1;      // the run itself failed
inline constexpr int kExitUsage = 2;        // a bad option, scenario file or set of reports
inline constexpr int kExitFailed = 3;       // an expectation failed
inline constexpr int kExitInconclusive = 4; // the generator was too slow, or nothing was there to judge

enum class Result : std::uint8_t { Pass, Fail, Inconclusive };
std::string_view resultName(Result result); // "pass", "fail", "inconclusive"

// One expectation judged. In an inconclusive run an expectation whose
// figure would hold is Inconclusive, never Pass; one whose figure misses
// its bound stays Fail. A reaction that timed no fault is Inconclusive on
// its own (the back end was never tested), with `why` saying so.
struct Verdict
{
    std::string name;
    std::string kind;     // "reaction" or "counter"
    std::string bound;    // what it asks, as the table shows it
    std::string measured; // what the run gave
    std::string why;      // what missed its bound, or why nothing was judged; empty when it holds
    Result result = Result::Pass;
    // A reaction's first missed, slow or ended faults by device id and
    // time, and how many more the report names; empty when none.
    std::string faults{};
};

// The generator's health: a run is inconclusive when, in any shard, the
// records' punctuality p99 exceeds punctualityLimitMicros(), the loop was
// busy more than kBusyLimit of a stats interval, or the run was stopped
// (SIGTERM) before its last stage ended.
struct Health
{
    bool conclusive = true;
    std::vector<std::string> reasons; // why not, one per shard and figure
};
inline constexpr double kBusyLimit = 0.9;
// The larger of 100 ms and a tenth of the interval.
std::uint64_t punctualityLimitMicros(std::int64_t intervalSeconds);
Health judgeHealth(const Report& report);

struct Judgement
{
    std::vector<Verdict> verdicts; // one per expectation, in the scenario's order
    Health health;
    Millis runMs = 0; // how long the run lasted: its longest shard
    Result result = Result::Pass;
    int exitStatus = kExitPass;
};

// Every expectation of the scenario against the report's figures; a
// reaction that the report has no figures for has timed no fault. The
// result: inconclusive when the generator's health says so; else fail when
// an expectation failed (a failure measured by a healthy generator is the
// back end's, even beside an expectation that had nothing to judge); else
// inconclusive when an expectation had nothing to judge; else pass.
Verdict judgeExpectation(const Expectation& expectation, const Report& report);
Judgement judge(const Scenario& scenario, const Report& report);

// How many of a reaction's noted faults a table row names.
inline constexpr std::size_t kFaultsInTable = 3;

// The table a run prints at its end and merge prints: a header, one row
// per expectation (name, bound, measured, result) in aligned columns, each
// reaction's first missed, slow or ended faults on a line below its row,
// then the verdict line with the exit status and, when not a pass, why.
std::string verdictTable(const Judgement& judgement);

// JUnit XML: one test suite named after the scenario, one test case per
// expectation: <failure> for a failed one, <error> for an inconclusive one.
// The suite and every case take the run's length as their `time`: each
// expectation was measured over the whole run.
std::string junitXml(const Judgement& judgement, std::string_view scenarioName);

} // namespace pump::scenario
