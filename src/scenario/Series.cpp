#include "scenario/Series.h"

#include <algorithm>

namespace pump::scenario {

void FoldSeriesPoint::operator()(SeriesPoint& earlier, SeriesPoint&& later) const
{
    earlier.elapsedMs = later.elapsedMs;
    earlier.stage = std::move(later.stage);
    // Totals and gauges take the later line's value, a peak the larger of
    // the two; a figure that the later line lacks keeps the earlier's value.
    for (auto& [name, value] : later.figures) {
        std::uint64_t& kept = earlier.figures[name];
        kept = name == kPunctualityP99Figure ? std::max(kept, value) : value;
    }
}

std::vector<SeriesPoint> downsampleSeries(std::vector<SeriesPoint> series, std::size_t ceiling)
{
    if (series.size() <= ceiling)
        return series;
    SeriesDownsampler thinned(ceiling);
    for (SeriesPoint& point : series)
        thinned.add(std::move(point));
    return thinned.values();
}

std::vector<double> downsampleBusy(const std::vector<double>& busy, std::size_t ceiling)
{
    if (busy.size() <= ceiling)
        return busy;
    BusyDownsampler thinned(ceiling);
    for (const double share : busy)
        thinned.add(share);
    return thinned.values();
}

} // namespace pump::scenario
