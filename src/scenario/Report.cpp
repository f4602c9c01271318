#include "scenario/Report.h"

#include "pump/StatsFigures.h"
#include "scenario/Text.h"
#include "scenario/Verdict.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <charconv>
#include <iterator>
#include <tuple>
#include <cmath>
#include <limits>
#include <system_error>

namespace pump::scenario {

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
    return "missed";
}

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
        noted.insert(std::upper_bound(noted.begin(), noted.end(), fault), std::move(fault));
        return;
    }
    ++notedLeftOut;
    if (noted.empty() || !(fault < noted.back()))
        return;
    noted.pop_back();
    noted.insert(std::upper_bound(noted.begin(), noted.end(), fault), std::move(fault));
}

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
        notedLeftOut += both.size() - kMaxNotedFaults;
        both.resize(kMaxNotedFaults);
    }
    noted = std::move(both);
}

std::map<std::string, std::uint64_t> statsFigures(const Stats& stats)
{
    std::map<std::string, std::uint64_t> figures;
    for (const StatsFigure& f : kStatsFigures)
        if (!f.name.empty())
            figures.emplace(f.name, f.value(stats));
    return figures;
}

namespace {

constexpr int kFormat = 1; // the "report" member: what a reader of this layout checks first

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

// ---------------------------------------------------------------------------
// Reading

class Reader
{
public:
    explicit Reader(const std::string& name) : m_name(name) {}

    Unexpected<std::string> fail(const std::string& where, const std::string& message) const
    {
        return Unexpected<std::string>("report \"" + m_name + "\": " + (where.empty() ? "" : where + ": ") + message);
    }

    Expected<YAML::Node> member(const YAML::Node& object, const std::string& where, std::string_view key) const
    {
        if (object.IsMap())
            for (const auto& entry : object)
                if (entry.first.IsScalar() && entry.first.Scalar() == key)
                    return entry.second;
        return fail(where, "\"" + std::string(key) + "\" is missing");
    }

    // Members that reports of earlier versions of this layout lack.
    bool has(const YAML::Node& object, std::string_view key) const
    {
        if (object.IsMap())
            for (const auto& entry : object)
                if (entry.first.IsScalar() && entry.first.Scalar() == key)
                    return true;
        return false;
    }
    Expected<std::optional<std::uint64_t>> optionalWhole(const YAML::Node& object, const std::string& where,
                                                         std::string_view key) const
    {
        if (!has(object, key))
            return std::optional<std::uint64_t>();
        auto value = whole(object, where, key);
        if (!value)
            return pump::fail(std::move(value).error());
        return std::optional<std::uint64_t>(*value);
    }

    Expected<std::uint64_t> whole(const YAML::Node& object, const std::string& where, std::string_view key) const
    {
        auto node = member(object, where, key);
        if (!node)
            return pump::fail(std::move(node).error());
        std::uint64_t value = 0;
        const std::string text = node->IsScalar() ? node->Scalar() : "";
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty() || error != std::errc() || end != text.data() + text.size())
            return fail(where, "\"" + std::string(key) + "\" must be a whole number from 0 to 2^64-1");
        return value;
    }

