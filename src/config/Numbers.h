#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// The one set of parsers that reads every number and switch of the
// configuration, wherever it is given (option, environment, settings file):
// a port is read the same way as a pump count or a metrics port. Blanks
// around the text are forgiven (they are invisible in a settings file or a
// shell variable); anything else must be exactly the number.
namespace pump::config {

// Plain decimal digits, no sign, within [min, max].
std::optional<std::uint64_t> wholeNumber(std::string_view text, std::uint64_t min, std::uint64_t max);

// A TCP port: a whole number from 1 to 65535.
std::optional<int> port(std::string_view text);

// A finite decimal number (digits, an optional point and exponent, no sign
// but a leading '-' for negative numbers) within [min, max].
std::optional<double> decimalNumber(std::string_view text, double min, double max);

// true/false, yes/no, on/off or 1/0, in any letter case.
std::optional<bool> boolean(std::string_view text);

// "I/K" with whole numbers 0 <= I < K, K within 32 bits: the index and the
// count of a shard.
struct ShardNumbers
{
    std::uint64_t index = 0;
    std::uint64_t count = 1;
};
std::optional<ShardNumbers> shard(std::string_view text);

// `text` without the blanks that the simulator trims everywhere (ASCII and
// Unicode white space) at either end.
std::string_view trimmed(std::string_view text);

} // namespace pump::config
