/*
 * Looks an option up source by source and pairs the first usable value with a phrase naming its
 * origin. given() stops at the settings file; value() calls it and then falls back to the table.
 */
#include "config/Sources.h"

#include "base/Platform.h"

namespace pump::config {

// The parsed file is kept as a pointer, not copied, so it must outlive this object; null skips
// that source.
SettingSources::SettingSources(CommandLine commandLine, EnvironmentLookup environment, const IniFile* file,
                               std::string filePath)
    : m_commandLine(std::move(commandLine)), m_environment(std::move(environment)), m_file(file),
      m_filePath(std::move(filePath))
{}

std::optional<Sourced> SettingSources::given(OptionId id) const
{
    // An empty flag, variable or key in the table means the option lacks that source.
    const Option& o = option(id);
    if (!o.flag.empty() && m_commandLine)
        if (std::optional<std::string> value = m_commandLine(id))
            return Sourced{std::move(*value), "option --" + std::string(o.flag)};
    if (!o.variable.empty() && m_environment) {
        const std::string name(o.variable);
        if (std::optional<std::string> value = m_environment(name); value && !value->empty())
            return Sourced{std::move(*value), "environment variable " + name};
    }
    if (!o.iniKey.empty() && m_file) {
        const std::string* value = m_file->value(kBrokerSection, o.iniKey);
        if (value && !value->empty()) {
            const std::string key(o.iniKey);
            // Paths from the other two sources are passed on as given.
            return Sourced{o.kind == Kind::Path ? platform::pathBesideFile(m_filePath, *value) : *value,
                           "settings file \"" + m_filePath + "\" (key " + key + " in [" + std::string(kBrokerSection) +
                               "])"};
        }
    }
    return std::nullopt;
}

std::optional<Sourced> SettingSources::value(OptionId id) const
{
    if (std::optional<Sourced> found = given(id))
        return found;
    const Option& o = option(id);
    // An empty table default means none, so the caller gets nothing.
    if (o.defaultValue.empty())
        return std::nullopt;
    return Sourced{std::string(o.defaultValue), "the default"};
}

} // namespace pump::config
