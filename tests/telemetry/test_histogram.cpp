#include "telemetry/Histogram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

using pump::telemetry::Histogram;

// The whole layout, bucket by bucket: contiguous from 0 to the top, every
// bucket found again from both of its ends, none wider than 1 % of its
// lower edge above the exact range.
TEST(Histogram, BucketsTileTheRangeWithoutGapsAndWithinOnePercent)
{
    EXPECT_EQ(Histogram::bucketOf(0), 0u);
    EXPECT_EQ(Histogram::upperEdge(0), 0u);
    for (std::size_t i = 1; i < Histogram::kBucketCount; ++i) {
        const std::uint64_t low = Histogram::lowerEdge(i);
        const std::uint64_t high = Histogram::upperEdge(i);
        ASSERT_EQ(low, Histogram::upperEdge(i - 1)) << "bucket " << i;
        ASSERT_LT(low, high) << "bucket " << i;
        ASSERT_EQ(Histogram::bucketOf(low + 1), i) << "bucket " << i;
        ASSERT_EQ(Histogram::bucketOf(high), i) << "bucket " << i;
        if (i > Histogram::kExactUpTo)
            ASSERT_LE((high - low) * 100, low) << "bucket " << i;
        else
            ASSERT_EQ(high, i);
    }
    EXPECT_EQ(Histogram::upperEdge(Histogram::kBucketCount - 1), Histogram::kHighest);
}

