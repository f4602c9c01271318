#include "telemetry/Reporting.h"

#include "telemetry/NumberText.h"

#include <limits>
#include <optional>

namespace pump {

std::chrono::milliseconds reportPeriod(std::string_view intervalText)
{
    constexpr std::chrono::milliseconds fallback = std::chrono::seconds(kDefaultReportIntervalSeconds);
    const std::optional<std::int64_t> seconds = readWholeNumber(intervalText);
    if (!seconds || *seconds <= 0)
        return fallback;
    // The period is a signed 64-bit count of microseconds; the timer counts
    // whole milliseconds of it, however many.
    constexpr std::int64_t microsPerSecond = 1'000'000;
    if (*seconds > std::numeric_limits<std::int64_t>::max() / microsPerSecond)
        return fallback;
    return std::chrono::milliseconds(*seconds * microsPerSecond / 1000);
}

} // namespace pump
