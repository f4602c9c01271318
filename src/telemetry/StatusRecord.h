#pragma once

// The device status record as bytes: what a fleet builds for thousands of
// pumps a second into one reused buffer.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace pump {

// Replacements for a simulation input that does not parse as a number, and
// the values of the form as it first shows them (prefilled_form in
// PrefilledForm.h, as texts; a test keeps the two in step).
inline constexpr double kDefaultVoltageBase = 220;
inline constexpr double kDefaultVoltageRange = 10;
inline constexpr double kDefaultCurrentBase = 5;
inline constexpr double kDefaultCurrentRange = 2;

// The form's four values as numbers, each already replaced by its default
// when its text did not parse.
struct SimulationNumbers
{
    double voltageBase = kDefaultVoltageBase;
    double voltageRange = kDefaultVoltageRange;
    double currentBase = kDefaultCurrentBase;
    double currentRange = kDefaultCurrentRange;
};

// The four draws of one record, each uniform on [0, 1): voltage, current,
// latitude, longitude.
struct RecordDraws
{
    double voltage;
    double current;
    double latitude;
    double longitude;
};

// Appends fixed-point text with `decimals` digits after the point, from the
// exact binary value, halfway cases rounded away from zero; "NaN",
// "Infinity", "-Infinity"; magnitudes of 1e21 and more in the shortest
// round-trip exponent form ("1e+21").
void appendFixed(std::string& out, double value, int decimals);

// Appends `text` (UTF-8) as a JSON string, quotes included: `"` and `\`
// escaped, control characters as \b \t \n \f \r or \u00xx, "/" and all other
// bytes kept.
void appendJsonString(std::string& out, std::string_view text);

// Appends one record as compact JSON. `deviceIdJson` is the identifier as a
// JSON string, quotes included; `timestamp` is "YYYY-MM-DD HH:MM:SS".
void appendDeviceStatus(std::string& out, std::string_view deviceIdJson, const SimulationNumbers& numbers,
                        const RecordDraws& draws, std::string_view timestamp);

// "YYYY-MM-DD HH:MM:SS" in UTC for whole seconds since 1970-01-01 (years 0 to
// 9999).
void formatUtcSeconds(char (&out)[19], std::int64_t secondsSinceEpoch);

// The current second in UTC as "YYYY-MM-DD HH:MM:SS", formatted again only
// when the second has changed: one clock reading per record, one
// formatting per second for everyone who shares it.
class TimestampText
{
public:
    std::string_view now() { return at(std::chrono::system_clock::now()); }
    std::string_view at(std::chrono::system_clock::time_point time);

private:
    std::int64_t m_second = INT64_MIN;
    char m_text[19] = {};
};

} // namespace pump
