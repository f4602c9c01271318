/*
 * Holds one table, kStatsFigures, that ties each figure to its names in the different outputs and
 * to the way its value is read from a Stats. A writer walks the table, picks the entries of a
 * group or those with a name, label or metric, and calls value() on them. The constexpr functions
 * after the table check it while compiling, through the static_asserts at the end, so a misspelt
 * key, a split metric family or a forgotten counter stops the build. The order of the entries
 * matters, both for the stats lines and for the families.
 */
#pragma once

#include "pump/Counters.h"
#include "pump/Stats.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pump {

// Where a figure shows: always (the pumps' figures and the console's), only
// for pumps over TLS, only for twins, only while a scenario runs. Each user
// writes the groups in its own order.
enum class FigureGroup { Pumps, Console, Tls, Twin, Scenario };

// One figure of the stats, with every name it goes by: the stats lines
// (JSON and text), the metrics page, and a scenario's counter expectations
// and report.
struct StatsFigure
{
    // value() does not look at the group, so a figure can be read even when its group does not
    // apply; leaving it out is up to the writer. The scenario's readers give 0 when no scenario is
    // set.
    FigureGroup group = FigureGroup::Pumps;
    // In a scenario file's counter expectations and a report's "counters";
    // empty for a figure that neither has.
    std::string_view name = {};
    // Never empty, which wellNamed() checks along with the spelling. A figure without a name, such
    // as the two TLS handshake ones, has its key free of that spelling check.
    std::string_view key = {};   // the JSON stats line's key: `name` in camelCase
    // Goes together with `width`: both are set or neither is, or the build stops. "commands_on"
    // leaves both out, so the text line shows only the total of the commands.
    std::string_view label = {}; // the text stats line's label; empty: that line leaves it out
    int width = 0;               // the columns of its number there
    // The metrics page's family, and this figure's labels in it; empty: the
    // page does not show it. The family's type and help go on its first
    // figure; a family's figures follow each other.
    std::string_view metric = {};
    // Tells apart the figures that share one family, written as the page's label text without
    // braces: command="on", command="off" and command="unknown" all belong to
    // pump_simulator_commands_total. Stays empty for a figure without a metric.
    std::string_view metricLabels = {};
    // Set together with `help` on the figure that opens a family and left out on the ones after
    // it, so an entry put in front of a family's first figure has to take both over.
    std::string_view metricType = {};
    std::string_view help = {};
    // The value: a counter of Counters, or else read from the stats.
    std::uint64_t Counters::*counter = nullptr;
    // For values that are no member of Counters. The lambdas in the table capture nothing, which
    // lets them convert to this plain function pointer. Those for the twins' states pick
    // pumpsByState by fixed index, 0 for off up to 4 for fault, so they depend on the order in
    // which that array is filled.
    std::uint64_t (*read)(const Stats&) = nullptr;

    // A set `counter` wins and `read` is then not looked at. Without a counter, `read` is called
    // with no test for null, so each entry needs one of the two.
    std::uint64_t value(const Stats& stats) const { return counter ? stats.counters.*counter : read(stats); }
};

