#pragma once

#include "config/Ini.h"
#include "config/Options.h"

#include <functional>
#include <optional>
#include <string>

// Where a setting's value comes from. The precedence is the same for every
// option of the table: the command line, then its environment variable, then
// its key in [broker] of the settings file, then the table's default.
namespace pump::config {

using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

// A value together with the place it came from, so that a message can say
// where to change it: "option --broker-port", "environment variable
// PUMP_SIMULATOR_BROKER_HOST", "settings file "/etc/p.ini" (key host in
// [broker])", "the default".
struct Sourced
{
    std::string value;
    std::string origin;
};

class SettingSources
{
public:
    // The value given on the command line for an option, or nothing.
    using CommandLine = std::function<std::optional<std::string>(OptionId)>;

    SettingSources(CommandLine commandLine, EnvironmentLookup environment, const IniFile* file = nullptr,
                   std::string filePath = {});

    // The value from the highest source that has one. An empty environment
    // variable or key counts as unset (`VAR= cmd` and an empty line in a
    // service unit are common ways of not setting something); an empty
    // option does not: it was typed. A file name from the settings file
    // counts from that file's folder.
    std::optional<Sourced> given(OptionId id) const;
    // The same, else the table's default; nothing when the option has none.
    std::optional<Sourced> value(OptionId id) const;

private:
    CommandLine m_commandLine;
    EnvironmentLookup m_environment;
    const IniFile* m_file;
    std::string m_filePath;
};

} // namespace pump::config
