#pragma once

#include "scenario/Scenario.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace pump::scenario {

// Which pumps a stage's faults or drop hit. A pump's draw depends on the
// run's seed, the stage's name, the action and the pump's device id alone,
// never on which process plays it or how many pumps it has: the shards of a
// run hit exactly the pumps that one process running the whole run would.
// Each pump is hit when its draw is below the share, so the share is met
// within sampling error; the faults and the drop of one stage, and two
// stages, draw apart.
enum class Action : std::uint8_t { Faults, Drop };

// Uniform on [0, 1), the same on every platform and in every version that
// keeps this function.
double hitDraw(std::uint64_t seed, std::string_view stage, Action action, std::string_view deviceId);

// Whether the pump is among the share: always for 1, never for 0.
inline bool isHit(std::uint64_t seed, std::string_view stage, Action action, std::string_view deviceId, double share)
{
    return hitDraw(seed, stage, action, deviceId) < share;
}

// The pumps 1..N of a run and when each one's connect is due, so that the
// connections follow the stages' `connected` shares; every shard reads the
// same plan for its own pumps, and the shards together follow the whole
// run's ramp exactly.
//
// The target, how many of the run's N pumps are connected by time t, moves
// in whole pumps: before the first stage it is N when no stage names
// `connected` (every pump connects at once, as a fleet does), else 0; over a
// stage with `connected: S` it rises linearly from where it was to floor(S·N);
// a stage without `connected` keeps it. Pumps take their turns in an order
// that spreads every shard's contiguous block over the whole ramp (a
// stride through 1..N coprime with N, near N times the golden ratio's
// fraction), so each shard connects at about its share of the rate at any
// moment rather than one shard after the other.
class Ramp
{
public:
    Ramp(const Scenario& scenario, std::uint64_t pumps);

    std::uint64_t pumps() const { return m_pumps; }
    // How many of the run's pumps should be connected by `t` (milliseconds
    // since the first stage started).
    std::uint64_t targetAt(Millis t) const;
    // Pump `number`'s turn (1..N) among the run's pumps, 0..N-1.
    std::uint64_t position(std::uint64_t number) const;
    // When pump `number`'s connect is due: the first t at which
    // targetAt(t) > position(number); 0 when due from the start, nothing
    // when the ramp never reaches it.
    std::optional<Millis> dueAt(std::uint64_t number) const;

private:
    struct Segment
    {
        Millis start = 0;
        Millis duration = 0;
        std::uint64_t from = 0; // target at the start
        std::uint64_t to = 0;   // target at the end
    };

    std::uint64_t m_pumps = 0;
    std::uint64_t m_stride = 0;
    std::uint64_t m_initial = 0;
    std::vector<Segment> m_segments; // the stages that ramp, in order
};

// The pumps of 1..N that shard `index` of `count` plays, as --shard I/K
// gives them: floor(I·N/K)+1 .. floor((I+1)·N/K).
struct ShardPumps
{
    std::uint64_t first = 1;
    std::uint64_t last = 0; // last < first when the shard has none
};
ShardPumps shardPumps(std::uint64_t pumps, std::uint64_t index, std::uint64_t count);

} // namespace pump::scenario
