/*
 * Reads numbers, switches and shard pairs out of configuration text, and gives an empty optional
 * where the text does not fit, so that the caller words the error. The outer blanks are trimmed
 * first and the rest must be used up whole: " 80 " reads as 80, "80x" as nothing. No state is kept
 * between calls.
 */
#include "config/Numbers.h"

#include "telemetry/NumberText.h"

#include <charconv>
#include <cmath>

namespace pump::config {

namespace {

bool allDigits(std::string_view text)
{
    // Without this check the loop would let an empty text pass as a number.
    if (text.empty())
        return false;
    for (const char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

} // namespace

std::string_view trimmed(std::string_view text)
{
    return trimBlanks(text);
}

std::optional<std::uint64_t> wholeNumber(std::string_view text, std::uint64_t min, std::uint64_t max)
{
    const std::string_view digits = trimmed(text);
    std::uint64_t value = 0;
    // The digits are checked first because from_chars stops at the first other character and still
    // reports success, so "12x" would read as 12. More than 64 bits makes it report an error.
    if (!allDigits(digits) || std::from_chars(digits.data(), digits.data() + digits.size(), value).ec != std::errc() ||
        value < min || value > max)
        return std::nullopt;
    return value;
}

std::optional<int> port(std::string_view text)
{
    if (const auto value = wholeNumber(text, 1, 65535))
        return int(*value);
    return std::nullopt;
}

std::optional<double> decimalNumber(std::string_view text, double min, double max)
{
    const std::string_view number = trimmed(text);
    double value = 0;
    // from_chars also reads "inf" and "nan"; isfinite refuses them, as a NaN would pass both range
    // comparisons.
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (number.empty() || ec != std::errc() || end != number.data() + number.size() || !std::isfinite(value) ||
        value < min || value > max)
        return std::nullopt;
    return value;
}

std::optional<ShardNumbers> shard(std::string_view text)
{
    const std::string_view whole = trimmed(text);
    const std::size_t slash = whole.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    const std::string_view index = whole.substr(0, slash);
    // In "1/2/3" the count is "2/3", which fails the digit check.
    const std::string_view count = whole.substr(slash + 1);
    // No blanks inside: "1/ 3" is a typo, not a shard.
    if (!allDigits(index) || !allDigits(count))
        return std::nullopt;
    const auto i = wholeNumber(index, 0, UINT64_MAX);
    const auto k = wholeNumber(count, 1, UINT32_MAX);
    if (!i || !k || *i >= *k)
        return std::nullopt;
    return ShardNumbers{*i, *k};
}

std::optional<bool> boolean(std::string_view text)
{
    const std::string_view word = trimmed(text);
    for (const char* yes : {"true", "yes", "on", "1"})
        if (equalsIgnoringCase(word, yes))
            return true;
    for (const char* no : {"false", "no", "off", "0"})
        if (equalsIgnoringCase(word, no))
            return false;
    return std::nullopt;
}

} // namespace pump::config
