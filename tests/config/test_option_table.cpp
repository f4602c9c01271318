// The table of options drives the configuration: where each value comes
// from, its range, its default, and what a mistyped name was meant to be;
// the settings file warns about what it does not read as it looks.

#include "TestFiles.h"

#include "config/Config.h"
#include "config/Options.h"
#include "config/Settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace config = pump::config;
using config::OptionId;
using Loaded = pump::Expected<config::RunConfig, config::UsageError>;
using pump::test::contains;
using pump::test::environmentOf;
using pump::test::Variables;
using Lines = std::vector<std::string>;

// The separator goes in only once some text has gathered, so the result never starts with it:
// {"--fleet", "2"} becomes "--fleet 2", and an empty list becomes an empty string. The tests use
// it to label a case in the failure trace.
std::string joined(const Lines& lines, const char* between = " ")
{
    std::string text;
    for (const std::string& line : lines)
        text += (text.empty() ? "" : between) + line;
    return text;
}

class OptionTableTest : public ::testing::Test
{
protected:
    // Runs the whole configuration load as the program would, with sources the test controls. No
    // test here writes none.ini, so a settings file takes part only when a case passes --config.
    // With the environment left out, no variable names a broker host.
    Loaded load(Lines arguments, Variables environment = {}) const
    {
        // The first argument stands for the program's own name, as in argv, so the cases list just
        // what follows it. Both parameters are taken by value because the list is changed here and
        // both are then moved on.
        arguments.insert(arguments.begin(), "pump-simulator");
        return config::load({std::move(arguments), environmentOf(std::move(environment)), dir.filePath("none.ini")});
    }

    // An accepted command line gives an empty string, so one comparison with "" can stand for "was
    // taken", and any other expected text must match the refusal in full.
    static std::string errorOf(const Loaded& loaded) { return loaded ? std::string() : loaded.error().text; }

    // Modes without a window are refused when no host is known. Tests about something else pass
    // this, so that the refusal or value they look at is not hidden behind the missing host.
    static Variables withHost() { return {{"PUMP_SIMULATOR_BROKER_HOST", "broker.example"}}; }

    // GoogleTest builds a new fixture object for each test, so files written by one test are not
    // found by another through this member.
    pump::test::TempDir dir;
};

