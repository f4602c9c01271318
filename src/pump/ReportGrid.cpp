#include "pump/ReportGrid.h"

#include <algorithm>

namespace pump {

void ReportGrid::start(Millis now, Millis period)
{
    m_start = now;
    m_period = period;
    m_nextDue = period;
    m_active = true;
}

ReportGrid::Millis ReportGrid::wait(Millis now) const
{
    return std::clamp(m_nextDue - (now - m_start), Millis(0), kLongestWait);
}

bool ReportGrid::due(Millis now)
{
    const Millis elapsed = now - m_start;
    if (!m_active || elapsed < m_nextDue)
        return false;
    // Never the same grid point twice, even after a clock that stood still.
    m_nextDue = std::max((elapsed / m_period + 1) * m_period, m_nextDue + m_period);
    return true;
}

} // namespace pump
