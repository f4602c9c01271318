/*
 * Turns a run's report into verdicts and renders them as a text table or as JUnit XML. `judge`
 * first checks whether the load generator itself kept up, then measures the scenario's
 * expectations one after the other, and combines both into one result and exit status. An
 * expectation goes to the reaction or the counter judge, which writes its bound, its measurement
 * and the reasons for failing as text; an empty reason is what makes a pass. The two renderers
 * read the finished judgement and decide nothing anew, and what they print of names and reasons
 * goes through the escaping that its format needs.
 */
#include "scenario/Verdict.h"

#include "scenario/Text.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace pump::scenario {

namespace {

std::string joined(const std::vector<std::string>& parts, std::string_view separator)
{
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i)
        text.append(i ? separator : "").append(parts[i]);
    return text;
}

// Seconds with milliseconds, as JUnit's `time` takes them.
std::string secondsText(Millis ms)
{
    // A negative time would put a minus sign into both the quotient and the remainder, so it
    // counts as 0. 1234 ms gives "1.234", and 5 ms gives "0.005" thanks to the zero padding.
    ms = std::max<Millis>(ms, 0);
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%03lld", (long long)(ms / 1000), (long long)(ms % 1000));
    return text;
}

// One row of the table that drives both the bound's text and the check: `q` is the quantile as a
// fraction, and `bound` is empty when the expectation sets no limit for it.
struct PercentileBound
{
    const char* name;
    double q;
    std::optional<Millis> bound;
};

std::string faultsText(std::uint64_t n)
{
    return std::to_string(n) + (n == 1 ? " fault" : " faults");
}

// Why no fault was there to judge, when the stages say: fewer pumps went
// into a fault than the draw hit (faults only hit running pumps).
std::string stageHint(const Report& report)
{
    // Summed over the stages of all shards, a stage without these figures counting as 0. With no
    // shortfall there is nothing to explain, and the hint stays empty.
    std::uint64_t asked = 0;
    std::uint64_t injected = 0;
    for (const ShardRun& shard : report.shards)
        for (const StageStart& stage : shard.stages) {
            asked += stage.faultsAsked.value_or(0);
            injected += stage.faultsInjected.value_or(0);
        }
    if (injected >= asked)
        return "";
    return " (the stages put " + std::to_string(injected) + " of the " + std::to_string(asked) +
           " pumps they drew into a fault: faults only hit running pumps)";
}

// The first noted faults, for a line below the table's row.
std::string notedText(const ReactionFigures& f)
{
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < f.noted.size() && i < kFaultsInTable; ++i) {
        const NotedFault& fault = f.noted[i];
        std::string part = std::string(outcomeName(fault.outcome)) + " " + fault.deviceId + " at " +
                           isoTime(fault.atMs);
        if (fault.outcome == NotedFault::Outcome::Slow)
            part += " (" + durationText(fault.afterMs) + ")";
        parts.push_back(std::move(part));
    }
    std::string text = joined(parts, ", ");
    // Two kinds are not shown here: faults noted in the report but beyond the table's limit, and
    // those the report itself left out. With 10 noted, 3 shown and 5 left out, that is 10 - 3 + 5
    // = 12 more. With nothing noted or left out the text stays empty, and the renderers then omit
    // it.
    const std::uint64_t more = f.noted.size() - parts.size() + f.notedLeftOut;
    if (more)
        text += "; " + std::to_string(more) + " more" +
                (f.notedLeftOut ? " (the report names the first " + std::to_string(f.noted.size()) + ")"
                                : " in the report");
    return text;
}

