/*
 * Turns one Stats value into a page of Prometheus text. prometheusText() appends family after
 * family to a Writer, hands the same Writer to scenarioFamilies() when a scenario is present, and
 * moves the finished string out at the end. The Writer's string is the only state that changes, so
 * the order of the calls is the order of the page. Histograms come ready-made from the helpers of
 * HistogramText.h and are appended as they are.
 */
#include "metrics/PrometheusText.h"

#include "metrics/HistogramText.h"

#include <charconv>
#include <iterator>
#include <cstdint>
#include <string_view>
#include <system_error>

namespace pump::metrics {

namespace {

// Collects the page in one string and checks nothing. The caller has to call family() before the
// samples of that family and finish them before starting the next, since the text format wants a
// family's lines in one group.
class Writer
{
public:
    void family(std::string_view name, std::string_view type, std::string_view help)
    {
        m_out.append("# HELP ").append(name).append(" ").append(help).append("\n");
        m_out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
    }

    // `labels` is the text between the braces, already quoted. A value that is not a fixed word
    // has to pass through labelValue() first, since a bare quote or line break in it would end the
    // label early.
    void sample(std::string_view name, std::uint64_t value, std::string_view labels = {})
    {
        char digits[24];
        // 24 characters hold any 64-bit value (at most 20 digits), so only the end pointer is
        // used.
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        line(name, labels, std::string_view(digits, std::size_t(end - digits)));
    }

    // to_chars, not printf: a program that set a locale with a decimal
    // comma would write numbers that Prometheus cannot read.
    void sample(std::string_view name, double value)
    {
        char digits[64];
        // Three decimals: 0.25 becomes 0.250. Fixed notation spells out every digit, so a value
        // such as 1e70, with 71 digits before the point, does not fit the 64 characters; the
        // sample then says NaN instead of a number cut short.
        const auto result = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, 3);
        line(name, {}, result.ec == std::errc() ? std::string_view(digits, std::size_t(result.ptr - digits)) : "NaN");
    }

    // Takes whole lines, each with its line break; without the last one the next family would
    // start on the same line.
    void raw(std::string_view lines) { m_out.append(lines); }

    // Moves the page out, so it has to be the last call on a Writer.
    std::string take() { return std::move(m_out); }

private:
    // Name x, labels a="b" and value 5 give `x{a="b"} 5`; with no labels the braces are left out
    // as well.
    void line(std::string_view name, std::string_view labels, std::string_view value)
    {
        m_out.append(name);
        if (!labels.empty())
            m_out.append("{").append(labels).append("}");
        m_out.append(" ").append(value).append("\n");
    }

    std::string m_out;
};

// Bounds of the classic histograms a scenario adds, in µs: every one an
// edge of the histogram's buckets, so the counts are exact.
constexpr std::uint64_t kReactionBounds[] = {50'000,    100'000,   250'000,    500'000,    1'000'000,
                                             2'500'000, 5'000'000, 10'000'000, 30'000'000, 60'000'000};
// 1 ms to 1 s, in µs and ascending. These too have to lie on edges of the histogram's buckets for
// the counts to be exact.
constexpr std::uint64_t kLatenessBounds[] = {1000,   2500,    5000,    10'000,  25'000,
                                             50'000, 100'000, 250'000, 500'000, 1'000'000};

// Appends the families of a running scenario. The stage is a label on a constant 1, because a
// sample's value can only be a number; when the stage changes, a series with another label takes
// over.
void scenarioFamilies(Writer& w, const ScenarioStats& p)
{
    w.family("pump_simulator_scenario_stage", "gauge", "The scenario's stage under way, by its name (always 1).");
    w.sample("pump_simulator_scenario_stage", std::uint64_t(1), "name=\"" + labelValue(p.stage) + "\"");
    w.family("pump_simulator_scenario_faults_injected_total", "counter", "Faults the scenario's stages injected.");
    w.sample("pump_simulator_scenario_faults_injected_total", p.faultsInjected);
    // Without reaction expectations both families are left out, rather than announced by HELP and
    // TYPE lines with no sample after them.
    if (!p.reactions.empty()) {
        w.family("pump_simulator_scenario_faults_total", "counter",
                 "Faults each reaction expectation has judged: answered within its bound, missed, or ended before "
                 "an answer.");
        for (const ScenarioStats::Reaction& r : p.reactions) {
            // Each expectation gives three samples that differ only in `outcome`, so summing over
            // that label gives all the faults it has judged.
            const std::string expectation = "expectation=\"" + labelValue(r.expectation) + "\"";
            w.sample("pump_simulator_scenario_faults_total", r.answered, expectation + ",outcome=\"answered\"");
            w.sample("pump_simulator_scenario_faults_total", r.missed, expectation + ",outcome=\"missed\"");
            w.sample("pump_simulator_scenario_faults_total", r.ended, expectation + ",outcome=\"ended\"");
        }
        w.family("pump_simulator_scenario_reaction_seconds", "histogram",
                 "Time from a pump's first record in fault to the first command a reaction expectation awaits, for "
                 "the faults answered within its bound.");
        // A second pass over the same reactions: writing the histograms in the loop above would
        // mix the lines of two families. HELP and TYPE were written once just before, as the
        // samples of all expectations share them.
        for (const ScenarioStats::Reaction& r : p.reactions)
            w.raw(classicHistogramSamples("pump_simulator_scenario_reaction_seconds",
                                          "expectation=\"" + labelValue(r.expectation) + "\"", r.times,
                                          kReactionBounds));
    }
    w.raw(classicHistogramText("pump_simulator_scenario_record_lateness_seconds",
                               "How late each record was handed to the connection after its scheduled time.",
                               p.punctuality, kLatenessBounds));
    // The share is optional. Until there is one the family is absent, so that "not measured"
    // cannot be mistaken for an idle loop at 0.
    if (p.busy) {
        w.family("pump_simulator_scenario_loop_busy_ratio", "gauge",
                 "The event loop's busy share of the last stats interval (0 to 1).");
        w.sample("pump_simulator_scenario_loop_busy_ratio", *p.busy);
    }
}

} // namespace

