#include "telemetry/ReportTimer.h"

#include "telemetry/Reporting.h"

#include <algorithm>

namespace pump {

ReportTimer::ReportTimer(std::chrono::milliseconds period, std::function<void()> onTick,
                         QObject* parent)
    : QObject(parent), m_period(period), m_onTick(std::move(onTick)),
      m_start(std::chrono::steady_clock::now()), m_lastDue(m_start)
{
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &ReportTimer::fire);
    arm();
}

void ReportTimer::cancel()
{
    m_active = false;
    m_timer.stop();
}

void ReportTimer::arm()
{
    const auto now = std::chrono::steady_clock::now();
    // Never the same grid point twice, even if the timer woke a hair early.
    const auto due = std::max(nextTick(m_start, m_period, now), m_lastDue + m_period);
    m_lastDue = due;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now);
    m_timer.start(wait);
}

void ReportTimer::fire()
{
    if (!m_active)
        return;
    // Re-arm first: the handler may cancel the timer, and it must then stay
    // cancelled.
    arm();
    m_onTick();
}

} // namespace pump
