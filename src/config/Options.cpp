/*
 * Holds the table of options and what is derived from it: lookup by id, readers that turn an
 * option's text into a value, spelling suggestions and the help text. A reader takes its limits or
 * choices from the option's row and, when the text does not fit, fails with a message built from
 * that same row, so the limit enforced is the limit reported. The help goes through the table once
 * for each scope it prints and lays the rows out in wrapped columns. Lookup is a plain index, so
 * the rows must stand in the order of their ids, which is checked at compile time.
 */
#include "config/Options.h"

#include "config/Numbers.h"
#include "config/Settings.h"
#include "telemetry/PrefilledForm.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <vector>

namespace pump::config {

namespace {

// Fills both limits of a row whose value has no range. It is an ordinary 0, not a marker that the
// readers test for: they go by the limits as they stand, so a row of kind Port, Whole or Decimal
// needs real ones. With this in both places such a row would accept nothing but 0. A 0 can also be
// a true limit, as in the lowest seed.
constexpr double kNoLimit = 0;
// The largest whole number a value may hold, 2^64 - 1 (as a double, 2^64).
constexpr double kWholeMax = 18446744073709551615.0;

namespace d = prefilled_form;

// clang-format off
constexpr std::array kOptions{
    Option{OptionId::Help, "help", 'h', "", Takes::Nothing, Kind::Switch, Scope::General, "", "", kNoLimit, kNoLimit, "", "", "",
           "Show this help and exit."},
    Option{OptionId::Version, "version", '\0', "", Takes::Nothing, Kind::Switch, Scope::General, "", "", kNoLimit, kNoLimit, "", "", "",
           "Show the version and exit."},
    Option{OptionId::Config, "config", '\0', "FILE", Takes::Value, Kind::Path, Scope::General, "", "", kNoLimit, kNoLimit, "", "a file name", "",
           "Read the broker settings from this INI file instead of the per-user default."},
    Option{OptionId::BrokerHost, "broker-host", '\0', "HOST", Takes::Value, Kind::Text, Scope::General,
           "PUMP_SIMULATOR_BROKER_HOST", "host", kNoLimit, kNoLimit, "", "a host name or address", "",
           "Broker host name or IPv4 address."},
    Option{OptionId::BrokerPort, "broker-port", '\0', "PORT", Takes::Value, Kind::Port, Scope::General,
           "PUMP_SIMULATOR_BROKER_PORT", "port", 1, 65535, "1883", "a whole number", "",
           "Broker TCP port, {min} to {max} (default {default}; 8883 with TLS)."},
    Option{OptionId::BrokerUser, "broker-user", '\0', "USER", Takes::Value, Kind::Text, Scope::General,
           "PUMP_SIMULATOR_BROKER_USER", "user", kNoLimit, kNoLimit, "", "a user name", "",
           "User name for the broker."},
    Option{OptionId::BrokerPasswordFile, "broker-password-file", '\0', "FILE", Takes::Value, Kind::Path, Scope::General,
           "", "", kNoLimit, kNoLimit, "", "a file name", "",
           "Read the broker password from this file or pipe: at most 64 KiB, no NUL bytes; exactly one trailing line "
           "break is dropped. The password itself is never accepted on the command line."},
    Option{OptionId::BrokerPassword, "", '\0', "", Takes::Nothing, Kind::Text, Scope::Settings,
           "PUMP_SIMULATOR_BROKER_PASSWORD", "password", kNoLimit, kNoLimit, "", "a password", "",
           "The broker password."},
    Option{OptionId::BrokerTls, "broker-tls", '\0', "BOOL", Takes::AttachedValue, Kind::Boolean, Scope::General,
           "PUMP_SIMULATOR_BROKER_TLS", "tls", kNoLimit, kNoLimit, "false",
           "true or false (yes/no, on/off and 1/0 are taken too)", "",
           "Connect over TLS (default port 8883); --broker-tls=false turns it off."},
    Option{OptionId::BrokerCaFile, "broker-ca-file", '\0', "FILE", Takes::Value, Kind::Path, Scope::General,
           "PUMP_SIMULATOR_BROKER_CA_FILE", "ca_file", kNoLimit, kNoLimit, "", "a file name", "",
           "PEM CA bundle that the broker's certificate must chain to (default: the system's trusted CAs)."},
    Option{OptionId::BrokerCertFile, "broker-cert-file", '\0', "FILE", Takes::Value, Kind::Path, Scope::General,
           "PUMP_SIMULATOR_BROKER_CERT_FILE", "cert_file", kNoLimit, kNoLimit, "", "a file name", "",
           "Client certificate (PEM) for brokers that ask for one; needs --broker-key-file."},
    Option{OptionId::BrokerKeyFile, "broker-key-file", '\0', "FILE", Takes::Value, Kind::Path, Scope::General,
           "PUMP_SIMULATOR_BROKER_KEY_FILE", "key_file", kNoLimit, kNoLimit, "", "a file name", "",
           "The client certificate's private key (PEM, unencrypted); never logged."},
    Option{OptionId::MqttVersion, "mqtt-version", '\0', "V", Takes::Value, Kind::Choice, Scope::General,
           "PUMP_SIMULATOR_MQTT_VERSION", "mqtt_version", kNoLimit, kNoLimit, "3.1", "one of 3.1, 3.1.1 and 5", "3.1|3.1.1|5",
           "MQTT version: 3.1 (default), 3.1.1 or 5."},
    Option{OptionId::Headless, "headless", '\0', "", Takes::Nothing, Kind::Switch, Scope::General, "", "", kNoLimit, kNoLimit, "", "", "",
           "Run without a window: connect at once, report until stopped."},
    Option{OptionId::Fleet, "fleet", '\0', "N", Takes::Value, Kind::Whole, Scope::General, "", "", 1, 100'000'000, "",
           "a whole number of pumps", "",
           "Run N pumps without a window, each with its own connection, control topic and records; they reconnect "
           "by themselves."},
    Option{OptionId::MetricsPort, "metrics-port", '\0', "P", Takes::Value, Kind::Port, Scope::Unattended, "", "", 1, 65535, "",
           "a TCP port", "",
           "Serve the counters for Prometheus at http://<address>:P/metrics. At most 64 connections at once, 16 from "
           "one address; one silent for 10 s is closed."},
    Option{OptionId::MetricsAddress, "metrics-address", '\0', "ADDR", Takes::Value, Kind::Text, Scope::Unattended, "", "",
           kNoLimit, kNoLimit, "127.0.0.1", "an address of this machine", "",
           "Address of this machine to serve the metrics on (default {default}; 0.0.0.0 for all)."},
    Option{OptionId::Twin, "twin", '\0', "FILE", Takes::AttachedValue, Kind::Path, Scope::Twin, "", "", kNoLimit, kNoLimit, "",
           "a file name", "",
           "Pumps as twins: commands on, off and reset drive a running state that the values follow, every command is "
           "acked on pump/ack/<id>, and pump/online/<id> says online or offline. FILE (YAML) sets the twin's "
           "parameters. In the window, the form's pump is a twin, with its state, buttons for local on and off and "
           "for each fault, a chart of its values, the commands it received and the back end's reaction to a fault."},
    Option{OptionId::Seed, "seed", '\0', "N", Takes::Value, Kind::Whole, Scope::Twin, "", "", 0, kWholeMax, "",
           "a whole number", "",
           "With --twin or --scenario: the seed ({min} to {max}) of every pump's own generator; the same "
           "seed gives each pump the same values and faults again. Default: a random seed, printed at start."},
    Option{OptionId::Scenario, "scenario", '\0', "FILE", Takes::Value, Kind::Path, Scope::Scenario, "", "", kNoLimit, kNoLimit, "",
           "a file name", "",
           "Run the scenario in FILE (YAML, see docs/scenario.yaml) against the back end: twin pumps in stages of "
           "connects, faults and drops, the back end's reactions timed and judged against the scenario's "
           "expectations, a table of verdicts at the end; exit 0 when every expectation holds, 3 when one fails, 4 "
           "when the run is inconclusive. Without --headless it runs a fleet of the scenario's pumps; --fleet N, "
           "--interval and --seed override its pumps, interval and seed. Not with --twin=FILE: the scenario's twin "
           "keys set the twins."},
    Option{OptionId::Report, "report", '\0', "FILE", Takes::Value, Kind::Path, Scope::Scenario, "", "", kNoLimit, kNoLimit, "",
           "a file name", "",
           "With --scenario: write the run's report (JSON, see docs/report.md) to FILE at its end, also when it was "
           "stopped early; merge adds the reports of a run's shards."},
    Option{OptionId::Junit, "junit", '\0', "FILE", Takes::Value, Kind::Path, Scope::Scenario, "", "", kNoLimit, kNoLimit, "",
           "a file name", "",
           "With --scenario: write the verdict as JUnit XML (one test suite for the scenario, one test case per "
           "expectation) to FILE at the run's end, also when it was stopped early."},
    Option{OptionId::Html, "html", '\0', "FILE", Takes::Value, Kind::Path, Scope::Scenario, "", "", kNoLimit, kNoLimit, "",
           "a file name", "",
           "With --scenario: write the run's report as one HTML page with charts (see docs/report.md) to FILE at "
           "its end; it opens offline."},
    Option{OptionId::Shard, "shard", '\0', "I/K", Takes::Value, Kind::Text, Scope::Fleet, "", "", kNoLimit, kNoLimit, "",
           "I/K with whole numbers 0 <= I < K", "",
           "Run only the I-th of K contiguous blocks of the pumps 1..N (0 <= I < K); K processes with the same N play "
           "every pump exactly once."},
    Option{OptionId::ConnectRate, "connect-rate", '\0', "R", Takes::Value, Kind::Decimal, Scope::Fleet, "", "", 0.01, 1'000'000,
           "200", "a number of connects per second", "",
           "New TCP connections per second for the whole process, every attempt of a connect counted (default "
           "{default}; from {min} to {max})."},
    Option{OptionId::StatsInterval, "stats-interval", '\0', "S", Takes::Value, Kind::Decimal, Scope::Fleet, "", "", 0.1, 86'400,
           "5", "a number of seconds", "",
           "Seconds between stats lines on standard output (default {default}; from {min} to {max}); a last one at "
           "exit."},
    Option{OptionId::StatsFormat, "stats-format", '\0', "FORMAT", Takes::Value, Kind::Choice, Scope::Fleet, "", "",
           kNoLimit, kNoLimit, "text", "text or json", "text|json",
           "text (for people, default) or json (one object per line)."},
    Option{OptionId::Verbose, "verbose", '\0', "", Takes::Nothing, Kind::Switch, Scope::Fleet, "", "", kNoLimit, kNoLimit, "", "", "",
           "Every pump's console lines, each after \"[<device id>] \"."},
    Option{OptionId::BindAddress, "bind-address", '\0', "ADDR[,ADDR...]", Takes::Value, Kind::Text, Scope::Fleet, "", "",
           kNoLimit, kNoLimit, "", "numeric addresses of this machine", "",
           "Local addresses of this machine that the pumps' connections start from, in turn: one address reaches one "
           "broker through at most about 28,000 ports."},
    Option{OptionId::DeviceId, "device-id", '\0', "ID", Takes::Value, Kind::Text, Scope::Form, "", "", kNoLimit, kNoLimit,
           d::deviceId, "a device identifier", "",
           "Device identifier (default {default})."},
    Option{OptionId::Voltage, "voltage", '\0', "V", Takes::Value, Kind::Text, Scope::Form, "", "", kNoLimit, kNoLimit,
           d::voltageBase, "a number", "",
           "Nominal voltage in volts (default {default})."},
    Option{OptionId::VoltageRange, "voltage-range", '\0', "V", Takes::Value, Kind::Text, Scope::Form, "", "", kNoLimit, kNoLimit,
           d::voltageRange, "a number", "",
           "Voltage fluctuation range in volts (default {default})."},
    Option{OptionId::Current, "current", '\0', "A", Takes::Value, Kind::Text, Scope::Form, "", "", kNoLimit, kNoLimit,
           d::currentBase, "a number", "",
           "Nominal current in amperes (default {default})."},
    Option{OptionId::CurrentRange, "current-range", '\0', "A", Takes::Value, Kind::Text, Scope::Form, "", "", kNoLimit, kNoLimit,
           d::currentRange, "a number", "",
           "Current fluctuation range in amperes (default {default})."},
    Option{OptionId::Interval, "interval", '\0', "SECONDS", Takes::Value, Kind::Text, Scope::Form, "", "", kNoLimit, kNoLimit,
           d::reportInterval, "a whole number of seconds", "",
           "Report interval in whole seconds (default {default})."},
    Option{OptionId::MergeJson, "json", '\0', "FILE", Takes::Value, Kind::Path, Scope::Merge, "", "", kNoLimit, kNoLimit, "",
           "a file name", "",
           "Write the merged report (JSON, the layout of a run's report) to FILE."},
    Option{OptionId::MergeJunit, "junit", '\0', "FILE", Takes::Value, Kind::Path, Scope::Merge, "", "", kNoLimit, kNoLimit, "",
           "a file name", "",
           "Write JUnit XML to FILE: one test suite for the scenario, one test case per expectation."},
    Option{OptionId::MergeHtml, "html", '\0', "FILE", Takes::Value, Kind::Path, Scope::Merge, "", "", kNoLimit, kNoLimit, "",
           "a file name", "",
           "Write the merged run as one HTML page with charts (see docs/report.md) to FILE; it opens offline."},
};
// clang-format on

constexpr bool tableInIdOrder()
{
    // Each row's id, taken as a number, must equal the row's position. A row put in the wrong
    // place, or an id used twice, breaks the match and stops the build.
    for (std::size_t i = 0; i < kOptions.size(); ++i)
        if (std::size_t(kOptions[i].id) != i)
            return false;
    return true;
}
// The order check alone would accept a table that ends too early, since the rows that are there
// would still match their positions; the size check closes that gap. A new option therefore needs
// its id and its row at the same position, and a matching kOptionCount.
static_assert(tableInIdOrder() && kOptions.size() == kOptionCount, "option(id) indexes the table by its id");

void replaceAll(std::string& text, std::string_view placeholder, const std::string& value)
{
    // The search goes on behind the inserted value, not at its start. A value that contains the
    // placeholder itself is thus left as it is and cannot make the loop run forever. A placeholder
    // that does not occur leaves the text unchanged.
    for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at))
        text.replace(at, placeholder.size(), value), at += value.size();
}

