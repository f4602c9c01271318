/*
 * Turns pump states and fault kinds into their text names and back, using two constant tables that
 * are indexed by the enumerators' numeric values.
 */
#include "pump/TwinModel.h"

#include <array>

namespace pump::twin {

namespace {

// Kept in the order of the enumerators, because positions are cast to and from the enum: "running"
// at index 2 is PumpState::Running.
constexpr std::array<std::string_view, kStateCount> kStateNames{"off", "starting", "running", "stopping", "fault"};
constexpr std::array<std::string_view, kFaultKindCount> kFaultNames{"over_current", "dry_run", "under_voltage"};

} // namespace

std::string_view stateName(PumpState state)
{
    return kStateNames[static_cast<std::size_t>(state)];
}

// Matches the whole name, case included; an unknown or empty name gives nullopt.
std::optional<PumpState> stateNamed(std::string_view name)
{
    for (std::size_t i = 0; i < kStateNames.size(); ++i) {
        if (kStateNames[i] == name)
            return PumpState(i);
    }
    return std::nullopt;
}

std::string_view faultName(FaultKind kind)
{
    return kFaultNames[static_cast<std::size_t>(kind)];
}

std::optional<FaultKind> faultNamed(std::string_view name)
{
    for (std::size_t i = 0; i < kFaultNames.size(); ++i) {
        if (kFaultNames[i] == name)
            return FaultKind(i);
    }
    return std::nullopt;
}

} // namespace pump::twin