    Expected<std::int64_t> signedWhole(const YAML::Node& object, const std::string& where, std::string_view key) const
    {
        auto node = member(object, where, key);
        if (!node)
            return pump::fail(std::move(node).error());
        std::int64_t value = 0;
        const std::string text = node->IsScalar() ? node->Scalar() : "";
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty() || error != std::errc() || end != text.data() + text.size())
            return fail(where, "\"" + std::string(key) + "\" must be a whole number");
        return value;
    }

    Expected<std::string> text(const YAML::Node& object, const std::string& where, std::string_view key) const
    {
        auto node = member(object, where, key);
        if (!node)
            return pump::fail(std::move(node).error());
        if (!node->IsScalar())
            return fail(where, "\"" + std::string(key) + "\" must be a text");
        return node->Scalar();
    }

    Expected<bool> boolean(const YAML::Node& object, const std::string& where, std::string_view key) const
    {
        auto node = member(object, where, key);
        if (!node)
            return pump::fail(std::move(node).error());
        if (node->IsScalar() && (node->Scalar() == "true" || node->Scalar() == "false"))
            return node->Scalar() == "true";
        return fail(where, "\"" + std::string(key) + "\" must be true or false");
    }

    Expected<YAML::Node> list(const YAML::Node& object, const std::string& where, std::string_view key) const
    {
        auto node = member(object, where, key);
        if (node && !node->IsSequence())
            return fail(where, "\"" + std::string(key) + "\" must be a list");
        return node;
    }

    Expected<YAML::Node> object(const YAML::Node& parent, const std::string& where, std::string_view key) const
    {
        auto node = member(parent, where, key);
        if (node && !node->IsMap())
            return fail(where, "\"" + std::string(key) + "\" must be an object");
        return node;
    }

    Expected<telemetry::Histogram> histogram(const YAML::Node& parent, const std::string& where,
                                             std::string_view key) const
    {
        const std::string here = where.empty() ? std::string(key) : where + "." + std::string(key);
        auto node = object(parent, where, key);
        if (!node)
            return pump::fail(std::move(node).error());
        telemetry::Histogram::Parts parts;
        auto count = whole(*node, here, "count");
        auto sum = whole(*node, here, "sumUs");
        auto min = whole(*node, here, "minUs");
        auto max = whole(*node, here, "maxUs");
        auto overflow = whole(*node, here, "overflow");
        auto buckets = list(*node, here, "buckets");
        for (auto* failed : {&count, &sum, &min, &max, &overflow})
            if (!*failed)
                return pump::fail(std::move(*failed).error());
        if (!buckets)
            return pump::fail(std::move(buckets).error());
        for (const auto& pair : *buckets) {
            std::uint64_t edge = 0;
            std::uint64_t n = 0;
            if (!pair.IsSequence() || pair.size() != 2 || !pair[0].IsScalar() || !pair[1].IsScalar() ||
                std::from_chars(pair[0].Scalar().data(), pair[0].Scalar().data() + pair[0].Scalar().size(), edge).ec !=
                    std::errc() ||
                std::from_chars(pair[1].Scalar().data(), pair[1].Scalar().data() + pair[1].Scalar().size(), n).ec !=
                    std::errc())
                return fail(here, "each bucket must be [upper edge in µs, count]");
            if (!telemetry::Histogram::isEdge(edge))
                return fail(here, std::to_string(edge) + " µs is not a bucket edge of the histogram");
            parts.buckets.emplace_back(telemetry::Histogram::bucketOf(edge), n);
        }
        parts.sum = *sum;
        parts.min = *min;
        parts.max = *max;
        parts.overflow = *overflow;
        auto h = telemetry::Histogram::restore(parts);
        if (!h)
            return fail(here, h.error());
        if (h->count() != *count)
            return fail(here, "\"count\" is not the sum of the buckets and the overflow");
        return h;
    }

    Expected<ReactionFigures> reaction(const YAML::Node& node, const std::string& where) const
    {
        ReactionFigures r;
        auto answered = whole(node, where, "answered");
        auto missed = whole(node, where, "missed");
        auto ended = whole(node, where, "ended");
        for (auto* failed : {&answered, &missed, &ended})
            if (!*failed)
                return pump::fail(std::move(*failed).error());
        auto times = histogram(node, where, "times");
        if (!times)
            return pump::fail(std::move(times).error());
        if (times->count() != *answered)
            return fail(where, "\"times\" must hold one time per answered fault");
        r.answered = *answered;
        r.missed = *missed;
        r.ended = *ended;
        r.times = std::move(*times);
        auto unfinished = optionalWhole(node, where, "unfinished");
        auto leftOut = optionalWhole(node, where, "notedLeftOut");
        for (auto* failed : {&unfinished, &leftOut})
            if (!*failed)
                return pump::fail(std::move(*failed).error());
        r.unfinished = unfinished->value_or(0);
        r.notedLeftOut = leftOut->value_or(0);
        if (has(node, "noted")) {
            auto noted = list(node, where, "noted");
            if (!noted)
                return pump::fail(std::move(noted).error());
            if (noted->size() > kMaxNotedFaults)
                return fail(where, "\"noted\" must hold at most " + std::to_string(kMaxNotedFaults) + " faults");
            for (std::size_t i = 0; i < noted->size(); ++i) {
                const std::string here = where + ".noted[" + std::to_string(i) + "]";
                NotedFault fault;
                auto device = text((*noted)[i], here, "deviceId");
                auto at = signedWhole((*noted)[i], here, "atMs");
                auto outcome = text((*noted)[i], here, "outcome");
                auto after = optionalWhole((*noted)[i], here, "afterMs");
                if (!device || !outcome)
                    return pump::fail((!device ? device : outcome).error());
                if (!at)
                    return pump::fail(std::move(at).error());
                if (!after)
                    return pump::fail(std::move(after).error());
                bool known = false;
                fault.outcome = outcomeNamed(*outcome, &known);
                if (!known)
                    return fail(here, "\"outcome\" must be missed, slow or ended");
                fault.deviceId = std::move(*device);
                fault.atMs = *at;
                fault.afterMs = Millis(after->value_or(0));
                r.noted.push_back(std::move(fault));
            }
            if (!std::is_sorted(r.noted.begin(), r.noted.end()))
                return fail(where, "\"noted\" must be in the order the faults began");
        }
        if (r.noted.size() + r.notedLeftOut > r.missed + r.ended + r.answered)
            return fail(where, "\"noted\" and \"notedLeftOut\" must not count more faults than there were");
        return r;
    }

    Expected<ShardRun> shard(const YAML::Node& node, const std::string& where) const
    {
        ShardRun s;
        auto index = whole(node, where, "index");
        auto first = whole(node, where, "first");
        auto last = whole(node, where, "last");
        auto complete = boolean(node, where, "complete");
        auto ended = signedWhole(node, where, "endedMs");
        if (!index || !first || !last)
            return pump::fail((!index ? index : !first ? first : last).error());
        if (!complete)
            return pump::fail(std::move(complete).error());
        if (!ended)
            return pump::fail(std::move(ended).error());
        s.index = *index;
        s.first = *first;
        s.last = *last;
        s.complete = *complete;
        s.endedMs = *ended;

        auto stages = list(node, where, "stages");
        if (!stages)
            return pump::fail(std::move(stages).error());
        for (std::size_t i = 0; i < stages->size(); ++i) {
            const std::string here = where + ".stages[" + std::to_string(i) + "]";
            auto name = text((*stages)[i], here, "name");
            auto start = signedWhole((*stages)[i], here, "startMs");
            auto asked = optionalWhole((*stages)[i], here, "faultsAsked");
            auto injected = optionalWhole((*stages)[i], here, "faultsInjected");
            if (!name)
                return pump::fail(std::move(name).error());
            if (!start)
                return pump::fail(std::move(start).error());
            for (auto* failed : {&asked, &injected})
                if (!*failed)
                    return pump::fail(std::move(*failed).error());
            if (injected->value_or(0) > asked->value_or(0))
                return fail(here, "\"faultsInjected\" must not exceed \"faultsAsked\"");
            s.stages.push_back({std::move(*name), *start, *asked, *injected});
        }

        auto busy = list(node, where, "busy");
        if (!busy)
            return pump::fail(std::move(busy).error());
        for (const auto& share : *busy) {
            double value = -1;
            const std::string t = share.IsScalar() ? share.Scalar() : "";
            std::from_chars(t.data(), t.data() + t.size(), value);
            if (!(value >= 0 && value <= 1))
                return fail(where, "\"busy\" must hold shares from 0 to 1");
            s.busy.push_back(value);
        }

        auto punctuality = histogram(node, where, "punctuality");
        if (!punctuality)
            return pump::fail(std::move(punctuality).error());
        s.punctuality = std::move(*punctuality);

        auto series = list(node, where, "series");
        if (!series)
            return pump::fail(std::move(series).error());
        for (std::size_t i = 0; i < series->size(); ++i) {
            const std::string here = where + ".series[" + std::to_string(i) + "]";
            SeriesPoint point;
            auto elapsed = signedWhole((*series)[i], here, "elapsedMs");
            auto stage = text((*series)[i], here, "stage");
            auto figures = object((*series)[i], here, "figures");
            if (!elapsed)
                return pump::fail(std::move(elapsed).error());
            if (!stage)
                return pump::fail(std::move(stage).error());
            if (!figures)
                return pump::fail(std::move(figures).error());
            point.elapsedMs = *elapsed;
            point.stage = std::move(*stage);
            for (const auto& entry : *figures) {
                auto value = whole(*figures, here + ".figures", entry.first.Scalar());
                if (!value)
                    return pump::fail(std::move(value).error());
                point.figures[entry.first.Scalar()] = *value;
            }
            s.series.push_back(std::move(point));
        }
        return s;
    }