std::string helpParagraph(const Option& o)
{
    // Works on a copy of the row's help. For --broker-port, "{min} to {max} (default {default};
    // 8883 with TLS)" becomes "1 to 65535 (default 1883; 8883 with TLS)". A row without limits
    // should not use {min} or {max}: both would print as 0.
    std::string text(o.help);
    replaceAll(text, "{default}", std::string(o.defaultValue));
    replaceAll(text, "{min}", numberText(o.min));
    replaceAll(text, "{max}", numberText(o.max));
    return text;
}

// Counts code points, so that the columns line up for any text.
std::size_t width(std::string_view utf8)
{
    std::size_t n = 0;
    // In UTF-8 the bytes after the first of a code point have the form 10xxxxxx, and these are
    // left out of the count. A two-byte letter such as "é" (C3 A9) counts once, for its C3.
    for (const char c : utf8)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++n;
    return n;
}

// "  -h, --help    Text that wraps at word breaks within 80 columns".
std::string optionLine(const Option& o)
{
    // The left column holds the flags and the name of the value. A value that may be left out is
    // shown attached, as in "--broker-tls[=BOOL]"; a required one follows a blank, as in "--config
    // FILE".
    std::string left = "  ";
    if (o.shortFlag) {
        left += '-';
        left += o.shortFlag;
        left += ", ";
    }
    left += "--";
    left += o.flag;
    if (o.takes == Takes::AttachedValue)
        left += "[=" + std::string(o.valueName) + "]";
    else if (o.takes == Takes::Value)
        left += " " + std::string(o.valueName);

    // The help text starts after 32 columns, which leaves 48 of the 80 for words. "  -h, --help"
    // is 12 wide and gets 20 blanks.
    constexpr std::size_t column = 32;
    constexpr std::size_t lineWidth = 80;
    const std::string indent(column, ' ');
    std::string text = left;
    // The comparison is strict so that at least one blank separates the columns. "  --bind-address
    // ADDR[,ADDR...]" is 31 wide and just fits with one blank; from 32 on, the help text begins on
    // a line of its own, at the same indent.
    if (width(left) < column)
        text += std::string(column - width(left), ' ');
    else
        text += "\n" + indent;
    // In both cases above the cursor now stands at the text column, so the count starts there and
    // not at the width of the left part.
    std::size_t lineLength = column;
    bool first = true;
    // Kept in a named string because the words below are views into it; they would dangle if they
    // pointed into a temporary.
    const std::string paragraph = helpParagraph(o);
    std::size_t start = 0;
    // Takes one word per turn, up to the next blank or the end. After the last word start is one
    // past the size, which ends the loop. Two blanks in a row give an empty word between them, so
    // both blanks are kept unless the line breaks there.
    while (start <= paragraph.size()) {
        std::size_t end = paragraph.find(' ', start);
        if (end == std::string::npos)
            end = paragraph.size();
        const std::string_view word(paragraph.data() + start, end - start);
        // The 1 is the blank that would go before the word. At length 75 a word of 4 still fits
        // (75 + 1 + 4 = 80), while one of 5 moves to the next line. The first word never breaks,
        // and a word wider than 48 columns is not split but runs past the edge.
        if (!first && lineLength + 1 + width(word) > lineWidth) {
            text += "\n" + indent;
            lineLength = column;
        } else if (!first) {
            text += ' ';
            ++lineLength;
        }
        text += word;
        lineLength += width(word);
        first = false;
        start = end + 1;
    }
    return text + "\n";
}

