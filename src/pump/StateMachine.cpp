/*
 * Plays one pump's states forward on demand, without a timer of its own: inject, apply and the two
 * readers that take a time first let advance run the timed transitions up to it, then act on the
 * result. State changes go through enter, which also adds up running time. Drawn faults lie on
 * that running time and not on the clock, so a pump that is off comes no nearer to its next one.
 */
#include "pump/StateMachine.h"

#include "pump/Random.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pump::twin {

namespace {

constexpr Millis kNever = std::numeric_limits<Millis>::max();

constexpr std::string_view kUnknownCommand = "unknown command";
constexpr std::string_view kInFault = "the pump is in fault; reset it first";

// The first value drawn for a new exponential wait: running milliseconds
// until the next fault.
Millis faultWait(double perHour, std::uint64_t& stream)
{
    // Drawn before the rate is looked at, so a wait takes one draw even when it ends up as kNever.
    const double u = uniform(stream);
    if (!(perHour > 0))
        return kNever;
    // Inverts the exponential distribution: u = 0.5 at 2 faults per hour gives 0.693 / 2 = 0.347
    // hours, about 1,247,665 ms.
    const double hours = -std::log1p(-u) / perHour;
    const double ms = hours * 3.6e6;
    return ms >= 9e18 ? kNever : std::max<Millis>(1, Millis(std::llround(ms)));
}

Millis seconds(double s)
{
    return Millis(std::llround(s * 1000));
}

} // namespace

StateMachine::StateMachine(const Parameters& parameters, std::uint64_t seed, std::string_view deviceId, Millis start)
    : m_faults(streamSeed(seed, deviceId, 2))
{
    // Must come before scheduleFault, which takes kNever to mean no earlier fault and counts from
    // zero.
    m_nextFault = kNever;
    scheduleFault(parameters);
    enter(parameters.initialState, start);
    if (m_state == PumpState::Fault)
        m_fault = parameters.faultKinds.empty() ? FaultKind::OverCurrent : parameters.faultKinds.front();
}

void StateMachine::scheduleFault(const Parameters& parameters)
{
    const Millis wait = faultWait(parameters.faultsPerRunningHour, m_faults);
    const Millis base = m_nextFault == kNever ? 0 : m_nextFault;
    // Waits add up: a fault at 5,000 and a wait of 3,000 give 8,000. The test subtracts because
    // base + wait could overflow.
    m_nextFault = wait == kNever || base > kNever - wait ? kNever : base + wait;
}

void StateMachine::enter(PumpState state, Millis at)
{
    // Done while m_state and m_since still describe the state being left.
    if (m_state == PumpState::Running)
        m_runBefore += at - m_since;
    m_state = state;
    m_since = at;
    ++m_stint;
}

void StateMachine::advance(const Parameters& parameters, Millis now)
{
    for (;;) {
        switch (m_state) {
        case PumpState::Starting: {
            const Millis due = m_since + seconds(parameters.startSeconds);
            if (now < due)
                return;
            // Dated `due`, not `now`, so a late call yields the same history: with a 2 s start
            // from 0 and a fault after 5,000 ms of running, one call at 10,000 enters Running at
            // 2,000 and Fault at 7,000.
            enter(PumpState::Running, due);
            continue;
        }
        case PumpState::Stopping: {
            const Millis due = m_since + seconds(parameters.stopSeconds);
            if (now < due)
                return;
            enter(PumpState::Off, due);
            continue;
        }
        case PumpState::Running: {
            if (m_nextFault == kNever || m_runBefore + (now - m_since) < m_nextFault)
                return;
            const Millis at = m_since + (m_nextFault - m_runBefore);
            const auto& kinds = parameters.faultKinds;
            const double u = uniform(m_faults);
            // With three kinds, u = 0.7 gives 2.1, so index 2; min keeps the index inside the
            // list.
            m_fault = kinds.empty() ? FaultKind::OverCurrent
                                    : kinds[std::min(kinds.size() - 1, std::size_t(u * double(kinds.size())))];
            enter(PumpState::Fault, at);
            // Follows the draw of the kind, and counts from the fault just entered, whose running
            // time m_nextFault still holds.
            scheduleFault(parameters);
            continue;
        }
        case PumpState::Off:
        case PumpState::Fault:
            return;
        }
    }
}

PumpState StateMachine::stateAt(const Parameters& parameters, Millis now) const
{
    // The copy makes its own draws, so this machine's stream stays where it was and later gives
    // the same faults.
    StateMachine copy = *this;
    copy.advance(parameters, now);
    return copy.m_state;
}

Phase StateMachine::phase() const
{
    return {m_state, m_since, m_state == PumpState::Fault ? std::optional(m_fault) : std::nullopt, m_stint};
}

Phase StateMachine::phaseAt(const Parameters& parameters, Millis now) const
{
    StateMachine copy = *this;
    copy.advance(parameters, now);
    return copy.phase();
}

bool StateMachine::inject(const Parameters& parameters, FaultKind kind, Millis now)
{
    // A drawn fault due by `now` wins: the pump is then in Fault and the injection returns false.
    advance(parameters, now);
    if (m_state != PumpState::Running)
        return false;
    enter(PumpState::Fault, now);
    m_fault = kind;
    return true;
}

Outcome StateMachine::apply(const Parameters& parameters, const CommandRequest& command, Millis now)
{
    advance(parameters, now);
    Outcome out;
    const auto refuse = [&](std::string_view reason) {
        out.accepted = false;
        out.reason = reason;
        out.state = m_state;
        return out;
    };
    const auto accept = [&](std::optional<PumpState> next) {
        out.accepted = true;
        if (next && *next != m_state) {
            enter(*next, now);
            out.changed = true;
        }
        out.state = m_state;
        return out;
    };
    switch (command.kind) {
    case CommandRequest::Kind::Invalid:
        return refuse(command.problem);
    case CommandRequest::Kind::Unknown:
        return refuse(kUnknownCommand);
    case CommandRequest::Kind::On:
        if (m_state == PumpState::Fault)
            return refuse(kInFault);
        // A pump that is running down starts again from where it is.
        return accept(m_state == PumpState::Off || m_state == PumpState::Stopping ? std::optional(PumpState::Starting)
                                                                                  : std::nullopt);
    case CommandRequest::Kind::Off:
        // In Fault, "off" is accepted but changes nothing; only a reset leaves that state.
        return accept(m_state == PumpState::Starting || m_state == PumpState::Running
                          ? std::optional(PumpState::Stopping)
                          : std::nullopt);
    case CommandRequest::Kind::Reset:
        return accept(m_state == PumpState::Fault ? std::optional(PumpState::Off) : std::nullopt);
    }
    return refuse(kUnknownCommand);
}

} // namespace pump::twin
