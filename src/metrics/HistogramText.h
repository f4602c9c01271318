#pragma once

#include "telemetry/Histogram.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace pump::metrics {

// A microsecond histogram as one classic histogram family of Prometheus'
// text format, in seconds: HELP and TYPE, one cumulative `_bucket` line per
// bound in `boundsMicros` (rising) and `+Inf`, `_sum` and `_count`. The
// cumulative counts are exact for bounds that are bucket edges of the
// histogram (every bound with at most three significant digits, such as
// 100, 250, 500, 1000, 2500 µs); see Histogram::countAtMost for the others.
std::string classicHistogramText(std::string_view name, std::string_view help, const telemetry::Histogram& histogram,
                                 std::span<const std::uint64_t> boundsMicros);
// Only the samples, each with `labels` (`key="value"` pairs, escaped as
// labelValue() does) before its `le`: one family of several histograms.
std::string classicHistogramSamples(std::string_view name, std::string_view labels,
                                    const telemetry::Histogram& histogram, std::span<const std::uint64_t> boundsMicros);

// A label's value for the text format: backslash, double quote and line
// feed escaped, and what is not UTF-8 shown as '?'.
std::string labelValue(std::string_view text);

} // namespace pump::metrics