// Rows come out in table order, so the order within a help section is changed by moving rows,
// together with their ids. A scope without rows gives an empty text.
std::string optionLines(Scope scope)
{
    std::string text;
    for (const Option& o : kOptions)
        if (o.scope == scope)
            text += optionLine(o);
    return text;
}

// Counts bytes, unlike width, which is enough for the ASCII keys and variable names it is given.
// Text that is already as long as asked comes back whole, with no blank after it, so a column must
// be wider than its longest entry.
std::string padded(std::string_view text, std::size_t to)
{
    std::string out(text);
    if (out.size() < to)
        out.append(to - out.size(), ' ');
    return out;
}

// The TLS and version settings, one line each: key, variable, option.
std::string tlsSettingsTable()
{
    std::string table;
    // The order of the lines is set here, not by the table. An option that belongs in this list
    // has to be added by hand.
    for (const OptionId id : {OptionId::BrokerTls, OptionId::BrokerCaFile, OptionId::BrokerCertFile,
                              OptionId::BrokerKeyFile, OptionId::MqttVersion}) {
        const Option& o = option(id);
        // Repeats the bracket rule of optionLine: "--broker-tls[=BOOL]" for a value that may be
        // left out, "--mqtt-version V" for one that may not.
        const std::string flag = "--" + std::string(o.flag) + (o.takes == Takes::AttachedValue ? "[=" : " ") +
                                 std::string(o.valueName) + (o.takes == Takes::AttachedValue ? "]" : "");
        // The columns are wide enough for the longest names, with two blanks to spare:
        // "mqtt_version" takes 12 of 14, PUMP_SIMULATOR_BROKER_CERT_FILE 31 of 33. A longer name
        // needs a wider column, or it runs into the next one.
        table += "  " + padded(o.iniKey, 14) + padded(o.variable, 33) + flag + "\n";
    }
    return table;
}

