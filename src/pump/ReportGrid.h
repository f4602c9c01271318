#pragma once

#include <chrono>
#include <cstdint>

namespace pump {

// When records are due: on a fixed grid, start + k * period. A tick that
// fell due while the loop was busy runs once, late, without shifting the
// grid; the ticks missed meanwhile are not made up. Any positive period
// works: a wait longer than one timer holds is made of several.
//
// Plain values and no clock of its own, so that the window, headless mode
// and a fleet's thousands of pumps share it, each with one loop timer.
class ReportGrid
{
public:
    using Millis = std::chrono::milliseconds;

    // The longest single wait: Qt's timers count at most INT_MAX
    // milliseconds (about 24.8 days).
    static constexpr Millis kLongestWait{2147483647};

    // Starts a grid at `now`; the first tick is one period later. The period
    // is positive.
    void start(Millis now, Millis period);
    // No tick is due any more until the next start().
    void cancel() { m_period = Millis(0); }
    bool isActive() const { return m_period > Millis(0); }
    // How long the timer should wait from `now` for the next wake-up: the
    // next tick, or the longest wait when that is further.
    Millis wait(Millis now) const;
    // The timer woke at `now`: true when a tick is due (the grid then moves
    // on to the next point after `now`), false when this was one leg of a
    // longer wait or the grid is cancelled.
    bool due(Millis now);

    // Zero once cancelled.
    Millis period() const { return m_period; }
    // The point of the grid that the next due() waits for.
    Millis nextDue() const { return m_nextDue; }

private:
    // Points of the grid are kept in milliseconds: the longest period the
    // interval field gives (about 292,000 years) fits 64 bits many times
    // over in them, where a clock's nanoseconds would overflow.
    Millis m_period{0}; // zero while cancelled: a fleet holds thousands of these
    Millis m_nextDue{0};
};

} // namespace pump
