#include "pump/ReportGrid.h"

#include <algorithm>

namespace pump {

void ReportGrid::start(Millis now, Millis period)
{
    m_period = period;
    m_nextDue = now + period;
}

ReportGrid::Millis ReportGrid::wait(Millis now) const
{
    return std::clamp(m_nextDue - now, Millis(0), kLongestWait);
}

bool ReportGrid::due(Millis now)
{
    if (!isActive() || now < m_nextDue)
        return false;
    // On to the first point of the grid after `now`: the points passed
    // meanwhile are not made up.
    m_nextDue += ((now - m_nextDue) / m_period + 1) * m_period;
    return true;
}

} // namespace pump
