#include "scenario/Series.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace {

using namespace pump::scenario;

// Stats line i (from 1) of a run: at i seconds, `published` a total that
// grows, `connected` a gauge that dips and recovers, and its busy share.
SeriesPoint line(std::uint64_t i)
{
    return {std::int64_t(i * 1000), i < 50 ? "steady" : "faults", {{"published", i * 10}, {"connected", 100 - i % 7}}};
}
double busyOf(std::uint64_t i)
{
    return double((i * 37) % 101) / 100;
}

// Every length around the ceiling and its doublings: at most `ceiling`
// entries, the first and last as given, every entry between them the last
// line of its bucket with the bucket's largest busy share, and buckets of
// one width but the last.
TEST(Series, ThinnedToTheCeilingKeepingEndsTotalsAndPeaks)
{
    for (const std::size_t ceiling : {3u, 4u, 10u, 11u}) {
        for (std::uint64_t length = 0; length <= 20 * ceiling + 3; ++length) {
            SCOPED_TRACE("ceiling " + std::to_string(ceiling) + ", " + std::to_string(length) + " lines");
            std::vector<SeriesPoint> series;
            std::vector<double> busy;
            for (std::uint64_t i = 1; i <= length; ++i) {
                series.push_back(line(i));
                busy.push_back(busyOf(i));
            }
            const std::vector<SeriesPoint> points = downsampleSeries(series, ceiling);
            const std::vector<double> shares = downsampleBusy(busy, ceiling);
            ASSERT_EQ(points.size(), shares.size());
            ASSERT_LE(points.size(), ceiling);
            if (length <= ceiling) {
                ASSERT_EQ(points.size(), length); // kept as it is
                EXPECT_EQ(shares, busy);
            }
            if (length == 0)
                continue;
            if (length > ceiling) {
                EXPECT_GT(points.size(), ceiling / 2) << "thinned more than needed";
            }
            std::uint64_t previous = 0;
            std::set<std::uint64_t> widths;
            for (std::size_t k = 0; k < points.size(); ++k) {
                // Which lines the entry stands for: those after the one before.
                const std::uint64_t last = std::uint64_t(points[k].elapsedMs / 1000);
                ASSERT_GT(last, previous);
                const SeriesPoint expected = line(last);
                EXPECT_EQ(points[k].stage, expected.stage);
                EXPECT_EQ(points[k].figures, expected.figures);
                double peak = 0;
                for (std::uint64_t i = previous + 1; i <= last; ++i)
                    peak = std::max(peak, busyOf(i));
                EXPECT_EQ(shares[k], peak) << "entry " << k;
                if (k > 0 && k + 2 < points.size())
                    widths.insert(last - previous);
                previous = last;
            }
            EXPECT_EQ(points.front().elapsedMs, 1000);
            EXPECT_EQ(std::uint64_t(points.back().elapsedMs), length * 1000);
            EXPECT_LE(widths.size(), 1u) << "buckets of different widths";
        }
    }
}

// The last value may still be corrected (a run's last, short interval
// joins the one before it) until the next one comes.
TEST(Series, TheLastValueCanBeCorrectedUntilTheNextComes)
{
    BusyDownsampler busy(4);
    EXPECT_EQ(busy.last(), nullptr);
    for (const double share : {0.1, 0.2, 0.3, 0.4, 0.5, 0.6}) {
        busy.add(share);
        *busy.last() += 0.01;
    }
    // 0.11, then buckets of two: max(0.21, 0.31), max(0.41, 0.51), then 0.61.
    const std::vector<double> shares = busy.values();
    const std::vector<double> expected{0.11, 0.31, 0.51, 0.61};
    ASSERT_EQ(shares.size(), expected.size());
    for (std::size_t i = 0; i < shares.size(); ++i)
        EXPECT_DOUBLE_EQ(shares[i], expected[i]) << i;
}

} // namespace
