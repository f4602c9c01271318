#pragma once

#include "base/Expected.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Which pumps a fleet plays and what they are called: the device-id template,
// shards of the pump numbers across processes, the ranges they give, and
// the fleet's numeric options as typed.
namespace pump::fleet {

// A device identifier with the pump's number in it: "{n}" is the number,
// "{n:W}" the number padded with zeros to W digits. Any other brace is an
// error, so that a typo cannot give every pump the same identifier.
class DeviceIdTemplate
{
public:
    // The identifier template of a fleet when none is given.
    static constexpr std::string_view kDefault = "KTV42BD3E{n:6}";

    static Expected<DeviceIdTemplate> parse(std::string_view text);

    std::string format(std::uint64_t number) const;
    bool hasNumber() const { return m_hasNumber; }

private:
    std::string m_text;
    bool m_hasNumber = false;
};

// Which pumps of 1..total one process plays: the index-th of `count`
// contiguous blocks, floor(index*total/count)+1 .. floor((index+1)*total/count).
// K processes with the same total and count play every pump exactly once.
struct Shard
{
    std::uint64_t index = 0;
    std::uint64_t count = 1;
};

struct PumpRange
{
    std::uint64_t first = 1; // inclusive
    std::uint64_t last = 0;  // inclusive; last < first when empty
    std::uint64_t size() const { return last >= first ? last - first + 1 : 0; }
};

PumpRange shardRange(std::uint64_t total, Shard shard);

// "I/K" with 0 <= I < K.
Expected<Shard> parseShard(std::string_view text);

// A whole number from 1 to `max`, or nothing.
std::optional<std::uint64_t> parseCount(std::string_view text, std::uint64_t max);

// A positive finite number, or nothing.
std::optional<double> parsePositive(std::string_view text);

// A number from `min` to `max`, both included, or nothing.
std::optional<double> parseNumberIn(std::string_view text, double min, double max);

// What --connect-rate (connects per second) and --stats-interval (seconds)
// accept. Below the rate's floor a fleet would take days to come up, and
// beyond the interval's ceiling the millisecond count of its timer would
// overflow; the other two ends are far beyond any use.
inline constexpr double kMinConnectRate = 0.01;
inline constexpr double kMaxConnectRate = 1'000'000;
inline constexpr double kMinStatsSeconds = 0.1;
inline constexpr double kMaxStatsSeconds = 86'400;
// Far beyond what one process holds; a larger --fleet count is a typo.
inline constexpr std::uint64_t kMaxPumps = 100'000'000;

// The fleet's options as typed, each read with the error that names it.
// --fleet N: the number of pumps.
Expected<std::uint64_t> parsePumpCount(std::string_view text);
// The pumps of 1..total that --shard I/K gives this process; all of them
// without the option. A shard without a pump is refused.
Expected<PumpRange> pumpRange(std::uint64_t total, std::optional<std::string_view> shard);
// --connect-rate R, connects per second.
Expected<double> parseConnectRate(std::string_view text);
// --stats-interval S, seconds.
Expected<double> parseStatsInterval(std::string_view text);

// How many pumps a process can hold with `descriptorLimit` open files: each
// pump holds one (its TCP connection), and 64 are kept for the process
// itself.
std::uint64_t pumpCapacity(std::uint64_t descriptorLimit);

} // namespace pump::fleet
