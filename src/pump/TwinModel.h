#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What a twin is made of: its states, its faults, and the behaviour that a
// twin fleet shares (the model file's).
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

} // namespace pump::twin
