#include "scenario/Report.h"

#include "scenario/ReportJson.h"
#include "scenario/Text.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace pump::scenario {

void ReactionFigures::merge(const ReactionFigures& other)
{
    answered += other.answered;
    missed += other.missed;
    ended += other.ended;
    times.merge(other.times);
}

std::map<std::string, std::uint64_t> statsFigures(const Stats& stats)
{
    const Counters& c = stats.counters;
    const auto& byState = stats.pumpsByState;
    const ScenarioStats* scenario = stats.scenario ? &*stats.scenario : nullptr;
    return {
        {"pumps", stats.pumps},
        {"connected", c.connected},
        {"published", c.published},
        {"commands", c.commands},
        {"commands_on", c.commandsOn},
        {"commands_off", c.commandsOff},
        {"commands_unknown", c.commandsUnknown},
        {"sessions_lost", c.sessionsLost},
        {"connect_failures", c.connectFailures},
        {"reconnects", c.reconnects},
        {"lines_dropped", c.linesDropped},
        {"commands_accepted", c.commandsAccepted},
        {"commands_refused", c.commandsRefused},
        {"acks_sent", c.acksSent},
        {"response_topics_refused", c.responseTopicsRefused},
        {"pumps_off", byState[0]},
        {"pumps_starting", byState[1]},
        {"pumps_running", byState[2]},
        {"pumps_stopping", byState[3]},
        {"pumps_fault", byState[4]},
        {"faults_injected", scenario ? scenario->faultsInjected : 0},
        {"faults_answered", scenario ? scenario->faultsAnswered : 0},
        {"faults_missed", scenario ? scenario->faultsMissed : 0},
    };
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
        m_levels.push_back({false, true});
    }
    void endObject()
    {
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
        const auto result = std::to_chars(digits, digits + sizeof digits, std::isfinite(v) ? v : 0.0);
        m_out.append(digits, result.ptr);
    }
    void value(std::string_view text)
    {
        element();
        m_out.append(jsonString(text));
    }
    void value(const char* text) { value(std::string_view(text)); }
    template <typename T>
    void member(std::string_view name, const T& v)
    {
        key(name);
        value(v);
    }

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
        w.key("times");
        writeHistogram(w, r.times);
        w.endObject();
    }
    w.endObject();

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
