/*
 * Works out one wait in floating-point milliseconds, rounding only at the end.
 */
#include "fleet/Backoff.h"

#include <algorithm>
#include <cmath>

namespace pump::fleet {

std::chrono::milliseconds Backoff::delay(unsigned failures, double draw) const
{
    double delay = double(m_first.count());
    for (unsigned i = 0; i < failures && delay < double(m_max.count()); ++i)
        delay *= 2;
    delay = std::min(delay, double(m_max.count()));
    // Spread after the cap: 60000 ms with jitter 0.2 can reach about 72000.
    delay *= 1.0 + m_jitter * (2.0 * draw - 1.0);
    return std::chrono::milliseconds(std::llround(delay));
}

} // namespace pump::fleet
