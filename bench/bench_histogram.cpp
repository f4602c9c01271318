// Cost of counting one latency into the histogram, of reading a percentile
// and of adding two histograms (a shard merge), with values spread over the
// whole range so that the branch predictor cannot learn one bucket.

#include "telemetry/Histogram.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using pump::telemetry::Histogram;

// Log-uniform from 1 µs to 1 h: every decade equally often.
std::vector<std::uint64_t> spreadValues()
{
    std::mt19937_64 random(17);
    std::vector<std::uint64_t> values(1 << 16);
    for (std::uint64_t& v : values)
        v = std::uint64_t(std::pow(10.0, double(random() >> 11) * 0x1.0p-53 * 9.556));
    return values;
}

// Punctuality as it looks on a healthy generator: mostly below a millisecond.
std::vector<std::uint64_t> smallValues()
{
    std::mt19937_64 random(17);
    std::vector<std::uint64_t> values(1 << 16);
    for (std::uint64_t& v : values)
        v = random() % 1500;
    return values;
}

void recordAll(benchmark::State& state, const std::vector<std::uint64_t>& values)
{
    Histogram h;
    std::size_t i = 0;
    for (auto _ : state) {
        h.record(values[i]);
        i = (i + 1) & (values.size() - 1);
    }
    benchmark::DoNotOptimize(h.count());
    state.SetItemsProcessed(state.iterations());
}

void BM_RecordSpread(benchmark::State& state)
{
    recordAll(state, spreadValues());
}
BENCHMARK(BM_RecordSpread);

void BM_RecordSmall(benchmark::State& state)
{
    recordAll(state, smallValues());
}
BENCHMARK(BM_RecordSmall);

void BM_Percentile99(benchmark::State& state)
{
    Histogram h;
    for (const std::uint64_t v : spreadValues())
        h.record(v);
    for (auto _ : state)
        benchmark::DoNotOptimize(h.percentile(0.99));
}
BENCHMARK(BM_Percentile99);

void BM_MergeFull(benchmark::State& state)
{
    Histogram part;
    for (const std::uint64_t v : spreadValues())
        part.record(v);
    Histogram total;
    for (auto _ : state)
        total.merge(part);
    benchmark::DoNotOptimize(total.count());
}
BENCHMARK(BM_MergeFull);

} // namespace

BENCHMARK_MAIN();
