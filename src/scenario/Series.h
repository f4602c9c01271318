#pragma once

#include "scenario/Report.h"

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace pump::scenario {

// The most points a shard's series (and its busy shares) keeps, in a run's
// report and in a merged one: a run of days at --stats-interval 1 writes a
// report of about this many points, not of one per stats line.
inline constexpr std::size_t kSeriesCeiling = 2000;

// A series thinned to at most `ceiling` points as its values arrive, in
// memory that does not grow with its length. The first and the last value
// stay as given; those between fall into buckets of `width()` consecutive
// values each (the last bucket may hold fewer), and each bucket is one value:
// `fold(earlier, later)` makes `earlier` stand for both, and is called in
// the order the values came. When the buckets would pass the ceiling,
// neighbouring buckets are folded pairwise and the width doubles, so every
// bucket covers as many values as the others. A series of at most `ceiling`
// values is kept as it is.
template <typename T, typename Fold>
class Downsampler
{
public:
    explicit Downsampler(std::size_t ceiling, Fold fold = Fold())
        : m_ceiling(std::max<std::size_t>(ceiling, 3)), m_fold(std::move(fold))
    {}

    void add(T value)
    {
        ++m_added;
        if (!m_first) {
            m_first = std::move(value);
            return;
        }
        if (m_last)
            bucket(std::move(*m_last));
        m_last = std::move(value);
    }

    // The value added last, to correct it before the next one comes.
    T* last() { return m_last ? &*m_last : m_first ? &*m_first : nullptr; }

    std::size_t added() const { return m_added; }
    std::size_t width() const { return m_width; }

    // The series as it stands: at most `ceiling` values.
    std::vector<T> values() const
    {
        std::vector<T> out;
        out.reserve(m_buckets.size() + 2);
        if (m_first)
            out.push_back(*m_first);
        out.insert(out.end(), m_buckets.begin(), m_buckets.end());
        if (m_last)
            out.push_back(*m_last);
        return out;
    }

private:
    void bucket(T value)
    {
        if (!m_buckets.empty() && m_inLast < m_width) {
            m_fold(m_buckets.back(), std::move(value));
            ++m_inLast;
            return;
        }
        m_buckets.push_back(std::move(value));
        m_inLast = 1;
        if (m_buckets.size() + 2 <= m_ceiling)
            return;
        // One bucket too many: pairs of buckets become one, twice as wide.
        const bool odd = m_buckets.size() % 2 == 1;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < m_buckets.size(); i += 2) {
            T merged = std::move(m_buckets[i]);
            if (i + 1 < m_buckets.size())
                m_fold(merged, std::move(m_buckets[i + 1]));
            m_buckets[kept++] = std::move(merged);
        }
        m_buckets.resize(kept);
        // The last bucket is the lone one (its fill unchanged) or the fold
        // of a full bucket and the partial one.
        m_inLast = odd ? m_inLast : m_width + m_inLast;
        m_width *= 2;
    }

    std::size_t m_ceiling;
    Fold m_fold;
    std::optional<T> m_first;
    std::vector<T> m_buckets;
    std::optional<T> m_last;
    std::size_t m_width = 1;  // values per bucket
    std::size_t m_inLast = 0; // values in the last bucket
    std::size_t m_added = 0;
};

// How the figures of a bucket of stats lines become one point: the point
// of the bucket's last line, its time, stage and figures. Totals (published,
// commands, faults_injected, ...) count from the run's start, so the last
// is the bucket's total; gauges (pumps, connected, pumps_<state>) are the
// state at that same moment, so that a point stays one moment of the run.
// The series' figure of the records' punctuality p99 over the interval a
// point ends, in µs: a peak, which a thinned point keeps at its largest.
inline constexpr std::string_view kPunctualityP99Figure = "punctuality_p99_us";

struct FoldSeriesPoint
{
    void operator()(SeriesPoint& earlier, SeriesPoint&& later) const;
};

// The loop's busy shares of a bucket of stats intervals: the largest, so
// that a thinned series still shows the busiest interval and the health
// judgement (kBusyLimit) reads the same from it.
struct FoldBusy
{
    void operator()(double& earlier, double later) const { earlier = std::max(earlier, later); }
};

using SeriesDownsampler = Downsampler<SeriesPoint, FoldSeriesPoint>;
using BusyDownsampler = Downsampler<double, FoldBusy>;

// A whole series thinned at once, as the downsamplers above do it.
std::vector<SeriesPoint> downsampleSeries(std::vector<SeriesPoint> series, std::size_t ceiling = kSeriesCeiling);
std::vector<double> downsampleBusy(const std::vector<double>& busy, std::size_t ceiling = kSeriesCeiling);

} // namespace pump::scenario
