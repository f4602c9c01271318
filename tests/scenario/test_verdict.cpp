/*
 * Checks how a finished report is turned into verdicts, an exit status, a text table and a JUnit
 * file. Small builders make one expectation and its figures, which go straight to
 * `judgeExpectation`; the tests of the whole judgement start from `shardReport` and
 * `fixtureScenario` and pass through `judge` or `judgeHealth`. The two writers, `verdictTable` and
 * `junitXml`, are also fed a judgement filled in by hand, so awkward names reach them without any
 * judging. Expected texts are compared literally, so a change of wording, rounding or units in the
 * output shows up here. The tests share no mutable state and can run in any order.
 */
#include "ReportFixture.h"

#include "scenario/Text.h"

#include "support/Json.h"
#ifndef _WIN32
#include "support/Process.h"
#endif

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

namespace {

using namespace pump::scenario;
using namespace pump::scenario::test;

// The optional bounds come in the order p99, p50, ended, although the printed bound names p50
// before p99. Times are in milliseconds, while `figures` takes microseconds. `missed` is a
// fraction: 0.05 is printed as 5%.
Reaction reaction(Millis within, double missed, std::optional<Millis> p99 = {}, std::optional<Millis> p50 = {},
                  std::optional<Reaction::EndedBound> ended = {})
{
    Reaction r;
    r.commands = {pump::twin::CommandRequest::Kind::Off, pump::twin::CommandRequest::Kind::Reset};
    r.within = within;
    r.missed = missed;
    r.p99 = p99;
    r.p50 = p50;
    r.ended = ended;
    return r;
}

// Only answered faults have a time. Missed, ended and unfinished ones are bare counts, and the
// judging has to rank them itself when it works out percentiles.
ReactionFigures figures(std::vector<std::uint64_t> answeredMicros, std::uint64_t missed, std::uint64_t ended = 0,
                        std::uint64_t unfinished = 0)
{
    ReactionFigures f;
    for (const std::uint64_t micros : answeredMicros)
        f.times.record(micros);
    // Taken from the list, so the count of answers cannot disagree with the recorded times.
    f.answered = answeredMicros.size();
    f.missed = missed;
    f.ended = ended;
    // Unfinished faults enter the printed total but neither the shares nor the percentiles: 1
    // answered and 7 unfinished read as "8 faults" with 0% missed and a p99 of 2ms.
    f.unfinished = unfinished;
    return f;
}

// An ended bound holds a count first and a share second; these two constants set one each. Giving
// either takes ended faults out of the missed share and out of the percentiles.
const Reaction::EndedBound atMost3{3, std::nullopt};
const Reaction::EndedBound atMostHalf{std::nullopt, 0.5};

// Judges a single expectation without a scenario or a health check. The figures are stored under
// the same name the expectation carries, "e", because that name is what links the two.
Verdict judged(const Reaction& r, const ReactionFigures& f)
{
    Report report;
    report.reactions["e"] = f;
    return judgeExpectation({"e", r}, report);
}

// Missed faults rank behind all answers in the percentiles. With 96 answered and 4 missed, p99 is
// the 99th of 100 and so past the last answer, which prints as ">10s"; with 99 answered and 1
// missed it is still an answer, 1.995ms. The maximum covers answers alone, so it can be smaller
// than the p99 beside it.
TEST(Verdict, ReactionsAgainstTheirBounds)
{
    const struct
    {
        const char* what;
        Reaction bound;
        ReactionFigures figures;
        Result result;
        // Percentiles come from buckets and may print slightly below the largest time: for 2000
        // and 3000 microseconds p99 is 2.995ms and max is 3ms. The shares have different bases
        // once ended faults are bounded apart: 1 answered, 1 missed and 3 ended give missed 1 of
        // 2, 50%, and ended 3 of 5, 60%. When nothing was timed, shares and percentiles are left
        // out.
        std::string measured;
        // Empty for a pass. Each broken bound adds its own part, joined by "; ", and bounds that
        // hold are not mentioned.
        std::string why;
    } cases[] = {
        {"all answered in time", reaction(10'000, 0, 3000), figures(spread(100, 500'000, 2'000'000), 0), Result::Pass,
         "100 faults: 100 answered, 0 missed, 0 ended; missed or ended 0%; p50 1.245s, p99 1.985s, max 2s", ""},
        {"a missed share within its bound", reaction(10'000, 0.05), figures(spread(96, 1000, 2000), 4), Result::Pass,
         "100 faults: 96 answered, 4 missed, 0 ended; missed or ended 4%; p50 1.515ms, p99 >10s, max 2ms", ""},
        {"one missed of a hundred where none may be", reaction(10'000, 0), figures(spread(99, 1000, 2000), 1),
         Result::Fail,
         "100 faults: 99 answered, 1 missed, 0 ended; missed or ended 1%; p50 1.495ms, p99 1.995ms, max 2ms",
         "missed or ended 1% above 0%"},
        {"p99 above its bound", reaction(10'000, 0, 3000), figures(spread(100, 1'000'000, 5'000'000), 0), Result::Fail,
         "100 faults: 100 answered, 0 missed, 0 ended; missed or ended 0%; p50 2.975s, p99 4.955s, max 5s",
         "p99 4.955s above 3s"},
        // Missed faults are slower than `within` in the percentiles: with 2
        // of 100 missed, p99 is among them.
        {"p99 among the missed", reaction(10'000, 0.05, 3000), figures(spread(98, 1000, 2000), 2), Result::Fail,
         "100 faults: 98 answered, 2 missed, 0 ended; missed or ended 2%; p50 1.505ms, p99 >10s, max 2ms",
         "p99 >10s above 3s"},
        {"p50 and p99 both checked", reaction(10'000, 0, 9000, 100), figures(spread(10, 50'000, 300'000), 0),
         Result::Fail,
         "10 faults: 10 answered, 0 missed, 0 ended; missed or ended 0%; p50 161.5ms, p99 299.5ms, max 300ms",
         "p50 161.5ms above 100ms"},
        // A bound of three significant digits is a bucket edge, so the
        // verdict is exact at it.
        {"p99 exactly at its bound", reaction(10'000, 0, 3000), figures(std::vector<std::uint64_t>(100, 3'000'000), 0),
         Result::Pass, "100 faults: 100 answered, 0 missed, 0 ended; missed or ended 0%; p50 3s, p99 3s, max 3s", ""},
        {"p99 a microsecond above it", reaction(10'000, 0, 3000),
         figures(std::vector<std::uint64_t>(100, 3'000'001), 0), Result::Fail,
         "100 faults: 100 answered, 0 missed, 0 ended; missed or ended 0%; p50 3.000001s, p99 3.000001s, max 3.000001s",
         "p99 3.000001s above 3s"},
        {"p99 just below it among others", reaction(10'000, 0, 3000), figures(spread(100, 2'999'000, 3'000'000), 0),
         Result::Pass,
         "100 faults: 100 answered, 0 missed, 0 ended; missed or ended 0%; p50 2.999s, p99 2.999s, max 3s", ""},
        // A fault that something else ended before the back end answered
        // is no answer: unless the expectation bounds ended faults apart,
        // they count as missed. One answer and three resets by someone
        // else is no pass for a silent back end.
        {"ended faults count as missed", reaction(3000, 0), figures({2000}, 0, 3), Result::Fail,
         "4 faults: 1 answered, 0 missed, 3 ended; missed or ended 75%; p50 >3s, p99 >3s, max 2ms",
         "missed or ended 75% above 0%"},
        {"ended faults within their own count", reaction(3000, 0, {}, {}, atMost3), figures({2000}, 0, 3), Result::Pass,
         "4 faults: 1 answered, 0 missed, 3 ended; missed 0%; p50 2ms, p99 2ms, max 2ms", ""},
        {"ended faults above their own count", reaction(3000, 0, {}, {}, atMost3), figures({2000, 3000}, 0, 4),
         Result::Fail, "6 faults: 2 answered, 0 missed, 4 ended; missed 0%; p50 2ms, p99 2.995ms, max 3ms",
         "ended 4 above 3"},
        {"ended faults above their own share", reaction(3000, 0, {}, {}, atMostHalf), figures({2000}, 1, 3),
         Result::Fail, "5 faults: 1 answered, 1 missed, 3 ended; missed 50%; ended 60%; p50 2ms, p99 >3s, max 2ms",
         "missed 50% above 0%; ended 60% above 50%"},
        // Faults the run's end cut short are never judged: the back end
        // still had time.
        {"unfinished faults are not judged", reaction(10'000, 0), figures({2000}, 0, 0, 7), Result::Pass,
         "8 faults: 1 answered, 0 missed, 0 ended, 7 unfinished at the run's end; missed or ended 0%; p50 2ms, p99 "
         "2ms, max 2ms",
         ""},
        // Nothing to judge: the back end was never tested, which is no
        // failure of it.
        {"no fault at all", reaction(10'000, 0, 3000), figures({}, 0), Result::Inconclusive, "0 faults",
         "no fault was timed"},
        {"only unfinished faults", reaction(10'000, 0), figures({}, 0, 0, 2), Result::Inconclusive,
         "2 faults: 0 answered, 0 missed, 0 ended, 2 unfinished at the run's end", "no fault was timed"},
        {"only ended faults, bounded apart", reaction(10'000, 0, {}, {}, atMost3), figures({}, 0, 2),
         Result::Inconclusive, "2 faults: 0 answered, 0 missed, 2 ended", "no fault was timed"},
    };
    for (const auto& c : cases) {
        const Verdict v = judged(c.bound, c.figures);
        // The checks do not stop at the first mismatch, and each names its case, so one run shows
        // all the rows a change affects.
        EXPECT_EQ(v.result, c.result) << c.what;
        EXPECT_EQ(v.measured, c.measured) << c.what;
        EXPECT_EQ(v.why, c.why) << c.what;
        EXPECT_EQ(v.kind, "reaction");
    }
    // The bound's text depends on the expectation alone, so empty figures will do. The arguments
    // 3000 and 500 are p99 and p50 and must come out as 3s and 500ms in the right places.
    EXPECT_EQ(judged(reaction(10'000, 0.01, 3000, 500), {}).bound,
              "off|reset within 10s, missed <= 1%, p50 <= 500ms, p99 <= 3s");
    // An ended bound prints as a plain number when it is a count and as a percentage when it is a
    // share; percentiles that were not asked for leave no trace in the text.
    EXPECT_EQ(judged(reaction(10'000, 0, {}, {}, atMost3), {}).bound, "off|reset within 10s, missed <= 0%, ended <= 3");
    EXPECT_EQ(judged(reaction(10'000, 0, {}, {}, atMostHalf), {}).bound,
              "off|reset within 10s, missed <= 0%, ended <= 50%");
}

// Both limits are inclusive: 3 passes "<= 3" and 1000 passes ">= 1000". A counter the report lacks
// fails even under "<= 0", where reading it as zero would have let a misspelt name pass.
TEST(Verdict, CountersAgainstTheirBounds)
{
    Report report;
    report.counters = {{"commands_refused", 3}, {"published", 1000}};
    const struct
    {
        // Name, lower limit, upper limit. With both limits set the text becomes a range, and the
        // reason names just the side that was crossed: 1000 against 10 to 999 is "above 999".
        CounterBound bound;
        Result result;
        const char* text;
        const char* why;
    } cases[] = {
        {{"commands_refused", std::nullopt, 0}, Result::Fail, "commands_refused <= 0", "commands_refused 3 above 0"},
        {{"commands_refused", std::nullopt, 3}, Result::Pass, "commands_refused <= 3", ""},
        {{"published", 1000, std::nullopt}, Result::Pass, "published >= 1000", ""},
        {{"published", 1001, std::nullopt}, Result::Fail, "published >= 1001", "published 1000 below 1001"},
        {{"published", 10, 999}, Result::Fail, "10 <= published <= 999", "published 1000 above 999"},
        {{"reconnects", std::nullopt, 0}, Result::Fail, "reconnects <= 0", "reconnects is not in the report"},
    };
    for (const auto& c : cases) {
        // The same function judges counters and reactions; the type of the bound given with the
        // name decides which.
        const Verdict v = judgeExpectation({"c", c.bound}, report);
        EXPECT_EQ(v.result, c.result) << c.text;
        EXPECT_EQ(v.bound, c.text);
        EXPECT_EQ(v.why, c.why) << c.text;
    }
}

// The generator's health decides before the expectations do: an
// inconclusive run exits 4 even when an expectation failed, and never
// shows an expectation as passed.
TEST(Verdict, ExitStatusFollowsHealthThenFailures)
{
    // The fixture has two expectations, and `rows` below follows their order: first the reaction
    // "faults answered", then a bound on refused commands, which is why a non-zero `refused` fails
    // the second row.
    const Scenario scenario = fixtureScenario();
    // 200 equal values make every percentile that one value, so a case sets the punctuality p99
    // directly.
    const auto late = [](std::uint64_t micros) { return std::vector<std::uint64_t>(200, micros); };
    const struct
    {
        const char* what;
        // Designated initializers must follow the order in which the fields are declared, and
        // fields left out keep their defaults. A new case therefore states only what differs from
        // a healthy shard.
        ShardFigures figures;
        // The stats interval in seconds. It sets the punctuality limit, a tenth of the interval:
        // 100ms for 1 and 500ms for 5, so a lateness of 400ms is healthy with the longer interval.
        std::int64_t interval;
        int exit;
        // An unhealthy run turns a passing row into an inconclusive one but leaves a failing row
        // as failed, as the last case shows: its second row stays a failure while the exit status
        // is inconclusive.
        std::vector<Result> rows;
        // Health reasons only. A reaction that timed nothing also makes the run inconclusive, yet
        // this list stays empty because the generator itself was fine.
        std::vector<std::string> reasons;
    } cases[] = {
        {"healthy and holding",
         {.reactionMicros = spread(50, 1000, 5000)},
         1,
         kExitPass,
         {Result::Pass, Result::Pass},
         {}},
        {"healthy, one failing",
         {.refused = 1, .reactionMicros = spread(50, 1000, 5000)},
         1,
         kExitFailed,
         {Result::Pass, Result::Fail},
         {}},
        {"punctuality at its limit is still healthy",
         {.reactionMicros = {1000}, .lateMicros = late(100'000)},
         1,
         kExitPass,
         {Result::Pass, Result::Pass},
         {}},
        {"punctuality above 100 ms",
         {.reactionMicros = {1000}, .lateMicros = late(100'100)},
         1,
         kExitInconclusive,
         {Result::Inconclusive, Result::Inconclusive},
         {"records' punctuality p99 100.1ms above 100ms"}},
        {"a tenth of a 5 s interval is the limit",
         {.reactionMicros = {1000}, .lateMicros = late(400'000)},
         5,
         kExitPass,
         {Result::Pass, Result::Pass},
         {}},
        {"above a tenth of a 5 s interval",
         {.reactionMicros = {1000}, .lateMicros = late(505'000)},
         5,
         kExitInconclusive,
         {Result::Inconclusive, Result::Inconclusive},
         {"records' punctuality p99 505ms above 500ms"}},
        {"busy 90 % is still healthy",
         {.reactionMicros = {1000}, .busy = {0.5, 0.9}},
         1,
         kExitPass,
         {Result::Pass, Result::Pass},
         {}},
        {"busy above 90 % of an interval",
         {.reactionMicros = {1000}, .busy = {0.5, 0.95, 0.2}},
         1,
         kExitInconclusive,
         {Result::Inconclusive, Result::Inconclusive},
         {"the loop was busy 95% of a stats interval, above 90%"}},
        {"stopped before the last stage ended",
         {.reactionMicros = {1000}, .complete = false},
         1,
         kExitInconclusive,
         {Result::Inconclusive, Result::Inconclusive},
         {"the run was stopped at 30.01s, in stage \"faults\", before the scenario's end"}},
        // A reaction that timed no fault tested nothing: inconclusive,
        // unless another expectation failed, which a healthy generator
        // measured for sure.
        {"nothing to judge", {.reactionMicros = {}}, 1, kExitInconclusive, {Result::Inconclusive, Result::Pass}, {}},
        {"nothing to judge beside a failure",
         {.refused = 2, .reactionMicros = {}},
         1,
         kExitFailed,
         {Result::Inconclusive, Result::Fail},
         {}},
        {"inconclusive wins over a failure",
         {.refused = 4, .reactionMicros = {1000}, .busy = {0.99}},
         1,
         kExitInconclusive,
         {Result::Inconclusive, Result::Fail},
         {"the loop was busy 99% of a stats interval, above 90%"}},
    };
    for (const auto& c : cases) {
        Report report = shardReport(c.figures);
        // Must be set before `judge` runs, since the punctuality limit is derived from it.
        report.intervalSeconds = c.interval;
        const Judgement j = judge(scenario, report);
        EXPECT_EQ(j.exitStatus, c.exit) << c.what;
        EXPECT_EQ(j.health.reasons, c.reasons) << c.what;
        // Stops the test on a mismatch, because the loop below indexes the verdicts by the
        // expected rows.
        ASSERT_EQ(j.verdicts.size(), c.rows.size());
        for (std::size_t i = 0; i < c.rows.size(); ++i)
            EXPECT_EQ(j.verdicts[i].result, c.rows[i]) << c.what << ", row " << i;
    }
}

// A run whose stages put fewer pumps into a fault than they drew says so
// where it says that nothing was timed: the scenario, not the back end,
// left the expectation without faults.
TEST(Verdict, NothingTimedNamesTheStagesThatHitNoRunningPump)
{
    // Twenty pumps were drawn and none was put into a fault. Both numbers must reach the reason,
    // so that it differs from the plain "no fault was timed".
    const Report report = shardReport({.reactionMicros = {}, .faultsAsked = 20, .faultsInjected = 0});
    const Judgement j = judge(fixtureScenario(), report);
    EXPECT_EQ(j.exitStatus, kExitInconclusive);
    const std::string why = "no fault was timed (the stages put 0 of the 20 pumps they drew into a fault: faults "
                            "only hit running pumps)";
    EXPECT_EQ(j.verdicts[0].why, why);
    const std::string table = verdictTable(j);
    // With no health reason to give, the closing line names the inconclusive expectation and
    // repeats its reason, so the last line explains the exit status by itself.
    EXPECT_NE(table.find("verdict: inconclusive (exit 4): faults answered: " + why + "\n"), std::string::npos) << table;
}

// Below a reaction's row, the first missed, slow or ended faults by device
// id and the time the fault began, so that they can be looked up in the
// back end's log; the rest are in the report, and the report keeps at most
// kMaxNotedFaults.
TEST(Verdict, TheTableNamesTheFirstFaultsToLookUp)
{
    // 95 answers and 5 missed make 100 faults. The slowest answers approach 4s, and the noted
    // faults are filled in by hand below.
    ShardFigures f{.reactionMicros = spread(95, 1000, 4'000'000), .missed = 5};
    // Start times are milliseconds since the Unix epoch, 1.5s apart: P1 begins at 09:30:01.000 and
    // P3, two steps later, at 09:30:04.000.
    for (int i = 0; i < 5; ++i)
        f.noted.push_back({"P" + std::to_string(i + 1), 1'797'586'201'000 + i * 1500, NotedFault::Outcome::Missed, 0});
    // Replaces P2 to cover the other wording: a slow fault also shows its reaction time, 3600ms as
    // "(3.6s)", whereas a missed one has none to show.
    f.noted[1] = {"P2", 1'797'586'201'500, NotedFault::Outcome::Slow, 3'600};
    const struct
    {
        const char* what;
        // Faults the report itself had no room for. The table shows three of the five noted, so 0
        // left out gives "2 more" and 10 left out gives 2 + 10 = "12 more".
        std::uint64_t leftOut;
        std::string more;
    } cases[] = {
        {"all in the report", 0, "; 2 more in the report"},
        {"more than the report keeps", 10, "; 12 more (the report names the first 5)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Report report = shardReport(f);
        // The key must be the fixture's expectation name; another string would leave the judged
        // reaction untouched.
        report.reactions["faults answered"].notedLeftOut = c.leftOut;
        const std::string table = verdictTable(judge(fixtureScenario(), report));
        std::vector<std::string> lines;
        std::istringstream in(table);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        // Header, reaction row, its line of faults, counter row and closing verdict. The fixed
        // indexes below rely on this count.
        ASSERT_EQ(lines.size(), 5u) << table;
        // The header is plain ASCII up to this word, so the byte offset equals the column and can
        // serve as the number of spaces that indent the line of faults.
        const std::size_t bound = lines[0].find("BOUND");
        EXPECT_EQ(lines[2], std::string(bound, ' ') +
                                "missed P1 at 2026-12-18T09:30:01.000Z, slow P2 at 2026-12-18T09:30:01.500Z (3.6s), "
                                "missed P3 at 2026-12-18T09:30:04.000Z" +
                                c.more);
        // `rfind` with position 0 can match at the start alone, so this is a test for a prefix.
        EXPECT_EQ(lines[3].rfind("only valid commands", 0), 0u) << "no line under a counter: " << lines[3];
    }
}

// One unhealthy shard is enough to make the whole run inconclusive, even though the first shard is
// fine and adds no reason. The prefix "shard 1/2" uses the index from zero and appears because the
// run has several shards; reasons of a single-shard run carry none.
TEST(Verdict, EachShardsHealthCountsAndIsNamed)
{
    Report report = shardReport({.index = 0, .count = 2, .reactionMicros = {1000}});
    ShardFigures busy;
    busy.index = 1;
    busy.count = 2;
    busy.busy = {0.97};
    // Builds a complete one-shard report and keeps just its shard entry, so the merged report has
    // two entries with indexes 0 and 1.
    report.shards.push_back(shardReport(busy).shards[0]);
    const Health health = judgeHealth(report);
    EXPECT_FALSE(health.conclusive);
    EXPECT_EQ(health.reasons,
              std::vector<std::string>{"shard 1/2: the loop was busy 97% of a stats interval, above 90%"});
}

// One pass and two failures whose names hold what breaks a careless writer: wide characters,
// markup and quotes, a line break, a tab, a control character and the "]]>" that ends a CDATA
// section. The table and JUnit tests both compare against these exact texts.
Judgement hostileJudgement()
{
    Judgement j;
    j.verdicts = {
        {"short", "counter", "published >= 1", "5", "", Result::Pass},
        {"水泵 faults <answered> & \"quick\"", "reaction", "off within 10s, missed <= 0%",
         "3 faults, 1 missed (33.333%)", "missed 33.333% above 0%", Result::Fail},
        {"line\nbreak\tand\x01 control ]]> 'end'", "counter", "acks_sent >= 1", "0", "acks_sent 0 below 1",
         Result::Fail},
    };
    // Nothing computes these from the verdicts here, so they have to be kept in step with the rows
    // above by hand.
    j.result = Result::Fail;
    j.exitStatus = kExitFailed;
    // In milliseconds; the JUnit file prints it as seconds with three decimals, 1800.250.
    j.runMs = 1'800'250;
    return j;
}

// One row per expectation, in columns that start at the same terminal
// column on every line, wide characters and all; a name with a line break
// stays on its row.
TEST(Verdict, TableRowsAreAligned)
{
    const std::string table = verdictTable(hostileJudgement());
    std::vector<std::string> lines;
    std::istringstream in(table);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    // Header, three rows and the verdict. A name written with its raw line break would add a sixth
    // line.
    ASSERT_EQ(lines.size(), 5u) << table;
    // Where each column starts: after the header's own column names.
    const std::string& header = lines[0];
    // `find` returns bytes, but alignment is about terminal columns: the two Chinese characters
    // take six bytes and four columns. Measuring the width of the text before a cell makes the
    // rows comparable.
    const std::size_t bound = displayWidth(header.substr(0, header.find("BOUND")));
    const std::size_t measured = displayWidth(header.substr(0, header.find("MEASURED")));
    const std::size_t result = displayWidth(header.substr(0, header.find("RESULT")));
    const std::vector<std::pair<std::string, std::string>> cells = {{"published >= 1", "pass"},
                                                                    {"off within 10s", "fail"},
                                                                    {"acks_sent >= 1", "fail"}};
    for (std::size_t row = 0; row < cells.size(); ++row) {
        const std::string& line = lines[row + 1];
        EXPECT_EQ(displayWidth(line.substr(0, line.find(cells[row].first))), bound) << line;
        // Searching from the end takes the last match, so the same letters earlier in a row are
        // not mistaken for the result cell.
        EXPECT_EQ(displayWidth(line.substr(0, line.rfind(cells[row].second))), result) << line;
    }
    // Checked on the row with the wide name, where padding counted in bytes would shift this
    // column.
    EXPECT_EQ(displayWidth(lines[2].substr(0, lines[2].find("3 faults"))), measured);
    // The line break, the tab and the control character each become one question mark, which keeps
    // the name's width predictable.
    EXPECT_EQ(lines[3].rfind("line?break?and? control", 0), 0u) << lines[3];
    // The closing line lists the failures in row order, joined by "; ", with names cleaned as in
    // the rows; the passing expectation is absent.
    EXPECT_EQ(lines[4], "verdict: fail (exit 3): 水泵 faults <answered> & \"quick\": missed 33.333% above 0%; "
                        "line?break?and? control ]]> 'end': acks_sent 0 below 1");
}

// What a strict XML parser makes of a JUnit file: the suite's name, the
// test cases' names and each failure or error as "kind:message", as JSON;
// an error text when it is not well-formed. Python's expat-based parser
// stands in for a CI server's.
pump::test::Json junitAsRead(const std::string& xml, std::string* error)
{
#ifdef _WIN32
    (void)xml;
    *error = "no python3 here";
    return {};
#else
    // Reads raw bytes so that the parser does the decoding. A parse error is printed as JSON with
    // exit status 0, which keeps malformed XML apart from a failure of python3 itself.
    static const char* const kScript = R"(
import json, sys
import xml.etree.ElementTree as ET
try:
    root = ET.fromstring(sys.stdin.buffer.read())
except ET.ParseError as e:
    print(json.dumps({"error": str(e)})); sys.exit(0)
suite = root.find("testsuite")
cases = suite.findall("testcase")
outcomes = [c.tag + ":" + c.get("message") for t in cases for c in t if c.tag in ("failure", "error")]
print(json.dumps({"suite": suite.get("name"), "names": [t.get("name") for t in cases], "outcomes": outcomes}))
)";
    // Declared outside the `try` because it is used after it. An exception means python3 could not
    // be run, and the caller skips the test on that; a non-zero exit gets a different message and
    // fails it.
    pump::test::Process::Result result;
    try {
        result = pump::test::Process::run({"python3", "-c", kScript}, xml);
    } catch (const std::exception& e) {
        *error = std::string("python3 cannot run: ") + e.what();
        return {};
    }
    if (!result.succeeded()) {
        *error = "python3 failed: " + result.errors;
        return {};
    }
    return pump::test::Json::parse(result.output, error);
#endif
}

// Turns a JSON array of strings into a vector, so that a mismatch prints both lists whole.
std::vector<std::string> texts(const pump::test::Json& list)
{
    std::vector<std::string> out;
    for (std::size_t i = 0; i < list.size(); ++i)
        out.push_back(list.at(i).toString());
    return out;
}

// A CI server must be able to read it: well-formed XML whatever the names
// hold, one test case per expectation with its outcome.
TEST(Verdict, JUnitIsWellFormedWithHostileNames)
{
    Judgement j = hostileJudgement();
    const std::string xml = junitXml(j, "night & day <\"run\">\x02");
    std::string error;
    const pump::test::Json read = junitAsRead(xml, &error);
    // The prefixes must match the messages set in `junitAsRead`; if one is reworded, a machine
    // without python3 reports a failure instead of a skip.
    if (error.starts_with("python3 cannot run") || error.starts_with("no python3"))
        GTEST_SKIP() << error;
    ASSERT_EQ(error, "");
    ASSERT_FALSE(read.contains("error")) << read["error"].toString() << "\n" << xml;
    // XML 1.0 cannot hold the character 0x02 even as a reference, so U+FFFD, here as its three
    // UTF-8 bytes, is expected in its place.
    EXPECT_EQ(read["suite"].toString(), "night & day <\"run\">\xEF\xBF\xBD");
    // The line break and tab must survive parsing. Written raw in an attribute they would be
    // normalised to spaces, so they have to be character references in the file.
    EXPECT_EQ(texts(read["names"]), (std::vector<std::string>{"short", "水泵 faults <answered> & \"quick\"",
                                                              "line\nbreak\tand\xEF\xBF\xBD control ]]> 'end'"}));
    // The passing case contributes no entry, which leaves two outcomes for three names.
    EXPECT_EQ(texts(read["outcomes"]),
              (std::vector<std::string>{"failure:missed 33.333% above 0%", "failure:acks_sent 0 below 1"}));
    // Searched in the raw text, because the script does not return the counts or times.
    EXPECT_NE(xml.find("tests=\"3\" failures=\"2\" errors=\"0\" time=\"1800.250\""), std::string::npos) << xml;
    // Every case measured over the whole run.
    EXPECT_NE(xml.find("name=\"short\" time=\"1800.250\">"), std::string::npos) << xml;

    // Changes the same judgement by hand to an unhealthy one, setting the first row to the result
    // `judge` would give it. The verdict's own reason is empty, so the message has to come from
    // the health reasons.
    j.health = {false, {"records' punctuality p99 250ms above 100ms"}};
    j.verdicts[0].result = Result::Inconclusive;
    const std::string inconclusive = junitXml(j, "n");
    // No parser is involved here, so the apostrophe is expected in its escaped form.
    EXPECT_NE(inconclusive.find("<error type=\"inconclusive\" message=\"inconclusive: records&apos; punctuality p99 "
                                "250ms above 100ms\">"),
              std::string::npos)
        << inconclusive;
    // An inconclusive case counts as an error and not as a failure, so the two failures stay at 2
    // beside it.
    EXPECT_NE(inconclusive.find("tests=\"3\" failures=\"2\" errors=\"1\""), std::string::npos);
}

} // namespace
