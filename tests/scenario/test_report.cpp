/*
 * Checks the report file format from both sides: what reportJson() writes must come back from
 * readReport() unchanged, and a text that is no consistent report must be refused with the place
 * and the reason. Most tests take a report from the fixture, judge it, write it, and then either
 * compare the report read back or damage the text first and look for the expected message. One
 * test stands apart and ties the counter names of a report to the figures of the stats line. The
 * helpers for parsing, comparing and editing the text keep no state between tests.
 */
#include "ReportFixture.h"

#include "fleet/StatsLine.h"
#include "pump/Stats.h"
#include "scenario/Series.h"
#include "support/Json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <set>

namespace {

using namespace pump::scenario;
using namespace pump::scenario::test;
using pump::test::Json;

// A parse error is recorded as a failure together with the whole text, but the test goes on with
// whatever document came back.
Json parsed(const std::string& json)
{
    std::string error;
    Json document = Json::parse(json, &error);
    EXPECT_TRUE(error.empty()) << error << "\n" << json;
    return document;
}

// Equality decides; count and sum are printed to show roughly where two histograms differ.
void expectSameHistogram(const pump::telemetry::Histogram& a, const pump::telemetry::Histogram& b, const char* what)
{
    EXPECT_TRUE(a == b) << what << ": count " << a.count() << " and " << b.count() << ", sum " << a.sum() << " and "
                        << b.sum();
}

// Compares field by field, so that a failure names the figure that differs. A new field of a
// report has to be added here, or the round-trip tests will not notice its loss. A failed ASSERT
// leaves this function only; the calling test carries on.
void expectSameReport(const Report& a, const Report& b)
{
    EXPECT_EQ(a.scenario, b.scenario);
    EXPECT_EQ(a.scenarioText, b.scenarioText);
    EXPECT_EQ(a.seed, b.seed);
    EXPECT_EQ(a.pumps, b.pumps);
    EXPECT_EQ(a.intervalSeconds, b.intervalSeconds);
    EXPECT_EQ(a.shardCount, b.shardCount);
    EXPECT_EQ(a.counters, b.counters);
    // The sizes are compared first: with equal sizes, and each name of `a` found in `b`, neither
    // map has a name the other lacks. A missing name makes at() throw, which also fails the test.
    ASSERT_EQ(a.histograms.size(), b.histograms.size());
    for (const auto& [name, h] : a.histograms)
        expectSameHistogram(h, b.histograms.at(name), name.c_str());
    ASSERT_EQ(a.reactions.size(), b.reactions.size());
    for (const auto& [name, r] : a.reactions) {
        const ReactionFigures& other = b.reactions.at(name);
        EXPECT_EQ(r.answered, other.answered) << name;
        EXPECT_EQ(r.missed, other.missed) << name;
        EXPECT_EQ(r.ended, other.ended) << name;
        EXPECT_EQ(r.unfinished, other.unfinished) << name;
        EXPECT_EQ(r.noted, other.noted) << name;
        EXPECT_EQ(r.notedLeftOut, other.notedLeftOut) << name;
        expectSameHistogram(r.times, other.times, name.c_str());
    }
    // Without this check the loop below could index past the end of the shorter list; the same
    // holds for the stages and series inside it.
    ASSERT_EQ(a.shards.size(), b.shards.size());
    for (std::size_t i = 0; i < a.shards.size(); ++i) {
        const ShardRun& x = a.shards[i];
        const ShardRun& y = b.shards[i];
        EXPECT_EQ(x.index, y.index);
        EXPECT_EQ(x.first, y.first);
        EXPECT_EQ(x.last, y.last);
        EXPECT_EQ(x.endedMs, y.endedMs);
        EXPECT_EQ(x.complete, y.complete);
        ASSERT_EQ(x.stages.size(), y.stages.size());
        for (std::size_t s = 0; s < x.stages.size(); ++s) {
            EXPECT_EQ(x.stages[s].name, y.stages[s].name);
            EXPECT_EQ(x.stages[s].atMs, y.stages[s].atMs);
            EXPECT_EQ(x.stages[s].faultsAsked, y.stages[s].faultsAsked);
            EXPECT_EQ(x.stages[s].faultsInjected, y.stages[s].faultsInjected);
        }
        EXPECT_EQ(x.busy, y.busy);
        expectSameHistogram(x.punctuality, y.punctuality, "shard punctuality");
        ASSERT_EQ(x.series.size(), y.series.size());
        for (std::size_t s = 0; s < x.series.size(); ++s) {
            EXPECT_EQ(x.series[s].elapsedMs, y.series[s].elapsedMs);
            EXPECT_EQ(x.series[s].stage, y.series[s].stage);
            EXPECT_EQ(x.series[s].figures, y.series[s].figures);
        }
    }
}

// Names from a scenario file anyone wrote: quotes, backslashes, line
// breaks, controls, wide characters and emoji.
const std::string kHostile = "a \"quoted\" \\ name\n\twith\x01 controls, 水泵 and 🚒";

// Fills a report with values that are easily lost in writing: counts beyond 32 bits, names with
// controls and emoji, a histogram overflow, an empty histogram and the largest 64-bit seed. Two
// noted faults begin in the same millisecond, so the order of a tie has to survive as well.
Report fullReport()
{
    ShardFigures f{.index = 1,
                   .count = 3,
                   .published = 123'456'789'012ULL,
                   .refused = 2,
                   .reactionMicros = spread(40, 200'000, 9'000'000),
                   .missed = 3,
                   .ended = 1,
                   .unfinished = 2,
                   .noted = {{"P-7", 1'797'586'201'123, NotedFault::Outcome::Missed, 0},
                             {kHostile, 1'797'586'201'123, NotedFault::Outcome::Slow, 4'200},
                             {"P-9", 1'797'586'202'000, NotedFault::Outcome::Ended, 0}},
                   .faultsAsked = 23,
                   .faultsInjected = 17};
    f.lateMicros.push_back(20'000'000'000ULL); // beyond the histogram's top: overflow
    // A third has no finite decimal form, so it comes back equal only if enough digits are
    // written. 0 and 1 are the ends of the range a share may have.
    f.busy = {0, 0.125, 1.0 / 3, 1};
    Report r = shardReport(f);
    r.seed = 18'446'744'073'709'551'615ULL; // no double holds it
    r.shards[0].stages.push_back({kHostile, 20'000});
    r.shards[0].series[0].stage = kHostile;
    // Puts the hostile name in the place of a JSON key; the two lines above use it as a value.
    r.reactions[kHostile] = r.reactions["faults answered"];
    // A histogram without values has no smallest or largest one, and must still be written and
    // read back as equal.
    r.histograms["empty"] = {};
    return r;
}

TEST(Report, WhatIsWrittenIsReadBackExactly)
{
    const Report report = fullReport();
    const std::string json = reportJson(report, judge(fixtureScenario(), report));

    // The seed is written as text because many JSON readers keep numbers as doubles, which would
    // round this value.
    EXPECT_EQ(parsed(json)["seed"].toString(), "18446744073709551615");
    // For people and log searches: the time of day of each noted fault.
    const Json document = parsed(json);
    // The parsed document has a name of its own so that it outlives `noted`, which refers into it.
    const Json& noted = document["reactions"]["faults answered"]["noted"];
    ASSERT_EQ(noted.size(), 3u);
    EXPECT_EQ(noted.at(0)["at"].toString(), "2026-12-18T09:30:01.123Z");
    // The delay belongs to slow faults, which did get an answer. The missed fault must have no
    // such member at all, rather than a 0 that would read as an immediate answer.
    EXPECT_EQ(noted.at(1)["afterMs"].toInt(), 4200);
    EXPECT_FALSE(noted.at(0).contains("afterMs"));

    const auto back = readReport(json, "r.json");
    ASSERT_TRUE(back.has_value()) << back.error();
    expectSameReport(report, *back);
    // Written again, the same bytes.
    EXPECT_EQ(reportJson(*back, judge(fixtureScenario(), *back)), json);
}

TEST(Report, TheJudgementIsWrittenBesideTheFigures)
{
    // 3 of 43 missed, 2 refused: both fail.
    const Report report = shardReport(
        {.refused = 2, .reactionMicros = spread(40, 200'000, 9'000'000), .missed = 3, .ended = 1});
    // 40 answered, 3 missed and 1 ended make 44 faults; missed and ended together are 4 of them,
    // about 9.1 %, against the 1 % allowed.
    const Judgement judgement = judge(fixtureScenario(), report);
    const Json document = parsed(reportJson(report, judgement));
    const Json& verdict = document["verdict"];
    EXPECT_EQ(verdict["result"].toString(), "fail");
    EXPECT_EQ(verdict["exitStatus"].toInt(), kExitFailed);
    // A failed verdict is still a conclusive one: the run measured enough to be judged, and the
    // judgement went against it.
    EXPECT_TRUE(verdict["conclusive"].toBool());
    const Json& expectations = verdict["expectations"];
    ASSERT_EQ(expectations.size(), 2u);
    EXPECT_EQ(expectations.at(0)["name"].toString(), "faults answered");
    EXPECT_EQ(expectations.at(0)["result"].toString(), "fail");
    // The second expectation measures the refused commands, so the figure given to the fixture
    // shows up here as text.
    EXPECT_EQ(expectations.at(1)["measured"].toString(), "2");
}

// Names come from a scenario file that anyone may have written: whatever
// they hold, the report is JSON that reads back to the same name, with bytes
// that are no UTF-8 as U+FFFD.
TEST(Report, NamesWithAnyBytesAreWrittenAsJsonAndReadBack)
{
    // U+FFFD is EF BF BD in UTF-8, and each bad byte becomes one of it: the overlong E0 80 A0
    // gives three, and so does ED A0 80, which would encode a surrogate. C2 85 is a control
    // character but valid UTF-8, so it stays. The nul case states its length because a view made
    // from a plain literal ends at the first nul.
    const struct
    {
        std::string_view name;
        std::string_view readBack;
    } cases[] = {
        {"bad \xff\xfe byte", "bad \xEF\xBF\xBD\xEF\xBF\xBD byte"},
        {"\xE0\x80\xA0overlong\xED\xA0\x80",
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDoverlong\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"quote \" backslash \\ slash /", "quote \" backslash \\ slash /"},
        {"\b\t\n\f\r\x01\x1f\x7f", "\b\t\n\f\r\x01\x1f\x7f"},
        {std::string_view("nul \0 inside", 13), std::string_view("nul \0 inside", 13)},
        {"\xC2\x85 泵 📩", "\xC2\x85 泵 📩"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.name)));
        Report report = shardReport({});
        // A stage name is a free text that takes part in no check between figures, so any bytes
        // can be tried without making the report inconsistent.
        report.shards[0].stages[0].name = std::string(c.name);
        const std::string json = reportJson(report, judge(fixtureScenario(), report));
        parsed(json); // strict JSON
        const auto back = readReport(json, "r.json");
        ASSERT_TRUE(back.has_value()) << back.error();
        EXPECT_EQ(back->shards[0].stages[0].name, c.readBack);
    }
}

// Reports come from files: one that is not a report, or whose figures
// contradict each other, is refused with where and why.
TEST(Report, RefusesTextsThatAreNotConsistentReports)
{
    // Three faults, two answered and one missed, with the missed one noted. The cases below count
    // on these numbers when they break a rule.
    const Report good = shardReport(
        {.reactionMicros = {1000, 2000}, .missed = 1, .noted = {{"a", 1, NotedFault::Outcome::Missed, 0}}});
    const std::string json = reportJson(good, judge(fixtureScenario(), good));
    // The report's text with one value changed: the first match of
    // `pattern` after each of `within` in turn (members are written one a
    // line, histograms' buckets on one).
    const auto edited = [&](std::vector<std::string> within, const std::string& pattern,
                            const std::string& replacement) {
        std::size_t at = 0;
        for (const std::string& anchor : within) {
            // The search goes on from the anchor found before, so a list of anchors leads down
            // into nested objects. This matters for members such as "count", which occur in more
            // than one histogram.
            at = json.find(anchor, at);
            // A missing anchor or pattern throws, so that a change of layout fails the test
            // instead of leaving a case with a text that was not edited.
            if (at == std::string::npos)
                throw std::logic_error("no " + anchor + " in the report");
        }
        std::smatch match;
        // Kept in a variable because the match holds iterators into this string, which must live
        // until the prefix and suffix are taken. A dot does not match a line break here, so a
        // pattern like `\[.*\]` stays within one line.
        const std::string rest = json.substr(at);
        if (!std::regex_search(rest, match, std::regex(pattern)))
            throw std::logic_error("no " + pattern + " in the report");
        return json.substr(0, at) + match.prefix().str() + replacement + match.suffix().str();
    };
    // For contradictions between figures it is easier to edit the struct than the text. This works
    // because the writer puts down what it is given and leaves the checking to the reader.
    const auto withReport = [&](const std::function<void(Report&)>& edit) {
        Report r = good;
        edit(r);
        return reportJson(r, judge(fixtureScenario(), r));
    };

    // Each text is meant to break a single rule, so that the expected message is the one that
    // comes. The numbers sit close to the limits where they can: 21 faults injected where 20 were
    // asked, or a shard index of 1 with a shard count of 1.
    const struct
    {
        const char* what;
        std::string text;
        const char* message;
    } cases[] = {
        {"not JSON", "{\"report\": 1,", R"(report "r.json": not JSON: line)"},
        {"another program's JSON", "{\"name\": \"x\"}", R"(report "r.json": not a report of this program)"},
        {"a later layout", edited({}, R"("report": 1)", R"("report": 2)"),
         "report layout 2 is not the one this program reads (1)"},
        {"a figure missing", edited({}, R"(\n *"pumps": \d+,)", ""), R"("pumps" is missing)"},
        {"a seed that is no number", edited({}, R"("seed": "\d+")", R"("seed": "x17")"),
         R"("seed" must be a text of a whole number from 0 to 2^64-1)"},
        {"a negative counter", edited({R"("counters": {)"}, R"("published": \d+)", R"("published": -1)"),
         R"(counters: "published" must be a whole number from 0 to 2^64-1)"},
        {"a bucket off the edges",
         edited({R"("histograms": {)", R"("ack": {)"}, R"("buckets": \[.*\])", R"("buckets": [[1005, 1]])"),
         "histograms.ack: 1005 µs is not a bucket edge of the histogram"},
        {"a count that is not the buckets' sum",
         edited({R"("histograms": {)", R"("ack": {)"}, R"("count": \d+)", R"("count": 7)"),
         R"(histograms.ack: "count" is not the sum of the buckets and the overflow)"},
        {"a max outside its bucket",
         edited({R"("histograms": {)", R"("ack": {)"}, R"("maxUs": \d+)", R"("maxUs": 999)"),
         "histograms.ack: min and max must lie in the first and last buckets that hold values"},
        {"punctuality that is not the shards' sum",
         withReport([](Report& r) { r.histograms["punctuality"].record(5); }),
         "histograms.punctuality: must be the sum of the shards' punctuality"},
        {"more reaction times than answers", withReport([](Report& r) { r.reactions["faults answered"].answered = 1; }),
         R"(reactions.faults answered: "times" must hold one time per answered fault)"},
        {"a shard beyond the count", withReport([](Report& r) { r.shards[0].index = 1; }),
         R"(shards[0]: "index" must be below "shardCount")"},
        {"no shard", withReport([](Report& r) {
             r.shards.clear();
             // The run's punctuality must be the sum of the shards' punctuality. It is removed
             // with the shards, so that the missing shards are what the reader complains about.
             r.histograms.erase("punctuality");
         }),
         R"("shards" must hold at least one shard)"},
        {"a busy share above 1", withReport([](Report& r) { r.shards[0].busy.push_back(1.5); }),
         R"(shards[0]: "busy" must hold shares from 0 to 1)"},
        {"more faults injected than asked", withReport([](Report& r) { r.shards[0].stages[1].faultsInjected = 21; }),
         R"(shards[0].stages[1]: "faultsInjected" must not exceed "faultsAsked")"},
        {"noted faults out of order", withReport([](Report& r) {
             r.reactions["faults answered"].noted = {{"b", 2, NotedFault::Outcome::Missed, 0},
                                                     {"a", 1, NotedFault::Outcome::Missed, 0}};
             // Two noted missed faults need a count of two; with the original one, the report
             // would break a second rule besides the order.
             r.reactions["faults answered"].missed = 2;
         }),
         R"(reactions.faults answered: "noted" must be in the order the faults began)"},
        {"more faults noted than there were", withReport([](Report& r) {
             r.reactions["faults answered"].noted = {{"a", 1, NotedFault::Outcome::Missed, 0}};
             // One fault noted and three left out make four, but the report counts only three: two
             // answered and one missed.
             r.reactions["faults answered"].notedLeftOut = 3;
         }),
         R"(reactions.faults answered: "noted" and "notedLeftOut" must not count more faults than there were)"},
        {"an unknown outcome", edited({R"("noted": [)"}, R"("outcome": "missed")", R"("outcome": "lost")"),
         R"(reactions.faults answered.noted[0]: "outcome" must be missed, slow or ended)"},
    };
    for (const auto& c : cases) {
        const auto read = readReport(c.text, "r.json");
        ASSERT_FALSE(read.has_value()) << c.what;
        EXPECT_NE(read.error().find(c.message), std::string::npos)
            << c.what << "\nwanted: " << c.message << "\ngot:    " << read.error();
    }
}

} // namespace

namespace {

// An expectation may name any figure of the stats line, and the report must
// fill every name an expectation may use: the two lists are one.
TEST(Report, CounterNamesAreTheStatsLinesFigures)
{
    // Each figure gets a number of its own, so two figures swapped under each other's names show
    // up as a wrong value. `next` is raised before it is stored, so the counters begin at 2 and
    // none is left at zero.
    pump::Stats stats;
    stats.twin = true;
    stats.pumps = 101;
    std::uint64_t next = 1;
    for (std::uint64_t* field :
         {&stats.counters.connected, &stats.counters.published, &stats.counters.commands, &stats.counters.commandsOn,
          &stats.counters.commandsOff, &stats.counters.commandsUnknown, &stats.counters.sessionsLost,
          &stats.counters.connectFailures, &stats.counters.reconnects, &stats.counters.linesDropped,
          &stats.counters.commandsAccepted, &stats.counters.commandsRefused, &stats.counters.acksSent,
          &stats.counters.responseTopicsRefused})
        *field = ++next;
    for (std::uint64_t& n : stats.pumpsByState)
        n = ++next;
    pump::ScenarioStats progress;
    // The fault counts of the scenario are among the figures to be named, so this part has to be
    // filled too. Stage, lateness and busy share are set as well, though they are no counters.
    progress.stage = "steady";
    progress.faultsInjected = ++next;
    progress.faultsAnswered = ++next;
    progress.faultsMissed = ++next;
    progress.lateP99Micros = 1000;
    progress.busy = 0.5;
    stats.scenario = progress;
    const auto figures = statsFigures(stats);

    const Json line = parsed(formatStats(stats, pump::fleet::StatsFormat::Json, true));
    // Times, shares and names are no counters.
    const std::set<std::string> notCounters{"elapsed",      "final",         "stage",   "stageNumber",    "stageCount",
                                            "stageElapsed", "stageDuration", "runLeft", "punctualityP99", "busy"};
    std::set<std::string> named;
    for (const std::string& key : line.keys()) {
        if (notCounters.count(key))
            continue;
        // The line's key and the name an expectation uses may differ; counterNamed() leads from
        // one to the other. A figure added to the stats line without a name fails here, unless it
        // is listed above as no counter.
        const auto name = counterNamed(key);
        ASSERT_TRUE(name.has_value()) << key << " of the stats line cannot be named";
        EXPECT_EQ(figures.at(std::string(*name)), std::uint64_t(line[key].toDouble())) << key;
        named.insert(std::string(*name));
    }
    const std::set<std::string> all(counterNames().begin(), counterNames().end());
    // The loop showed that each counter in the line has a name; this shows the reverse, that no
    // name lacks its figure in the line. With the lookups in `figures` having succeeded, equal
    // sizes then mean that the report fills exactly these names.
    EXPECT_EQ(named, all);
    EXPECT_EQ(figures.size(), all.size());
}

} // namespace

namespace {

// The report's JSON with `insert` put right after the first `anchor`.
std::string inserted(const std::string& json, const std::string& anchor, const std::string& insert)
{
    // Only the first occurrence counts, so the anchor "{" means the opening of the whole report.
    // The inserted text has to bring its own trailing comma where members follow. An anchor that
    // is not found throws, as an unchanged text would test nothing.
    const std::size_t at = json.find(anchor);
    if (at == std::string::npos)
        throw std::logic_error("no " + anchor + " in the report");
    return json.substr(0, at + anchor.size()) + insert + json.substr(at + anchor.size());
}

// Reports are files anyone can hand to merge: what is not strict JSON, or
// is JSON that a report never is, is refused with where and why before it
// costs time or memory out of proportion to its size.
TEST(Report, HostileTextsAreRefusedWithWhereAndWhy)
{
    // A well-formed report to start from, so that the inserted piece is what causes the refusal.
    const Report good = shardReport({.reactionMicros = {1000, 2000}});
    const std::string json = reportJson(good, judge(fixtureScenario(), good));
    // 100,000 levels would exhaust the stack of a parser that calls itself once per level without
    // a limit, so the depth has to be checked on the way down.
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    const std::string deepObjects = [] {
        std::string text;
        for (int i = 0; i < 100'000; ++i)
            text += "{\"a\": ";
        return text + "0" + std::string(100'000, '}');
    }();
    // Two real bucket edges, so that the buckets pass the edge check and the sum of their counts
    // is what gets refused.
    const std::string top = std::to_string(pump::telemetry::Histogram::upperEdge(1));
    const std::string next = std::to_string(pump::telemetry::Histogram::upperEdge(2));

    // The overflow cases are chosen so that a wrapped sum would look right. In the histogram,
    // 2^64-1 and 2 wrap to 1, which is the "count" it states. In the reactions, 2^64-1 missed and
    // 1 ended wrap to 0. The two deep cases must both name the 16th level: the report, `x` and
    // fourteen `[0]`, or the report, `counters`, `x` and thirteen `a`.
    const struct
    {
        const char* what;
        std::string text;
        const char* message;
    } cases[] = {
        // Not strict JSON: what a YAML parser would have taken.
        {"an alias", R"({"report": 1, "a": &x [1], "b": *x})", R"(report "r.json": not JSON: line 1, column)"},
        {"a comment", "{\"report\": 1 // layout\n}", "not JSON: line 1, column"},
        {"a trailing comma", inserted(json, R"("pumps": 100)", ","), "not JSON: line"},
        {"single quotes", "{'report': 1}", "not JSON: line 1, column 2"},
        {"text after the object", json + "{}", "not JSON: line"},
        {"a number beyond 2^64-1", inserted(json, R"("counters": {)", R"("x": 18446744073709551616,)"),
         R"(counters: "x" must be a whole number from 0 to 2^64-1)"},
        // A key given twice: which one would count?
        {"a key twice at the top", inserted(json, "{", R"("pumps": 3,)"), R"(report "r.json": "pumps" is given twice)"},
        {"a counter twice", inserted(json, R"("counters": {)", R"("published": 1,)"),
         R"(report "r.json": counters: "published" is given twice)"},
        {"a figure twice in a series point", inserted(json, R"("figures": {)", R"("connected": 1,)"),
         R"(report "r.json": shards[0].series[0].figures: "connected" is given twice)"},
        // Nesting no report has, refused at its depth, not at the parser's.
        {"arrays nested deep", inserted(json, "{", R"("x": )" + deep + ","),
         R"(report "r.json": x[0][0][0][0][0][0][0][0][0][0][0][0][0][0]: nested more than 16 arrays and objects deep)"},
        {"objects nested deep", inserted(json, R"("counters": {)", R"("x": )" + deepObjects + ","),
         R"(report "r.json": counters.x.a.a.a.a.a.a.a.a.a.a.a.a.a: nested more than 16 arrays and objects deep)"},
        {"a series point that is no object", inserted(json, R"("series": [)", "[1], "),
         R"(report "r.json": shards[0].series: each point must be an object)"},
        // Counts that no run reaches, and that would wrap when added.
        {"buckets that add up past 2^64-1",
         inserted(json, R"("histograms": {)",
                  R"("x": {"count": 1, "sumUs": 0, "minUs": 0, "maxUs": 0, "overflow": 0, "buckets": [[)" + top +
                      ", 18446744073709551615], [" + next + ", 2]]},"),
         "histograms.x: the counts add up past 2^64-1"},
        {"reaction figures that add up past 2^64-1",
         inserted(
             json, R"("reactions": {)",
             R"("x": {"answered": 0, "missed": 18446744073709551615, "ended": 1, "times": {"count": 0, "sumUs": 0, "minUs": 0, "maxUs": 0, "overflow": 0, "buckets": []}},)"),
         R"(reactions.x: "answered", "missed" and "ended" add up past 2^64-1)"},
    };
    for (const auto& c : cases) {
        const auto read = readReport(c.text, "r.json");
        ASSERT_FALSE(read.has_value()) << c.what;
        EXPECT_NE(read.error().find(c.message), std::string::npos)
            << c.what << "\nwanted: " << c.message << "\ngot:    " << read.error();
    }
}

// Objects with many keys are read in time that grows with their size: each
// key is looked up, not searched for.
TEST(Report, ObjectsWithManyKeysAreReadWhole)
{
    const Report good = shardReport({});
    const std::string json = reportJson(good, judge(fixtureScenario(), good));
    // The keys k0 to k49999 differ from one another and from the fixture's own names, as a
    // repeated key would be refused. The text ends with a comma because existing members follow
    // it.
    std::string keys;
    for (int i = 0; i < 50'000; ++i)
        keys += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    std::string text = inserted(json, R"("counters": {)", keys);
    // Works on the text that already holds the new counters, so both objects are large in the same
    // report. The first "figures" belongs to the first series point of the first shard, which is
    // the one checked below.
    text = inserted(text, R"("figures": {)", keys);
    const auto read = readReport(text, "r.json");
    ASSERT_TRUE(read.has_value()) << read.error();
    // No time is measured here; the assertions are that no key is lost and that counters with
    // unknown names are kept.
    EXPECT_EQ(read->counters.size(), good.counters.size() + 50'000);
    EXPECT_EQ(read->counters.at("k49999"), 49'999u);
    EXPECT_EQ(read->shards[0].series[0].figures.size(), good.shards[0].series[0].figures.size() + 50'000);
}

// A long run's report, as one written before its series were bounded: it
// is read thinned to the ceiling (first and last as written, the busiest
// interval kept), and written and read again it stays as it is.
TEST(Report, ALongSeriesIsThinnedAsItIsRead)
{
    Report run = shardReport({});
    ShardRun& shard = run.shards[0];
    // The fixture's own points and shares are cleared, so that first, last and busiest are known
    // from the loop alone.
    shard.series.clear();
    shard.busy.clear();
    // More than five times the ceiling and, because of the 7, generally no round multiple of it,
    // so the thinning also has to cope with a remainder at the end.
    const std::size_t lines = 5 * kSeriesCeiling + 7;
    for (std::size_t i = 1; i <= lines; ++i) {
        shard.series.push_back({std::int64_t(i * 1000), "steady", {{"published", i * 3}, {"connected", 50}}});
        // The one busy interval lies well inside the run, where keeping just the ends or every
        // n-th point could drop it.
        shard.busy.push_back(i == 4321 ? 0.97 : 0.25);
    }
    const std::string json = reportJson(run, judge(fixtureScenario(), run));
    const auto read = readReport(json, "long.json");
    ASSERT_TRUE(read.has_value()) << read.error();
    const ShardRun& thinned = read->shards[0];
    ASSERT_LE(thinned.series.size(), kSeriesCeiling);
    ASSERT_LE(thinned.busy.size(), kSeriesCeiling);
    // The lower bound keeps the thinning from being too coarse: a series cut to its two ends would
    // pass the other checks.
    EXPECT_GT(thinned.series.size(), kSeriesCeiling / 2);
    EXPECT_EQ(thinned.series.front().elapsedMs, 1000);
    EXPECT_EQ(thinned.series.back().elapsedMs, std::int64_t(lines * 1000));
    // The last point must be the written one and not a mixture of neighbours, so its count has to
    // be exactly `lines * 3`.
    EXPECT_EQ(thinned.series.back().figures.at("published"), lines * 3);
    EXPECT_EQ(*std::max_element(thinned.busy.begin(), thinned.busy.end()), 0.97);
    // The health reads the same: the run is inconclusive either way.
    EXPECT_EQ(judge(fixtureScenario(), *read).health.reasons, judge(fixtureScenario(), run).health.reasons);

    // The thinned series is within the ceiling, so a second reading has nothing to drop. If it
    // thinned again, a report would lose points each time it was read and written.
    const std::string again = reportJson(*read, judge(fixtureScenario(), *read));
    const auto reread = readReport(again, "again.json");
    ASSERT_TRUE(reread.has_value()) << reread.error();
    expectSameReport(*read, *reread);
}

} // namespace
