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

// How many pumps a process can hold with `descriptorLimit` open files: each
// pump holds one (its TCP connection), and 64 are kept for the process
// itself.
std::uint64_t pumpCapacity(std::uint64_t descriptorLimit);

} // namespace pump::fleet