// Collects each exceeded limit in `failures` and derives the result from that list at the end, so
// one verdict can name several reasons at once. The name stays unset here; `judgeExpectation`
// fills it in.
Verdict judgeReaction(const Reaction& r, const ReactionFigures& f, const Report& report)
{
    Verdict v;
    v.kind = "reaction";
    std::string commands;
    for (const twin::CommandRequest::Kind kind : r.commands)
        commands.append(commands.empty() ? "" : "|").append(commandName(kind));
    v.bound = commands + " within " + durationText(r.within) + ", missed <= " + shareText(r.missed);
    // An `ended` bound holds a share or a count; without a share the count is read unchecked, so
    // one of them has to be set.
    if (r.ended)
        v.bound += ", ended <= " + (r.ended->share ? shareText(*r.ended->share) : std::to_string(*r.ended->count));
    const std::array<PercentileBound, 3> percentiles{{{"p50", 0.5, r.p50}, {"p90", 0.9, r.p90}, {"p99", 0.99, r.p99}}};
    for (const PercentileBound& p : percentiles)
        if (p.bound)
            v.bound += ", " + std::string(p.name) + " <= " + durationText(*p.bound);

    // Judged: the answered and the missed, and the ended unless the
    // expectation bounds them apart: a fault that something else ended
    // before the back end answered is no answer. Unanswered faults count in
    // the percentiles as slower than `within`, so a bound on p99 also fails
    // when more than 1 % are unanswered.
    const bool endedApart = r.ended.has_value();
    // For example 97 answered, 1 missed and 2 ended: without an `ended` bound 3 of 100 are
    // unanswered; with one, 1 of 98, and the 2 ended are held against their own bound below.
    const std::uint64_t unanswered = f.missed + (endedApart ? 0 : f.ended);
    const std::uint64_t judged = f.answered + unanswered;
    const std::string unansweredName = endedApart ? "missed" : "missed or ended";
    std::vector<std::string> failures;
    v.measured = faultsText(f.faults());
    if (f.faults())
        v.measured += ": " + std::to_string(f.answered) + " answered, " + std::to_string(f.missed) + " missed, " +
                      std::to_string(f.ended) + " ended";
    if (f.unfinished)
        v.measured += ", " + std::to_string(f.unfinished) + " unfinished at the run's end";
    if (judged > 0) {
        const double share = double(unanswered) / double(judged);
        v.measured += "; " + unansweredName + " " + shareText(share);
        // Compared as counts with a little slack, so that a share exactly at its bound passes:
        // 0.29 · 100 is 28.999999999999996 in binary, and 29 missed of 100 would otherwise exceed
        // a bound of 29 %.
        if (double(unanswered) > r.missed * double(judged) + 1e-9)
            failures.push_back(unansweredName + " " + shareText(share) + " above " + shareText(r.missed));
    }
    if (endedApart) {
        // Here `judged` leaves the ended faults out, so they are added back to get the whole that
        // the ended share refers to. A count bound needs no such base and is checked even when
        // nothing was judged.
        const std::uint64_t all = judged + f.ended;
        if (r.ended->count && f.ended > *r.ended->count)
            failures.push_back("ended " + std::to_string(f.ended) + " above " + std::to_string(*r.ended->count));
        if (r.ended->share && all > 0) {
            const double share = double(f.ended) / double(all);
            v.measured += "; ended " + shareText(share);
            if (double(f.ended) > *r.ended->share * double(all) + 1e-9)
                failures.push_back("ended " + shareText(share) + " above " + shareText(*r.ended->share));
        }
    }
    if (judged > 0) {
        std::vector<std::string> figures;
        for (const PercentileBound& p : percentiles) {
            // p50 and p99 are shown with or without a bound, p90 only when the expectation limits
            // it.
            if (!p.bound && p.q == 0.9)
                continue;
            // Answered faults take the ranks 1 to `answered`, and the unanswered ones come after
            // them as the slowest. At rank 99 of 100 judged with 98 answered, the percentile falls
            // among the unanswered: it has no measured time and is shown as more than `within`.
            const std::uint64_t rank = telemetry::Histogram::rankOf(p.q, judged);
            const bool late = rank > f.answered; // among the unanswered
            const std::uint64_t micros = late ? 0 : f.times.valueAtRank(rank).value_or(0);
            const std::string figure = late ? ">" + durationText(r.within) : microsText(micros);
            figures.push_back(std::string(p.name) + " " + figure);
            // A late percentile breaks its bound whatever that bound is, since there is no time to
            // compare. Otherwise the bound goes from milliseconds to microseconds, 1500 ms to
            // 1,500,000 µs, and a time equal to it passes.
            if (p.bound && (late || micros > std::uint64_t(*p.bound) * 1000))
                failures.push_back(std::string(p.name) + " " + figure + " above " + durationText(*p.bound));
        }
        // The maximum covers answered faults alone, so it can be smaller than a percentile shown
        // as above `within`.
        if (f.answered)
            figures.push_back("max " + microsText(f.times.max()));
        v.measured += "; " + joined(figures, ", ");
    }
    v.faults = notedText(f);
    // Failures come first: with nothing judged but 3 faults ended against a count bound of 2, the
    // verdict is a fail and not inconclusive.
    if (judged == 0 && failures.empty()) {
        v.why = "no fault was timed" + stageHint(report);
        v.result = Result::Inconclusive;
        return v;
    }
    v.why = joined(failures, "; ");
    v.result = failures.empty() ? Result::Pass : Result::Fail;
    return v;
}

