#pragma once

#include "pump/CommandRequest.h"
#include "pump/TwinModel.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace pump::twin {

// What applying a command did.
struct Outcome
{
    bool accepted = false;
    bool changed = false;
    PumpState state = PumpState::Off; // after the command
    std::string_view reason;          // when refused
};

// What a twin is doing at one time: its state, since when, the kind of
// fault while in one, and which stint of states this is (each state
// entered starts a new one), so that a reader tells a fault entered again
// from the one it saw before.
struct Phase
{
    PumpState state;
    Millis since;
    std::optional<FaultKind> fault;
    std::uint16_t stint = 0;
};

// A twin's running state: the timed transitions (start, stop, drawn faults)
// and the commands that drive it. Kept small on purpose (a fleet holds
// thousands): everything shared lives in Parameters, which the caller passes
// in.
class StateMachine
{
public:
    // `start` is when the pump came to life; `seed` and the identifier fix
    // the times and kinds of its faults.
    StateMachine(const Parameters& parameters, std::uint64_t seed, std::string_view deviceId, Millis start);

    // Moves the timed transitions (start, stop, faults) up to `now`.
    void advance(const Parameters& parameters, Millis now);
    Outcome apply(const Parameters& parameters, const CommandRequest& command, Millis now);

    // Puts the pump into a fault of `kind` at `now`, as if it had drawn it
    // then: the same records (an over-current shown once, then tripped),
    // the same refusal of "on" and the same way out by "reset". Only a
    // running pump can fault, as with drawn faults: a pump that is off,
    // starting, stopping or already in fault stays as it is, and false says
    // so. The pump's own draws are untouched, so its drawn faults still come
    // at the same running times as without the injection.
    bool inject(const Parameters& parameters, FaultKind kind, Millis now);

    // The state as of the last advance or command.
    PumpState state() const { return m_state; }
    // The phase as of the last advance or command.
    Phase phase() const;

    // The state at `now` without changing anything, for counting.
    PumpState stateAt(const Parameters& parameters, Millis now) const;
    // The phase at `now` without changing anything: for a face that shows
    // the state as it goes, between records.
    Phase phaseAt(const Parameters& parameters, Millis now) const;

private:
    void enter(PumpState state, Millis at);
    void scheduleFault(const Parameters& parameters);

    std::uint64_t m_faults; // the stream behind fault times and kinds
    Millis m_since = 0;     // when the current state was entered
    Millis m_runBefore = 0; // running time before the current stint
    Millis m_nextFault;     // in running time; the largest value for none
    PumpState m_state = PumpState::Off;
    FaultKind m_fault = FaultKind::OverCurrent;
    std::uint16_t m_stint = 0; // states entered, wrapping
};

} // namespace pump::twin
