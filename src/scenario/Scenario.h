#pragma once

#include "base/Expected.h"
#include "pump/CommandRequest.h"
#include "pump/TwinModel.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pump::scenario {

// Milliseconds: stage durations, reaction bounds, times since a run's start.
using Millis = std::int64_t;

// A share is a number from 0 to 1: 0 hits no pump, 1 (100 %) every pump
// that the action applies to.

// At a stage's start, this share of the pumps that are running go into a
// fault of this kind, as if they had drawn it.
struct FaultInjection
{
    twin::FaultKind kind = twin::FaultKind::OverCurrent;
    double share = 0;
};

// At a stage's start, this share of the connected pumps lose their
// connection: `Abrupt` closes the socket without DISCONNECT (the will
// fires), `Clean` sends DISCONNECT. They reconnect at once, through the
// connect rate and the backoff.
enum class DropHow : std::uint8_t { Abrupt, Clean };
struct Drop
{
    double share = 0;
    DropHow how = DropHow::Abrupt;
};

// Stages run one after the other. A stage may both inject faults and drop
// connections: both happen at its start, and the pumps each hits are drawn
// apart.
struct Stage
{
    std::string name; // unique in the scenario; "stage N" when the file gives none
    Millis duration = 0;
    // Pumps connect linearly over the stage up to this share of the run's
    // pumps (never fewer than before; see Ramp).
    std::optional<double> connected;
    std::optional<FaultInjection> faults;
    std::optional<Drop> drop;
};

// The back end's reaction to a fault: for every fault, the time from the
// pump's first record in `fault` handed to the connection to the first
// command of one of `commands` on its control topic.
struct Reaction
{
    std::vector<twin::CommandRequest::Kind> commands; // On, Off or Reset; at least one
    Millis within = 0;                                // a fault without such a command by then is missed
    double missed = 0;                                // the share of faults that may be missed
    // Bounds on the reaction times' percentiles, each at most `within`.
    // Missed faults count in them as slower than `within`.
    std::optional<Millis> p50, p90, p99;
    // Faults that ended before their answer and before `within` (a reset by
    // someone else): without this bound they count as missed, since a back
    // end that never answers would otherwise pass whenever something else
    // ends its faults first; with it they are held to it apart, as a number
    // of faults (`ended: 3`) or a share of all faults (`ended: 5%`).
    struct EndedBound
    {
        std::optional<std::uint64_t> count;
        std::optional<double> share;
    };
    std::optional<EndedBound> ended;
};

// A figure of the stats line at the run's end, held to `min` and/or `max`.
struct CounterBound
{
    std::string counter; // as counterNames() lists it
    std::optional<std::uint64_t> min;
    std::optional<std::uint64_t> max;
};

struct Expectation
{
    std::string name; // unique in the scenario
    std::variant<Reaction, CounterBound> rule;

    const Reaction* reaction() const { return std::get_if<Reaction>(&rule); }
    const CounterBound* counter() const { return std::get_if<CounterBound>(&rule); }
};

// A scenario file. Pumps, interval and seed are optional: the command line
// may give or override them.
struct Scenario
{
    std::string name;
    std::optional<std::uint64_t> pumps;
    std::optional<std::int64_t> intervalSeconds;
    std::optional<std::uint64_t> seed;
    twin::Parameters twin;
    std::vector<Stage> stages; // at least one
    std::vector<Expectation> expectations;

    // When stage `index` starts, after the ones before it; duration() for
    // the index past the last.
    Millis stageStart(std::size_t index) const;
    Millis duration() const;
};

// Bounds of the file's values.
inline constexpr std::uint64_t kMaxPumps = 100'000'000; // as --fleet
inline constexpr std::int64_t kMaxIntervalSeconds = 86'400;
inline constexpr Millis kMaxStageMillis = 7 * 24 * 3'600'000LL;
inline constexpr Millis kMaxWithinMillis = 3'600'000; // the reaction histogram's range covers it

// The scenario from the text of its YAML file; `path` only names it in
// messages. Every key that is not named, a wrong type, a value out of range
// and a rule a scenario cannot keep (a reaction that no fault can start, a
// counter the stats line does not have...) fails with a message naming the
// file, the line, the place and the key.
Expected<Scenario> parseScenario(std::string_view text, const std::string& path);

// The figures of the stats line that a counter expectation can name, in the
// scenario file's spelling (snake_case).
std::span<const std::string_view> counterNames();
// The name as counterNames() spells it, from that spelling or the stats
// line's JSON key (commandsRefused); nothing for an unknown name.
std::optional<std::string_view> counterNamed(std::string_view name);

// Texts as a scenario file would write them: 250ms, 1.5s, 90s, 5m, 1h;
// 5%, 0.5%, 100%.
std::string durationText(Millis millis);
std::string shareText(double share);
// A time as measured, exactly: 850us, 12.346ms, 1.525s, 3600.4s.
std::string microsText(std::uint64_t micros);
std::string_view commandName(twin::CommandRequest::Kind kind);

} // namespace pump::scenario