Verdict judgeCounter(const CounterBound& c, const Report& report)
{
    Verdict v;
    v.kind = "counter";
    // At least one of the two limits has to be set, because the last branch reads `min` without a
    // check.
    if (c.min && c.max)
        v.bound = std::to_string(*c.min) + " <= " + c.counter + " <= " + std::to_string(*c.max);
    else if (c.max)
        v.bound = c.counter + " <= " + std::to_string(*c.max);
    else
        v.bound = c.counter + " >= " + std::to_string(*c.min);
    const auto found = report.counters.find(c.counter);
    // A counter that the report lacks fails the expectation rather than leaving it inconclusive,
    // so a misspelt name cannot pass as 0 under a `max` bound.
    if (found == report.counters.end()) {
        v.measured = "not measured";
        v.why = c.counter + " is not in the report";
        v.result = Result::Fail;
        return v;
    }
    const std::uint64_t value = found->second;
    v.measured = std::to_string(value);
    // Both limits are inclusive. `why` is filled only when one is broken, and the result below is
    // read from it.
    if (c.max && value > *c.max)
        v.why = c.counter + " " + v.measured + " above " + std::to_string(*c.max);
    else if (c.min && value < *c.min)
        v.why = c.counter + " " + v.measured + " below " + std::to_string(*c.min);
    v.result = v.why.empty() ? Result::Pass : Result::Fail;
    return v;
}

} // namespace

std::string_view resultName(Result result)
{
    switch (result) {
    case Result::Pass:
        return "pass";
    case Result::Fail:
        return "fail";
    case Result::Inconclusive:
        return "inconclusive";
    }
    // Reached only by a value outside the enumerators, which then reads as a fail rather than a
    // pass.
    return "fail";
}

std::uint64_t punctualityLimitMicros(std::int64_t intervalSeconds)
{
    // A tenth of the interval in microseconds, but at least 100 ms: 30 s allows 3,000,000 µs,
    // while 1 s and 0 s both allow 100,000. A negative interval is raised to 0 before the cast,
    // which would otherwise make it a huge unsigned number.
    return std::max<std::uint64_t>(100'000, std::uint64_t(std::max<std::int64_t>(intervalSeconds, 0)) * 100'000);
}

