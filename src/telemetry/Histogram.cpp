/*
 * Does the bucket arithmetic, merging, quantile reading and rebuilding of a latency histogram.
 * Bucket numbers are the shared currency: the edge functions invert bucketOf(), and the queries
 * walk the counters upwards from bucket 0, adding up counts until a rank or bound is reached.
 * Overflowed values have no counter, only a share in the totals, so a walk that runs out of
 * buckets falls back on the maximum. The counter array ends at the highest bucket used, and code
 * that reads it treats whatever lies beyond as zero.
 */
#include "telemetry/Histogram.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace pump::telemetry {

namespace {

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b)
{
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

} // namespace

std::uint64_t Histogram::upperEdge(std::size_t bucket)
{
    if (bucket <= kExactUpTo)
        return bucket;
    // Bucket 1001 gives j = 0 and the edge 101 · 10 = 1010; the last, 7300, gives j = 6299 and
    // 1000 · 10^7 = kHighest.
    const std::size_t j = bucket - 1001;
    return (j % 900 + 101) * kPow10[j / 900 + 1];
}

std::uint64_t Histogram::lowerEdge(std::size_t bucket)
{
    if (bucket == 0)
        return 0;
    if (bucket <= kExactUpTo)
        return bucket - 1;
    const std::size_t j = bucket - 1001;
    return (j % 900 + 100) * kPow10[j / 900 + 1];
}

bool Histogram::isEdge(std::uint64_t micros)
{
    // The range test comes first because bucketOf() only takes values up to kHighest. 1010 is an
    // edge; 1005 shares its bucket and is not.
    return micros <= kHighest && upperEdge(bucketOf(micros)) == micros;
}

void Histogram::grow(std::size_t index)
{
    // Doubling, but never beyond the full set: the bound on memory holds.
    m_counts.reserve(std::min(kBucketCount, std::max(index + 1, 2 * m_counts.size())));
    // Needs an index at or past the current size, as a smaller one would cut counters off. New
    // counters start at 0.
    m_counts.resize(index + 1);
}

void Histogram::merge(const Histogram& other)
{
    if (other.m_counts.size() > m_counts.size())
        grow(other.m_counts.size() - 1);
    for (std::size_t i = 0; i < other.m_counts.size(); ++i)
        m_counts[i] += other.m_counts[i];
    m_count += other.m_count;
    m_sum = saturatingAdd(m_sum, other.m_sum);
    // An empty histogram holds the largest 64-bit value in m_min, so merging one in changes
    // nothing here.
    m_min = std::min(m_min, other.m_min);
    m_max = std::max(m_max, other.m_max);
    m_overflow += other.m_overflow;
}

std::optional<std::uint64_t> Histogram::valueAtRank(std::uint64_t rank) const
{
    if (rank == 0 || rank > m_count)
        return std::nullopt;
    std::uint64_t below = 0;
    for (std::size_t i = 0; i < m_counts.size(); ++i) {
        below += m_counts[i];
        if (below >= rank) {
            const std::uint64_t low = lowerEdge(i);
            // An exact bucket is one wide, so halving its width would round down to the value
            // below. Bucket 1001 reads as 1000 + 10 / 2 = 1005, which the clamp turns into 1002 if
            // that was the only value recorded.
            const std::uint64_t middle = i <= kExactUpTo ? i : low + (upperEdge(i) - low) / 2;
            return std::clamp(middle, min(), m_max);
        }
    }
    return m_max; // among the overflow
}

std::uint64_t Histogram::rankOf(double q, std::uint64_t n)
{
    if (n == 0)
        return 0;
    // Written as a negation so that NaN also lands here.
    if (!(q > 0))
        return 1;
    if (q >= 1)
        return n;
    // A hair below ceil's step, so that 0.99 · 100 (99.00000000000001 in
    // binary) is rank 99 as written, not 100.
    const double rank = std::ceil(q * double(n) - 1e-9);
    // The upper clamp matters for huge n, where double(n) may round above n.
    return std::clamp<std::uint64_t>(rank < 1 ? 1 : std::uint64_t(rank), 1, n);
}

