#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>

#include <chrono>

namespace pump {

inline constexpr qint64 kDefaultReportIntervalSeconds = 5;
inline constexpr int kReportHistoryLimit = 50;

// The report period from the interval field: a whole number of seconds as
// readWholeNumber() reads it, else 5 s. A period of zero or less, or one
// that the timer cannot hold (a microsecond count beyond 64 bits: more than
// 9,223,372,036,854 s), also gives 5 s: a zero period would flood the broker.
std::chrono::milliseconds reportPeriod(QStringView intervalText);

// Puts `record` at the head of `history` and drops the oldest beyond the limit.
void pushReport(QStringList& history, const QString& record);

// When a periodic timer started at `start` is next due after `now`: on the
// grid start + k * period; ticks that fell due while the loop was busy are
// not made up.
std::chrono::steady_clock::time_point nextTick(std::chrono::steady_clock::time_point start,
                                               std::chrono::milliseconds period,
                                               std::chrono::steady_clock::time_point now);

} // namespace pump
