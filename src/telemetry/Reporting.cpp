#include "telemetry/Reporting.h"

#include "telemetry/NumberText.h"

#include <cstdint>
#include <limits>

namespace pump {

std::chrono::milliseconds reportPeriod(QStringView intervalText)
{
    constexpr std::chrono::milliseconds fallback = std::chrono::seconds(kDefaultReportIntervalSeconds);
    const std::optional<qint64> seconds = readWholeNumber(intervalText);
    if (!seconds || *seconds <= 0)
        return fallback;
    // The period is a signed 64-bit count of microseconds; the timer counts
    // whole milliseconds of it, however many.
    constexpr qint64 microsPerSecond = 1'000'000;
    if (*seconds > std::numeric_limits<qint64>::max() / microsPerSecond)
        return fallback;
    return std::chrono::milliseconds(*seconds * microsPerSecond / 1000);
}

void pushReport(QStringList& history, const QString& record)
{
    history.prepend(record);
    while (history.size() > kReportHistoryLimit)
        history.removeLast();
}

std::chrono::steady_clock::time_point nextTick(std::chrono::steady_clock::time_point start,
                                               std::chrono::milliseconds period,
                                               std::chrono::steady_clock::time_point now)
{
    if (now < start || period <= std::chrono::milliseconds::zero())
        return start + period;
    const auto k = (now - start) / period + 1;
    return start + k * period;
}

} // namespace pump
