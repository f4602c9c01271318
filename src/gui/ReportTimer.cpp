#include "gui/ReportTimer.h"

#include <algorithm>
#include <climits>

namespace pump {

ReportTimer::ReportTimer(std::chrono::milliseconds period, std::function<void()> onTick,
                         QObject* parent)
    : QObject(parent), m_period(period), m_onTick(std::move(onTick)),
      m_start(std::chrono::steady_clock::now())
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

std::chrono::milliseconds ReportTimer::sinceStart() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start);
}

// The grid is counted in milliseconds since the start, not in points of the
// steady clock, whose nanoseconds overflow for periods of a few centuries.
void ReportTimer::arm()
{
    const auto elapsed = sinceStart();
    const auto onGrid = (elapsed / m_period + 1) * m_period;
    // Never the same grid point twice, even if the timer woke a hair early.
    m_lastDue = std::max(onGrid, m_lastDue + m_period);
    wait();
}

void ReportTimer::wait()
{
    const auto left = m_lastDue - sinceStart();
    m_timer.start(std::clamp<std::chrono::milliseconds>(left, std::chrono::milliseconds(0),
                                                        std::chrono::milliseconds(INT_MAX)));
}

void ReportTimer::fire()
{
    if (!m_active)
        return;
    // One leg of a wait longer than a QTimer holds.
    if (sinceStart() < m_lastDue)
        return wait();
    // Re-arm first: the handler may cancel the timer, and it must then stay
    // cancelled.
    arm();
    m_onTick();
}

} // namespace pump
