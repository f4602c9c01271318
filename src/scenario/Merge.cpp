/*
 * Turns the report texts of a run's shards into one judged report. mergeReports() reads the texts,
 * holds each report against the first, checks that the shards cover the run once with the right
 * pumps, then parses the scenario the reports carry and checks answer times against it. After that
 * come the sums, where counts are tried for overflow before they are kept, and last the judging
 * and the output texts. The checking helpers hand back a message or false and leave the failing to
 * mergeReports(), so a refused merge yields an error and no partial result.
 */
#include "scenario/Merge.h"

#include "scenario/ReportJson.h"
#include "scenario/Selection.h"

#include <algorithm>
#include <limits>
#include <map>
#include <tuple>

namespace pump::scenario {

namespace {

// Indexes start at 0, so the first of four shards reads "shard 0/4" and the last "shard 3/4".
std::string shardName(std::uint64_t index, std::uint64_t count)
{
    return "shard " + std::to_string(index) + "/" + std::to_string(count);
}

// The first difference between two reports that makes them parts of
// different runs; nothing when they may be parts of one.
std::optional<std::string> differentRun(const ReportText& aText, const Report& a, const ReportText& bText,
                                        const Report& b)
{
    const std::string both = "\"" + aText.name + "\" and \"" + bText.name + "\"";
    // The order of the tests shapes the messages: once the names are known to be equal, the next
    // test can say that one scenario name stands for two different files.
    if (a.scenario != b.scenario)
        return "reports " + both + " are of different scenarios (\"" + a.scenario + "\" and \"" + b.scenario + "\")";
    if (a.scenarioText != b.scenarioText)
        return "reports " + both + " are of scenario \"" + a.scenario + "\" from different scenario files";
    if (a.seed != b.seed)
        return "reports " + both + " have different seeds (" + std::to_string(a.seed) + " and " +
               std::to_string(b.seed) + ")";
    if (a.pumps != b.pumps)
        return "reports " + both + " are of runs of different sizes (" + std::to_string(a.pumps) + " and " +
               std::to_string(b.pumps) + " pumps)";
    if (a.intervalSeconds != b.intervalSeconds)
        return "reports " + both + " have different intervals (" + std::to_string(a.intervalSeconds) + " s and " +
               std::to_string(b.intervalSeconds) + " s)";
    if (a.shardCount != b.shardCount)
        return "reports " + both + " split the run into different numbers of shards (" + std::to_string(a.shardCount) +
               " and " + std::to_string(b.shardCount) + ")";
    return std::nullopt;
}

// Adds `value` to `total`; false, with `total` unchanged, when the sum
// would pass 2^64-1: counts of a run never do, so such reports are forged
// or broken, and a count that wrapped would judge a failing run as passing.
bool addCount(std::uint64_t& total, std::uint64_t value)
{
    // Compared by subtraction, because `total + value` could wrap before it is compared. With
    // `total` at 2^64-3, a value of 2 still fits and 3 is refused.
    if (value > std::numeric_limits<std::uint64_t>::max() - total)
        return false;
    total += value;
    return true;
}

std::string tooLarge(const std::string& report, const std::string& field)
{
    return "report \"" + report + "\": " + field + " adds up past 2^64-1 with the reports before it";
}

// A report's answered faults were each answered within their expectation's
// `within`: a time beyond it is not one that a run records.
std::optional<std::string> timeBeyondWithin(const std::string& name, const Report& report, const Scenario& scenario)
{
    for (const auto& [expectation, figures] : report.reactions) {
        const auto named = std::find_if(scenario.expectations.begin(), scenario.expectations.end(),
                                        [&](const Expectation& e) { return e.name == expectation; });
        if (named == scenario.expectations.end() || !named->reaction() || figures.times.empty())
            continue;
        // `within` is in milliseconds and the times are in microseconds: 5000 becomes 5000000. The
        // cast comes first so that the product is formed in 64 bits. An answer at exactly the
        // bound is accepted.
        const std::uint64_t within = std::uint64_t(named->reaction()->within) * 1000;
        if (figures.times.max() > within)
            return "report \"" + name + "\": reactions." + expectation + ": an answer after " +
                   std::to_string(figures.times.max()) + " µs is beyond \"within\" (" + std::to_string(within) + " µs)";
    }
    return std::nullopt;
}

} // namespace

Expected<Merged> mergeReports(std::span<const ReportText> texts)
{
    if (texts.empty())
        return fail("merge needs at least one report");
    // Kept in step with `texts`: reports[i] was read from texts[i], which the messages below rely
    // on to name the right report.
    std::vector<Report> reports;
    for (const ReportText& text : texts) {
        auto report = readReport(text.text, text.name);
        if (!report)
            return fail(std::move(report).error());
        reports.push_back(std::move(*report));
    }
    // Comparing with the first report is enough, since reports that equal it in these fields equal
    // each other. From here on reports[0] can speak for the whole run.
    for (std::size_t i = 1; i < reports.size(); ++i)
        if (auto why = differentRun(texts[0], reports[0], texts[i], reports[i]))
            return fail(std::move(*why));

    // Every shard of 0..K-1 once, each with the pumps --shard gives it.
    const std::uint64_t count = reports[0].shardCount;
    std::map<std::uint64_t, std::string> holder; // shard index -> report name
    for (std::size_t i = 0; i < reports.size(); ++i) {
        for (const ShardRun& shard : reports[i].shards) {
            // emplace() leaves an existing entry alone, so on a duplicate `at` still names the
            // report that brought the shard first. The same report given twice is caught here too.
            const auto [at, fresh] = holder.emplace(shard.index, texts[i].name);
            if (!fresh)
                return fail(shardName(shard.index, count) + " is counted twice: in \"" + at->second + "\" and in \"" +
                            texts[i].name + "\"");
            // The range is worked out again from the run's size, so that a full set of indexes
            // cannot hide pumps that were run twice or not at all.
            const ShardPumps expected = shardPumps(reports[0].pumps, shard.index, count);
            if (shard.first != expected.first || shard.last != expected.last)
                return fail("report \"" + texts[i].name + "\": " + shardName(shard.index, count) + " holds pumps " +
                            std::to_string(shard.first) + ".." + std::to_string(shard.last) + ", but " +
                            shardName(shard.index, count) + " of " + std::to_string(reports[0].pumps) + " pumps is " +
                            std::to_string(expected.first) + ".." + std::to_string(expected.last));
        }
    }
    std::vector<std::string> missing;
    // Stopping at ten names keeps the message short, and the loop too when `count` is huge and few
    // shards are there. With shards 0 and 2 of 4 given, the message begins "shard 1/4, shard 3/4
    // are missing".
    for (std::uint64_t i = 0; i < count && missing.size() < 10; ++i)
        if (!holder.count(i))
            missing.push_back(shardName(i, count));
    if (!missing.empty()) {
        std::string list;
        for (const std::string& m : missing)
            list.append(list.empty() ? "" : ", ").append(m);
        return fail(list + (missing.size() == 1 ? " is" : " are") + " missing: merge needs the reports of all " +
                    std::to_string(count) + " shards");
    }

    auto scenario = parseScenario(reports[0].scenarioText, texts[0].name + " (its scenario)");
    if (!scenario)
        return fail(std::move(scenario).error());

    // This has to run before the summing: afterwards a time could no longer be traced to the
    // report that holds it.
    for (std::size_t i = 0; i < reports.size(); ++i)
        if (auto why = timeBeyondWithin(texts[i].name, reports[i], *scenario))
            return fail(std::move(*why));

    Merged merged;
    Report& sum = merged.report;
    sum.scenario = reports[0].scenario;
    sum.scenarioText = reports[0].scenarioText;
    sum.seed = reports[0].seed;
    sum.pumps = reports[0].pumps;
    sum.intervalSeconds = reports[0].intervalSeconds;
    sum.shardCount = reports[0].shardCount;
    for (std::size_t i = 0; i < reports.size(); ++i) {
        Report& report = reports[i];
        const std::string& name = texts[i].name;
        for (ShardRun& shard : report.shards)
            sum.shards.push_back(std::move(shard));
        // operator[] starts a counter at 0 when it is first met, so one found in just some of the
        // reports still gets its sum.
        for (const auto& [counter, value] : report.counters)
            if (!addCount(sum.counters[counter], value))
                return fail(tooLarge(name, "counters: \"" + counter + "\""));
        // A histogram's buckets each hold at most its count.
        for (const auto& [histogram, h] : report.histograms) {
            telemetry::Histogram& total = sum.histograms[histogram];
            if (std::uint64_t count = total.count(); !addCount(count, h.count()))
                return fail(tooLarge(name, "histograms." + histogram + ": \"count\""));
            total.merge(h);
        }
        for (const auto& [expectation, figures] : report.reactions) {
            ReactionFigures& total = sum.reactions[expectation];
            // The trial sums go into a scratch copy. Had they gone into `total`, merge() below
            // would add the same figures a second time.
            ReactionFigures checked = total;
            for (const auto& [field, into, from] : {std::tuple{"answered", &checked.answered, figures.answered},
                                                    {"missed", &checked.missed, figures.missed},
                                                    {"ended", &checked.ended, figures.ended},
                                                    {"unfinished", &checked.unfinished, figures.unfinished},
                                                    {"notedLeftOut", &checked.notedLeftOut, figures.notedLeftOut}})
                if (!addCount(*into, from))
                    return fail(tooLarge(name, "reactions." + expectation + ": \"" + field + "\""));
            if (std::uint64_t faults = total.faults(); !addCount(faults, figures.faults()))
                return fail(tooLarge(name, "reactions." + expectation + ": \"faults\""));
            total.merge(figures);
        }
    }
    // The reports may come in any order; sorting gives the same shard list for each. Indexes are
    // distinct by now, so there are no ties.
    std::sort(sum.shards.begin(), sum.shards.end(),
              [](const ShardRun& a, const ShardRun& b) { return a.index < b.index; });

    merged.header = std::to_string(sum.shards.size()) + " of " + std::to_string(sum.shardCount) +
                    (sum.shardCount == 1 ? " shard, " : " shards, ") + std::to_string(sum.pumps) +
                    (sum.pumps == 1 ? " pump, seed " : " pumps, seed ") + std::to_string(sum.seed);
    // Judging needs the finished sums, and the texts and exit status below are taken from this
    // judgement, so it comes between the two.
    merged.judgement = judge(*scenario, sum);
    merged.json = reportJson(sum, merged.judgement);
    merged.table = verdictTable(merged.judgement);
    merged.junit = junitXml(merged.judgement, sum.scenario);
    merged.exitStatus = merged.judgement.exitStatus;
    return merged;
}

} // namespace pump::scenario