// Each kind of broker setting from each source: the option wins over the
// environment, which wins over the settings file, which wins over the
// table's default.
TEST_F(OptionTableTest, EachKindOfSettingTakesItsHighestSource)
{
    using Show = std::function<std::string(const pump::BrokerSettings&)>;
    // Host and port show their origin next to the value, so a single expected text checks both
    // what was taken and which source it is credited to. The other three show the value alone, and
    // their rows tell the sources apart by giving neighbouring sources different values.
    const Show host = [](const pump::BrokerSettings& s) { return s._brokerHost + " from " + s.hostOrigin; };
    const Show port = [](const pump::BrokerSettings& s) {
        return std::to_string(s._brokerPort) + " from " + s.portOrigin;
    };
    const Show tls = [](const pump::BrokerSettings& s) { return std::string(s._brokerTls ? "on" : "off"); };
    const Show version = [](const pump::BrokerSettings& s) { return std::to_string(int(s._mqttVersion)); };
    const Show user = [](const pump::BrokerSettings& s) { return s._brokerUser; };
    // The expected numbers come from the enumeration itself, so the rows below hold whatever
    // numbers its members have.
    const int v311 = int(pump::mqtt::ProtocolVersion::V311);
    const int v5 = int(pump::mqtt::ProtocolVersion::V5);
    const int v31 = int(pump::mqtt::ProtocolVersion::V31);
    // In each group of rows one source after another is taken away, from the option down to the
    // file, so each row shows the next source stepping in. A null pointer leaves a source out,
    // while "" sets it to an empty value: with the file's "fu" and an empty variable, the user is
    // still "fu".
    const struct
    {
        OptionId id;
        Show show;
        const char *file, *environment, *option; // nullptr: not given there
        std::string expected;
    } cases[] = {
        // A text.
        {OptionId::BrokerHost, host, "f.example", "e.example", "o.example", "o.example from option --broker-host"},
        {OptionId::BrokerHost, host, "f.example", "e.example", nullptr,
         "e.example from environment variable PUMP_SIMULATOR_BROKER_HOST"},
        {OptionId::BrokerHost, host, "f.example", nullptr, nullptr, "f.example from settings file"},
        {OptionId::BrokerHost, host, nullptr, nullptr, nullptr, " from "},
        {OptionId::BrokerUser, user, "fu", "eu", "ou", "ou"},
        {OptionId::BrokerUser, user, "fu", "", nullptr, "fu"}, // an empty variable is unset
        // A port.
        {OptionId::BrokerPort, port, "1", "2", "3", "3 from option --broker-port"},
        {OptionId::BrokerPort, port, "1", "2", nullptr, "2 from environment variable PUMP_SIMULATOR_BROKER_PORT"},
        {OptionId::BrokerPort, port, "1", nullptr, nullptr, "1 from settings file"},
        {OptionId::BrokerPort, port, nullptr, nullptr, nullptr, "1883 from the default"},
        // A boolean.
        {OptionId::BrokerTls, tls, "yes", "off", "on", "on"},
        {OptionId::BrokerTls, tls, "yes", "off", nullptr, "off"},
        {OptionId::BrokerTls, tls, "yes", nullptr, nullptr, "on"},
        {OptionId::BrokerTls, tls, nullptr, nullptr, nullptr, "off"},
        // A choice.
        {OptionId::MqttVersion, version, "5", "3.1", "3.1.1", std::to_string(v311)},
        {OptionId::MqttVersion, version, "5", "3.1.1", nullptr, std::to_string(v311)},
        {OptionId::MqttVersion, version, "5", nullptr, nullptr, std::to_string(v5)},
        {OptionId::MqttVersion, version, nullptr, nullptr, nullptr, std::to_string(v31)},
    };
    for (const auto& c : cases) {
        // The flag, the variable's name and the file's key are looked up in the table by id, so a
        // row that names the wrong one there shows up as a value that does not arrive.
        const config::Option& o = config::option(c.id);
        SCOPED_TRACE(std::string(o.flag) + " file=" + (c.file ? c.file : "-") +
                     " env=" + (c.environment ? c.environment : "-") + " option=" + (c.option ? c.option : "-"));
        // Built afresh in each pass, so an option set for one case cannot reach the next. The
        // default file named here does not exist, which leaves the file source empty unless the
        // case writes one.
        config::BrokerOptions options;
        options.defaultConfigFile = dir.filePath("none.ini");
        // For the host this writes "[broker]", then "host=f.example". The same s.ini is written
        // over for each case that has a file value.
        if (c.file)
            options.configFile = dir.write("s.ini", "[broker]\n" + std::string(o.iniKey) + "=" + c.file + "\n");
        Variables environment;
        if (c.environment)
            environment[std::string(o.variable)] = c.environment;
        if (c.option) {
            // The options have a separate member for each flag, so the id must be mapped by hand.
            // The default branch stands for the MQTT version: a case with a new id needs a branch
            // of its own, or its text would land in mqttVersion.
            switch (c.id) {
            case OptionId::BrokerHost:
                options.host = c.option;
                break;
            case OptionId::BrokerPort:
                options.port = c.option;
                break;
            case OptionId::BrokerUser:
                options.user = c.option;
                break;
            case OptionId::BrokerTls:
                options.tls = c.option;
                break;
            default:
                options.mqttVersion = c.option;
                break;
            }
        }
        const config::SettingsResult result = config::loadBrokerSettings(options, environmentOf(environment));
        // An assertion rather than an expectation, because the next line reads through the result;
        // a failed load ends the test here with its message.
        ASSERT_TRUE(result.settings) << result.settings.error();
        // The expected text need only be a part of what is shown.
        EXPECT_TRUE(contains(c.show(*result.settings), c.expected)) << c.show(*result.settings);
    }
}