// Gives a std::string because helpText joins the name to string literals with +, which a
// string_view and a literal do not support. The help thus names the variable that stands in the
// option's row.
std::string variable(OptionId id)
{
    return std::string(option(id).variable);
}

} // namespace

std::string numberText(double value)
{
    // As a double kWholeMax is 2^64, one more than a 64-bit integer can hold. Printed as it is,
    // the limit would name a number that readWhole refuses, so the true maximum is written out.
    if (value >= kWholeMax)
        return "18446744073709551615";
    char buffer[64];
    // Fixed notation keeps large limits readable: 100'000'000 gives "100000000" and not "1e+08".
    // Without a precision to_chars writes the shortest digits that read back as the same double,
    // so 0.01 stays "0.01". It adds no NUL, hence the string is built from the two pointers.
    return {buffer, std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed).ptr};
}

// Completes the phrase that the readers put after "not ". For --fleet it is "a whole number of
// pumps from 1 to 100000000".
std::string acceptedText(const Option& o)
{
    std::string text(o.what);
    // Only the number kinds have limits worth naming. For a text, a path or a choice the limits
    // are 0 and 0, and " from 0 to 0" would mislead.
    if (o.kind == Kind::Port || o.kind == Kind::Whole || o.kind == Kind::Decimal)
        text += " from " + numberText(o.min) + " to " + numberText(o.max);
    return text;
}

