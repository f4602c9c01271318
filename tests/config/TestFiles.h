#pragma once

#include "support/Files.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>

// Small helpers for the configuration's tests, in standard C++ only: an
// environment made of a map.
namespace pump::test {

using TempDir = TemporaryDir;

using Variables = std::map<std::string, std::string>;

// An environment lookup over `variables`, as config::load and
// config::loadBrokerSettings take one.
inline auto environmentOf(Variables variables)
{
    return [variables = std::move(variables)](const std::string& name) -> std::optional<std::string> {
        const auto found = variables.find(name);
        if (found == variables.end())
            return std::nullopt;
        return found->second;
    };
}

inline bool contains(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

} // namespace pump::test
