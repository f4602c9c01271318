// The page Prometheus scrapes: every counter under its name, in a form
// Prometheus' text parser accepts.

#include "metrics/PrometheusText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using pump::Stats;
using pump::metrics::prometheusText;

namespace {

// The newline is dropped from each line, and "a\n" and "a" both give one line, so whether the last
// line is terminated has to be checked on the text itself. An empty line in the middle is kept as
// an empty string.
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Every counter distinct, so that a value under the wrong name shows.
Stats sampleStats()
{
    Stats s;
    // A quarter is exact in binary, so the three decimals expected on the page, 3725.250, do not
    // depend on rounding.
    s.elapsedSeconds = 3725.25;
    s.pumps = 2000;
    s.counters.connected = 1987;
    s.counters.published = 123456789;
    // The sum, 21, has no sample of its own among the expected ones: the page shows the three
    // parts under one name, told apart by their label.
    s.counters.commands = 6 + 7 + 8;
    s.counters.commandsOn = 6;
    s.counters.commandsOff = 7;
    s.counters.commandsUnknown = 8;
    s.counters.sessionsLost = 11;
    s.counters.connectFailures = 12;
    s.counters.reconnects = 13;
    s.counters.linesDropped = 14;
    s.counters.tlsHandshakesFull = 15;
    s.counters.tlsHandshakesResumed = 16;
    return s;
}

// Checks in both directions: the expected samples must be on the page, and a sample that is not
// expected fails the test too. A new counter on the plain page therefore needs a row here.
TEST(PrometheusText, EachCounterUnderItsNameAndType)
{
    const struct
    {
        std::string sample; // a whole line of the page
        std::string type;
    } expected[] = {
        {"pump_simulator_pumps 2000", "gauge"},
        {"pump_simulator_connected 1987", "gauge"},
        {"pump_simulator_records_published_total 123456789", "counter"},
        {R"(pump_simulator_commands_total{command="on"} 6)", "counter"},
        {R"(pump_simulator_commands_total{command="off"} 7)", "counter"},
        {R"(pump_simulator_commands_total{command="unknown"} 8)", "counter"},
        {"pump_simulator_sessions_lost_total 11", "counter"},
        {"pump_simulator_connect_failures_total 12", "counter"},
        {"pump_simulator_reconnects_total 13", "counter"},
        {R"(pump_simulator_tls_handshakes_total{resumed="false"} 15)", "counter"},
        {R"(pump_simulator_tls_handshakes_total{resumed="true"} 16)", "counter"},
        {"pump_simulator_console_lines_dropped_total 14", "counter"},
        {"pump_simulator_uptime_seconds 3725.250", "gauge"},
    };
    const std::string text = prometheusText(sampleStats());
    const std::vector<std::string> lines = linesOf(text);
    // Collected as a set, so the order of the samples on the page does not matter here.
    std::set<std::string> samples;
    for (const std::string& line : lines) {
        if (!line.starts_with('#'))
            samples.insert(line);
    }
    std::set<std::string> wanted;
    for (const auto& e : expected) {
        SCOPED_TRACE(e.sample);
        wanted.insert(e.sample);
        // The family's name ends at the label brace or, without labels, at the space before the
        // value. The three command samples all cut down to pump_simulator_commands_total and so
        // look for the same TYPE line.
        const std::string name = e.sample.substr(0, e.sample.find_first_of("{ "));
        EXPECT_NE(std::find(lines.begin(), lines.end(), "# TYPE " + name + " " + e.type), lines.end());
    }
    EXPECT_EQ(samples, wanted) << text;
    // What "published" promises: handed to the network, not delivered.
    EXPECT_NE(text.find("# HELP pump_simulator_records_published_total Status records handed to the network; at QoS 0 "
                        "records written during a broker stall count too"),
              std::string::npos)
        << text;
}

TEST(PrometheusText, LargeCountersKeepEveryDigitAndZeroesShow)
{
    Stats s;
    // This is 2^64 - 1. A double has 53 bits for the digits and would round it to 2^64, which ends
    // in 616 instead of 615.
    s.counters.published = std::numeric_limits<std::uint64_t>::max();
    const std::vector<std::string> lines = linesOf(prometheusText(s));
    // Whole lines are compared, so a sample matches only with its exact value and nothing after
    // it.
    const auto has = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    // Through a double, the last digits would be lost.
    EXPECT_TRUE(has("pump_simulator_records_published_total 18446744073709551615"));
    // Counters that were never set must still be written, each with its labels, rather than left
    // out while they are zero.
    EXPECT_TRUE(has("pump_simulator_pumps 0"));
    EXPECT_TRUE(has(R"(pump_simulator_commands_total{command="unknown"} 0)"));
    EXPECT_TRUE(has("pump_simulator_uptime_seconds 0.000"));
}

// The rules of the text format that Prometheus' parser enforces, checked
// line by line: comments are HELP or TYPE with a metric name; a family's
// HELP and TYPE come before its samples, once each; its samples stand
// together; a sample is `name{label="value",...} value` with a number.
void expectValidExposition(const std::string& text)
{
    // An ASSERT that fails leaves only this function, and the calling test goes on. This one also
    // guards the next line, since back() must not be called on an empty string.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << "the last line must end too";
    // Used for metric names and label names alike. The empty case is tested first because front()
    // needs a character, and the casts are there because the <cctype> functions are undefined for
    // negative char values.
    const auto isName = [](const std::string& n) {
        if (n.empty() || std::isdigit(static_cast<unsigned char>(n.front())))
            return false;
        return std::all_of(n.begin(), n.end(),
                           [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':'; });
    };
    // The state carried from line to line: the type of each family seen so far, the families that
    // had their HELP, and those whose block has ended because another family began.
    std::map<std::string, std::string> types;
    std::set<std::string> helped, finished;
    std::string current; // the family whose samples are being read
    for (const std::string& line : linesOf(text)) {
        SCOPED_TRACE(line);
        ASSERT_FALSE(line.empty());
        if (line.starts_with('#')) {
            std::istringstream in(line);
            std::string hash, keyword, name, rest;
            in >> hash >> keyword >> name;
            // The rest starts with the space after the name, which is why the type is cut out
            // below from its first character that is not a space.
            std::getline(in, rest);
            ASSERT_TRUE(keyword == "HELP" || keyword == "TYPE");
            ASSERT_TRUE(isName(name));
            EXPECT_FALSE(finished.contains(name)) << "a family in two places";
            if (keyword == "HELP") {
                EXPECT_TRUE(helped.insert(name).second) << "HELP twice";
                EXPECT_FALSE(rest.empty());
            } else {
                EXPECT_FALSE(types.contains(name)) << "TYPE twice";
                const std::string type = rest.substr(rest.find_first_not_of(' '));
                EXPECT_TRUE(type == "counter" || type == "gauge" || type == "histogram") << type;
                if (type == "counter") {
                    EXPECT_TRUE(name.ends_with("_total")) << "counters end in _total";
                }
                types[name] = type;
            }
            // HELP and TYPE of one family follow each other without ending it. For a, a, b the
            // third header moves a to the finished ones, and a later header for a then fails the
            // check above. Before the first header there is no family to finish.
            if (name != current && !current.empty())
                finished.insert(current);
            current = name;
            continue;
        }
        // A line with neither a brace nor a space has no value, so it cannot be a sample.
        const std::size_t nameEnd = line.find_first_of("{ ");
        ASSERT_NE(nameEnd, std::string::npos);
        const std::string name = line.substr(0, nameEnd);
        ASSERT_TRUE(isName(name));
        // A histogram's samples carry the family's name with a suffix.
        const bool histogramPart = types.contains(current) && types[current] == "histogram" &&
                                   (name == current + "_bucket" || name == current + "_sum" ||
                                    name == current + "_count");
        EXPECT_TRUE(name == current || histogramPart) << "a sample outside its family";
        // This relies on the histogram test above asking contains() before it uses types[current]:
        // the operator alone would insert an empty entry for an unknown family, and this check
        // would then pass.
        EXPECT_TRUE(types.contains(current)) << "TYPE must come before the samples";
        EXPECT_TRUE(helped.contains(current)) << "HELP must come before the samples";
        std::size_t valueStart = nameEnd + 1;
        if (line[nameEnd] == '{') {
            // The labels end at the first closing brace and are split at every comma, without
            // regard to quotes. Label values on a page given to this function must therefore
            // contain neither.
            const std::size_t close = line.find('}', nameEnd);
            ASSERT_NE(close, std::string::npos);
            std::istringstream labels(line.substr(nameEnd + 1, close - nameEnd - 1));
            for (std::string label; std::getline(labels, label, ',');) {
                const std::size_t eq = label.find('=');
                ASSERT_NE(eq, std::string::npos);
                EXPECT_TRUE(isName(label.substr(0, eq)));
                const std::string value = label.substr(eq + 1);
                EXPECT_TRUE(value.size() >= 2 && value.front() == '"' && value.back() == '"') << value;
            }
            // Exactly at this place a space must stand, which also ensures that close + 2 is
            // within the line. In a{b="c"} 6 the brace is at 7, the space at 8 and the value
            // starts at 9.
            ASSERT_EQ(line.size() > close + 1 ? line[close + 1] : '\0', ' ');
            valueStart = close + 2;
        }
        const std::string value = line.substr(valueStart);
        // stod accepts a number followed by other text and reports how many characters it used:
        // for 12abc it is 2 of 5, which the comparison catches. Only the form matters here, so
        // precision lost in the double does no harm.
        std::size_t used = 0;
        EXPECT_NO_THROW((void)std::stod(value, &used)) << value;
        EXPECT_EQ(used, value.size()) << "a number and nothing after it: " << value;
    }
}

TEST(PrometheusText, ParsesAsTheExpositionFormat)
{
    {
        // The block ends the trace, so a failure in the second page is not reported under the
        // first one's label.
        SCOPED_TRACE("counters set");
        expectValidExposition(prometheusText(sampleStats()));
    }
    {
        SCOPED_TRACE("nothing happened yet");
        expectValidExposition(prometheusText(Stats{}));
    }
}

TEST(PrometheusText, ATwinFleetAddsItsCountersGaugesAndAckHistogram)
{
    Stats s = sampleStats();
    // Without the flag the word must appear nowhere, neither in a sample nor in a HELP or TYPE
    // line.
    EXPECT_EQ(prometheusText(s).find("twin"), std::string::npos);
    s.twin = true;
    s.counters.commandsAccepted = 21;
    s.counters.commandsRefused = 22;
    s.counters.acksSent = 43;
    s.counters.responseTopicsRefused = 7;
    // The position decides the state: the first entry is shown as off and the last as fault.
    s.pumpsByState = {31, 32, 33, 34, 35};
    // In microseconds, while the page counts in seconds. 50 falls under 0.0001, both 700s under
    // 0.001 (3 so far), 4000 under 0.005 (4), and 200000 is 0.2 s, above 0.1, so only +Inf reaches
    // 5. The sum is 205450 µs, or 0.20545.
    for (const std::uint64_t micros : {50, 700, 700, 4000, 200000})
        s.counters.ack.record(micros);
    const std::string text = prometheusText(s);
    const std::vector<std::string> lines = linesOf(text);
    for (const std::string& line : {
             std::string(R"(pump_simulator_twin_commands_total{outcome="accepted"} 21)"),
             std::string(R"(pump_simulator_twin_commands_total{outcome="refused"} 22)"),
             std::string("pump_simulator_twin_acks_sent_total 43"),
             std::string("pump_simulator_twin_response_topics_refused_total 7"),
             std::string(R"(pump_simulator_twin_pumps{state="off"} 31)"),
             std::string(R"(pump_simulator_twin_pumps{state="fault"} 35)"),
             std::string("# TYPE pump_simulator_twin_ack_seconds histogram"),
             // Cumulative counts.
             std::string(R"(pump_simulator_twin_ack_seconds_bucket{le="0.0001"} 1)"),
             std::string(R"(pump_simulator_twin_ack_seconds_bucket{le="0.001"} 3)"),
             std::string(R"(pump_simulator_twin_ack_seconds_bucket{le="0.005"} 4)"),
             std::string(R"(pump_simulator_twin_ack_seconds_bucket{le="0.1"} 4)"),
             std::string(R"(pump_simulator_twin_ack_seconds_bucket{le="+Inf"} 5)"),
             std::string("pump_simulator_twin_ack_seconds_sum 0.20545"),
             std::string("pump_simulator_twin_ack_seconds_count 5"),
         }) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n" << text;
    }
    // Runs the histogram branch of the checker too, with its _bucket, _sum and _count samples.
    expectValidExposition(text);
}

} // namespace

