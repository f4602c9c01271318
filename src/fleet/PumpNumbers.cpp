#include "fleet/PumpNumbers.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace pump::fleet {

namespace {

// Descriptors kept for the process itself: standard streams, the event
// loop's own, a metrics listener and its connections, lookups.
constexpr std::uint64_t kReservedDescriptors = 64;
// The pump's TCP connection; its client opens no wake-up socket pair (see
// broker/WakeupPair.h).
constexpr std::uint64_t kDescriptorsPerPump = 1;
constexpr int kMaxWidth = 20;

bool allDigits(std::string_view text)
{
    if (text.empty())
        return false;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// A bound as the messages show it: the shortest form that reads back the
// same, or in whole units.
std::string shortest(double value)
{
    char buffer[32];
    return {buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr};
}

std::string whole(double value)
{
    char buffer[32];
    return {buffer, std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 0).ptr};
}

} // namespace

Expected<DeviceIdTemplate> DeviceIdTemplate::parse(std::string_view text)
{
    DeviceIdTemplate result;
    result.m_text = std::string(text);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '}')
            return fail("the device id template \"" + std::string(text) + "\" has a \"}\" without its \"{\"");
        if (text[i] != '{')
            continue;
        const std::size_t close = text.find('}', i);
        if (close == std::string_view::npos)
            return fail("the device id template \"" + std::string(text) + "\" has a \"{\" without its \"}\"");
        const std::string_view inside = text.substr(i + 1, close - i - 1);
        if (inside != "n") {
            if (inside.substr(0, 2) != "n:" || !allDigits(inside.substr(2)))
                return fail("the device id template \"" + std::string(text) + "\" holds \"{" + std::string(inside) +
                            "}\"; only {n} (the pump's number) and {n:W} (padded to W digits) are known");
            int width = 0;
            std::from_chars(inside.data() + 2, inside.data() + inside.size(), width);
            if (width < 1 || width > kMaxWidth)
                return fail("the width in \"{" + std::string(inside) + "}\" must be from 1 to " +
                            std::to_string(kMaxWidth));
        }
        result.m_hasNumber = true;
        i = close;
    }
    return result;
}

std::string DeviceIdTemplate::format(std::uint64_t number) const
{
    std::string out;
    out.reserve(m_text.size() + 8);
    const std::string digits = std::to_string(number);
    for (std::size_t i = 0; i < m_text.size(); ++i) {
        if (m_text[i] != '{') {
            out += m_text[i];
            continue;
        }
        const std::size_t close = m_text.find('}', i);
        std::size_t width = 0;
        if (close > i + 2)
            std::from_chars(m_text.data() + i + 3, m_text.data() + close, width);
        if (digits.size() < width)
            out.append(width - digits.size(), '0');
        out += digits;
        i = close;
    }
    return out;
}

PumpRange shardRange(std::uint64_t total, Shard shard)
{
    if (shard.count == 0 || shard.index >= shard.count)
        return {1, 0};
    // floor(i * total / count) without overflowing: i * (total % count) is
    // below count squared, and parseShard keeps count within 32 bits.
    const std::uint64_t quotient = total / shard.count;
    const std::uint64_t remainder = total % shard.count;
    const auto boundary = [&](std::uint64_t i) { return i * quotient + i * remainder / shard.count; };
    return {boundary(shard.index) + 1, boundary(shard.index + 1)};
}

Expected<Shard> parseShard(std::string_view text)
{
    const std::size_t slash = text.find('/');
    const auto bad = [&] {
        return fail("--shard \"" + std::string(text) + "\" is not I/K with whole numbers 0 <= I < K (for example 0/4)");
    };
    if (slash == std::string_view::npos)
        return bad();
    const std::string_view i = text.substr(0, slash);
    const std::string_view k = text.substr(slash + 1);
    Shard shard;
    if (!allDigits(i) || !allDigits(k) ||
        std::from_chars(i.data(), i.data() + i.size(), shard.index).ec != std::errc() ||
        std::from_chars(k.data(), k.data() + k.size(), shard.count).ec != std::errc() || shard.count == 0 ||
        shard.count > std::numeric_limits<std::uint32_t>::max() || shard.index >= shard.count)
        return bad();
    return shard;
}

std::optional<std::uint64_t> parseCount(std::string_view text, std::uint64_t max)
{
    std::uint64_t value = 0;
    if (!allDigits(text) || std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc() ||
        value < 1 || value > max)
        return std::nullopt;
    return value;
}

std::optional<double> parsePositive(std::string_view text)
{
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || value <= 0)
        return std::nullopt;
    return value;
}

std::optional<double> parseNumberIn(std::string_view text, double min, double max)
{
    const std::optional<double> value = parsePositive(text);
    if (!value || *value < min || *value > max)
        return std::nullopt;
    return value;
}

Expected<std::uint64_t> parsePumpCount(std::string_view text)
{
    if (const auto count = parseCount(text, kMaxPumps))
        return *count;
    return fail("--fleet needs a whole number of pumps from 1 to " + std::to_string(kMaxPumps) + ", not \"" +
                std::string(text) + "\"");
}

Expected<PumpRange> pumpRange(std::uint64_t total, std::optional<std::string_view> shardText)
{
    Shard shard;
    if (shardText) {
        const Expected<Shard> parsed = parseShard(*shardText);
        if (!parsed)
            return fail(parsed.error());
        shard = *parsed;
        if (shard.count > total)
            return fail("--shard " + std::string(*shardText) + ": " + std::to_string(shard.count) + " shards of " +
                        std::to_string(total) + " pumps would leave shards without a pump");
    }
    return shardRange(total, shard);
}

Expected<double> parseConnectRate(std::string_view text)
{
    if (const auto rate = parseNumberIn(text, kMinConnectRate, kMaxConnectRate))
        return *rate;
    return fail("--connect-rate needs a number of connects per second from " + shortest(kMinConnectRate) + " to " +
                whole(kMaxConnectRate) + ", not \"" + std::string(text) + "\"");
}

Expected<double> parseStatsInterval(std::string_view text)
{
    if (const auto seconds = parseNumberIn(text, kMinStatsSeconds, kMaxStatsSeconds))
        return *seconds;
    return fail("--stats-interval needs a number of seconds from " + shortest(kMinStatsSeconds) + " to " +
                whole(kMaxStatsSeconds) + " (one day), not \"" + std::string(text) + "\"");
}

std::uint64_t pumpCapacity(std::uint64_t descriptorLimit)
{
    return descriptorLimit > kReservedDescriptors ? (descriptorLimit - kReservedDescriptors) / kDescriptorsPerPump : 0;
}

} // namespace pump::fleet
