#pragma once

#include "base/Expected.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace pump::telemetry {

// A latency histogram in microseconds that any two can be added into
// exactly, with bounded memory and no per-sample storage.
//
// Buckets keep three significant decimal digits: 0 to 1000 µs each have a
// bucket of their own (exact), and above that each decade is cut into 900
// buckets of equal width, (m·10^e, (m+1)·10^e] for m = 100..999, up to
// 10^10 µs (2 h 46 min 40 s). A bucket is at most 1 % of its lower edge
// wide, so a value read back from it (its middle) is within 0.5 % of every
// value it holds. Values above the top are counted as overflow: they still
// count in count(), sum(), min() and max().
//
// Decimal edges rather than powers of two cost about twice the buckets
// (7301 counters, 58 KB at most, grown only as far as the largest value
// seen) and buy exact classic histogram bounds: every bound with at most
// three significant digits (100, 250, 500, 1000, 2500, ... µs) is an edge,
// so Prometheus' cumulative `le` counts derived from it are exact.
//
// Buckets include their upper edge, as Prometheus' `le` does.
class Histogram
{
public:
    static constexpr std::uint64_t kExactUpTo = 1000;            // µs; each value its own bucket
    static constexpr std::uint64_t kHighest = 10'000'000'000ULL; // µs; the top bucket's upper edge
    static constexpr std::size_t kBucketCount = 1001 + 7 * 900;  // 0..1000, then 7 decades

    void record(std::uint64_t micros)
    {
        ++m_count;
        m_sum = micros > std::numeric_limits<std::uint64_t>::max() - m_sum ? std::numeric_limits<std::uint64_t>::max()
                                                                           : m_sum + micros;
        if (micros < m_min)
            m_min = micros;
        if (micros > m_max)
            m_max = micros;
        if (micros > kHighest) {
            ++m_overflow;
            return;
        }
        const std::size_t index = bucketOf(micros);
        if (index >= m_counts.size())
            grow(index);
        ++m_counts[index];
    }

    // Adds every count of `other`: the result is what one histogram that
    // had recorded both sets of values would hold.
    void merge(const Histogram& other);

    std::uint64_t count() const { return m_count; }
    // Saturates at the largest 64-bit value instead of wrapping.
    std::uint64_t sum() const { return m_sum; }
    // 0 when empty.
    std::uint64_t min() const { return m_count ? m_min : 0; }
    std::uint64_t max() const { return m_max; }
    std::uint64_t overflow() const { return m_overflow; }
    bool empty() const { return m_count == 0; }

    // The value of rank `rank` (1 = the smallest) as the histogram knows it:
    // the middle of its bucket, kept within [min(), max()]; max() for a rank
    // among the overflow. Exact up to kExactUpTo, within 0.5 % above it.
    // Nothing when the rank is 0 or beyond count().
    std::optional<std::uint64_t> valueAtRank(std::uint64_t rank) const;

    // The q-quantile by nearest rank (the value of rank ceil(q·count), at
    // least 1), as a sorted list of the values would give it, within the
    // error above: min() for q <= 0 and max() for q >= 1, both exact.
    // Nothing when empty.
    std::optional<std::uint64_t> percentile(double q) const;
    // The nearest rank that percentile() reads: ceil(q·n) within [1, n].
    static std::uint64_t rankOf(double q, std::uint64_t n);

    // How many values were at most `bound`: exact when `bound` is a bucket
    // edge (isEdge) or at least max(); otherwise the bucket holding `bound`
    // is left out, an undercount of the values within 1 % below it.
    std::uint64_t countAtMost(std::uint64_t bound) const;
    static bool isEdge(std::uint64_t micros);

    // The bucket of a value up to kHighest, and a bucket's edges: it holds
    // the values v with lowerEdge < v <= upperEdge (bucket 0 holds 0 only).
    static std::size_t bucketOf(std::uint64_t micros)
    {
        if (micros <= kExactUpTo)
            return std::size_t(micros);
        const std::uint64_t u = micros - 1; // 1000 <= u < 10^10
        int digits = int((std::bit_width(u) * 1233) >> 12);
        digits -= u < kPow10[digits];
        // One division by a power from the table: cheaper than a switch on
        // constant divisors, whose jump mispredicts when values spread over
        // decades (bench_histogram).
        const std::uint64_t leading = u / kPow10[digits - 2]; // 100..999
        return 1001 + std::size_t(digits - 3) * 900 + std::size_t(leading - 100);
    }
    static std::uint64_t upperEdge(std::size_t bucket);
    static std::uint64_t lowerEdge(std::size_t bucket);

    // The non-empty buckets as (index, count), in rising order.
    template <typename F>
    void forEachBucket(F&& visit) const
    {
        for (std::size_t i = 0; i < m_counts.size(); ++i)
            if (m_counts[i])
                visit(i, m_counts[i]);
    }

    // A histogram from what forEachBucket(), overflow(), sum(), min() and
    // max() gave, as a report stores it; refuses parts that no recording
    // could have left (a bucket out of range or given twice, min or max
    // outside the buckets that hold values).
    struct Parts
    {
        std::vector<std::pair<std::size_t, std::uint64_t>> buckets;
        std::uint64_t overflow = 0;
        std::uint64_t sum = 0;
        std::uint64_t min = 0;
        std::uint64_t max = 0;
    };
    static Expected<Histogram> restore(const Parts& parts);

    friend bool operator==(const Histogram& a, const Histogram& b);

private:
    static constexpr std::array<std::uint64_t, 12> kPow10{1,
                                                          10,
                                                          100,
                                                          1'000,
                                                          10'000,
                                                          100'000,
                                                          1'000'000,
                                                          10'000'000,
                                                          100'000'000,
                                                          1'000'000'000,
                                                          10'000'000'000ULL,
                                                          100'000'000'000ULL};

    void grow(std::size_t index);

    std::vector<std::uint64_t> m_counts; // by bucket, as far as the highest one used
    std::uint64_t m_count = 0;
    std::uint64_t m_sum = 0;
    std::uint64_t m_min = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t m_max = 0;
    std::uint64_t m_overflow = 0;
};

} // namespace pump::telemetry