// Every figure once, in the order of the stats lines.
inline constexpr std::array kStatsFigures{
    StatsFigure{.group = FigureGroup::Pumps,
                .name = "pumps",
                .key = "pumps",
                .label = "泵",
                .width = 6,
                .metric = "pump_simulator_pumps",
                .metricType = "gauge",
                .help = "Pumps this process plays.",
                .read = [](const Stats& s) { return s.pumps; }},
    StatsFigure{.group = FigureGroup::Pumps,
                .name = "connected",
                .key = "connected",
                .label = "在线",
                .width = 6,
                .metric = "pump_simulator_connected",
                .metricType = "gauge",
                .help = "Pumps whose MQTT session is up now.",
                .counter = &Counters::connected},
    StatsFigure{.group = FigureGroup::Pumps,
                .name = "published",
                .key = "published",
                .label = "上报",
                .width = 10,
                .metric = "pump_simulator_records_published_total",
                .metricType = "counter",
                .help = "Status records handed to the network; at QoS 0 records written during a broker stall count "
                        "too, and may never arrive.",
                .counter = &Counters::published},
    StatsFigure{.group = FigureGroup::Pumps,
                .name = "commands",
                .key = "commands",
                .label = "指令",
                .width = 6,
                .counter = &Counters::commands},
    StatsFigure{.group = FigureGroup::Pumps,
                .name = "commands_on",
                .key = "commandsOn",
                .metric = "pump_simulator_commands_total",
                .metricLabels = R"(command="on")",
                .metricType = "counter",
                .help = "Commands received, by what they ask: on, off, or unknown for anything else (reset, an unknown "
                        "command, a malformed or oversized one); plain pumps ignore payloads that are not UTF-8 and do "
                        "not count them.",
                .counter = &Counters::commandsOn},
    StatsFigure{.group = FigureGroup::Pumps,
                .name = "commands_off",
                .key = "commandsOff",
                .metric = "pump_simulator_commands_total",
                .metricLabels = R"(command="off")",
                .counter = &Counters::commandsOff},
    StatsFigure{.group = FigureGroup::Pumps,
                .name = "commands_unknown",
                .key = "commandsUnknown",
                .metric = "pump_simulator_commands_total",
                .metricLabels = R"(command="unknown")",
                .counter = &Counters::commandsUnknown},
    StatsFigure{.group = FigureGroup::Pumps,
                .name = "sessions_lost",
                .key = "sessionsLost",
                .label = "断开",
                .width = 5,
                .metric = "pump_simulator_sessions_lost_total",
                .metricType = "counter",
                .help = "Sessions that the broker or the network ended.",
                .counter = &Counters::sessionsLost},
    StatsFigure{.group = FigureGroup::Pumps,
                .name = "connect_failures",
                .key = "connectFailures",
                .label = "连接失败",
                .width = 5,
                .metric = "pump_simulator_connect_failures_total",
                .metricType = "counter",
                .help = "Connects that ended without a session.",
                .counter = &Counters::connectFailures},
    StatsFigure{.group = FigureGroup::Pumps,
                .name = "reconnects",
                .key = "reconnects",
                .label = "重连",
                .width = 5,
                .metric = "pump_simulator_reconnects_total",
                .metricType = "counter",
                .help = "Sessions that came up again after a loss or a failure.",
                .counter = &Counters::reconnects},
    StatsFigure{.group = FigureGroup::Console,
                .name = "lines_dropped",
                .key = "linesDropped",
                .label = "丢行",
                .width = 5,
                .metric = "pump_simulator_console_lines_dropped_total",
                .metricType = "counter",
                .help = "Console lines dropped because standard output did not keep up with them.",
                .counter = &Counters::linesDropped},
    // Not among a scenario's counters.
    StatsFigure{.group = FigureGroup::Tls,
                .key = "tlsHandshakesFull",
                .label = "完整握手",
                .width = 6,
                .metric = "pump_simulator_tls_handshakes_total",
                .metricLabels = R"(resumed="false")",
                .metricType = "counter",
                .help =
                    "Completed TLS handshakes with the broker: full ones, and ones that resumed an earlier session.",
                .counter = &Counters::tlsHandshakesFull},
    StatsFigure{.group = FigureGroup::Tls,
                .key = "tlsHandshakesResumed",
                .label = "恢复握手",
                .width = 6,
                .metric = "pump_simulator_tls_handshakes_total",
                .metricLabels = R"(resumed="true")",
                .counter = &Counters::tlsHandshakesResumed},
    StatsFigure{.group = FigureGroup::Twin,
                .name = "commands_accepted",
                .key = "commandsAccepted",
                .label = "受理",
                .width = 6,
                .metric = "pump_simulator_twin_commands_total",
                .metricLabels = R"(outcome="accepted")",
                .metricType = "counter",
                .help = "Commands the twin pumps answered, by outcome.",
                .counter = &Counters::commandsAccepted},
    StatsFigure{.group = FigureGroup::Twin,
                .name = "commands_refused",
                .key = "commandsRefused",
                .label = "拒绝",
                .width = 6,
                .metric = "pump_simulator_twin_commands_total",
                .metricLabels = R"(outcome="refused")",
                .counter = &Counters::commandsRefused},
    StatsFigure{.group = FigureGroup::Twin,
                .name = "acks_sent",
                .key = "acksSent",
                .label = "应答",
                .width = 6,
                .metric = "pump_simulator_twin_acks_sent_total",
                .metricType = "counter",
                .help = "Acks the twin pumps published.",
                .counter = &Counters::acksSent},
    StatsFigure{.group = FigureGroup::Twin,
                .name = "response_topics_refused",
                .key = "responseTopicsRefused",
                .label = "拒用回复主题",
                .width = 5,
                .metric = "pump_simulator_twin_response_topics_refused_total",
                .metricType = "counter",
                .help = "MQTT 5 response topics the twin pumps refused (a wildcard, or under the control, status or "
                        "online topics of pumps); their acks went to the ack topic.",
                .counter = &Counters::responseTopicsRefused},
    StatsFigure{.group = FigureGroup::Twin,
                .name = "pumps_off",
                .key = "pumpsOff",
                .label = "关机",
                .width = 6,
                .metric = "pump_simulator_twin_pumps",
                .metricLabels = R"(state="off")",
                .metricType = "gauge",
                .help = "Twin pumps by state.",
                .read = [](const Stats& s) { return s.pumpsByState[0]; }},
    StatsFigure{.group = FigureGroup::Twin,
                .name = "pumps_starting",
                .key = "pumpsStarting",
                .label = "启动",
                .width = 6,
                .metric = "pump_simulator_twin_pumps",
                .metricLabels = R"(state="starting")",
                .read = [](const Stats& s) { return s.pumpsByState[1]; }},
    StatsFigure{.group = FigureGroup::Twin,
                .name = "pumps_running",
                .key = "pumpsRunning",
                .label = "运行",
                .width = 6,
                .metric = "pump_simulator_twin_pumps",
                .metricLabels = R"(state="running")",
                .read = [](const Stats& s) { return s.pumpsByState[2]; }},
    StatsFigure{.group = FigureGroup::Twin,
                .name = "pumps_stopping",
                .key = "pumpsStopping",
                .label = "停机",
                .width = 6,
                .metric = "pump_simulator_twin_pumps",
                .metricLabels = R"(state="stopping")",
                .read = [](const Stats& s) { return s.pumpsByState[3]; }},
    StatsFigure{.group = FigureGroup::Twin,
                .name = "pumps_fault",
                .key = "pumpsFault",
                .label = "故障",
                .width = 6,
                .metric = "pump_simulator_twin_pumps",
                .metricLabels = R"(state="fault")",
                .read = [](const Stats& s) { return s.pumpsByState[4]; }},
    StatsFigure{.group = FigureGroup::Scenario,
                .name = "faults_injected",
                .key = "faultsInjected",
                .label = "注入",
                .width = 6,
                .metric = "pump_simulator_scenario_faults_injected_total",
                .metricType = "counter",
                .help = "Faults the scenario's stages injected.",
                .read = [](const Stats& s) { return s.scenario ? s.scenario->faultsInjected : 0; }},
    // Each reaction expectation's own figures are on the metrics page.
    StatsFigure{.group = FigureGroup::Scenario,
                .name = "faults_answered",
                .key = "faultsAnswered",
                .label = "响应",
                .width = 6,
                .read = [](const Stats& s) { return s.scenario ? s.scenario->faultsAnswered : 0; }},
    StatsFigure{.group = FigureGroup::Scenario,
                .name = "faults_missed",
                .key = "faultsMissed",
                .label = "漏答",
                .width = 6,
                .read = [](const Stats& s) { return s.scenario ? s.scenario->faultsMissed : 0; }},
};

