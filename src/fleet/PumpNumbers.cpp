/*
 * Turns pump numbers into device identifiers and works out which numbers a process plays. A
 * template is checked once, in parse; format walks the stored text again without checks of its
 * own, so the two must agree on the syntax. The remaining functions are plain arithmetic on their
 * arguments and share no state with the template.
 */
#include "fleet/PumpNumbers.h"

#include <charconv>

namespace pump::fleet {

namespace {

// Descriptors kept for the process itself: standard streams, the event
// loop's own, a metrics listener and its connections, lookups.
constexpr std::uint64_t kReservedDescriptors = 64;
// The pump's TCP connection; its client opens no wake-up socket pair (see
// broker/WakeupPair.h).
constexpr std::uint64_t kDescriptorsPerPump = 1;
// The largest 64-bit number, 18446744073709551615, has 20 digits, so a wider field could only add
// zeros.
constexpr int kMaxWidth = 20;

bool allDigits(std::string_view text)
{
    // Without this the loop would accept an empty text, and "{n:}" would pass as a width.
    if (text.empty())
        return false;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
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
            // Stays 0 when from_chars finds the digits too large for an int, so the range check
            // refuses an overflowing width as well as "{n:0}".
            int width = 0;
            std::from_chars(inside.data() + 2, inside.data() + inside.size(), width);
            if (width < 1 || width > kMaxWidth)
                return fail("the width in \"{" + std::string(inside) + "}\" must be from 1 to " +
                            std::to_string(kMaxWidth));
        }
        result.m_hasNumber = true;
        // Resume after the closing brace; otherwise the loop would meet it and report it as
        // unmatched.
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
        // In "{n}" the closing brace is at i + 2 and the width stays 0; in "{n:6}" the digits
        // start at i + 3. Number 42 then gives 000042, while a number longer than the width is
        // written whole.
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
    // For a total of 10 and 3 shards the boundaries are 0, 3, 6 and 10, giving 1..3, 4..6 and
    // 7..10. Each block starts one past the boundary where the previous one ends, so there is no
    // gap or overlap.
    const auto boundary = [&](std::uint64_t i) { return i * quotient + i * remainder / shard.count; };
    return {boundary(shard.index) + 1, boundary(shard.index + 1)};
}

std::uint64_t pumpCapacity(std::uint64_t descriptorLimit)
{
    // Compare before subtracting, as the unsigned difference would wrap around for a small limit.
    // A limit of 1024 leaves 960 pumps.
    return descriptorLimit > kReservedDescriptors ? (descriptorLimit - kReservedDescriptors) / kDescriptorsPerPump : 0;
}

} // namespace pump::fleet