private:
    const std::string& m_name;
};

} // namespace

std::string reportJson(const Report& report, const Judgement& judgement)
{
    JsonWriter w;
    w.beginObject();
    w.member("report", kFormat);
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
            if (fault.outcome == NotedFault::Outcome::Slow)
                w.member("afterMs", fault.afterMs);
            w.endObject();
        }
        w.endArray();
        w.member("notedLeftOut", r.notedLeftOut);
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

Expected<Report> readReport(std::string_view json, const std::string& name)
{
    const Reader r(name);
    YAML::Node root;
    try {
        root = YAML::Load(std::string(json));
    } catch (const YAML::Exception& error) {
        return r.fail("", "not JSON: line " + std::to_string(error.mark.line + 1) + ", column " +
                              std::to_string(error.mark.column + 1) + ": " + error.msg);
    }
    if (!root.IsMap())
        return r.fail("", "not a report of this program");
    auto format = r.whole(root, "", "report");
    if (!format)
        return r.fail("", "not a report of this program (\"report\" is missing)");
    if (*format != kFormat)
        return r.fail("", "report layout " + std::to_string(*format) + " is not the one this program reads (" +
                              std::to_string(kFormat) + ")");

    Report report;
    auto scenario = r.text(root, "", "scenario");
    auto scenarioText = r.text(root, "", "scenarioText");
    auto seedText = r.text(root, "", "seed");
    auto pumps = r.whole(root, "", "pumps");
    auto interval = r.signedWhole(root, "", "interval");
    auto shardCount = r.whole(root, "", "shardCount");
    for (auto* failed : {&scenario, &scenarioText, &seedText})
        if (!*failed)
            return fail(std::move(*failed).error());
    for (auto* failed : {&pumps, &shardCount})
        if (!*failed)
            return fail(std::move(*failed).error());
    if (!interval)
        return fail(std::move(interval).error());
    const auto [seedEnd, seedError] = std::from_chars(seedText->data(), seedText->data() + seedText->size(),
                                                      report.seed);
    if (seedText->empty() || seedError != std::errc() || seedEnd != seedText->data() + seedText->size())
        return r.fail("", "\"seed\" must be a text of a whole number from 0 to 2^64-1");
    if (*shardCount == 0 || *pumps == 0 || *interval < 1)
        return r.fail("", "\"pumps\", \"interval\" and \"shardCount\" must be at least 1");
    report.scenario = std::move(*scenario);
    report.scenarioText = std::move(*scenarioText);
    report.pumps = *pumps;
    report.intervalSeconds = *interval;
    report.shardCount = *shardCount;

    auto shards = r.list(root, "", "shards");
    if (!shards)
        return fail(std::move(shards).error());
    if (shards->size() == 0)
        return r.fail("", "\"shards\" must hold at least one shard");
    for (std::size_t i = 0; i < shards->size(); ++i) {
        auto shard = r.shard((*shards)[i], "shards[" + std::to_string(i) + "]");
        if (!shard)
            return fail(std::move(shard).error());
        if (shard->index >= report.shardCount)
            return r.fail("shards[" + std::to_string(i) + "]", "\"index\" must be below \"shardCount\"");
        report.shards.push_back(std::move(*shard));
    }

    auto counters = r.object(root, "", "counters");
    if (!counters)
        return fail(std::move(counters).error());
    for (const auto& entry : *counters) {
        auto value = r.whole(*counters, "counters", entry.first.Scalar());
        if (!value)
            return fail(std::move(value).error());
        report.counters[entry.first.Scalar()] = *value;
    }

    auto histograms = r.object(root, "", "histograms");
    if (!histograms)
        return fail(std::move(histograms).error());
    for (const auto& entry : *histograms) {
        auto h = r.histogram(*histograms, "histograms", entry.first.Scalar());
        if (!h)
            return fail(std::move(h).error());
        report.histograms[entry.first.Scalar()] = std::move(*h);
    }
    // The run-wide punctuality is the shards' sum; a report where it is
    // not has been put together by hand.
    telemetry::Histogram punctuality;
    for (const ShardRun& shard : report.shards)
        punctuality.merge(shard.punctuality);
    const auto total = report.histograms.find("punctuality");
    if (total == report.histograms.end() ? !punctuality.empty() : !(total->second == punctuality))
        return r.fail("histograms.punctuality", "must be the sum of the shards' punctuality");

    auto reactions = r.object(root, "", "reactions");
    if (!reactions)
        return fail(std::move(reactions).error());
    for (const auto& entry : *reactions) {
        auto figures = r.reaction(entry.second, "reactions." + entry.first.Scalar());
        if (!figures)
            return fail(std::move(figures).error());
        report.reactions[entry.first.Scalar()] = std::move(*figures);
    }
    return report;
}

} // namespace pump::scenario
