#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace pump {

inline constexpr std::int64_t kDefaultReportIntervalSeconds = 5;

// The report period from the interval field (UTF-8): a whole number of
// seconds as readWholeNumber() reads it, else 5 s. A period of zero or less,
// or one that the timer cannot hold (a microsecond count beyond 64 bits: more
// than 9,223,372,036,854 s), also gives 5 s: a zero period would flood the
// broker.
std::chrono::milliseconds reportPeriod(std::string_view intervalText);

} // namespace pump
