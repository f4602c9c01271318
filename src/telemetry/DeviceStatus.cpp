#include "telemetry/DeviceStatus.h"

#include "telemetry/NumberText.h"

#include <random>

namespace pump {

UniformSource makeUniformSource()
{
    // Several words from the system's entropy source, so that two sources
    // never share a sequence by construction. The window and headless mode
    // each make one and draw every record from it.
    std::random_device entropy;
    std::seed_seq seeds{entropy(), entropy(), entropy(), entropy(), entropy(), entropy(), entropy(), entropy()};
    return [engine = std::mt19937_64(seeds)]() mutable { return static_cast<double>(engine() >> 11) * 0x1.0p-53; };
}

std::string formatTimestamp(std::chrono::sys_time<std::chrono::milliseconds> time)
{
    // Whole seconds, rounded down also before 1970: a record never claims a
    // second that has not started yet.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
    char text[19];
    formatUtcSeconds(text, seconds);
    return std::string(text, sizeof text);
}

std::string jsonString(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 2);
    appendJsonString(out, text);
    return out;
}

SimulationNumbers readSimulationNumbers(const SimulationInputs& inputs)
{
    return {readNumber(inputs.voltageBase).value_or(kDefaultVoltageBase),
            readNumber(inputs.voltageRange).value_or(kDefaultVoltageRange),
            readNumber(inputs.currentBase).value_or(kDefaultCurrentBase),
            readNumber(inputs.currentRange).value_or(kDefaultCurrentRange)};
}

std::string generateDeviceStatus(std::string_view deviceId, const SimulationInputs& inputs, const UniformSource& draw,
                                 std::chrono::system_clock::time_point now)
{
    const SimulationNumbers numbers = readSimulationNumbers(inputs);
    const RecordDraws draws = drawRecord(draw);
    const std::string id = jsonString(deviceId);
    std::string json;
    json.reserve(id.size() + 160);
    appendDeviceStatus(json, id, numbers, draws, formatTimestamp(std::chrono::floor<std::chrono::milliseconds>(now)));
    return json;
}

} // namespace pump
