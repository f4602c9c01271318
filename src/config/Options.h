#pragma once

#include "base/Expected.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Every option of the program, declared once: its flag, its environment
// variable and its key in the settings file where it has them, the kind and
// range of its value, where it may be used, and its help text. The command
// line reader, the settings, the help text and the documentation check all
// read this one table.
namespace pump::config {

enum class OptionId : std::uint8_t {
    Help,
    Version,
    Config,
    BrokerHost,
    BrokerPort,
    BrokerUser,
    BrokerPasswordFile,
    BrokerPassword, // the settings file and the environment only
    BrokerTls,
    BrokerCaFile,
    BrokerCertFile,
    BrokerKeyFile,
    MqttVersion,
    Headless,
    Fleet,
    MetricsPort,
    MetricsAddress,
    Twin,
    Seed,
    Scenario,
    Report,
    Junit,
    Html,
    Shard,
    ConnectRate,
    StatsInterval,
    StatsFormat,
    Verbose,
    BindAddress,
    DeviceId,
    Voltage,
    VoltageRange,
    Current,
    CurrentRange,
    Interval,
    MergeJson,
    MergeJunit,
    MergeHtml,
};
inline constexpr std::size_t kOptionCount = std::size_t(OptionId::MergeHtml) + 1;

// Where an option may be given: each group has its own part of the help.
enum class Scope : std::uint8_t {
    General,    // every mode
    Unattended, // --headless and --fleet
    Scenario,   // --scenario and what goes with it
    Fleet,      // --fleet only
    Twin,       // the window, --headless and --fleet: pumps as twins
    Form,       // --headless and --fleet: the window's form, as typed
    Settings,   // not on the command line (the password: a file or the environment)
    Merge,      // `pump-simulator merge` only
};

// Whether the flag takes a value: none (a switch), one that follows it as
// the next argument or after '=', or one that may only be attached with '='
// (a bare switch then means "true", or "the defaults").
enum class Takes : std::uint8_t { Nothing, Value, AttachedValue };

// What the value is, for the one set of parsers that reads every option.
enum class Kind : std::uint8_t {
    Switch,
    Text,    // taken as written
    Path,    // a file name
    Port,    // a TCP port: a whole number from 1 to 65535
    Whole,   // a whole number within [min, max]
    Decimal, // a number within [min, max]
    Boolean, // true/false, yes/no, on/off, 1/0
    Choice,  // one of a few words, named in the help
};

struct Option
{
    OptionId id;
    std::string_view flag;      // without the dashes; empty for none
    char shortFlag;             // '\0' for none
    std::string_view valueName; // how the help names the value
    Takes takes;
    Kind kind;
    Scope scope;
    std::string_view variable; // environment variable; empty for none
    std::string_view iniKey;   // key in [broker] of the settings file; empty for none
    double min;                // Port, Whole and Decimal: the range, both ends included
    double max;
    std::string_view defaultValue; // as text, read as a given value is; empty for none
    // What the value must be, as messages say it: "a whole number of pumps"
    // (followed by the range for numbers), "text or json".
    std::string_view what;
    std::string_view choices; // Choice: the words taken, separated by '|'
    // One paragraph; "{default}", "{min}" and "{max}" stand for the row's own.
    std::string_view help;
};

// The subcommand that adds the reports of a scenario's shards.
inline constexpr std::string_view kMergeCommand = "merge";

// The section of the settings file that holds the broker settings.
inline constexpr std::string_view kBrokerSection = "broker";

// The table, in the order the help shows each group.
std::span<const Option> options();
const Option& option(OptionId id);

// A number as the help and the messages show it: "0.01", "1000000".
std::string numberText(double value);

// What the option's value must be, with its range: "a whole number of pumps
// from 1 to 100000000", "text or json".
std::string acceptedText(const Option& o);

// The one reader of every value, by the option's kind and within its range;
// an error says nothing but that the text does not read (the caller names
// the option or setting, its value and where it came from).
Expected<std::uint64_t> readWhole(const Option& o, std::string_view text); // Whole
Expected<double> readDecimal(const Option& o, std::string_view text);      // Decimal
Expected<int> readPort(const Option& o, std::string_view text);            // Port
Expected<bool> readBoolean(const Option& o, std::string_view text);        // Boolean
Expected<std::string> readChoice(const Option& o, std::string_view text);  // Choice: the word, trimmed

// "--flag" of an option.
std::string flagText(const Option& o);

// The name among `names` that `word` was likely meant to be (a letter left
// out, added, changed or two swapped, or another letter case), or nothing.
std::optional<std::string_view> closestName(std::string_view word, std::span<const std::string_view> names);

// The help text (--help), made from the table.
std::string helpText();
// "pump-simulator <version>".
std::string versionText();
// The licence, in one line, as --version gives it after the version.
std::string_view licenceText();

} // namespace pump::config
