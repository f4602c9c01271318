/*
 * Keeps the figures of reactions to faults and writes a whole report as JSON. ReactionFigures
 * holds a bounded, sorted list of noted faults, which note() fills one at a time and merge() joins
 * with another's. reportJson() walks the report and its judgement in a fixed order and sends each
 * piece through JsonWriter, which tracks the open objects and arrays and puts in commas, line
 * breaks and indentation by itself. Calls to the writer must therefore nest properly: each begin
 * with its end, and each key followed by one value.
 */
#include "scenario/Report.h"

#include "pump/StatsFigures.h"
#include "pump/TwinTexts.h"
#include "scenario/ReportJson.h"
#include "scenario/Text.h"

#include <algorithm>
#include <chrono>
#include <charconv>
#include <iterator>
#include <tuple>
#include <cmath>
#include <limits>
#include <system_error>

namespace pump::scenario {

// Time decides first; the other fields break ties, so that faults of the same millisecond sort
// alike whichever shard's list they come from.
bool NotedFault::operator<(const NotedFault& other) const
{
    return std::tie(atMs, deviceId, outcome, afterMs) <
           std::tie(other.atMs, other.deviceId, other.outcome, other.afterMs);
}

std::string isoTime(std::int64_t unixMs)
{
    return twin::formatIsoMillis(std::chrono::system_clock::time_point(std::chrono::milliseconds(unixMs)));
}

std::string_view outcomeName(NotedFault::Outcome outcome)
{
    switch (outcome) {
    case NotedFault::Outcome::Missed:
        return "missed";
    case NotedFault::Outcome::Slow:
        return "slow";
    case NotedFault::Outcome::Ended:
        return "ended";
    }
    // Reached by a value outside the three enumerators, which then reads as "missed".
    return "missed";
}

// Looks the name up through outcomeName(), so that reading and writing share one spelling. `known`
// must not be null, and the caller has to look at it: an unknown name also returns Missed. A new
// outcome must be added to this list as well as to the switch above.
NotedFault::Outcome outcomeNamed(std::string_view name, bool* known)
{
    *known = true;
    for (const auto outcome : {NotedFault::Outcome::Missed, NotedFault::Outcome::Slow, NotedFault::Outcome::Ended})
        if (outcomeName(outcome) == name)
            return outcome;
    *known = false;
    return NotedFault::Outcome::Missed;
}

void ReactionFigures::note(NotedFault fault)
{
    // Faults are judged about in the order they began, so that the one to
    // leave out is nearly always the new one.
    if (noted.size() < kMaxNotedFaults) {
        // std::move() here is just a cast: the fault is moved from inside insert(), after
        // upper_bound() has compared it, whichever argument is evaluated first.
        noted.insert(std::upper_bound(noted.begin(), noted.end(), fault), std::move(fault));
        return;
    }
    // With a full list one fault is left out either way, the new one or the last one kept, so the
    // count goes up before it is known which.
    ++notedLeftOut;
    if (noted.empty() || !(fault < noted.back()))
        return;
    // Dropping the last entry before the search keeps the list at its limit and the insert
    // position valid.
    noted.pop_back();
    noted.insert(std::upper_bound(noted.begin(), noted.end(), fault), std::move(fault));
}

// Both lists must already be sorted, as note() keeps them. The sums are not tested for overflow
// here; mergeReports() tries the counts before it calls this.
void ReactionFigures::merge(const ReactionFigures& other)
{
    answered += other.answered;
    missed += other.missed;
    ended += other.ended;
    unfinished += other.unfinished;
    times.merge(other.times);
    // The earliest of both lists are the earliest of all the faults.
    std::vector<NotedFault> both;
    both.reserve(noted.size() + other.noted.size());
    std::merge(noted.begin(), noted.end(), other.noted.begin(), other.noted.end(), std::back_inserter(both));
    notedLeftOut += other.notedLeftOut;
    if (both.size() > kMaxNotedFaults) {
        // Were the limit 100, lists of 80 and 50 would make 130: the first 100 stay and 30 are
        // added to the count of those left out.
        notedLeftOut += both.size() - kMaxNotedFaults;
        both.resize(kMaxNotedFaults);
    }
    noted = std::move(both);
}

std::map<std::string, std::uint64_t> statsFigures(const Stats& stats)
{
    std::map<std::string, std::uint64_t> figures;
    // Entries without a name are skipped, as there is no key to file them under. If a name came
    // twice, emplace() would keep the first value.
    for (const StatsFigure& f : kStatsFigures)
        if (!f.name.empty())
            figures.emplace(f.name, f.value(stats));
    return figures;
}

namespace {

// ---------------------------------------------------------------------------
// Writing

// JSON with objects one member a line, indented, and arrays on one line, so
// that a report reads well and its histograms stay short.
class JsonWriter
{
public:
    void beginObject()
    {
        element();
        m_out.push_back('{');
        // The level is pushed after element() has placed the brace, so the comma and indentation
        // of the brace belong to the enclosing level.
        m_levels.push_back({false, true});
    }
    void endObject()
    {
        // `first` still set means that nothing was written inside, and the object closes as "{}"
        // on one line. The level is popped before the line break so that the brace lines up with
        // the line that opened it.
        const bool empty = m_levels.back().first;
        m_levels.pop_back();
        if (!empty)
            newline();
        m_out.push_back('}');
    }
    void beginArray()
    {
        element();
        m_out.push_back('[');
        m_levels.push_back({true, true});
    }
    void endArray()
    {
        m_levels.pop_back();
        m_out.push_back(']');
    }
    void key(std::string_view name)
    {
        element();
        m_out.append(jsonString(name)).append(": ");
        // Tells the next element() that its value belongs right behind the colon, with no comma or
        // line break.
        m_afterKey = true;
    }
    void value(std::uint64_t v) { number(v); }
    void value(std::int64_t v) { number(v); }
    void value(int v) { number(v); }
    void value(bool v)
    {
        element();
        m_out.append(v ? "true" : "false");
    }
    void value(double v)
    {
        element();
        char digits[32];
        // JSON has no infinity or NaN, so these are written as 0. to_chars() gives the shortest
        // digits that read back as the same double, at most 24 characters.
        const auto result = std::to_chars(digits, digits + sizeof digits, std::isfinite(v) ? v : 0.0);
        m_out.append(digits, result.ptr);
    }
    void value(std::string_view text)
    {
        element();
        m_out.append(jsonString(text));
    }
    // Without this overload a string literal would go to value(bool), since a pointer converts to
    // bool before it converts to a string_view, and would be written as true.
    void value(const char* text) { value(std::string_view(text)); }
    template <typename T>
    void member(std::string_view name, const T& v)
    {
        key(name);
        value(v);
    }

