#pragma once

#include "pump/Stats.h"

#include <cstddef>
#include <string>

namespace pump::scenario {

// The status line that a scenario run redraws on a terminal in place of its
// stats lines: the stage, a bar of the stage's elapsed time, the pumps
// connected, the faults answered and missed so far and the last interval's
// punctuality p99. It fits in `columns - 1` terminal columns (the last one
// left free, so that no terminal wraps it): the bar narrows first, then
// the figures go from the end, then the stage's name is cut. Control
// characters of the stage's name show as `?`. Needs `stats.scenario`.
std::string progressLine(const Stats& stats, std::size_t columns);

} // namespace pump::scenario
