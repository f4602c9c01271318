#pragma once

#include "pump/CommandRequest.h"
#include "pump/TwinModel.h"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>

namespace pump {

// Which commands count as the back end's answer to a fault: a set of on,
// off and reset.
class CommandKinds
{
public:
    constexpr CommandKinds() = default;
    constexpr CommandKinds(std::initializer_list<twin::CommandRequest::Kind> kinds)
    {
        for (const twin::CommandRequest::Kind kind : kinds)
            add(kind);
    }
    // Kinds other than on, off and reset are never answers and are not
    // added.
    constexpr void add(twin::CommandRequest::Kind kind)
    {
        if (const int i = indexOf(kind); i >= 0)
            m_bits = std::uint8_t(m_bits | (1u << i));
    }
    constexpr bool contains(twin::CommandRequest::Kind kind) const
    {
        const int i = indexOf(kind);
        return i >= 0 && (m_bits >> i) & 1u;
    }
    constexpr bool empty() const { return m_bits == 0; }

    // 0, 1, 2 for on, off and reset; -1 for the rest.
    static constexpr int indexOf(twin::CommandRequest::Kind kind)
    {
        switch (kind) {
        case twin::CommandRequest::Kind::On:
            return 0;
        case twin::CommandRequest::Kind::Off:
            return 1;
        case twin::CommandRequest::Kind::Reset:
            return 2;
        default:
            return -1;
        }
    }

private:
    std::uint8_t m_bits = 0;
};

// The back end's reaction to a twin pump's last fault, on the pump's own
// clock (its loop's now()), in 24 bytes so that a fleet's every pump can
// carry one. The timing of a fault starts when the pump hands its first
// record in `fault` to the connection. From then on the first arrival of
// each of on, off and reset on the control topic is kept, whatever the pump
// made of it (an "on" is refused in fault, but it is an answer all the same),
// until the fault ends: a reset (from the back end or by hand), a record that
// is no longer in fault, or the end of the run. Later commands belong to no
// fault. The next record in fault after the end starts the next fault's
// timing, and this one is forgotten.
//
// Nothing here decides which commands answer or how long an answer may
// take: that is asked of answer() and outcome() with the caller's kinds and
// bound, so that the window (which awaits off or reset) and a scenario's
// expectations (each with its own kinds and `within`) read the same
// timestamps.
class Reaction
{
public:
    using Millis = std::int64_t;

    // A record went out at `now`, in fault or not. True when this began
    // the timing of a fault, or ended one (a record no longer in fault).
    bool recordHanded(bool inFault, Millis now);
    // A command of `kind` arrived at `now`. True when it is the first of its
    // kind during the fault being timed.
    bool commandArrived(twin::CommandRequest::Kind kind, Millis now);
    // The fault being timed ends at `now`; false when none was open.
    bool end(Millis now);

    // A fault has been timed (it may have ended since).
    bool any() const { return m_start != kNoStart; }
    // The fault being timed is still on.
    bool open() const { return any() && m_end == kNone; }
    // When the fault's first record went out; only when any().
    Millis start() const { return m_start; }
    // How long after its start the fault ended, if it has.
    std::optional<Millis> endedAfter() const { return m_end == kNone ? std::nullopt : std::optional<Millis>(m_end); }

    // The first command of one of `kinds` during the fault: which one and
    // how long after the fault's start it arrived (a reset that ends the
    // fault is still in it).
    struct Answer
    {
        twin::CommandRequest::Kind kind;
        Millis after;
    };
    std::optional<Answer> answer(CommandKinds kinds) const;

    // How the fault stands at `now` for an expectation that awaits one of
    // `kinds` within `within`:
    //   Answered: such a command came within `within` (at `within` too);
    //   Ended:    none had come when the fault ended, and it ended within
    //             `within`: counted apart, neither answered nor missed;
    //   Missed:   none came within `within`;
    //   Pending:  none yet, and `within` is not over;
    //   None:     no fault has been timed.
    enum class Outcome : std::uint8_t { None, Pending, Answered, Missed, Ended };
    Outcome outcome(CommandKinds kinds, Millis within, Millis now) const;

private:
    static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
    static constexpr Millis kNoStart = std::numeric_limits<Millis>::min();
    // Milliseconds since the start, kNone for not yet; anything later than
    // about 49 days is kept as just below kNone.
    std::uint32_t since(Millis now) const;

    Millis m_start = kNoStart;
    std::array<std::uint32_t, 3> m_first{kNone, kNone, kNone}; // on, off, reset
    std::uint32_t m_end = kNone;
};

} // namespace pump
