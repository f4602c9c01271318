#pragma once

#include "pump/StateMachine.h"
#include "pump/TwinModel.h"
#include "telemetry/StatusRecord.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace pump::twin {

// One record's values as texts, and what the record says of the pump.
struct Reading
{
    std::string voltage, current, power, latitude, longitude;
    PumpState state;
    std::uint32_t seq;
};

// The values a twin reports, record by record, following the phase its
// state machine is in: the voltage walks around its nominal value, the
// current rises, walks, falls or shows the fault, the place stays put. The
// nominal values (the plain record's: a band of width `range` centred on
// `base`) are passed in, as the parameters are, so that only what moves is
// kept per pump.
class ValueWalks
{
public:
    // `seed` and the identifier fix every number the walks draw.
    ValueWalks(std::uint64_t seed, std::string_view deviceId);

    // The next record's values for a pump in `phase` at `now`. Two draws
    // per record whatever the phase, so that record k of a pump always uses
    // the same numbers.
    Reading next(const Parameters& parameters, const SimulationNumbers& nominal, const Phase& phase, Millis now);

private:
    std::uint64_t m_values;           // the stream behind voltage and current
    std::uint64_t m_place;            // the stream the place is drawn from, always from its start
    double m_voltage = 0;             // as last reported
    double m_current = 0;             // as last reported while turning under its own power
    std::uint32_t m_seq = 0;          // records made
    std::uint16_t m_trippedStint = 0; // the fault stint whose over-current has been shown
    bool m_tripped = false;           // an over-current has been shown; the current is cut
    bool m_walking = false;           // the walks have their first values
};

} // namespace pump::twin