Expected<std::uint64_t> readWhole(const Option& o, std::string_view text)
{
    // Converting the double 2^64 to a 64-bit integer is undefined, so the highest limit, used by
    // --seed, is mapped to UINT64_MAX by hand. Smaller limits convert directly; a whole-number row
    // must therefore have limits that are whole and not negative, as a fraction would be cut off.
    const std::uint64_t max = o.max >= kWholeMax ? UINT64_MAX : std::uint64_t(o.max);
    if (const auto number = wholeNumber(text, std::uint64_t(o.min), max))
        return *number;
    return fail("not " + acceptedText(o));
}

Expected<double> readDecimal(const Option& o, std::string_view text)
{
    // Both limits are themselves accepted. For --connect-rate "0.01" reads, while "0.005" fails
    // with "not a number of connects per second from 0.01 to 1000000".
    if (const auto number = decimalNumber(text, o.min, o.max))
        return *number;
    return fail("not " + acceptedText(o));
}

Expected<int> readPort(const Option& o, std::string_view text)
{
    // Reads with the limits of the option's row instead of the fixed ones in port(), so that the
    // range in the error text is the one applied. The result fits an int as long as the row's
    // upper limit does; the port rows stop at 65535.
    if (const auto number = wholeNumber(text, std::uint64_t(o.min), std::uint64_t(o.max)))
        return int(*number);
    return fail("not " + acceptedText(o));
}

