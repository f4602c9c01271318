// Cost of one device status record with the exact number writer, against a
// naive record built with printf-style formatting (which rounds halfway
// cases to even and is therefore not what the device sends).

#include "telemetry/DeviceStatus.h"
#include "telemetry/NumberText.h"
#include "telemetry/StatusRecord.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The two whole-record benchmarks get the same id, form values and moment, so that the way of
// writing is what differs. The inputs are voltage base and range, then current base and range,
// kept as text because reading the numbers is part of the cost measured there.
const std::string kDeviceId = "KTV42BD3E008817";
const pump::SimulationInputs kInputs{"220", "10", "5", "2"};
// 2026-03-14 08:30:05.250 UTC
const std::chrono::system_clock::time_point kNow{std::chrono::milliseconds(1773477005250)};

// Accepts a text only when strtod uses it up to the terminator: "220" gives 220, while "", "abc"
// and "5 A" give the fallback.
double readOr(const std::string& text, double fallback)
{
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    return end != text.c_str() && *end == '\0' ? value : fallback;
}

// Takes four draws, in the order voltage, current, latitude, longitude; power comes from the first
// two values and takes none.
std::string naiveRecord(const std::string& deviceId, const pump::SimulationInputs& inputs,
                        const pump::UniformSource& draw, std::chrono::system_clock::time_point now)
{
    const double voltageBase = readOr(inputs.voltageBase, 220);
    const double voltageRange = readOr(inputs.voltageRange, 10);
    const double currentBase = readOr(inputs.currentBase, 5);
    const double currentRange = readOr(inputs.currentRange, 2);

    char voltage[32];
    char current[32];
    char power[32];
    char lat[32];
    char lng[32];
    // The base is the middle of the span: with 220 and 10, a draw of 0 gives 215.0 and one of 0.5
    // gives 220.0.
    std::snprintf(voltage, sizeof voltage, "%.1f", (voltageBase + draw() * voltageRange) - voltageRange / 2);
    std::snprintf(current, sizeof current, "%.2f", (currentBase + draw() * currentRange) - currentRange / 2);
    // Multiplies the rounded texts and not the raw values, so the power agrees with the figures in
    // the record: "221.3" and "5.12" give 1133.056, written as "1133.1".
    std::snprintf(power, sizeof power, "%.1f", std::strtod(voltage, nullptr) * std::strtod(current, nullptr));
    std::snprintf(lat, sizeof lat, "%.6f", draw() * 180 - 90);
    std::snprintf(lng, sizeof lng, "%.6f", draw() * 360 - 180);

    // floor drops the part second, so 08:30:05.250 becomes 08:30:05; taking off the whole days
    // then leaves the time since midnight in UTC, which hh_mm_ss splits.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
    const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(seconds)};
    const std::chrono::hh_mm_ss time{seconds - std::chrono::floor<std::chrono::days>(seconds)};
    char timestamp[32];
    std::snprintf(timestamp, sizeof timestamp, "%04d-%02u-%02u %02d:%02d:%02d", int(date.year()),
                  unsigned(date.month()), unsigned(date.day()), int(time.hours().count()), int(time.minutes().count()),
                  int(time.seconds().count()));

    char json[512];
    const int length = std::snprintf(json, sizeof json,
                                     "{\"deviceId\":\"%s\",\"timestamp\":\"%s\",\"voltage\":\"%s\",\"current\":\"%s\","
                                     "\"power\":\"%s\",\"location\":{\"lat\":\"%s\",\"lng\":\"%s\"}}",
                                     deviceId.c_str(), timestamp, voltage, current, power, lat, lng);
    return std::string(json, std::size_t(length));
}

void BM_Record_Exact(benchmark::State& state)
{
    // The source is made before the timed loop, so its cost stays out of the result;
    // BM_UniformSource_Create measures it.
    const pump::UniformSource draw = pump::makeUniformSource();
    for (auto _ : state) {
        std::string record = pump::generateDeviceStatus(kDeviceId, kInputs, draw, kNow);
        benchmark::DoNotOptimize(record);
    }
}
BENCHMARK(BM_Record_Exact);

void BM_Record_NaiveSnprintf(benchmark::State& state)
{
    const pump::UniformSource draw = pump::makeUniformSource();
    for (auto _ : state) {
        std::string record = naiveRecord(kDeviceId, kInputs, draw, kNow);
        benchmark::DoNotOptimize(record);
    }
}
BENCHMARK(BM_Record_NaiveSnprintf);

// The fleet's path: numbers read once, the timestamp text shared for the
// second, the record built as bytes into a reused buffer.
void BM_Record_FleetBytes(benchmark::State& state)
{
    const pump::UniformSource draw = pump::makeUniformSource();
    const pump::SimulationNumbers numbers = pump::readSimulationNumbers(kInputs);
    pump::TimestampText timestamp;
    std::string id;
    std::string record;
    for (auto _ : state) {
        // A braced list is evaluated from left to right, so the draws keep their order.
        const pump::RecordDraws draws{draw(), draw(), draw(), draw()};
        // Both strings are emptied and not recreated: the record would otherwise grow with each
        // round, and a cleared string keeps its memory for the next one.
        id.clear();
        pump::appendJsonString(id, "KTV42BD3E008817");
        record.clear();
        pump::appendDeviceStatus(record, id, numbers, draws, timestamp.now());
        benchmark::DoNotOptimize(record.data());
    }
}
BENCHMARK(BM_Record_FleetBytes);

// The pieces, to see where a difference comes from.

void BM_Fixed_Exact(benchmark::State& state)
{
    const pump::UniformSource draw = pump::makeUniformSource();
    for (auto _ : state) {
        std::string text = pump::formatFixed(draw() * 360 - 180, 6);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_Fixed_Exact);

void BM_Fixed_Snprintf(benchmark::State& state)
{
    const pump::UniformSource draw = pump::makeUniformSource();
    for (auto _ : state) {
        char text[32];
        const int length = std::snprintf(text, sizeof text, "%.6f", draw() * 360 - 180);
        // Builds a string because formatFixed() returns one, so both sides pay for the result
        // object.
        std::string result(text, std::size_t(length));
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_Fixed_Snprintf);

void BM_UniformSource_Create(benchmark::State& state)
{
    for (auto _ : state) {
        pump::UniformSource draw = pump::makeUniformSource();
        benchmark::DoNotOptimize(draw);
    }
}
BENCHMARK(BM_UniformSource_Create);

} // namespace

BENCHMARK_MAIN();
