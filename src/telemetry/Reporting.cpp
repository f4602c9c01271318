#include "telemetry/Reporting.h"

namespace pump {

std::chrono::milliseconds reportPeriod(QStringView) { return std::chrono::seconds(5); }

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
    if (now < start)
        return start + period;
    const auto k = (now - start) / period + 1;
    return start + k * period;
}

} // namespace pump
