#pragma once

#include <algorithm>
#include <chrono>

namespace pump::loop {

// The next tick of a repeating timer whose tick due at `due` fires at `now`:
// the next point of its grid after `now`. Ticks that fell due while the loop
// was busy are not made up: a burst of them would only crowd the loop that
// was late already, and a record per period is what a pump sends.
inline std::chrono::milliseconds nextTick(std::chrono::milliseconds due, std::chrono::milliseconds period,
                                          std::chrono::milliseconds now)
{
    std::chrono::milliseconds next = due + period;
    if (next <= now)
        next += ((now - next) / period + 1) * period;
    return next;
}

// A repeating period of no time would tick without end within one turn.
inline std::chrono::milliseconds usablePeriod(std::chrono::milliseconds period)
{
    return std::max(period, std::chrono::milliseconds(1));
}

} // namespace pump::loop
