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
inline constexpr int kExitInconclusive = 4; // the generator was too slow to judge the back end

enum class Result : std::uint8_t { Pass, Fail, Inconclusive };
std::string_view resultName(Result result); // "pass", "fail", "inconclusive"

// One expectation judged. In an inconclusive run an expectation whose
// figure would hold is Inconclusive, never Pass; one whose figure misses
// its bound stays Fail.
struct Verdict
{
    std::string name;
    std::string kind;     // "reaction" or "counter"
    std::string bound;    // what it asks, as the table shows it
    std::string measured; // what the run gave
    std::string why;      // what missed its bound; empty when it holds
    Result result = Result::Pass;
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
    Result result = Result::Pass;
    int exitStatus = kExitPass;
};

// Every expectation of the scenario against the report's figures; a
// reaction that the report has no figures for has timed no fault.
Verdict judgeExpectation(const Expectation& expectation, const Report& report);
Judgement judge(const Scenario& scenario, const Report& report);

// The table a run prints at its end and merge prints: a header, one row
// per expectation (name, bound, measured, result) in aligned columns, then
// the verdict line with the exit status and, when not a pass, why.
std::string verdictTable(const Judgement& judgement);

// JUnit XML: one test suite named after the scenario, one test case per
// expectation: <failure> for a failed one, <error> for an inconclusive one.
std::string junitXml(const Judgement& judgement, std::string_view scenarioName);

} // namespace pump::scenario
