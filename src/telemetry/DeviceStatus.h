#pragma once

#include "telemetry/StatusRecord.h"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace pump {

// A source of doubles uniform on [0, 1) with 53-bit resolution.
using UniformSource = std::function<double()>;

// A new source, seeded automatically (never with a fixed seed); each call
// gives a differently seeded sequence.
UniformSource makeUniformSource();

// Four draws for one record from `draw` (any callable giving doubles on
// [0, 1)): voltage, current, latitude, longitude, in that order.
template <typename Draw>
RecordDraws drawRecord(Draw&& draw)
{
    RecordDraws draws{};
    draws.voltage = draw();
    draws.current = draw();
    draws.latitude = draw();
    draws.longitude = draw();
    return draws;
}

// The four simulation inputs as typed (UTF-8); each is parsed when a record
// is made.
struct SimulationInputs
{
    std::string voltageBase;
    std::string voltageRange;
    std::string currentBase;
    std::string currentRange;
};

// The four inputs read now, each replaced by its default when it does not
// parse.
SimulationNumbers readSimulationNumbers(const SimulationInputs& inputs);

// "YYYY-MM-DD HH:MM:SS" in UTC, fractions of a second dropped; years 0 to
// 9999. Milliseconds, so that any of those years can be given.
std::string formatTimestamp(std::chrono::sys_time<std::chrono::milliseconds> time);

// `text` (UTF-8) as a JSON string, quotes included, with exactly the
// escaping that back ends expect from this device ("/" kept).
std::string jsonString(std::string_view text);

// One device status record as compact JSON. Draws r1..r4 from `draw`
// (voltage, current, latitude, longitude, in that order).
std::string generateDeviceStatus(std::string_view deviceId, const SimulationInputs& inputs, const UniformSource& draw,
                                 std::chrono::system_clock::time_point now);

} // namespace pump