// One reason from one shard is enough to make the whole run inconclusive; all shards are still
// checked, so that the reasons are complete.
Health judgeHealth(const Report& report)
{
    Health health;
    const std::uint64_t limit = punctualityLimitMicros(report.intervalSeconds);
    for (const ShardRun& shard : report.shards) {
        const std::string who = report.shardCount > 1 ? "shard " + std::to_string(shard.index) + "/" +
                                                            std::to_string(report.shardCount) + ": "
                                                      : "";
        // A shard without a p99 adds no reason here.
        if (const auto p99 = shard.punctuality.percentile(0.99); p99 && *p99 > limit)
            health.reasons.push_back(who + "records' punctuality p99 " + microsText(*p99) + " above " +
                                     microsText(limit));
        // Stages that never ran tested nothing: what ran may be judged,
        // but never passed as the whole scenario.
        if (!shard.complete)
            health.reasons.push_back(
                who + "the run was stopped at " + durationText(shard.endedMs) +
                (shard.stages.empty() ? std::string() : ", in stage \"" + shard.stages.back().name + "\"") +
                ", before the scenario's end");
        // `max_element` of an empty range returns its end, which must not be dereferenced.
        if (!shard.busy.empty()) {
            const double busiest = *std::max_element(shard.busy.begin(), shard.busy.end());
            if (busiest > kBusyLimit)
                health.reasons.push_back(who + "the loop was busy " + shareText(busiest) +
                                         " of a stats interval, above " + shareText(kBusyLimit));
        }
    }
    health.conclusive = health.reasons.empty();
    return health;
}

Verdict judgeExpectation(const Expectation& expectation, const Report& report)
{
    Verdict v;
    if (const Reaction* r = expectation.reaction()) {
        // Figures are found by the expectation's name. A reaction that the report does not list is
        // judged on default figures instead of being skipped, so it still gets its verdict.
        const auto found = report.reactions.find(expectation.name);
        v = judgeReaction(*r, found == report.reactions.end() ? ReactionFigures{} : found->second, report);
    } else {
        v = judgeCounter(*expectation.counter(), report);
    }
    // Set last, since the assignments above replace the whole verdict.
    v.name = expectation.name;
    return v;
}

Judgement judge(const Scenario& scenario, const Report& report)
{
    Judgement j;
    j.health = judgeHealth(report);
    // Shards run side by side, so the run lasted as long as its longest shard.
    for (const ShardRun& shard : report.shards)
        j.runMs = std::max(j.runMs, shard.endedMs);
    bool failed = false;
    bool untested = false;
    for (const Expectation& e : scenario.expectations) {
        Verdict v = judgeExpectation(e, report);
        failed |= v.result == Result::Fail;
        untested |= v.result == Result::Inconclusive;
        // An unhealthy generator takes back a pass but leaves a fail on its own row. `why` stays
        // empty on such a verdict, by which the renderers tell it from one that was inconclusive
        // by itself.
        if (!j.health.conclusive && v.result == Result::Pass)
            v.result = Result::Inconclusive;
        j.verdicts.push_back(std::move(v));
    }
    // The order decides: health outweighs a fail, and a fail outweighs an untested expectation.
    // One fail and one untested in a healthy run give a fail; the same in an unhealthy run is
    // inconclusive.
    j.result = !j.health.conclusive ? Result::Inconclusive
               : failed             ? Result::Fail
               : untested           ? Result::Inconclusive
                                    : Result::Pass;
    j.exitStatus = j.result == Result::Inconclusive ? kExitInconclusive
                   : j.result == Result::Fail       ? kExitFailed
                                                    : kExitPass;
    return j;
}