std::optional<std::uint64_t> Histogram::percentile(double q) const
{
    if (m_count == 0)
        return std::nullopt;
    if (!(q > 0))
        return min();
    if (q >= 1)
        return m_max;
    return valueAtRank(rankOf(q, m_count));
}

std::uint64_t Histogram::countAtMost(std::uint64_t bound) const
{
    if (m_count != 0 && bound >= m_max)
        return m_count;
    if (bound > kHighest)
        bound = kHighest;
    std::size_t last = bucketOf(bound); // the buckets up to this one count
    // A bound inside a bucket drops that bucket: 1015 lies in (1010, 1020], so only values up to
    // 1010 count.
    if (upperEdge(last) != bound) {
        if (last == 0)
            return 0;
        --last;
    }
    std::uint64_t n = 0;
    for (std::size_t i = 0; i <= last && i < m_counts.size(); ++i)
        n += m_counts[i];
    return n;
}

Expected<Histogram> Histogram::restore(const Parts& parts)
{
    Histogram h;
    std::size_t previous = 0;
    bool first = true;
    for (const auto& [index, count] : parts.buckets) {
        if (index >= kBucketCount)
            return fail("bucket " + std::to_string(index) + " is beyond the last, " + std::to_string(kBucketCount - 1));
        if (!first && index <= previous)
            return fail("buckets must be given once each, in rising order");
        if (count == 0)
            return fail("a bucket given must hold a value");
        if (count > std::numeric_limits<std::uint64_t>::max() - h.m_count)
            return fail("the counts add up past 2^64-1");
        // Strictly rising indexes guarantee that each one is past the current end, as grow()
        // requires.
        h.grow(index);
        h.m_counts[index] = count;
        h.m_count += count;
        previous = index;
        first = false;
    }
    if (parts.overflow > std::numeric_limits<std::uint64_t>::max() - h.m_count)
        return fail("the counts add up past 2^64-1");
    h.m_count += parts.overflow;
    h.m_overflow = parts.overflow;
    if (h.m_count == 0) {
        if (parts.sum != 0 || parts.min != 0 || parts.max != 0)
            return fail("an empty histogram has a sum, min and max of 0");
        // Leaves m_min at its starting value rather than the 0 given, so that later values can
        // still lower it.
        return h;
    }
    // min and max must lie in the first and last buckets that hold values.
    const auto holds = [](std::size_t bucket, std::uint64_t v) {
        return v <= upperEdge(bucket) && (bucket == 0 ? v == 0 : v > lowerEdge(bucket));
    };
    const bool minFits = parts.buckets.empty() ? parts.min > kHighest : holds(parts.buckets.front().first, parts.min);
    // With no overflow, a non-zero count means that at least one bucket was given, so back() is
    // valid.
    const bool maxFits = parts.overflow ? parts.max > kHighest : holds(parts.buckets.back().first, parts.max);
    if (!minFits || !maxFits)
        return fail("min and max must lie in the first and last buckets that hold values");
    h.m_sum = parts.sum;
    h.m_min = parts.min;
    h.m_max = parts.max;
    return h;
}

bool operator==(const Histogram& a, const Histogram& b)
{
    if (a.m_count != b.m_count || a.m_sum != b.m_sum || a.min() != b.min() || a.m_max != b.m_max ||
        a.m_overflow != b.m_overflow)
        return false;
    const std::size_t n = std::max(a.m_counts.size(), b.m_counts.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t x = i < a.m_counts.size() ? a.m_counts[i] : 0;
        const std::uint64_t y = i < b.m_counts.size() ? b.m_counts[i] : 0;
        if (x != y)
            return false;
    }
    return true;
}

} // namespace pump::telemetry
