#pragma once

#include "loop/EventLoop.h"
#include "pump/Stats.h"

#include <functional>
#include <memory>

namespace pump {

// A scenario run's progress on a terminal: one status line (see
// scenario::progressLine) redrawn in place every second and at every stats
// interval, as wide as the terminal is now; at the end the run's last stats
// line, as a pipe would have had it, in its place. Only where standard
// output is a terminal and the stats are text: a pipe, a file and
// --stats-format json get the stats lines as always.
class TerminalProgress
{
public:
    // Whether the run should show its progress so.
    static bool wanted(bool scenario, bool textStats);

    TerminalProgress() = default;
    ~TerminalProgress();
    TerminalProgress(const TerminalProgress&) = delete;
    TerminalProgress& operator=(const TerminalProgress&) = delete;

    // The fleet's stats, at an interval and at exit (FleetOutput::progress).
    void show(const Stats& stats, bool final);
    // Redraws every second from the stats that `stats` gives, on `loop`,
    // until the final stats came; the loop must outlive this.
    void follow(loop::EventLoop& loop, std::function<const Stats&()> stats);

private:
    std::unique_ptr<loop::EventLoop::Timer> m_timer;
    std::function<const Stats&()> m_stats;
    bool m_done = false;
    bool m_shown = false;
};

} // namespace pump