std::string verdictTable(const Judgement& judgement)
{
    // The heading is row 0, so row r belongs to verdict r - 1 below.
    std::vector<std::array<std::string, 4>> rows{{"EXPECTATION", "BOUND", "MEASURED", "RESULT"}};
    for (const Verdict& v : judgement.verdicts)
        rows.push_back({oneLine(v.name), oneLine(v.bound), oneLine(v.measured), std::string(resultName(v.result))});
    // The last column has no width, as nothing follows it that would need padding.
    std::array<std::size_t, 3> widths{};
    for (const auto& row : rows)
        for (std::size_t c = 0; c < widths.size(); ++c)
            widths[c] = std::max(widths[c], displayWidth(row[c]));
    std::string table;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const auto& row = rows[r];
        // Padding counts terminal columns, not bytes: a name of two wide characters takes 4
        // columns but 6 bytes in UTF-8. Column widths are the maximum over the same cells, so the
        // subtraction cannot go below 0.
        for (std::size_t c = 0; c < widths.size(); ++c)
            table.append(row[c]).append(widths[c] - displayWidth(row[c]) + 2, ' ');
        table.append(row[3]).append("\n");
        // Under the row, where the faults' ids and times line up with the
        // bound.
        if (r > 0 && !judgement.verdicts[r - 1].faults.empty())
            table.append(widths[0] + 2, ' ').append(oneLine(judgement.verdicts[r - 1].faults)).append("\n");
    }
    table.append("verdict: ").append(resultName(judgement.result));
    table.append(" (exit ").append(std::to_string(judgement.exitStatus)).append(")");
    std::vector<std::string> why;
    if (judgement.result == Result::Inconclusive)
        for (const std::string& reason : judgement.health.reasons)
            why.push_back(oneLine(reason));
    // Passes taken back for the generator's health have no reason of their own and are left out;
    // the health reasons already stand for them.
    for (const Verdict& v : judgement.verdicts)
        if (v.result == Result::Fail || (v.result == Result::Inconclusive && !v.why.empty()))
            why.push_back(oneLine(v.name) + ": " + oneLine(v.why));
    if (!why.empty())
        table.append(": ").append(joined(why, "; "));
    table.append("\n");
    return table;
}

std::string junitXml(const Judgement& judgement, std::string_view scenarioName)
{
    // Inconclusive verdicts are reported as JUnit errors and failed ones as failures, so the two
    // stay apart in the counts as well.
    std::size_t failures = 0;
    std::size_t errors = 0;
    for (const Verdict& v : judgement.verdicts) {
        failures += v.result == Result::Fail;
        errors += v.result == Result::Inconclusive;
    }
    const std::string suite = xmlText(scenarioName);
    // Expectations are judged over the whole run and have no time of their own, so the suites and
    // every test case carry the run's.
    const std::string time = " time=\"" + secondsText(judgement.runMs) + "\"";
    const std::string counts = " tests=\"" + std::to_string(judgement.verdicts.size()) + "\" failures=\"" +
                               std::to_string(failures) + "\" errors=\"" + std::to_string(errors) + "\"" + time;
    // Kept unescaped until it is inserted; escaping it here too would turn `&` into `&amp;amp;`.
    const std::string health = judgement.health.conclusive ? "conclusive"
                                                           : "inconclusive: " + joined(judgement.health.reasons, "; ");
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    xml += "<testsuites name=\"pump-simulator\"" + counts + ">\n";
    xml += "  <testsuite name=\"" + suite + "\"" + counts + " skipped=\"0\">\n";
    xml += "    <properties>\n";
    xml += "      <property name=\"verdict\" value=\"" + std::string(resultName(judgement.result)) + "\"/>\n";
    xml += "      <property name=\"exitStatus\" value=\"" + std::to_string(judgement.exitStatus) + "\"/>\n";
    xml += "      <property name=\"generator\" value=\"" + xmlText(health) + "\"/>\n";
    xml += "    </properties>\n";
    for (const Verdict& v : judgement.verdicts) {
        // Escaped as a whole, so its line breaks become character references along with the texts
        // it is built from.
        const std::string detail = xmlText("bound: " + v.bound + "\nmeasured: " + v.measured +
                                           (v.faults.empty() ? "" : "\nfaults: " + v.faults));
        xml += "    <testcase classname=\"" + suite + "\" name=\"" + xmlText(v.name) + "\"" + time + ">\n";
        if (v.result == Result::Fail)
            xml += "      <failure type=\"fail\" message=\"" + xmlText(v.why) + "\">" + detail + "</failure>\n";
        else if (v.result == Result::Inconclusive)
            xml += "      <error type=\"inconclusive\" message=\"" +
                   xmlText(judgement.health.conclusive && !v.why.empty() ? "inconclusive: " + v.why : health) + "\">" +
                   detail + "</error>\n";
        else
            xml += "      <system-out>" + detail + "</system-out>\n";
        xml += "    </testcase>\n";
    }
    xml += "  </testsuite>\n</testsuites>\n";
    return xml;
}

} // namespace pump::scenario
