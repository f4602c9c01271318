#include "metrics/PrometheusText.h"

#include "metrics/HistogramText.h"
#include "pump/StatsFigures.h"

#include <charconv>
#include <iterator>
#include <cstdint>
#include <string_view>
#include <system_error>

namespace pump::metrics {

namespace {

class Writer
{
public:
    void family(std::string_view name, std::string_view type, std::string_view help)
    {
        m_out.append("# HELP ").append(name).append(" ").append(help).append("\n");
        m_out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
    }

    void sample(std::string_view name, std::uint64_t value, std::string_view labels = {})
    {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        line(name, labels, std::string_view(digits, std::size_t(end - digits)));
    }

    // to_chars, not printf: a program that set a locale with a decimal
    // comma would write numbers that Prometheus cannot read.
    void sample(std::string_view name, double value)
    {
        char digits[64];
        const auto result = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, 3);
        line(name, {}, result.ec == std::errc() ? std::string_view(digits, std::size_t(result.ptr - digits)) : "NaN");
    }

    void raw(std::string_view lines) { m_out.append(lines); }

    std::string take() { return std::move(m_out); }

private:
    void line(std::string_view name, std::string_view labels, std::string_view value)
    {
        m_out.append(name);
        if (!labels.empty())
            m_out.append("{").append(labels).append("}");
        m_out.append(" ").append(value).append("\n");
    }

    std::string m_out;
};

// The families of `group`'s figures, in the table's order.
void figureFamilies(Writer& w, const Stats& s, FigureGroup group)
{
    for (const StatsFigure& f : kStatsFigures) {
        if (f.group != group || f.metric.empty())
            continue;
        if (!f.help.empty())
            w.family(f.metric, f.metricType, f.help);
        w.sample(f.metric, f.value(s), f.metricLabels);
    }
}

// Bounds of the classic histograms a scenario adds, in µs: every one an
// edge of the histogram's buckets, so the counts are exact.
constexpr std::uint64_t kReactionBounds[] = {50'000,    100'000,   250'000,    500'000,    1'000'000,
                                             2'500'000, 5'000'000, 10'000'000, 30'000'000, 60'000'000};
constexpr std::uint64_t kLatenessBounds[] = {1000,   2500,    5000,    10'000,  25'000,
                                             50'000, 100'000, 250'000, 500'000, 1'000'000};

void scenarioFamilies(Writer& w, const Stats& s)
{
    const ScenarioStats& p = *s.scenario;
    w.family("pump_simulator_scenario_stage", "gauge", "The scenario's stage under way, by its name (always 1).");
    w.sample("pump_simulator_scenario_stage", std::uint64_t(1), "name=\"" + labelValue(p.stage) + "\"");
    figureFamilies(w, s, FigureGroup::Scenario);
    if (!p.reactions.empty()) {
        w.family("pump_simulator_scenario_faults_total", "counter",
                 "Faults each reaction expectation has judged: answered within its bound, missed, or ended before "
                 "an answer.");
        for (const ScenarioStats::Reaction& r : p.reactions) {
            const std::string expectation = "expectation=\"" + labelValue(r.expectation) + "\"";
            w.sample("pump_simulator_scenario_faults_total", r.answered, expectation + ",outcome=\"answered\"");
            w.sample("pump_simulator_scenario_faults_total", r.missed, expectation + ",outcome=\"missed\"");
            w.sample("pump_simulator_scenario_faults_total", r.ended, expectation + ",outcome=\"ended\"");
        }
        w.family("pump_simulator_scenario_reaction_seconds", "histogram",
                 "Time from a pump's first record in fault to the first command a reaction expectation awaits, for "
                 "the faults answered within its bound.");
        for (const ScenarioStats::Reaction& r : p.reactions)
            w.raw(classicHistogramSamples("pump_simulator_scenario_reaction_seconds",
                                          "expectation=\"" + labelValue(r.expectation) + "\"", r.times,
                                          kReactionBounds));
    }
    w.raw(classicHistogramText("pump_simulator_scenario_record_lateness_seconds",
                               "How late each record was handed to the connection after its scheduled time.",
                               p.punctuality, kLatenessBounds));
    if (p.busy) {
        w.family("pump_simulator_scenario_loop_busy_ratio", "gauge",
                 "The event loop's busy share of the last stats interval (0 to 1).");
        w.sample("pump_simulator_scenario_loop_busy_ratio", *p.busy);
    }
}

} // namespace

std::string prometheusText(const Stats& s)
{
    Writer w;
    figureFamilies(w, s, FigureGroup::Pumps);
    figureFamilies(w, s, FigureGroup::Tls);
    if (s.twin) {
        figureFamilies(w, s, FigureGroup::Twin);
        w.raw(classicHistogramText("pump_simulator_twin_ack_seconds",
                                   "Time from reading a command to handing its ack to the connection.", s.counters.ack,
                                   Counters::kAckBucketMicros));
    }
    if (s.scenario)
        scenarioFamilies(w, s);
    // The process's own figures last.
    figureFamilies(w, s, FigureGroup::Console);
    w.family("pump_simulator_uptime_seconds", "gauge", "Seconds since the simulator started.");
    w.sample("pump_simulator_uptime_seconds", s.elapsedSeconds);
    return w.take();
}

} // namespace pump::metrics