// The command line's numbers are read by their kind within the table's
// range, both ends included, and the message names the range.
TEST_F(OptionTableTest, NumbersAreTakenWithinTheTablesRangeAndRefusedOutsideIt)
{
    // The rows sit on the ends of a range or just past them: 100000000 pumps are taken and
    // 100000001 refused, 0.01 connects per second are taken and 0.009 refused. The largest seed,
    // 18446744073709551615, is the largest 64-bit unsigned number, so one more must be refused
    // rather than wrap round to 0.
    const struct
    {
        Lines arguments;
        bool taken;
        std::string error;
    } cases[] = {
        {{"--fleet", "1"}, true, ""},
        {{"--fleet", "100000000"}, true, ""},
        {{"--fleet", "0"}, false, "--fleet needs a whole number of pumps from 1 to 100000000, not \"0\""},
        {{"--fleet", "100000001"},
         false,
         "--fleet needs a whole number of pumps from 1 to 100000000, not \"100000001\""},
        {{"--fleet", "1", "--connect-rate", "0.01"}, true, ""},
        {{"--fleet", "1", "--connect-rate", "1000000"}, true, ""},
        {{"--fleet", "1", "--connect-rate", "0.009"},
         false,
         "--connect-rate needs a number of connects per second from 0.01 to 1000000, not \"0.009\""},
        {{"--fleet", "1", "--stats-interval", "0.1"}, true, ""},
        {{"--fleet", "1", "--stats-interval", "86401"},
         false,
         "--stats-interval needs a number of seconds from 0.1 to 86400, not \"86401\""},
        {{"--fleet", "1", "--stats-format", "xml"}, false, "--stats-format is text or json, not \"xml\""},
        {{"--headless", "--metrics-port", "65535"}, true, ""},
        {{"--headless", "--metrics-port", "0"}, false, "--metrics-port needs a TCP port from 1 to 65535, not \"0\""},
        {{"--headless", "--twin", "--seed", "18446744073709551615"}, true, ""},
        {{"--headless", "--twin", "--seed", "18446744073709551616"},
         false,
         "--seed needs a whole number from 0 to 18446744073709551615, not \"18446744073709551616\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.arguments));
        // With the host given, the number under test is the one thing left that can stop the load.
        const Loaded loaded = load(c.arguments, withHost());
        // Neither check reads the loaded configuration, so a failing row does not end the test and
        // the rows after it still run.
        EXPECT_EQ(bool(loaded), c.taken) << errorOf(loaded);
        EXPECT_EQ(errorOf(loaded), c.error);
    }
}

// Every row's default and both ends of its range read as a value of its own
// kind: a default that its option would refuse, or a range its reader does
// not take, cannot slip into the table.
TEST(OptionTable, DefaultsAndRangeEndsReadAsTheirOwnKind)
{
    // The readers return different value types, so each outcome is reduced to text: empty when the
    // value was read, the reader's message when not. Kinds without a case of their own have
    // nothing to parse here and count as read. A new kind with a reader needs its case added, or
    // its defaults pass unchecked.
    const auto reads = [](const config::Option& o, const std::string& text) -> std::string {
        switch (o.kind) {
        case config::Kind::Port:
            return config::readPort(o, text) ? "" : config::readPort(o, text).error();
        case config::Kind::Whole:
            return config::readWhole(o, text) ? "" : config::readWhole(o, text).error();
        case config::Kind::Decimal:
            return config::readDecimal(o, text) ? "" : config::readDecimal(o, text).error();
        case config::Kind::Boolean:
            return config::readBoolean(o, text) ? "" : config::readBoolean(o, text).error();
        case config::Kind::Choice:
            return config::readChoice(o, text) ? "" : config::readChoice(o, text).error();
        default:
            return "";
        }
    };
    // The loop goes over the table itself, so a new row is checked without touching this test.
    for (const config::Option& o : config::options()) {
        // A row may have no flag, for a setting that the command line does not offer; its settings
        // file key then names it in the trace.
        SCOPED_TRACE(std::string(o.flag.empty() ? o.iniKey : o.flag));
        // An empty default means that the row has none, so there is nothing to read.
        if (!o.defaultValue.empty()) {
            EXPECT_EQ(reads(o, std::string(o.defaultValue)), "");
        }
        // The bounds are turned into text and sent through the reader that a typed value goes
        // through. This also proves that the text form of a bound does not fall outside the range,
        // for instance by rounding. The lower bound must be strictly smaller, so a row whose range
        // was never filled in, with both ends equal, fails.
        if (o.kind == config::Kind::Port || o.kind == config::Kind::Whole || o.kind == config::Kind::Decimal) {
            EXPECT_LT(o.min, o.max);
            EXPECT_EQ(reads(o, config::numberText(o.min)), "");
            EXPECT_EQ(reads(o, config::numberText(o.max)), "");
        }
        // Without choices a row of this kind could accept no value at all.
        if (o.kind == config::Kind::Choice) {
            EXPECT_FALSE(o.choices.empty());
        }
        // A switch takes no value, so it is the one kind that may leave this text empty.
        if (o.kind != config::Kind::Switch) {
            EXPECT_FALSE(o.what.empty());
        }
    }
}

// What nobody sets is the table's default, the same one the help shows.
TEST_F(OptionTableTest, UnsetOptionsTakeTheTablesDefaultsAsTheHelpShowsThem)
{
    // The metrics port is given because the metrics part of the configuration is optional, and its
    // default address can be looked at only when that part is there.
    const Loaded fleet = load({"--fleet", "2", "--metrics-port", "9100"}, withHost());
    ASSERT_TRUE(fleet) << errorOf(fleet);
    // Makes a string of the table's text, which std::stod and std::stoi need. As the expected
    // values are worked out from the table, changing a default there does not by itself break
    // these checks.
    const auto defaultOf = [](OptionId id) { return std::string(config::option(id).defaultValue); };
    EXPECT_EQ(fleet->fleet.connectRate, std::stod(defaultOf(OptionId::ConnectRate)));
    // std::stoi stops at a decimal point, so this comparison suits a default that is a whole
    // number of seconds; one such as "2.5" would be compared as 2.
    EXPECT_EQ(fleet->fleet.statsInterval, std::chrono::seconds(std::stoi(defaultOf(OptionId::StatsInterval))));
    // The loaded format is an enumeration value and the table's default is text, so the two cannot
    // be compared directly. Each is pinned on its own, and both must change together.
    EXPECT_EQ(fleet->fleet.statsFormat, pump::fleet::StatsFormat::Text);
    EXPECT_EQ(defaultOf(OptionId::StatsFormat), "text");
    ASSERT_TRUE(fleet->metrics);
    EXPECT_EQ(fleet->metrics->address, defaultOf(OptionId::MetricsAddress));
    EXPECT_EQ(fleet->broker._brokerPort, std::stoi(defaultOf(OptionId::BrokerPort)));
    // The form keeps its values as text, so these are compared with the table without any
    // conversion.
    EXPECT_EQ(fleet->form.reportInterval, defaultOf(OptionId::Interval));
    EXPECT_EQ(fleet->form.voltageBase, defaultOf(OptionId::Voltage));

    const std::string help = config::helpText();
    for (const OptionId id : {OptionId::ConnectRate, OptionId::StatsInterval, OptionId::BrokerPort,
                              OptionId::MetricsAddress, OptionId::Voltage, OptionId::Interval}) {
        SCOPED_TRACE(config::option(id).flag);
        // The bracket is left open in the text searched for, so the help may add words after the
        // default.
        EXPECT_TRUE(contains(help, "(default " + defaultOf(id))) << help;
    }
    // A placeholder that is still in the finished help would mean that some row's text was printed
    // without its value filled in.
    EXPECT_FALSE(contains(help, "{default}"));
    EXPECT_FALSE(contains(help, "{min}"));
    EXPECT_FALSE(contains(help, "{max}"));
}

// Each group of the help lists the options of its scope, from the table:
// scenario runs and merge have groups of their own.
TEST_F(OptionTableTest, TheHelpGroupsOptionsByWhereTheyAreUsed)
{
    const std::string help = config::helpText();
    // Cuts one group out of the help: from the line that starts with the heading to the next blank
    // line. For the last group there may be no blank line; the count is then larger than what is
    // left, and substr stops at the end of the text.
    const auto group = [&](const std::string& heading) {
        const std::size_t start = help.find("\n" + heading);
        // An ASSERT cannot be used in a lambda that returns a value, so the failure is recorded
        // here and the check after it returns an empty group before substr is given a position
        // that does not exist.
        EXPECT_NE(start, std::string::npos) << heading;
        if (start == std::string::npos)
            return std::string();
        const std::size_t end = help.find("\n\n", start + 1);
        return help.substr(start, end - start);
    };
    const std::string unattended = group("Options with --headless or --fleet:");
    const std::string scenario = group("Scenario runs");
    const std::string merge = group("merge (pump-simulator merge REPORT... [options]):");
    // A flag can have a row in more than one scope (--junit and --html for
    // a run and for merge): it shows in the group of each.
    const auto hasScope = [](std::string_view flag, config::Scope scope) {
        for (const config::Option& o : config::options())
            if (o.flag == flag && o.scope == scope)
                return true;
        return false;
    };
    for (const config::Option& o : config::options()) {
        // A row without a flag cannot be typed, so no help line is looked for.
        if (o.flag.empty())
            continue;
        SCOPED_TRACE(o.flag);
        // The line break and indent tie the match to the start of a line, and the blank at the end
        // keeps a flag from matching a longer one: "--voltage " is not found in "--voltage-range
        // ".
        const std::string line = "\n  --" + std::string(o.flag) + " "; // an option line, not prose
        // Comparing the two answers checks both directions: an option missing from its group
        // fails, and so does one listed where it has no row.
        EXPECT_EQ(contains(unattended, line), hasScope(o.flag, config::Scope::Unattended));
        EXPECT_EQ(contains(scenario, line), hasScope(o.flag, config::Scope::Scenario));
        EXPECT_EQ(contains(merge, line), hasScope(o.flag, config::Scope::Merge));
    }
    // The loop only compares the help with the table, and would still agree if a row lost its
    // scope in both. These fixed lines pin three options to their groups.
    EXPECT_TRUE(contains(scenario, "--scenario FILE")) << scenario;
    EXPECT_TRUE(contains(merge, "--junit FILE")) << merge;
    EXPECT_TRUE(contains(merge, "--html FILE")) << merge;
}

// A mistyped option says what it was likely meant to be and where to look;
// a usage error, in a mode without a window when one was meant.
TEST_F(OptionTableTest, TyposSuggestTheOptionMeant)
{
    // The rows cover a dropped letter (headles), a wrong case (Headless), swapped letters
    // (broker-prot), a name with its value attached (conect-rate=5), two typos in one command
    // line, and a name too far from any option to suggest one. The last two rows are known options
    // whose value was given as a separate argument.
    const struct
    {
        Lines arguments;
        std::string error;
        // True when a mode without a window was asked for, or when the suggestion is such a mode:
        // --flet counts because --fleet was meant, whereas --conect-rate=5 alone names no mode.
        bool unattended;
    } cases[] = {
        {{"--headles"}, "Unknown option 'headles'. Did you mean --headless? See --help for every option.", true},
        {{"--Headless"}, "Unknown option 'Headless'. Did you mean --headless? See --help for every option.", true},
        {{"--flet", "2"}, "Unknown option 'flet'. Did you mean --fleet? See --help for every option.", true},
        {{"--conect-rate=5"},
         "Unknown option 'conect-rate'. Did you mean --connect-rate? See --help for every option.",
         false},
        {{"--headless", "--broker-prot", "1"},
         "Unknown option 'broker-prot'. Did you mean --broker-port? See --help for every option.",
         true},
        {{"--headless", "--intervall", "3", "--vltage", "1"},
         "Unknown options: intervall, vltage. Did you mean --interval for 'intervall'? Did you mean --voltage for "
         "'vltage'? See --help for every option.",
         true},
        {{"--bogus"}, "Unknown option 'bogus'. See --help for every option.", false},
        // Options that take their value only after '='.
        {{"--headless", "--twin", "docs/twin.yaml"},
         "unexpected argument 'docs/twin.yaml': --twin takes its FILE only after '=': --twin=docs/twin.yaml",
         true},
        {{"--broker-tls", "true"},
         "unexpected argument 'true': --broker-tls takes its BOOL only after '=': --broker-tls=true",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.arguments));
        const Loaded loaded = load(c.arguments, withHost());
        // The error may be read only when the load was refused, so a command line that is accepted
        // by mistake ends the test here.
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().text, c.error);
        EXPECT_EQ(loaded.error().unattended, c.unattended);
    }
    // merge suggests among its own options.
    const Loaded merge = load({"merge", "a.json", "--jsno", "out.json"});
    // No host is given to this load, and still the refusal is about the option: merge does not ask
    // for a broker.
    ASSERT_FALSE(merge);
    EXPECT_EQ(merge.error().text, "Unknown option 'jsno'. Did you mean --json? See --help for every option.");
}