Expected<bool> readBoolean(const Option& o, std::string_view text)
{
    // The outer optional says whether the text was understood, the inner value which way the
    // switch goes. Testing the optional keeps "false" from being taken for a failure.
    if (const auto on = boolean(text))
        return *on;
    return fail("not " + acceptedText(o));
}

Expected<std::string> readChoice(const Option& o, std::string_view text)
{
    // The blanks around the word are dropped, but letter case counts: "json" is a choice of
    // --stats-format, "JSON" is not.
    const std::string_view word = trimmed(text);
    std::string_view rest = o.choices;
    while (!rest.empty()) {
        const std::size_t bar = rest.find('|');
        // Compares whole entries, because a search within the list would also find parts of an
        // entry. For "3.1.1" in "3.1|3.1.1|5" the first entry "3.1" differs, the second matches.
        // At the last entry bar is npos, and substr then takes all that is left.
        if (rest.substr(0, bar) == word)
            return std::string(word);
        // Emptying the rest after the last entry ends the loop. It has to be a case of its own,
        // since npos + 1 wraps round to 0 and would start over with the same entry.
        rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    }
    return fail("not " + acceptedText(o));
}

// Needs an option that has a flag. The broker password has none, as it is not accepted on the
// command line, and would give a bare "--".
std::string flagText(const Option& o)
{
    return "--" + std::string(o.flag);
}