std::string prometheusText(const Stats& s)
{
    const Counters& c = s.counters;
    Writer w;
    w.family("pump_simulator_pumps", "gauge", "Pumps this process plays.");
    w.sample("pump_simulator_pumps", s.pumps);
    w.family("pump_simulator_connected", "gauge", "Pumps whose MQTT session is up now.");
    w.sample("pump_simulator_connected", c.connected);
    w.family("pump_simulator_records_published_total", "counter",
             "Status records handed to the network; at QoS 0 records written during a broker stall count too, "
             "and may never arrive.");
    w.sample("pump_simulator_records_published_total", c.published);
    w.family("pump_simulator_commands_total", "counter",
             "Commands received, by what they ask: on, off, or unknown for anything else (reset, an unknown command, "
             "a malformed or oversized one); plain pumps ignore payloads that are not UTF-8 and do not count them.");
    // The three samples are written even at zero, so each series exists from the first scrape and
    // a later rise shows as an increase.
    w.sample("pump_simulator_commands_total", c.commandsOn, R"(command="on")");
    w.sample("pump_simulator_commands_total", c.commandsOff, R"(command="off")");
    w.sample("pump_simulator_commands_total", c.commandsUnknown, R"(command="unknown")");
    w.family("pump_simulator_sessions_lost_total", "counter", "Sessions that the broker or the network ended.");
    w.sample("pump_simulator_sessions_lost_total", c.sessionsLost);
    w.family("pump_simulator_connect_failures_total", "counter", "Connects that ended without a session.");
    w.sample("pump_simulator_connect_failures_total", c.connectFailures);
    w.family("pump_simulator_reconnects_total", "counter", "Sessions that came up again after a loss or a failure.");
    w.sample("pump_simulator_reconnects_total", c.reconnects);
    w.family("pump_simulator_tls_handshakes_total", "counter",
             "Completed TLS handshakes with the broker: full ones, and ones that resumed an earlier session.");
    w.sample("pump_simulator_tls_handshakes_total", c.tlsHandshakesFull, R"(resumed="false")");
    w.sample("pump_simulator_tls_handshakes_total", c.tlsHandshakesResumed, R"(resumed="true")");
    // Plain pumps have no acks or states, so their page omits these families instead of showing
    // them as zeros.
    if (s.twin) {
        w.family("pump_simulator_twin_commands_total", "counter", "Commands the twin pumps answered, by outcome.");
        w.sample("pump_simulator_twin_commands_total", c.commandsAccepted, R"(outcome="accepted")");
        w.sample("pump_simulator_twin_commands_total", c.commandsRefused, R"(outcome="refused")");
        w.family("pump_simulator_twin_acks_sent_total", "counter", "Acks the twin pumps published.");
        w.sample("pump_simulator_twin_acks_sent_total", c.acksSent);
        w.family("pump_simulator_twin_response_topics_refused_total", "counter",
                 "MQTT 5 response topics the twin pumps refused (a wildcard, or under the control, status or online "
                 "topics of pumps); their acks went to the ack topic.");
        w.sample("pump_simulator_twin_response_topics_refused_total", c.responseTopicsRefused);
        w.family("pump_simulator_twin_pumps", "gauge", "Twin pumps by state.");
        // Indexed by the same number as pumpsByState: the order here has to follow the order of
        // the states there, and a state added there needs its label here, because the loop below
        // runs to the size of pumpsByState.
        static constexpr const char* kStates[] = {R"(state="off")", R"(state="starting")", R"(state="running")",
                                                  R"(state="stopping")", R"(state="fault")"};
        for (std::size_t i = 0; i < s.pumpsByState.size(); ++i)
            w.sample("pump_simulator_twin_pumps", s.pumpsByState[i], kStates[i]);
        // The bounds are in microseconds like the recorded values, while the family's name
        // promises seconds.
        w.raw(classicHistogramText("pump_simulator_twin_ack_seconds",
                                   "Time from reading a command to handing its ack to the connection.", c.ack,
                                   Counters::kAckBucketMicros));
    }
    if (s.scenario)
        scenarioFamilies(w, *s.scenario);
    w.family("pump_simulator_console_lines_dropped_total", "counter",
             "Console lines dropped because standard output did not keep up with them.");
    w.sample("pump_simulator_console_lines_dropped_total", c.linesDropped);
    w.family("pump_simulator_uptime_seconds", "gauge", "Seconds since the simulator started.");
    w.sample("pump_simulator_uptime_seconds", s.elapsedSeconds);
    return w.take();
}

} // namespace pump::metrics
