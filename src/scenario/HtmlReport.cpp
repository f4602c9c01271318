/*
 * Builds one HTML page from a report and its judgement, with the chart library, styles and script
 * written into it. htmlReport puts the page together, and pageData supplies its figures as JSON
 * through a small appending writer. For that, the shards' series are thinned, combined point by
 * point and turned into rates, and each reaction verdict gets its buckets and a percentile curve.
 * Report text passes through htmlText for element content, and the JSON through jsonForScript for
 * the script element.
 */
#include "scenario/HtmlReport.h"

#include "scenario/HtmlAssets.h"
#include "scenario/Scenario.h"
#include "scenario/Series.h"
#include "scenario/Text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

namespace pump::scenario {

namespace {

// The figure of a series point that holds the records' punctuality p99 of
// the stats interval that the point ends, µs.

// A JSON value built by appending: the commas between members and
// elements come by themselves.
class Json
{
public:
    // A value written as it is: a number, true, false, null.
    Json& raw(std::string_view text)
    {
        // The comma depends on what was written before, so this comes first, and the flag is set
        // only after the value.
        separate();
        m_out.append(text);
        m_after = true;
        return *this;
    }
    Json& text(std::string_view value) { return raw(jsonString(value)); }
    Json& number(double value)
    {
        // JSON has no form for NaN or infinity. The series use NaN for a missing figure, which
        // reaches the page as null.
        if (!std::isfinite(value))
            return raw("null");
        char digits[32];
        // Three decimals are more than a chart shows, and keep the page small.
        const double rounded = std::round(value * 1000) / 1000;
        // to_chars writes the shortest digits that read back as the same double, so 12.34567 goes
        // out as 12.346.
        return raw(std::string_view(digits, std::to_chars(digits, digits + sizeof digits, rounded).ptr));
    }
    Json& number(std::optional<double> value) { return value ? number(*value) : raw("null"); }
    Json& whole(std::uint64_t value) { return raw(std::to_string(value)); }
    // Clears the flag so that the value after the colon gets no comma; the next call must write
    // that value.
    Json& key(std::string_view name)
    {
        separate();
        m_out.append(jsonString(name)).push_back(':');
        m_after = false;
        return *this;
    }
    // The first element inside a bracket needs no comma, hence the cleared flag: open, 2, 3, close
    // gives [2,3].
    Json& open(char bracket)
    {
        separate();
        m_out.push_back(bracket);
        m_after = false;
        return *this;
    }
    // A closed object or array counts as a finished value, so whatever follows it gets a comma.
    // The bracket is not checked against the one opened; the caller has to match them.
    Json& close(char bracket)
    {
        m_out.push_back(bracket);
        m_after = true;
        return *this;
    }
    // Before a list's element: reads as such where a list is written.
    Json& item() { return *this; }
    // `each` must write exactly one JSON value per element, through this same writer; the commas
    // then fall between the elements. An empty vector gives [].
    template <typename T, typename F>
    Json& list(std::string_view name, const std::vector<T>& values, F each)
    {
        key(name).open('[');
        for (const T& value : values)
            each(value);
        return close(']');
    }
    // Moves the text out, so this is the last call on a writer.
    std::string take() { return std::move(m_out); }

private:
    void separate()
    {
        if (m_after)
            m_out.push_back(',');
    }
    std::string m_out;
    bool m_after = false; // a value ended last: the next one needs a comma
};

double millis(std::uint64_t micros)
{
    return double(micros) / 1000;
}

// The run's time series, shards added point by point (each shard's points
// fall at the same intervals since its own start).
struct Series
{
    // The vectors run in parallel: index i is the same point in each of them, so every pass of the
    // loop in addedSeries appends to all.
    std::vector<double> seconds;
    std::vector<double> connected;
    std::vector<double> published, commands, acks; // totals so far
    std::vector<double> injected, answered, missed;
    std::vector<double> lateP99Ms; // NaN where no interval ended
    std::vector<double> busyPercent;
    std::size_t statsLines = 0; // of the longest shard, before thinning
};

// A figure the point lacks reads as 0, which adds nothing to a sum. Where absent must differ from
// zero, the caller looks for the key first.
double figure(const SeriesPoint& point, std::string_view name)
{
    const auto found = point.figures.find(std::string(name));
    return found == point.figures.end() ? 0 : double(found->second);
}

// Combines the shards by point index, not by clock time. Counts are added, while the time, the
// punctuality p99 and the busy share take the largest value, as percentiles and shares of separate
// shards do not add up.
Series addedSeries(const Report& report)
{
    // Each shard's series as a report holds it: thinned to at most
    // kSeriesCeiling points, peaks kept (a series read from a report is
    // thinned already, and this costs nothing then).
    std::vector<ShardRun> shards;
    shards.reserve(report.shards.size());
    std::size_t points = 0, statsLines = 0;
    for (const ShardRun& run : report.shards) {
        ShardRun& shard = shards.emplace_back();
        // Taken before thinning, so the page can tell how many stats lines lay behind the points
        // it draws.
        statsLines = std::max(statsLines, run.series.size());
        shard.series = downsampleSeries(run.series);
        shard.busy = downsampleBusy(run.busy);
        points = std::max(points, shard.series.size());
    }
    Series s;
    s.statsLines = statsLines;
    // NaN stands for "no shard had a value here", which a 0 would hide as a perfect figure.
    const double none = std::nan("");
    for (std::size_t i = 0; i < points; ++i) {
        double at = 0, connected = 0, published = 0, commands = 0, acks = 0, injected = 0, answered = 0, missed = 0;
        double late = none, busy = none;
        for (const ShardRun& shard : shards) {
            if (shard.series.empty())
                continue;
            // A shard that ended earlier stays at its last figures.
            const SeriesPoint& p = shard.series[std::min(i, shard.series.size() - 1)];
            // Only shards still running at this point give its time, punctuality and busy share;
            // the sums below take ended shards too. With published totals of 10, 20, 30 and 5, 8,
            // the third point is 30 + 8 = 38. Dropping the ended shard would make the total fall
            // and the rate computed from it negative.
            if (i < shard.series.size()) {
                at = std::max(at, double(p.elapsedMs) / 1000);
                if (p.figures.count(std::string(kPunctualityP99Figure)))
                    late = std::isnan(late) ? millis(std::uint64_t(figure(p, kPunctualityP99Figure)))
                                            : std::max(late, millis(std::uint64_t(figure(p, kPunctualityP99Figure))));
                // The busy list is checked by its own length, as it may be shorter than the
                // series. Shares become percent: 0.4 gives 40.
                if (i < shard.busy.size())
                    busy = std::isnan(busy) ? shard.busy[i] * 100 : std::max(busy, shard.busy[i] * 100);
            }
            connected += figure(p, "connected");
            published += figure(p, "published");
            commands += figure(p, "commands");
            acks += figure(p, "acks_sent");
            injected += figure(p, "faults_injected");
            answered += figure(p, "faults_answered");
            missed += figure(p, "faults_missed");
        }
        s.seconds.push_back(at);
        s.connected.push_back(connected);
        s.published.push_back(published);
        s.commands.push_back(commands);
        s.acks.push_back(acks);
        s.injected.push_back(injected);
        s.answered.push_back(answered);
        s.missed.push_back(missed);
        s.lateP99Ms.push_back(late);
        s.busyPercent.push_back(busy);
    }
    return s;
}

// Writes the "time" object: parallel arrays over the same points, then the limits and the stages.
// Totals of records, commands and acks become rates per second, while connected pumps and fault
// counts stay as they are.
void writeTimeSeries(Json& j, const Report& report)
{
    const Series s = addedSeries(report);
    std::vector<double> t, connected, records, commands, acks, injected, answered, missed;
    for (std::size_t i = 0; i < s.seconds.size(); ++i) {
        // A point of a thinned series stands for the span since the one
        // before: rates over that span, and its worst interval (the
        // punctuality and busy share are kept as peaks).
        const double span = s.seconds[i] - (i == 0 ? 0.0 : s.seconds[i - 1]);
        // For example, totals of 100 at 10 s and 160 at 30 s give 60 / 20 = 3 per second. The
        // first point is measured from zero at time zero, and a span of zero gives NaN, hence
        // null, instead of a division by zero.
        const auto rate = [&](const std::vector<double>& total) {
            const double before = i == 0 ? 0.0 : total[i - 1];
            return span > 0 ? (total[i] - before) / span : std::nan("");
        };
        t.push_back(s.seconds[i]);
        connected.push_back(s.connected[i]);
        records.push_back(rate(s.published));
        commands.push_back(rate(s.commands));
        acks.push_back(rate(s.acks));
        injected.push_back(s.injected[i]);
        answered.push_back(s.answered[i]);
        missed.push_back(s.missed[i]);
    }
    const std::vector<double>& late = s.lateP99Ms;
    const std::vector<double>& busy = s.busyPercent;
    const auto numbers = [&](std::string_view name, const std::vector<double>& values) {
        j.list(name, values, [&](double v) { j.number(v); });
    };
    j.key("time").open('{');
    numbers("t", t);
    numbers("connected", connected);
    numbers("records", records);
    numbers("commands", commands);
    numbers("acks", acks);
    numbers("injected", injected);
    numbers("answered", answered);
    numbers("missed", missed);
    numbers("lateP99", late);
    numbers("busy", busy);
    j.key("points").whole(s.statsLines);
    // Converted to milliseconds, the unit of the lateP99 values it is compared with; the busy
    // limit below likewise becomes percent.
    j.key("lateLimit").number(millis(punctualityLimitMicros(report.intervalSeconds)));
    j.key("busyLimit").number(kBusyLimit * 100);
    // The stages of the first shard: every shard plays the same ones.
    j.key("stages").open('[');
    if (!report.shards.empty()) {
        const ShardRun& shard = report.shards.front();
        for (std::size_t i = 0; i < shard.stages.size(); ++i) {
            // A stage lasts until the next one starts, and the last until the shard ends: starts
            // at 0 and 60000 ms with an end at 90000 ms give 0 to 60 s and 60 to 90 s.
            const Millis end = i + 1 < shard.stages.size() ? shard.stages[i + 1].atMs : shard.endedMs;
            j.item().open('{');
            j.key("name").text(shard.stages[i].name);
            j.key("start").number(double(shard.stages[i].atMs) / 1000);
            j.key("end").number(double(end) / 1000);
            j.close('}');
        }
    }
    j.close(']');
    j.close('}');
}

// Gives null without a scenario or without a match. The pointer leads into the scenario's own
// list, so it holds only while that scenario lives unchanged.
const Expectation* expectationNamed(const std::optional<Scenario>& scenario, const std::string& name)
{
    if (!scenario)
        return nullptr;
    for (const Expectation& e : scenario->expectations)
        if (e.name == name)
            return &e;
    return nullptr;
}

// The percentiles the curve shows, in percent.
constexpr double kCurve[] = {0,  1,  2,  5,  10, 20, 25, 30, 40,   50,   60,    70,    75,
                             80, 85, 90, 92, 95, 97, 98, 99, 99.5, 99.9, 99.95, 99.99, 100};

// Writes one reaction's counts, bounds, histogram and curve. `rule` may be null when the
// expectation could not be found: then "within" and "bounds" are left out, and the curve has no
// height for missed faults.
void writeReaction(Json& j, const std::string& name, const ReactionFigures& r, const Reaction* rule)
{
    j.item().open('{');
    j.key("name").text(name);
    j.key("answered").whole(r.answered);
    j.key("missed").whole(r.missed);
    j.key("ended").whole(r.ended);
    j.key("overflow").whole(r.times.overflow());
    if (rule) {
        j.key("within").number(double(rule->within));
        j.key("bounds").open('[');
        // Each bound is written as [percentile, limit], and a percentile without a limit is left
        // out, so the list may be empty.
        for (const auto& [q, bound] : {std::pair{50.0, rule->p50}, {90.0, rule->p90}, {99.0, rule->p99}})
            if (bound) {
                j.item().open('[').number(q).item().number(double(*bound)).close(']');
            }
        j.close(']');
    }
    // Every bucket, as the report holds it: [upper edge ms, count].
    j.key("buckets").open('[');
    r.times.forEachBucket([&](std::size_t bucket, std::uint64_t count) {
        j.item().open('[').number(millis(telemetry::Histogram::upperEdge(bucket))).item().whole(count).close(']');
    });
    j.close(']');
    // The reaction time at each percentile of the faults judged, a missed
    // fault counting as slower than `within` as the verdict counts it:
    // those percentiles show at `within`, marked apart.
    const std::uint64_t judged = r.answered + r.missed;
    j.key("curve").open('[');
    // Without a judged fault there is no rank to look up, and the curve stays an empty list.
    if (judged > 0)
        for (const double q : kCurve) {
            const std::uint64_t rank = telemetry::Histogram::rankOf(q / 100, judged);
            // Ranks run over the answered faults first, then the missed ones. With 90 answered and
            // 10 missed, rank 95 lies beyond 90, so it has no measured time and is written as
            // [percentile, within, true]. A rank the histogram has no value for is written the
            // same way.
            const auto value = rank <= r.answered ? r.times.valueAtRank(rank) : std::nullopt;
            j.item().open('[').number(q).item();
            if (value)
                j.number(millis(*value)).item().raw("false");
            else
                j.number(rule ? std::optional<double>(double(rule->within)) : std::nullopt).item().raw("true");
            j.close(']');
        }
    j.close(']');
    j.close('}');
}

// One row per shard. The counts come from the last point of the shard's full series, as they are
// totals so far, while the p99 covers the shard's whole punctuality histogram.
void writeShards(Json& j, const Report& report)
{
    j.key("shards").open('[');
    for (const ShardRun& shard : report.shards) {
        j.item().open('{');
        j.key("index").whole(shard.index);
        j.key("first").whole(shard.first);
        j.key("last").whole(shard.last);
        j.key("complete").raw(shard.complete ? "true" : "false");
        j.key("ended").number(double(shard.endedMs) / 1000);
        // A shard without any stats line has no last point; its counts are then written as 0.
        const SeriesPoint* end = shard.series.empty() ? nullptr : &shard.series.back();
        j.key("connected").number(end ? figure(*end, "connected") : 0);
        j.key("records").number(end ? figure(*end, "published") : 0);
        const auto p99 = shard.punctuality.percentile(0.99);
        j.key("lateP99").number(p99 ? std::optional<double>(millis(*p99)) : std::nullopt);
        // Stays empty, and so null on the page, when the shard has no busy shares; otherwise it is
        // the peak, so 0.4 and 0.75 give 75.
        std::optional<double> busy;
        for (const double share : shard.busy)
            busy = std::max(busy.value_or(0), share * 100);
        j.key("busyMax").number(busy);
        j.close('}');
    }
    j.close(']');
}

// Gathers all the page's figures into one JSON object. The key names are the contract with
// whatever reads the data, so a renamed key must change there too.
std::string pageData(const Report& report, const Judgement& judgement)
{
    // The bounds come from the scenario the report carries; a report whose
    // scenario no longer reads still shows its figures.
    std::optional<Scenario> scenario;
    // A failed parse is not reported: `scenario` stays empty, expectationNamed then gives null,
    // and the reactions are written without their bounds.
    if (auto parsed = parseScenario(report.scenarioText, report.scenario))
        scenario = std::move(*parsed);

    Json j;
    j.open('{');
    j.key("scenario").text(report.scenario);
    j.key("result").text(resultName(judgement.result));
    j.key("exitStatus").whole(std::uint64_t(judgement.exitStatus));
    j.list("reasons", judgement.health.reasons, [&](const std::string& reason) { j.text(reason); });
    // Written as text because JavaScript numbers are exact only up to 2^53; a larger seed would
    // lose its last digits.
    j.key("seed").text(std::to_string(report.seed));
    j.key("pumps").whole(report.pumps);
    j.key("interval").whole(std::uint64_t(report.intervalSeconds));
    j.key("shardCount").whole(report.shardCount);
    // The run lasts as long as its longest shard, and 0 if there are no shards.
    Millis ended = 0;
    for (const ShardRun& shard : report.shards)
        ended = std::max(ended, shard.endedMs);
    j.key("duration").number(double(ended) / 1000);
    j.list("expectations", judgement.verdicts, [&](const Verdict& v) {
        j.open('{');
        j.key("name").text(v.name);
        j.key("kind").text(v.kind);
        j.key("bound").text(v.bound);
        j.key("measured").text(v.measured);
        j.key("why").text(v.why);
        j.key("result").text(resultName(v.result));
        j.close('}');
    });
    writeTimeSeries(j, report);
    j.key("reactions").open('[');
    for (const Verdict& v : judgement.verdicts) {
        // The reactions follow the order of the verdicts, not that of the report's map, and other
        // kinds of verdict have no curve.
        if (v.kind != "reaction")
            continue;
        const auto found = report.reactions.find(v.name);
        const Expectation* e = expectationNamed(scenario, v.name);
        // A verdict whose name has no figures in the report still gets an entry, with empty
        // counts, so the page can list it.
        writeReaction(j, v.name, found == report.reactions.end() ? ReactionFigures{} : found->second,
                      e ? e->reaction() : nullptr);
    }
    j.close(']');
    if (report.shardCount > 1)
        writeShards(j, report);
    j.close('}');
    return j.take();
}

// Text for HTML element content.
std::string htmlText(std::string_view text)
{
    // Invalid UTF-8 is dealt with first, by validUtf8. Each character is then replaced once in a
    // single pass, so an ampersand written by one replacement is never escaped again, while "&lt;"
    // in the input comes out as "&amp;lt;".
    std::string out;
    for (const char c : validUtf8(text)) {
        switch (c) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace

std::string jsonForScript(std::string_view json)
{
    std::string out;
    out.reserve(json.size());
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (c == '<')
            out += "\\u003c";
        else if (c == '>')
            out += "\\u003e";
        else if (c == '&')
            out += "\\u0026";
        else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
                 (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
            // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9 in UTF-8. One escape replaces
            // all three bytes, so the index skips two here and the loop's own step passes the
            // third.
            out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else
            out += c;
    }
    return out;
}

std::string htmlReport(const Report& report, const Judgement& judgement)
{
    const std::string title = htmlText(report.scenario) + " · " + std::string(resultName(judgement.result));
    std::string page;
    page.reserve(128 * 1024);
    page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
            // Nothing from the network, whatever a report holds.
            "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
            "script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:\">\n"
            "<title>";
    page += title;
    page += "</title>\n<style>\n";
    // Style sheets and scripts go in as they are, since entities are not decoded in these
    // elements. The assets must therefore not contain the closing tag of the element that holds
    // them.
    page += assets::uplotCss();
    page += "\n";
    page += assets::pageCss();
    page += "</style>\n</head>\n<body data-state=\"loading\">\n"
            "<noscript>This report draws its charts with JavaScript; the figures are in the JSON report.</noscript>\n"
            "<main id=\"report\"></main>\n"
            "<footer id=\"credits\"><details><summary>";
    page += htmlText(assets::uplotName());
    page += " (MIT licence), the chart library built into this page</summary><pre>";
    page += htmlText(assets::uplotLicence());
    // This type makes the browser keep the content as data and not run it.
    page += "</pre></details></footer>\n<script type=\"application/json\" id=\"data\">";
    page += jsonForScript(pageData(report, judgement));
    page += "</script>\n<script>\n";
    // Inline scripts run in document order, so the data and the chart library have to stand before
    // the page's own script.
    page += assets::uplotJs();
    page += "\n</script>\n<script>\n";
    page += assets::pageJs();
    page += "\n</script>\n</body>\n</html>\n";
    return page;
}

} // namespace pump::scenario