    // Moves the text out, so it is the last call on a writer, made once every level is closed.
    std::string take()
    {
        m_out.push_back('\n');
        return std::move(m_out);
    }

private:
    template <typename T>
    void number(T v)
    {
        element();
        // Enough for 64 bits: the longest numbers, 2^64-1 and -2^63, take 20 characters.
        char digits[24];
        m_out.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
    }

    // Before any element: the comma and the line break its place needs.
    void element()
    {
        if (m_afterKey) {
            m_afterKey = false;
            return;
        }
        if (m_levels.empty())
            return;
        Level& level = m_levels.back();
        // No space follows the comma in an object, where a line break comes next and would leave
        // it trailing.
        if (!level.first)
            m_out.append(level.inline_ ? ", " : ",");
        if (!level.inline_)
            newline();
        level.first = false;
    }
    void newline()
    {
        m_out.push_back('\n');
        std::size_t depth = 0;
        // Inline levels add no indentation. A member of a shard sits in an object, an array and an
        // object, which makes a depth of 2 and four spaces.
        for (const Level& level : m_levels)
            depth += level.inline_ ? 0 : 1;
        m_out.append(2 * depth, ' ');
    }

    struct Level
    {
        bool inline_ = false;
        bool first = true;
    };
    std::string m_out;
    std::vector<Level> m_levels;
    bool m_afterKey = false;
};

void writeHistogram(JsonWriter& w, const telemetry::Histogram& h)
{
    w.beginObject();
    w.member("count", h.count());
    w.member("sumUs", h.sum());
    w.member("minUs", h.min());
    w.member("maxUs", h.max());
    w.member("overflow", h.overflow());
    // For readers only; judging reads the buckets.
    for (const auto& [key, q] : {std::pair{"p50Us", 0.5}, {"p90Us", 0.9}, {"p99Us", 0.99}})
        w.member(key, h.percentile(q).value_or(0));
    w.key("buckets");
    w.beginArray();
    // Each bucket becomes a pair of its upper edge and its count, so a reader needs no knowledge
    // of how the buckets are numbered.
    h.forEachBucket([&](std::size_t bucket, std::uint64_t count) {
        w.beginArray();
        w.value(telemetry::Histogram::upperEdge(bucket));
        w.value(count);
        w.endArray();
    });
    w.endArray();
    w.endObject();
}

void writeShard(JsonWriter& w, const Report& report, const ShardRun& shard)
{
    w.beginObject();
    w.member("index", shard.index);
    w.member("of", report.shardCount);
    w.member("first", shard.first);
    w.member("last", shard.last);
    w.member("complete", shard.complete);
    w.member("endedMs", shard.endedMs);
    w.key("stages");
    w.beginArray();
    for (const StageStart& stage : shard.stages) {
        w.beginObject();
        w.member("name", stage.name);
        w.member("startMs", stage.atMs);
        // Left out when not set, which a reader can tell apart from a count of 0.
        if (stage.faultsAsked)
            w.member("faultsAsked", *stage.faultsAsked);
        if (stage.faultsInjected)
            w.member("faultsInjected", *stage.faultsInjected);
        w.endObject();
    }
    w.endArray();
    w.key("busy");
    w.beginArray();
    for (const double share : shard.busy)
        w.value(share);
    w.endArray();
    w.key("punctuality");
    writeHistogram(w, shard.punctuality);
    w.key("series");
    w.beginArray();
    for (const SeriesPoint& point : shard.series) {
        w.beginObject();
        w.member("elapsedMs", point.elapsedMs);
        w.member("stage", point.stage);
        w.key("figures");
        w.beginObject();
        for (const auto& [name, value] : point.figures)
            w.member(name, value);
        w.endObject();
        w.endObject();
    }
    w.endArray();
    w.endObject();
}

} // namespace

std::string reportJson(const Report& report, const Judgement& judgement)
{
    JsonWriter w;
    w.beginObject();
    w.member("report", kReportFormat);
    w.member("scenario", report.scenario);
    // The full text travels with the report, so that mergeReports() can parse the scenario and
    // judge again from the reports alone.
    w.member("scenarioText", report.scenarioText);
    // A text: 64-bit seeds do not survive readers that hold numbers as doubles.
    w.member("seed", std::to_string(report.seed));
    w.member("pumps", report.pumps);
    w.member("interval", report.intervalSeconds);
    w.member("shardCount", report.shardCount);
    w.key("shards");
    w.beginArray();
    for (const ShardRun& shard : report.shards)
        writeShard(w, report, shard);
    w.endArray();

    w.key("counters");
    w.beginObject();
    for (const auto& [name, value] : report.counters)
        w.member(name, value);
    w.endObject();

    w.key("histograms");
    w.beginObject();
    for (const auto& [name, histogram] : report.histograms) {
        w.key(name);
        writeHistogram(w, histogram);
    }
    w.endObject();

    w.key("reactions");
    w.beginObject();
    for (const auto& [name, r] : report.reactions) {
        w.key(name);
        w.beginObject();
        w.member("faults", r.faults());
        w.member("answered", r.answered);
        w.member("missed", r.missed);
        w.member("ended", r.ended);
        w.member("unfinished", r.unfinished);
        w.key("times");
        writeHistogram(w, r.times);
        w.key("noted");
        w.beginArray();
        for (const NotedFault& fault : r.noted) {
            w.beginObject();
            w.member("deviceId", fault.deviceId);
            w.member("at", isoTime(fault.atMs));
            w.member("atMs", fault.atMs);
            w.member("outcome", outcomeName(fault.outcome));
            // `afterMs` is written for slow answers and left out for the other outcomes.
            if (fault.outcome == NotedFault::Outcome::Slow)
                w.member("afterMs", fault.afterMs);
            w.endObject();
        }
        w.endArray();
        w.member("notedLeftOut", r.notedLeftOut);
        w.endObject();
    }
    w.endObject();

    // The judgement is written as it was passed in, not worked out here, so the caller must have
    // judged this same report.
    w.key("verdict");
    w.beginObject();
    w.member("result", resultName(judgement.result));
    w.member("exitStatus", judgement.exitStatus);
    w.member("conclusive", judgement.health.conclusive);
    w.key("reasons");
    w.beginArray();
    for (const std::string& reason : judgement.health.reasons)
        w.value(reason);
    w.endArray();
    w.key("expectations");
    w.beginArray();
    for (const Verdict& v : judgement.verdicts) {
        w.beginObject();
        w.member("name", v.name);
        w.member("kind", v.kind);
        w.member("bound", v.bound);
        w.member("measured", v.measured);
        w.member("why", v.why);
        w.member("result", resultName(v.result));
        w.endObject();
    }
    w.endArray();
    w.endObject();
    w.endObject();
    return w.take();
}

} // namespace pump::scenario