// A host is the same from every source: its blanks go, a port in it and an
// empty one typed on the command line are refused, naming where it came from.
TEST_F(OptionTableTest, HostsAreTrimmedAndCheckedFromEverySource)
{
    // The value has a blank and a tab before it and a blank after it, to show that trimming covers
    // the file as well. The file serves two rows: one takes its host, the other shows that an
    // empty option does not fall back to it.
    const std::string file = dir.write("h.ini", "[broker]\nhost= \t10.0.0.9 \n");
    const struct
    {
        const char* name;
        Lines arguments;
        Variables environment;
        std::string host;  // taken; empty when refused
        std::string error; // a part of the refusal
    } cases[] = {
        {"environment", {"--headless"}, {{"PUMP_SIMULATOR_BROKER_HOST", " 127.0.0.1 "}}, "127.0.0.1", ""},
        {"option", {"--headless", "--broker-host", "\t127.0.0.2 "}, {}, "127.0.0.2", ""},
        {"settings file", {"--headless", "--config", file}, {}, "10.0.0.9", ""},
        {"an IPv6 address is no host:port", {"--headless", "--broker-host", "::1"}, {}, "::1", ""},
        {"host:port in the option",
         {"--headless", "--broker-host", "127.0.0.1:18831"},
         {},
         "",
         "broker host \"127.0.0.1:18831\" from option --broker-host holds a port: give the host alone, and the port "
         "with --broker-port 18831"},
        {"host:port in the environment",
         {"--headless"},
         {{"PUMP_SIMULATOR_BROKER_HOST", "b.example:1884"}},
         "",
         "from environment variable PUMP_SIMULATOR_BROKER_HOST holds a port"},
        {"[IPv6]:port", {"--headless", "--broker-host", "[::1]:1883"}, {}, "", "holds a port"},
        {"an empty option over a file's host",
         {"--headless", "--config", file, "--broker-host", ""},
         {},
         "",
         "--broker-host is empty: give the broker's host name or address, or leave the option out"},
        {"an option of blanks", {"--fleet", "2", "--broker-host", "  "}, {}, "", "--broker-host is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded loaded = load(c.arguments, c.environment);
        // An empty error marks a row that must load. For the others the expected text may be a
        // fragment, so several rows give just the part that names the source or the reason.
        if (c.error.empty()) {
            ASSERT_TRUE(loaded) << errorOf(loaded);
            EXPECT_EQ(loaded->broker._brokerHost, c.host);
        } else {
            ASSERT_FALSE(loaded);
            EXPECT_TRUE(contains(loaded.error().text, c.error)) << loaded.error().text;
        }
    }
}

// Without a window nobody can type a host in: every such mode stops at start
// (exit status 2) with the message that says where to set one.
TEST_F(OptionTableTest, ModesWithoutAWindowNeedAHostAtStart)
{
    // A complete scenario with its own pump count, so the missing host is the one thing that can
    // stop the two scenario runs below.
    const std::string scenario = dir.write("s.yaml", "name: s\npumps: 2\nstages: [{ name: up, duration: 1s }]\n");
    // The element type is spelled out for each entry because a bare braced list inside another
    // would not tell the compiler that these are lists of arguments.
    for (const Lines& arguments : {Lines{"--headless"}, Lines{"--headless", "--twin"}, Lines{"--fleet", "3"},
                                   Lines{"--scenario", scenario}, Lines{"--headless", "--scenario", scenario}}) {
        SCOPED_TRACE(joined(arguments));
        const Loaded loaded = load(arguments);
        ASSERT_FALSE(loaded);
        EXPECT_TRUE(loaded.error().unattended);
        EXPECT_TRUE(contains(loaded.error().text, "no broker host is configured")) << loaded.error().text;
    }
    // The window lets the user type one in.
    EXPECT_TRUE(load({}));
}

// A form value that the form replaces is named in a warning, with the value
// used instead; a value that is used says nothing.
TEST_F(OptionTableTest, FormValuesThatAreReplacedAreNamedInAWarning)
{
    // A poor form value does not stop the start, unlike the numbers refused above: the load
    // succeeds and the warning tells what is used. The interval must be a whole number above zero,
    // so "0" is replaced just as "0.5" is. Spellings that do count as numbers stay silent: "1e3",
    // " 4 " with its blanks, "-3", and "0x10" for the interval.
    const struct
    {
        Lines arguments;
        Lines warnings;
    } cases[] = {
        {{"--interval", "0.5"},
         {"warning: --interval \"0.5\" is not a whole number of seconds; the pump uses 5 s instead"}},
        {{"--interval", "0"},
         {"warning: --interval \"0\" is not a whole number of seconds; the pump uses 5 s instead"}},
        {{"--voltage", "abc", "--current-range", ""},
         {"warning: --voltage \"abc\" is not a number; the pump uses 220 instead",
          "warning: --current-range \"\" is not a number; the pump uses 2 instead"}},
        {{"--interval", "5", "--voltage", "1e3", "--current", " 4 ", "--voltage-range", "-3"}, {}},
        {{"--interval", "0x10"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.arguments));
        // The mode is put in front here so that the rows hold only the form options they are
        // about.
        Lines arguments{"--headless"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const Loaded loaded = load(arguments, withHost());
        ASSERT_TRUE(loaded) << errorOf(loaded);
        // The whole list is compared, so an extra warning, a missing one or a different order
        // fails, and a row with an empty list proves silence.
        EXPECT_EQ(loaded->warnings, c.warnings);
    }
}

// The line after a failed connect: the address, and where host and port came
// from.
TEST_F(OptionTableTest, TheBrokersAddressNamesWhereHostAndPortCameFrom)
{
    // The last row shows two special cases at once: an IPv6 address is put in square brackets so
    // that its colons cannot be confused with the one before the port, and with TLS on the default
    // port is 8883 instead of 1883, which the origin text mentions.
    const struct
    {
        Lines arguments;
        Variables environment;
        std::string text;
    } cases[] = {
        {{"--headless", "--broker-host", "127.0.0.1", "--broker-port", "18899"},
         {},
         "broker 127.0.0.1:18899 (host from option --broker-host, port from option --broker-port)"},
        {{"--headless"},
         {{"PUMP_SIMULATOR_BROKER_HOST", "b.example"}},
         "broker b.example:1883 (host from environment variable PUMP_SIMULATOR_BROKER_HOST, port from the default)"},
        {{"--headless", "--broker-host", "::1", "--broker-tls"},
         {},
         "broker [::1]:8883 (host from option --broker-host, port from the default with TLS, over TLS)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.arguments));
        const Loaded loaded = load(c.arguments, c.environment);
        ASSERT_TRUE(loaded) << errorOf(loaded);
        EXPECT_EQ(pump::brokerAddressText(loaded->broker), c.text);
    }
    // A fleet run carries this line ready made in its own configuration, so it is checked there
    // too, not just through the function that builds it.
    const Loaded fleet = load({"--fleet", "2", "--broker-host", "h.example"});
    ASSERT_TRUE(fleet) << errorOf(fleet);
    EXPECT_EQ(fleet->fleet.brokerAddress,
              "broker h.example:1883 (host from option --broker-host, port from the default)");
}

// The settings file says which of its lines are not read the way they look,
// with the file and the line, and what was likely meant.
TEST_F(OptionTableTest, SettingsFileWarnsAboutLinesItDoesNotReadAsTheyLook)
{
    // Each row gives the file's text, the warnings in order, and the host and port that must
    // result, so that a warning is tied to its effect: with "prot=18831" the port stays 1883, and
    // with "[Broker]" the host stays empty. For a key given twice, port 1 and then port 2, the
    // result is 2.
    const struct
    {
        const char* name;
        std::string text;
        Lines warnings; // after "warning: settings file "<path>", "
        // Both are text, so the port is converted before it is compared. An empty host means that
        // the file's host was not taken.
        std::string host, port;
    } cases[] = {
        {"a mistyped key",
         "[broker]\nhost=h\nprot=18831\n",
         {"line 3: unknown key prot in [broker] is not read; did you mean port?"},
         "h",
         "1883"},
        {"an unknown key, nothing close",
         "[broker]\nhost=h\ncolour=blue\n",
         {"line 3: unknown key colour in [broker] is not read"},
         "h",
         "1883"},
        {"keys before any section",
         "host=h\n[broker]\nport=2\n",
         {"line 1: key host is outside any section and is not read; put it under [broker]"},
         "",
         "2"},
        {"a section in the wrong case",
         "[Broker]\nhost=h\n",
         {"line 1: section [Broker] is not one this program reads; did you mean [broker]?"},
         "",
         "1883"},
        {"a section of something else",
         "[proxy]\nhost=p\n[broker]\nhost=h\n",
         {"line 1: section [proxy] is not one this program reads"},
         "h",
         "1883"},
        {"a key given twice: the last wins",
         "[broker]\nport=1\nhost=h\nport=2\n",
         {"line 4: key port in [broker] again (also on line 2); the last one, on line 4, is used"},
         "h",
         "2"},
        {"a section given twice",
         "[broker]\nhost=h\n[broker]\nport=3\n",
         {"line 3: section [broker] again (first on line 1); its keys are read as one section's, and a key given "
          "twice keeps its last value"},
         "h",
         "3"},
        {"lone CR line ends, numbered as lines",
         "[broker]\rhost=h\rprot=1\r",
         {"line 3: unknown key prot in [broker] is not read; did you mean port?"},
         "h",
         "1883"},
        {"a clean file says nothing", "; comment\r\n[broker]\r\nhost=h\r\nport=4\r\n", {}, "h", "4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one file name, and each writes its own text over the last one.
        const std::string path = dir.write("w.ini", c.text);
        config::BrokerOptions options;
        options.configFile = path;
        // No variables and no options other than the file are given, so the host and port below
        // can come only from the file or from the table's defaults.
        const config::SettingsResult result = config::loadBrokerSettings(options, environmentOf({}));
        ASSERT_TRUE(result.settings) << result.settings.error();
        Lines expected;
        // The path is known only at run time, so the fixed start of each warning is added here
        // instead of in the rows.
        for (const std::string& warning : c.warnings)
            expected.push_back("warning: settings file \"" + path + "\", " + warning);
        Lines got;
        // Keeps just the warnings that name this file and a line in it. Loading may warn about
        // other things, and those are not this test's concern.
        for (const std::string& warning : result.warnings)
            if (contains(warning, "settings file \"" + path + "\", line"))
                got.push_back(warning);
        EXPECT_EQ(got, expected);
        EXPECT_EQ(result.settings->_brokerHost, c.host);
        EXPECT_EQ(std::to_string(result.settings->_brokerPort), c.port);
    }
}

} // namespace
