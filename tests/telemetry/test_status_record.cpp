// The record as the fleet builds it: bytes, numbers read once, a shared
// timestamp. It must be the record the window makes, byte for byte.

#include "telemetry/DeviceStatus.h"
#include "telemetry/StatusRecord.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

namespace {

using namespace std::chrono_literals;

// What the fleet publishes for `deviceId` (UTF-8) with these inputs and
// draws at `now`.
std::string fleetRecord(const std::string& deviceId, const pump::SimulationInputs& inputs,
                        const std::array<double, 4>& draws, std::chrono::system_clock::time_point now)
{
    // The identifier is encoded as JSON up front and passed in ready to insert, unlike in
    // windowRecord, which hands over the plain text.
    std::string id;
    pump::appendJsonString(id, deviceId);
    // Exactly the length of "2025-12-10 08:30:05", with no room for a terminating zero, so the
    // view below is given its size.
    char timestamp[19];
    pump::formatUtcSeconds(timestamp, std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count());
    // Filled and cleared to act like a buffer used again for record after record; nothing of the
    // old text may show up in the result.
    std::string out = "left over from the previous record";
    out.clear();
    pump::appendDeviceStatus(out, id, pump::readSimulationNumbers(inputs), {draws[0], draws[1], draws[2], draws[3]},
                             std::string_view(timestamp, sizeof timestamp));
    return out;
}

std::string windowRecord(const std::string& deviceId, const pump::SimulationInputs& inputs,
                         const std::array<double, 4>& draws, std::chrono::system_clock::time_point now)
{
    std::size_t next = 0;
    // Hands out the draws in the order they are asked for, so the records agree only if the window
    // asks in the order in which the fleet's four values stand. The array has four entries, so the
    // generator may ask no more than four times.
    const pump::UniformSource source = [&] { return draws[next++]; };
    return pump::generateDeviceStatus(deviceId, inputs, source, now);
}

TEST(StatusRecord, FleetBytesEqualTheWindowsRecordForAnyIdentifierInputsAndDraws)
{
    // 2025-12-10 08:30:05.999 UTC
    const std::chrono::system_clock::time_point now(std::chrono::milliseconds(1765355405999));
    // The length 11 takes in the literal's own terminating zero, so this identifier also ends in a
    // zero character besides the other control characters.
    const std::string ids[] = {"KTV42BD3E000001", "quote\"back\\slash/", std::string("ctl\x01\b\t\n\f\r\x1f", 11),
                               "水泵-7", "emoji 🚰"};
    const pump::SimulationInputs inputs[] = {
        {"220", "10", "5", "2"},
        {" 380.5 ", "-3e1", "0.1", "1e400"}, // blanks, a negative range, an infinite one
        {"abc", "", "NaN", "-Infinity"},     // defaults, and texts that read as special values
        {"1e21", "0", "12345678901234567890", "0.005"},
    };
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // 0 and the largest double below 1 are the two ends of what a uniform draw from [0, 1) can
    // give, and random sampling would hardly hit them.
    const std::array<double, 4> edges[] = {{0, 0, 0, 0}, {0x1.fffffffffffffp-1, 0.5, 0.5, 0x1.fffffffffffffp-1}};
    for (const std::string& id : ids) {
        for (const pump::SimulationInputs& in : inputs) {
            std::vector<std::array<double, 4>> drawSets(std::begin(edges), std::end(edges));
            for (int i = 0; i < 50; ++i)
                drawSets.push_back({unit(random), unit(random), unit(random), unit(random)});
            for (const auto& draws : drawSets) {
                ASSERT_EQ(fleetRecord(id, in, draws, now), windowRecord(id, in, draws, now))
                    << id << " / " << in.voltageBase << " " << in.voltageRange;
            }
        }
    }
}

// The standard library's calendar is the independent reference here.
std::string calendarTimestamp(std::int64_t seconds)
{
    using namespace std::chrono;
    const sys_seconds time{std::chrono::seconds(seconds)};
    // floor goes to the earlier day before 1970 too, so the time of day is never negative: second
    // -1 falls on 1969-12-31 and leaves 23:59:59, where truncation would pick 1970-01-01.
    const sys_days day = floor<days>(time);
    const year_month_day date(day);
    const hh_mm_ss<std::chrono::seconds> clock(time - day);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d", int(date.year()), unsigned(date.month()),
                  unsigned(date.day()), int(clock.hours().count()), int(clock.minutes().count()),
                  int(clock.seconds().count()));
    return text;
}

TEST(StatusRecord, UtcSecondsFormatAsTheCalendarSays)
{
    // Chosen at the points where calendar arithmetic tends to slip: the epoch and the second
    // before it, the century rule for leap years both ways, and both ends of the four-digit years.
    const std::int64_t samples[] = {
        0,            // 1970-01-01 00:00:00
        -1,           // 1969-12-31 23:59:59
        951782400,    // 2000-02-29, a leap day of a century divisible by 400
        4107542399,   // 2100-02-28 23:59:59; 2100 has no leap day
        1765355405,   // 2025-12-10 08:30:05
        253402300799, // 9999-12-31 23:59:59
        -62135596800, // 0001-01-01 00:00:00
    };
    for (const std::int64_t seconds : samples) {
        char text[19];
        pump::formatUtcSeconds(text, seconds);
        // The buffer has no terminating zero, so its size gives the length of the string.
        EXPECT_EQ(std::string(text, sizeof text), calendarTimestamp(seconds)) << seconds;
    }
    std::mt19937_64 random(11);
    // Years 1 to 9999, for which the year takes four digits and the text exactly 19 characters.
    std::uniform_int_distribution<std::int64_t> anySecond(-62135596800, 253402300799);
    for (int i = 0; i < 2000; ++i) {
        const std::int64_t seconds = anySecond(random);
        char text[19];
        pump::formatUtcSeconds(text, seconds);
        ASSERT_EQ(std::string(text, sizeof text), calendarTimestamp(seconds)) << seconds;
    }
}

TEST(StatusRecord, TimestampTextDropsFractionsAndChangesOnlyWithTheSecond)
{
    using Clock = std::chrono::system_clock;
    const Clock::time_point second(std::chrono::seconds(1765355405));
    // One object answers all the calls, with times that move forward, back, and to before 1970. A
    // text kept from an earlier call must therefore not be returned for a different second, even
    // an earlier one.
    pump::TimestampText timestamp;
    EXPECT_EQ(timestamp.at(second), "2025-12-10 08:30:05");
    EXPECT_EQ(timestamp.at(second + 999ms), "2025-12-10 08:30:05");
    EXPECT_EQ(timestamp.at(second + 1s), "2025-12-10 08:30:06");
    // One millisecond before the full second belongs to second 04, so the fraction is dropped and
    // not rounded to the nearest second.
    EXPECT_EQ(timestamp.at(second - 1ms), "2025-12-10 08:30:04");
    // Before 1970 a fraction is dropped towards the earlier second too.
    EXPECT_EQ(timestamp.at(Clock::time_point(-1ms)), "1969-12-31 23:59:59");
}

} // namespace