namespace figures {

// `name` in camelCase: "commands_on" is "commandsOn".
constexpr bool isCamelCaseOf(std::string_view key, std::string_view name)
{
    std::size_t k = 0;
    // i walks the name and k the key; they drift apart by one at each underscore, which has no
    // character in the key. For "commands_on", the underscore at i = 8 moves i on to the 'o' at 9,
    // and 'O' is compared with key[8]; the last 'n' is at i = 10 and k = 9.
    for (std::size_t i = 0; i < name.size(); ++i, ++k) {
        char c = name[i];
        // The shift to upper case holds for the letters a to z, so a name has one of them after
        // each underscore. An underscore at the very end has nothing to raise and is compared as
        // it is.
        if (c == '_' && i + 1 < name.size())
            c = char(name[++i] - 'a' + 'A');
        // The length is tested first, so a key shorter than its name is a mismatch and not a read
        // past its end, which would not compile in a constant expression.
        if (k >= key.size() || key[k] != c)
            return false;
    }
    // Characters left over in the key are a mismatch too: "commandsOnly" does not pass for
    // "commands_on".
    return k == key.size();
}

constexpr bool wellNamed()
{
    for (const StatsFigure& f : kStatsFigures) {
        // The spelling is compared only when there is a name; the key itself is required either
        // way, since the JSON line has no other name for the figure.
        if (f.key.empty() || (!f.name.empty() && !isCamelCaseOf(f.key, f.name)))
            return false;
        // Compares two yes-or-no answers, so it fails when just one holds: a label with width 0,
        // or a width without a label.
        if (f.label.empty() != (f.width == 0))
            return false;
    }
    return true;
}

// Each metric family's figures follow each other, the first with the
// family's type and help, the others without.
constexpr bool familiesWhole()
{
    for (std::size_t i = 0; i < kStatsFigures.size(); ++i) {
        const StatsFigure& f = kStatsFigures[i];
        // True for the entry that opens a run of one metric. "commands_on" opens its family
        // because "commands" before it has no metric; "commands_off" follows the same metric and
        // does not.
        const bool first = !f.metric.empty() && (i == 0 || kStatsFigures[i - 1].metric != f.metric);
        // Without a metric, type, help and labels must all be empty. With one, the two sides being
        // equal is the failure: an opening figure that lacks its type or help gives true == true,
        // and a later figure that carries both gives false == false.
        if (f.metric.empty() ? !f.metricType.empty() || !f.help.empty() || !f.metricLabels.empty()
                             : first == (f.metricType.empty() || f.help.empty()))
            return false;
        // Looks for the family starting again after a gap. With metrics A, B, A, the scan from i =
        // 0 finds A at j = 2 with B before it and fails. It can begin at i + 2, as an entry right
        // after i with the same metric merely continues the run. Only opening figures scan, which
        // is enough since every run has one.
        for (std::size_t j = i + 2; first && j < kStatsFigures.size(); ++j)
            if (kStatsFigures[j].metric == f.metric && kStatsFigures[j - 1].metric != f.metric)
                return false;
    }
    return true;
}

// Counts the entries that point into Counters, for the size check at the end. The table has 16 of
// them, so Counters must be 16 * 8 = 128 bytes larger than its histogram. A new counter makes it
// 136 and stops the build until the table has an entry for it. As bytes are compared, a member of
// another type or any padding would upset the sum as well.
constexpr std::size_t counterFigures()
{
    std::size_t n = 0;
    for (std::size_t i = 0; i < kStatsFigures.size(); ++i) {
        // Figures with a reader take no room in Counters and would spoil the sum.
        if (kStatsFigures[i].counter == nullptr)
            continue;
        // Pointers to members are equal when they name the same member, so this finds a counter
        // listed twice. Without it, one duplicate could make up for one forgotten counter and the
        // sizes would still agree; returning 0 makes the comparison fail for certain.
        for (std::size_t j = 0; j < i; ++j)
            if (kStatsFigures[j].counter == kStatsFigures[i].counter)
                return 0; // twice
        ++n;
    }
    return n;
}

} // namespace figures

// (That each has one way to read its value, a counter or a reader, is
// checked by the tests: a function's address is no constant expression in
// a sanitized build.)
static_assert(figures::wellNamed(), "every figure has a JSON key, the camelCase of its name if it has one, and a "
                                    "width with its label");
// A figure added between two of one family, say between "commands_on" and "commands_off", fails
// here; it belongs before the family's first figure or after its last.
static_assert(figures::familiesWhole(), "a metric family's figures follow each other, its type and help on the first");
// Every counter of Counters is a figure here, once; the other member is the
// ack histogram.
static_assert(figures::counterFigures() * sizeof(std::uint64_t) + sizeof(telemetry::Histogram) == sizeof(Counters),
              "a counter of Counters is not in kStatsFigures (or is there twice): give it its names there");

} // namespace pump