namespace {

// Edits from one word to the other: a letter left out, added or changed, or
// two neighbours swapped.
std::size_t editDistance(std::string_view a, std::string_view b)
{
    // d[i][j] is the number of edits between the first i characters of a and the first j of b.
    // Each cell needs only cells above it or to its left, so filling row by row has them ready.
    // Time and memory grow with the product of the two lengths, which is fine for option and key
    // names.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    // Against an empty word the only way is to remove, or to add, all the characters, so the first
    // column and the first row simply count up.
    for (std::size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // The three candidates are, in turn, a character of a left out, a character of b
            // added, and the two last characters matched: free when they are equal, one edit when
            // not. Case counts here, so "Host" and "host" are one edit apart.
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            // A swap of neighbours costs one edit instead of two changes. For "prot" and "port" at
            // i = 3, j = 3 the pairs "ro" and "or" cross, so the cell becomes d[1][1] + 1 = 1. The
            // tests on i and j keep the indices from going below 0.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

bool sameIgnoringCase(std::string_view a, std::string_view b)
{
    // With both ends given, std::equal also returns false for words of different length instead of
    // reading past the shorter one.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        // tolower is defined only for values of unsigned char and EOF, so a plain char, which may
        // be negative for a non-ASCII byte, is converted first.
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

} // namespace

std::optional<std::string_view> closestName(std::string_view word, std::span<const std::string_view> names)
{
    // A name that differs only in case wins over all others, wherever it stands in the list. It
    // needs its own pass because the edit distance counts each letter of another case: "HOST" is
    // four edits from "host", more than is allowed below. The view returned points into the
    // caller's names, not into word.
    for (const std::string_view name : names)
        if (sameIgnoringCase(word, name))
            return name;
    // One edit in a short word, two in a longer one: further than that, a
    // guess would mislead more often than help.
    const std::size_t allowed = word.size() >= 6 ? 2 : word.size() >= 3 ? 1 : 0;
    std::optional<std::string_view> best;
    // Starting one above the allowed distance makes the comparison below serve as the limit too.
    // "confg" has five letters, so one edit is allowed and "config" is found. With nothing
    // allowed, as for words of one or two letters, only a distance of 0 would do, and the pass
    // above has already returned such a name.
    std::size_t bestDistance = allowed + 1;
    for (const std::string_view name : names) {
        const std::size_t distance = editDistance(word, name);
        // Strictly less, so among names at the same distance the first in the list is kept.
        if (distance < bestDistance) {
            best = name;
            bestDistance = distance;
        }
    }
    return best;
}

std::span<const Option> options()
{
    // The table lives as long as the program, so the span, and views taken from its rows, may be
    // kept.
    return kOptions;
}

const Option& option(OptionId id)
{
    // No search is made: the id is the index, which the static_assert on the table makes right.
    // The id must be that of a row, so kOptionCount itself is out of range.
    return kOptions[std::size_t(id)];
}

std::string versionText()
{
    // The two parts are joined by the compiler, so PUMP_SIMULATOR_VERSION has to be defined as a
    // string literal; a bare number would not compile.
    return "pump-simulator " PUMP_SIMULATOR_VERSION;
}

std::string_view licenceText()
{
    // One literal in two pieces. It lasts as long as the program, so the view returned stays
    // valid.
    return "License GPL-3.0-or-later: GNU GPL version 3 or later <https://www.gnu.org/licenses/gpl-3.0.html>; "
           "there is NO WARRANTY, to the extent permitted by law.";
}

std::string helpText()
{
    // The text is put together afresh at each call, from fixed prose and from parts taken from the
    // table. The prose does not follow the table: names and numbers written out in it have to be
    // changed by hand when an option changes.
    std::string text = versionText();
    text += "\n"
            "Plays a networked water pump in front of an MQTT broker, so that a back end\n"
            "that supervises such pumps can be exercised without real hardware: it\n"
            "connects with MQTT 3.1, shows the on/off commands that arrive on\n"
            "pump/control/<device id> and publishes a simulated status record on\n"
            "pump/status/<device id> at every report interval. MQTT 3.1.1 and 5 and\n"
            "TLS (with client certificates) are there for brokers that need them.\n"
            "\n"
            "Usage: pump-simulator [options]                        (window)\n"
            "       pump-simulator --headless [options] [form]       (one pump, no window)\n"
            "       pump-simulator --fleet N [options] [fleet] [form] (N pumps, no window)\n"
            "       pump-simulator --scenario FILE [options] [fleet] [form]\n"
            "                                      (a scenario's pumps, no window)\n"
            "       pump-simulator merge REPORT... [--json FILE] [--junit FILE]\n"
            "                                      (the reports of a scenario's shards)\n"
            "\n"
            "Options:\n";
    // A scope appears in the help only if it is asked for here. Scope::Settings is left out on
    // purpose of the table's password row, which has no flag and would print as a bare "--"; the
    // password is explained under the broker settings instead. A new scope needs its own heading
    // and call.
    text += optionLines(Scope::General);
    text += "\nOptions with --headless or --fleet:\n";
    text += optionLines(Scope::Unattended);
    text += "\nScenario runs (with or without --headless):\n";
    text += optionLines(Scope::Scenario);
    text += "\nTwin options (in the window, with --headless or with --fleet):\n";
    text += optionLines(Scope::Twin);
    text += "\nFleet options (with --fleet, or --scenario without --headless):\n";
    text += optionLines(Scope::Fleet);
    text += "\nForm values (with --headless or --fleet; passed as typed, as in the window's\n"
            "form, which replaces a number that does not read and an interval that is not\n"
            "a whole number of seconds; a warning names the value used instead):\n";
    // The defaults shown in these lines come from prefilled_form through the table's rows.
    text += optionLines(Scope::Form);
    text += "\nmerge (pump-simulator merge REPORT... [options]):\n";
    // The merge options have rows and ids of their own although --junit and --html also exist for
    // scenario runs. Printing by scope keeps the two sets apart, each with its own wording.
    text += optionLines(Scope::Merge);
    text += "merge adds the reports (--report) of a scenario's shards exactly, judges every\n"
            "expectation on the whole and prints the table of verdicts. It refuses, with\n"
            "exit status 2, reports of different scenarios or seeds, and a set of shards\n"
            "with one missing or counted twice.\n\n";
    // Appended as it stands, without passing through replaceAll, so {n} and {n:W} reach the reader
    // literally.
    text += "With --fleet, --device-id is a template: {n} is the pump's number, {n:W} the\n"
            "number padded with zeros to W digits (default KTV42BD3E{n:6}); the form's values\n"
            "apply to every pump. A fleet pump reconnects after a failed connect or a lost\n"
            "session, after a delay that doubles from 1 s to 60 s (+/- 20 %). Stats count\n"
            "pumps, sessions up now (connected), records published, commands received,\n"
            "sessions lost, connects failed, reconnects (sessions that came up again) and\n"
            "console lines dropped. A record counts as published once it is handed to the\n"
            "network: at QoS 0 the records written while the broker stalls count, and may\n"
            "never arrive. Console output never holds up the pumps: lines that standard\n"
            "output cannot take wait in a buffer of 1 MiB, and when that is full whole lines\n"
            "are dropped and counted (\"… N lines dropped\" once output moves again).\n";
    // One long expression: neighbouring literals are joined by the compiler first, then + adds the
    // parts known at run time. These are the default settings path, the four variable names, the
    // default port and the TLS table. The table ends its last line itself, so the literal after it
    // starts without a line break. The pump count near the end is worked out by hand, 20,000 - 64
    // = 19,936, and must follow any change to the 64 descriptors named beside it.
    text += "\n"
            "Broker settings, lowest to highest precedence:\n"
            "  1. the settings file: the one given with --config, else\n"
            "     " +
            defaultConfigPath() +
            "\n"
            "     when it exists. INI format; in [broker] every value is taken as written\n"
            "     after the first '=', without the blanks around it and with no escapes\n"
            "     or trailing comments (';', ',', '#' and '\\' are part of it); a value\n"
            "     wholly enclosed in double quotes loses those two quotes. Lines that\n"
            "     start with ';' or '#' are comments; lines end in LF, CR LF or CR. Names\n"
            "     are case-sensitive. A key given twice keeps its last value. A warning\n"
            "     names the file and line of an unknown key or section, a key outside\n"
            "     [broker], and a key or section given again.\n"
            "       [broker]\n"
            "       host=192.0.2.10\n"
            "       port=1883\n"
            "       user=pump\n"
            "       password=...\n"
            "  2. the environment: " +
            variable(OptionId::BrokerHost) + ", " + variable(OptionId::BrokerPort) + ",\n     " +
            variable(OptionId::BrokerUser) + ", " + variable(OptionId::BrokerPassword) +
            ".\n"
            "     An empty variable counts as unset.\n"
            "  3. the options --broker-host, --broker-port, --broker-user and\n"
            "     --broker-password-file.\n"
            "The port defaults to " +
            std::string(option(OptionId::BrokerPort).defaultValue) +
            ". The user name and password are sent with the white\n"
            "space around them removed; a password file first loses exactly one trailing\n"
            "line break (LF or CR LF). Without a user name and password the connect is\n"
            "anonymous; a user name of blanks counts as none. Blanks around a host are\n"
            "dropped, wherever it is set; a host with a port (HOST:PORT) and an empty\n"
            "--broker-host are refused. Without a host, headless mode, the fleet, twins and\n"
            "scenarios stop at start with exit status 2, and the window's connect fails; the\n"
            "message says how to set it. After a failed connect, a line names the broker's\n"
            "address and where its host and port came from.\n"
            "Keep the settings file and the password file private (chmod 600): a warning on\n"
            "standard error says when other users may read or write them (on Windows: when\n"
            "the file's access control list lets them), with the command that fixes it.\n"
            "Either may be a pipe, such as <(pass show mqtt): it is read once and\n"
            "waited for up to 60 s; SIGINT or SIGTERM ends the wait. A password without a\n"
            "user name is not sent (MQTT sends it only with one), and a warning says so.\n"
            "\n"
            "TLS and the MQTT version, with the same precedence (key in [broker],\n"
            "environment variable, option):\n" +
            tlsSettingsTable() +
            "TLS is off unless set: true/false, yes/no, on/off or 1/0; a bare --broker-tls\n"
            "means true. With TLS on and no port given, the port is 8883. The broker's\n"
            "certificate chain and host name are always verified, against the CA file\n"
            "(PEM) or, without one, the system's trusted CAs; there is no switch to skip\n"
            "that. A client certificate (PEM) needs its unencrypted key (PEM) and the\n"
            "reverse. Keep the key file private too (chmod 600); nothing of it is ever\n"
            "logged. A relative file name in the settings file counts from that file's\n"
            "folder. The files are read again at a connect once they have changed, so a\n"
            "renewed certificate needs no restart; hence they must be regular files, and\n"
            "a pipe or FIFO is refused at start. The MQTT version is 3.1 (the default),\n"
            "3.1.1 or 5.\n"
            "\n"
            "Exit status: 2 for a usage or settings error. A scenario run and merge: 0 when\n"
            "every expectation holds, 3 when one failed, 4 when the run is inconclusive (the\n"
            "generator was too slow to judge the back end, or the run was stopped before\n"
            "its last stage ended), 1 when the run itself failed. In headless mode, 0 after\n"
            "SIGINT or SIGTERM (Ctrl+C or closing the console on Windows) and a clean\n"
            "disconnect; non-zero when a connect fails or the session ends by itself, so\n"
            "a supervisor can restart it. With --fleet, 0 after SIGINT or SIGTERM once\n"
            "every connected pump has sent DISCONNECT; 1 when no pump ever connected\n"
            "and every pump's first connect failed; 2 also when a shard holds more pumps\n"
            "than the process's open-file limit allows (one descriptor per pump, and 64\n"
            "for the process: 19,936 pumps under a limit of 20,000).\n";
    return text;
}

} // namespace pump::config