// Prometheus' classic bounds of the ack histogram are bucket edges, so
// their cumulative counts come out exact; a bound between edges leaves out
// the one bucket that holds it.
TEST(Histogram, ClassicBoundsAreEdgesAndCountAtMostIsExactThere)
{
    for (const std::uint64_t bound : {100, 250, 500, 1000, 2500, 5000, 10000, 25000, 50000, 100000})
        EXPECT_TRUE(Histogram::isEdge(bound)) << bound;
    EXPECT_TRUE(Histogram::isEdge(1'000'000));
    EXPECT_TRUE(Histogram::isEdge(3'600'000'000ULL)); // an hour
    EXPECT_FALSE(Histogram::isEdge(2501));
    EXPECT_FALSE(Histogram::isEdge(1'234'567));
    EXPECT_FALSE(Histogram::isEdge(Histogram::kHighest + 1));

    const std::vector<std::uint64_t> values{0,    1,    100,  101,  250,   251,   2499,  2500,   2501,
                                            2505, 2510, 2511, 9999, 10000, 10001, 99999, 100000, 100001};
    Histogram h;
    for (const std::uint64_t v : values)
        h.record(v);
    for (const std::uint64_t bound : {0, 100, 250, 500, 1000, 2500, 2510, 5000, 10000, 25000, 50000, 100000}) {
        const auto exact = std::count_if(values.begin(), values.end(), [&](std::uint64_t v) { return v <= bound; });
        EXPECT_EQ(h.countAtMost(bound), std::uint64_t(exact)) << "le " << bound;
    }
    // 2505 is inside (2500, 2510]: that bucket's three values are left out.
    EXPECT_EQ(h.countAtMost(2505), h.countAtMost(2500));
    EXPECT_EQ(h.countAtMost(1'000'000), values.size()); // at least the largest value: all
}

struct Distribution
{
    const char* name;
    std::vector<std::uint64_t> values;
};

std::vector<Distribution> distributions()
{
    std::mt19937_64 random(17); // its raw numbers are the same on every platform
    const auto unit = [&] { return double(random() >> 11) * 0x1.0p-53; };
    std::vector<Distribution> out;
    out.push_back({"single value", {4711}});
    out.push_back({"single zero", {0}});
    out.push_back({"two far-apart values", {3, 3'000'000'000ULL}});
    Distribution uniform{"uniform 0..10 s", {}};
    for (int i = 0; i < 20000; ++i)
        uniform.values.push_back(std::uint64_t(unit() * 10e6));
    out.push_back(std::move(uniform));
    // Pareto with shape 1.2 from 1 ms: most values small, a few hours long
    // (beyond the top bucket, as overflow).
    Distribution tail{"long tail", {}};
    for (int i = 0; i < 20000; ++i)
        tail.values.push_back(std::uint64_t(1000 / std::pow(1 - unit(), 1 / 1.2)));
    out.push_back(std::move(tail));
    Distribution exact{"small exact values with many ties", {}};
    for (int i = 0; i < 5000; ++i)
        exact.values.push_back(std::uint64_t(unit() * 50) * 20);
    out.push_back(std::move(exact));
    return out;
}

// Nearest rank on the sorted values: what a report reader would compute
// from the raw samples.
std::uint64_t truePercentile(const std::vector<std::uint64_t>& sorted, double q)
{
    if (q <= 0)
        return sorted.front();
    const auto rank = std::max<std::uint64_t>(1, std::uint64_t(std::ceil(q * double(sorted.size()) - 1e-9)));
    return sorted[std::min<std::size_t>(rank, sorted.size()) - 1];
}

void expectWithinError(const Histogram& h, const std::vector<std::uint64_t>& values)
{
    std::vector<std::uint64_t> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(h.count(), sorted.size());
    EXPECT_EQ(h.sum(), std::accumulate(sorted.begin(), sorted.end(), std::uint64_t(0)));
    EXPECT_EQ(h.min(), sorted.front());
    EXPECT_EQ(h.max(), sorted.back());
    for (const double q : {0.0, 0.001, 0.1, 0.25, 0.5, 0.9, 0.95, 0.99, 0.999, 1.0}) {
        const std::uint64_t truth = truePercentile(sorted, q);
        const std::uint64_t estimate = *h.percentile(q);
        if (truth > Histogram::kHighest)
            EXPECT_EQ(estimate, sorted.back()) << "q " << q; // overflow reads as the largest value
        else if (truth <= Histogram::kExactUpTo || q == 0 || q == 1)
            EXPECT_EQ(estimate, truth) << "q " << q;
        else
            EXPECT_LE(std::abs(double(estimate) - double(truth)), 0.005 * double(truth))
                << "q " << q << ": " << estimate << " for " << truth;
    }
}

TEST(Histogram, PercentilesAreWithinHalfAPercentOfASortedList)
{
    for (const Distribution& d : distributions()) {
        SCOPED_TRACE(d.name);
        Histogram h;
        for (const std::uint64_t v : d.values)
            h.record(v);
        expectWithinError(h, d.values);
    }
    Histogram empty;
    EXPECT_FALSE(empty.percentile(0.5).has_value());
    EXPECT_EQ(empty.min(), 0u);
    EXPECT_EQ(empty.countAtMost(100), 0u);
}

// Shards record apart and are added afterwards: the sum must be the one
// histogram that saw everything, so percentiles and counts agree exactly.
TEST(Histogram, MergeOfPartsEqualsTheWhole)
{
    for (const Distribution& d : distributions()) {
        SCOPED_TRACE(d.name);
        Histogram whole;
        std::vector<Histogram> parts(3);
        for (std::size_t i = 0; i < d.values.size(); ++i) {
            whole.record(d.values[i]);
            parts[(i * 7) % 3].record(d.values[i]); // uneven parts, one of them possibly empty
        }
        Histogram merged;
        for (const Histogram& part : parts)
            merged.merge(part);
        EXPECT_TRUE(merged == whole);
        for (const double q : {0.5, 0.9, 0.99})
            EXPECT_EQ(merged.percentile(q), whole.percentile(q));
        expectWithinError(merged, d.values);

        Histogram intoEmpty;
        intoEmpty.merge(whole);
        intoEmpty.merge(Histogram{});
        EXPECT_TRUE(intoEmpty == whole);
    }
}

TEST(Histogram, ValuesAboveTheTopCountAsOverflowAndTheSumSaturates)
{
    Histogram h;
    h.record(5);
    h.record(Histogram::kHighest);
    h.record(Histogram::kHighest + 1);
    h.record(UINT64_MAX);
    EXPECT_EQ(h.count(), 4u);
    EXPECT_EQ(h.overflow(), 2u);
    EXPECT_EQ(h.sum(), UINT64_MAX);
    EXPECT_EQ(h.max(), UINT64_MAX);
    EXPECT_EQ(h.valueAtRank(3), UINT64_MAX); // among the overflow: the largest value known
    EXPECT_EQ(h.countAtMost(Histogram::kHighest), 2u);
}

TEST(Histogram, RestoresWhatItGaveAndRefusesPartsNoRecordingLeaves)
{
    Histogram h;
    for (const std::uint64_t v : {0ULL, 7ULL, 7ULL, 1500ULL, 2'000'000ULL, 20'000'000'000ULL})
        h.record(v);
    Histogram::Parts parts{.buckets = {}, .overflow = h.overflow(), .sum = h.sum(), .min = h.min(), .max = h.max()};
    h.forEachBucket([&](std::size_t i, std::uint64_t n) { parts.buckets.emplace_back(i, n); });
    const auto back = Histogram::restore(parts);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_TRUE(*back == h);

    const auto empty = Histogram::restore({});
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(*empty == Histogram{});

    using Buckets = std::vector<std::pair<std::size_t, std::uint64_t>>;
    const struct
    {
        const char* why;
        Histogram::Parts parts;
    } bad[] = {
        {"bucket beyond the last", {Buckets{{Histogram::kBucketCount, 1}}, 0, 0, 0, 0}},
        {"buckets out of order", {Buckets{{9, 1}, {7, 1}}, 0, 16, 7, 9}},
        {"a bucket twice", {Buckets{{7, 1}, {7, 1}}, 0, 14, 7, 7}},
        {"an empty bucket", {Buckets{{7, 0}}, 0, 0, 0, 0}},
        {"min below its bucket", {Buckets{{7, 1}, {9, 1}}, 0, 16, 6, 9}},
        {"max above its bucket", {Buckets{{7, 1}, {1001, 1}}, 0, 1008, 7, 1011}},
        {"max within the top with overflow", {Buckets{{7, 1}}, 1, 7, 7, 8}},
        {"nothing recorded but a sum", {Buckets{}, 0, 5, 0, 0}},
    };
    for (const auto& c : bad)
        EXPECT_FALSE(Histogram::restore(c.parts).has_value()) << c.why;
}

} // namespace