namespace {

// A scenario run adds its stage, its faults by expectation and outcome, the
// reaction times by expectation and the records' lateness; names from the
// scenario file are escaped as label values.
TEST(PrometheusText, AScenarioAddsItsStageFaultsAndHistograms)
{
    Stats s = sampleStats();
    s.twin = true;
    pump::ScenarioStats p;
    // The quotes and the line break must come out as backslash sequences. A raw line break would
    // split the sample into two lines.
    p.stage = "dry \"run\"\n";
    p.faultsInjected = 40;
    p.busy = 0.25;
    // The three numbers are the answered, missed and ended faults. They are independent of the
    // times recorded next, so the histogram's count is 4 although 30 were answered.
    pump::ScenarioStats::Reaction quick{"quick \\ off", 30, 2, 1, {}};
    // 0.04 s falls under 0.05, both 0.7 s under 1 (3 so far), and 12 s is counted by +Inf at the
    // latest (4). The sum is 13.44 s.
    for (const std::uint64_t micros : {40'000, 700'000, 700'000, 12'000'000})
        quick.times.record(micros);
    // The list takes a copy, so the times have to be recorded before this line. The second
    // expectation has seen no faults and must still appear, with zeroes.
    p.reactions = {quick, {"slow", 0, 0, 0, {}}};
    // 0 counts in the lowest bucket checked, 0.001; the two 3 ms make 3 by 0.005, and 60 ms makes
    // 4 by 0.1.
    for (const std::uint64_t micros : {0, 3000, 3000, 60'000})
        p.punctuality.record(micros);
    s.scenario = p;
    const std::string text = prometheusText(s);
    const std::vector<std::string> lines = linesOf(text);
    for (const std::string& line : {
             std::string(R"(pump_simulator_scenario_stage{name="dry \"run\"\n"} 1)"),
             std::string("pump_simulator_scenario_faults_injected_total 40"),
             std::string(R"(pump_simulator_scenario_faults_total{expectation="quick \\ off",outcome="answered"} 30)"),
             std::string(R"(pump_simulator_scenario_faults_total{expectation="quick \\ off",outcome="missed"} 2)"),
             std::string(R"(pump_simulator_scenario_faults_total{expectation="quick \\ off",outcome="ended"} 1)"),
             std::string(R"(pump_simulator_scenario_faults_total{expectation="slow",outcome="answered"} 0)"),
             std::string(R"(pump_simulator_scenario_reaction_seconds_bucket{expectation="quick \\ off",le="0.05"} 1)"),
             std::string(R"(pump_simulator_scenario_reaction_seconds_bucket{expectation="quick \\ off",le="1"} 3)"),
             std::string(R"(pump_simulator_scenario_reaction_seconds_bucket{expectation="quick \\ off",le="+Inf"} 4)"),
             std::string(R"(pump_simulator_scenario_reaction_seconds_sum{expectation="quick \\ off"} 13.44)"),
             std::string(R"(pump_simulator_scenario_reaction_seconds_count{expectation="slow"} 0)"),
             std::string(R"(pump_simulator_scenario_record_lateness_seconds_bucket{le="0.001"} 1)"),
             std::string(R"(pump_simulator_scenario_record_lateness_seconds_bucket{le="0.005"} 3)"),
             std::string(R"(pump_simulator_scenario_record_lateness_seconds_bucket{le="0.1"} 4)"),
             std::string("pump_simulator_scenario_loop_busy_ratio 0.250"),
         }) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n" << text;
    }
    // Names without the characters the line checker splits on.
    s.scenario->stage = "steady";
    // The page checked above is already rendered, so the new names affect only the one rendered
    // next.
    s.scenario->reactions[0].expectation = "quick";
    expectValidExposition(prometheusText(s));
    EXPECT_EQ(prometheusText(sampleStats()).find("scenario"), std::string::npos);
}

} // namespace
