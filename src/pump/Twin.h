#pragma once

#include "telemetry/StatusRecord.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pump::twin {

enum class PumpState : std::uint8_t { Off, Starting, Running, Stopping, Fault };
inline constexpr int kStateCount = 5;
std::string_view stateName(PumpState state);
std::optional<PumpState> stateNamed(std::string_view name);

enum class FaultKind : std::uint8_t { OverCurrent, DryRun, UnderVoltage };
std::optional<FaultKind> faultNamed(std::string_view name);
std::string_view faultName(FaultKind kind); // as the model file names it
inline constexpr int kFaultKindCount = 3;

// What a twin fleet shares: the behaviour of its pumps, from the model file
// or the defaults.
struct Parameters
{
    double startSeconds = 3;
    double stopSeconds = 2;
    double faultsPerRunningHour = 0;
    std::vector<FaultKind> faultKinds{FaultKind::OverCurrent, FaultKind::DryRun, FaultKind::UnderVoltage};
    double voltageNoise = 1.0; // volts, the largest step of the walk per record
    double currentNoise = 0.1; // amperes, the same while running
    PumpState initialState = PumpState::Off;
    std::string ackPrefix = "pump/ack/";
    std::string onlinePrefix = "pump/online/";
};

// Milliseconds on a steady clock: the pump's timing never sees wall time,
// so tests drive it by hand.
using Millis = std::int64_t;

// A command as read off the control topic.
struct Command
{
    enum class Kind : std::uint8_t { On, Off, Reset, Unknown, Invalid };
    Kind kind = Kind::Invalid;
    std::string text;                  // the command's name as given (UTF-8); empty when unreadable
    std::optional<std::string> idJson; // the "id" member, as its JSON text, to echo
    std::string_view problem;          // Invalid: why
    std::size_t oversizedBytes = 0;    // Invalid for its size: the payload's size, which the ack gives
};

// Plain text ("on", "off", "reset", any letter case, not trimmed) or a JSON
// object {"command":"on","id":"c-17"}; a payload whose first non-blank byte
// is "{" is taken for JSON. A payload of more than kMaxCommandBytes is
// Invalid for its size, and nothing of it is read or kept.
Command parseCommand(std::string_view payload);

// What applying a command did.
struct Outcome
{
    bool accepted = false;
    bool changed = false;
    PumpState state = PumpState::Off; // after the command
    std::string_view reason;          // when refused
};

// One simulated pump's running state. Kept small on purpose (a fleet holds
// thousands): everything shared lives in Parameters and in the nominal values
// (the plain record's: a band of width `range` centred on `base`), which the
// caller passes in.
class Pump
{
public:
    // `start` is when the pump came to life; `seed` and the identifier fix
    // every number it will draw.
    Pump(const Parameters& parameters, std::uint64_t seed, std::string_view deviceId, Millis start);

    // Moves the timed transitions (start, stop, faults) up to `now`.
    void advance(const Parameters& parameters, Millis now);
    Outcome apply(const Parameters& parameters, const Command& command, Millis now);

    // Puts the pump into a fault of `kind` at `now`, as if it had drawn it
    // then: the same records (an over-current shown once, then tripped),
    // the same refusal of "on" and the same way out by "reset". Only a
    // running pump can fault, as with drawn faults: a pump that is off,
    // starting, stopping or already in fault stays as it is, and false says
    // so. The pump's own draws are untouched, so its drawn faults still come
    // at the same running times as without the injection.
    bool inject(const Parameters& parameters, FaultKind kind, Millis now);

    // The state as of the last advance, read or command.
    PumpState state() const { return m_state; }

    // The state at `now` without changing anything, for counting.
    PumpState stateAt(const Parameters& parameters, Millis now) const;

    // What the pump is doing at `now`, without changing anything: its state,
    // since when, and the kind of fault while in one. For a face that shows
    // the state as it goes, between records.
    struct Phase
    {
        PumpState state;
        Millis since;
        std::optional<FaultKind> fault;
    };
    Phase phaseAt(const Parameters& parameters, Millis now) const;

    // The next record's values. `wallTime` only gives the timestamp.
    struct Reading
    {
        std::string voltage, current, power, latitude, longitude;
        PumpState state;
        std::uint32_t seq;
    };
    Reading read(const Parameters& parameters, const SimulationNumbers& nominal, Millis now);

    // The record as compact JSON: the plain record's keys, order and number
    // forms, then "state" and "seq".
    std::string record(const Parameters& parameters, const SimulationNumbers& nominal, std::string_view deviceId,
                       Millis now, std::chrono::system_clock::time_point wallTime);

private:
    void enter(PumpState state, Millis at);
    void scheduleFault(const Parameters& parameters);

    std::uint64_t m_values; // the stream behind voltage and current
    std::uint64_t m_faults; // the stream behind fault times and kinds
    Millis m_since = 0;     // when the current state was entered
    Millis m_runBefore = 0; // running time before the current stint
    Millis m_nextFault;     // in running time; the largest value for none
    double m_voltage = 0;   // the walks, as last reported
    double m_current = 0;
    double m_latitude = 0;
    double m_longitude = 0;
    std::uint32_t m_seq = 0;
    PumpState m_state = PumpState::Off;
    FaultKind m_fault = FaultKind::OverCurrent;
    bool m_tripped = false; // an over-current has been reported; the current is cut
    bool m_walking = false; // the walks have their first values
};

// "YYYY-MM-DDTHH:MM:SS.mmmZ" UTC.
std::string formatIsoMillis(std::chrono::system_clock::time_point time);

// The answer to one command, as compact JSON.
std::string ackJson(std::string_view deviceId, const Command& command, const Outcome& outcome,
                    std::chrono::system_clock::time_point receivedAt);

} // namespace pump::twin
