// The ack histogram's classic buckets, now rendered from the log-bucketed
// histogram, must be the very lines the page wrote from its fixed buckets,
// so that moving the ack timing onto the histogram changes nothing
// Prometheus sees.

#include "metrics/HistogramText.h"
#include "metrics/PrometheusText.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using pump::telemetry::Histogram;

// The lines of one family, from its HELP line to its _count line.
std::string family(const std::string& page, const std::string& name)
{
    const std::size_t start = page.find("# HELP " + name + " ");
    const std::string last = name + "_count ";
    const std::size_t end = page.find('\n', page.find(last, start));
    return start == std::string::npos || end == std::string::npos ? "" : page.substr(start, end + 1 - start);
}

TEST(HistogramText, TheAckFamilyIsWhatTheFixedBucketsGave)
{
    // Values on, just above and between the bounds, below the first and
    // above the last. The expected lines are those the page wrote from its
    // fixed buckets before the histogram took them over.
    const std::uint64_t samples[] = {0,     1,     99,    100,   101,   250,    251,    499,    500,          501,
                                     999,   1000,  1001,  2500,  2501,  4999,   5000,   10000,  10001,        24999,
                                     25000, 25001, 50000, 50001, 99999, 100000, 100001, 250000, 3'600'000'000};
    pump::Stats stats;
    stats.twin = true;
    for (const std::uint64_t micros : samples)
        stats.counters.ack.record(micros);
    EXPECT_EQ(family(pump::metrics::prometheusText(stats), "pump_simulator_twin_ack_seconds"),
              "# HELP pump_simulator_twin_ack_seconds Time from reading a command to handing its ack to the "
              "connection.\n"
              "# TYPE pump_simulator_twin_ack_seconds histogram\n"
              "pump_simulator_twin_ack_seconds_bucket{le=\"0.0001\"} 4\n"
              "pump_simulator_twin_ack_seconds_bucket{le=\"0.00025\"} 6\n"
              "pump_simulator_twin_ack_seconds_bucket{le=\"0.0005\"} 9\n"
              "pump_simulator_twin_ack_seconds_bucket{le=\"0.001\"} 12\n"
              "pump_simulator_twin_ack_seconds_bucket{le=\"0.0025\"} 14\n"
              "pump_simulator_twin_ack_seconds_bucket{le=\"0.005\"} 17\n"
              "pump_simulator_twin_ack_seconds_bucket{le=\"0.01\"} 18\n"
              "pump_simulator_twin_ack_seconds_bucket{le=\"0.025\"} 21\n"
              "pump_simulator_twin_ack_seconds_bucket{le=\"0.05\"} 23\n"
              "pump_simulator_twin_ack_seconds_bucket{le=\"0.1\"} 26\n"
              "pump_simulator_twin_ack_seconds_bucket{le=\"+Inf\"} 29\n"
              "pump_simulator_twin_ack_seconds_sum 3600.765304\n"
              "pump_simulator_twin_ack_seconds_count 29\n");
}

TEST(HistogramText, BoundsAreWrittenAsExactSeconds)
{
    Histogram histogram;
    histogram.record(1'500'000);
    const std::uint64_t bounds[] = {1, 120, 1'000'000, 1'500'000, 12'345'678};
    EXPECT_EQ(pump::metrics::classicHistogramText("t", "h.", histogram, bounds),
              "# HELP t h.\n# TYPE t histogram\n"
              "t_bucket{le=\"0.000001\"} 0\nt_bucket{le=\"0.00012\"} 0\nt_bucket{le=\"1\"} 0\n"
              "t_bucket{le=\"1.5\"} 1\nt_bucket{le=\"12.345678\"} 1\nt_bucket{le=\"+Inf\"} 1\n"
              "t_sum 1.5\nt_count 1\n");
}

// Acks take about 100 µs: a sum cut to the millisecond made sum ÷ count 0.
// The sum keeps every microsecond, so the mean is what was recorded.
TEST(HistogramText, SumsKeepEveryMicrosecond)
{
    const struct
    {
        std::vector<std::uint64_t> micros;
        std::string sum;
    } cases[] = {
        {{}, "0"},
        {{97, 103, 120}, "0.00032"},
        {{1}, "0.000001"},
        {{999'999, 1}, "1"},
        {{3'600'000'000, 765'304}, "3600.765304"},
    };
    const std::uint64_t bounds[] = {100};
    for (const auto& c : cases) {
        Histogram histogram;
        for (const std::uint64_t m : c.micros)
            histogram.record(m);
        const std::string text = pump::metrics::classicHistogramSamples("t", {}, histogram, bounds);
        EXPECT_NE(text.find("\nt_sum " + c.sum + "\n"), std::string::npos) << text;
    }
}

} // namespace
