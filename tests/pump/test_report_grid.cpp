// When records are due: a fixed grid counted from the start, whatever the
// loop was doing, on a clock the tests turn by hand.

#include "pump/ReportGrid.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Millis = pump::ReportGrid::Millis;

// A grid whose start is far from zero, so that a mix-up between times and
// offsets shows.
constexpr Millis kStart = std::chrono::hours(1000);

// Wakes the grid at `now` (since the start) as its timer would, and says
// when the next tick is due (since the start).
Millis nextDueAfterWaking(pump::ReportGrid& grid, Millis now)
{
    grid.due(kStart + now);
    return now + grid.wait(kStart + now);
}

struct TickCase
{
    const char* name;
    Millis now;      // when the timer wakes, since the start
    Millis expected; // the next tick, since the start
};

void PrintTo(const TickCase& c, std::ostream* os)
{
    *os << c.name;
}

class NextTick : public ::testing::TestWithParam<TickCase>
{};

TEST_P(NextTick, StaysOnTheGrid)
{
    pump::ReportGrid grid;
    grid.start(kStart, 5000ms);
    EXPECT_EQ(nextDueAfterWaking(grid, GetParam().now).count(), GetParam().expected.count());
}

INSTANTIATE_TEST_SUITE_P(Grid, NextTick,
                         ::testing::ValuesIn(std::vector<TickCase>{
                             {"at the start", 0s, 5s},
                             {"just before the first tick", 4999ms, 5s},
                             {"exactly on the first tick", 5s, 10s},
                             {"just after the first tick", 5001ms, 10s},
                             {"late by two missed ticks", 12s, 15s},
                             {"late by almost a period", 14999ms, 15s},
                             {"a day late", 86400s + 1ms, 86405s},
                         }));

TEST(ReportGrid, ALateTickRunsOnceAndTheGridStays)
{
    // Ticks handled at 5 s, then the loop is busy until 17.3 s: the missed
    // ticks at 10 s and 15 s become one late tick, and the next is at 20 s.
    pump::ReportGrid grid;
    grid.start(kStart, 5000ms);
    EXPECT_EQ(grid.wait(kStart), 5s);
    EXPECT_FALSE(grid.due(kStart + 4999ms));
    EXPECT_TRUE(grid.due(kStart + 5s));
    EXPECT_EQ(grid.wait(kStart + 5s), 5s);
    EXPECT_TRUE(grid.due(kStart + 17300ms));
    EXPECT_FALSE(grid.due(kStart + 17300ms)); // the same wake-up counts once
    EXPECT_EQ(grid.wait(kStart + 17300ms), 2700ms);
    EXPECT_TRUE(grid.due(kStart + 20s));
}

// Beyond the INT_MAX milliseconds a Qt timer holds (about 24.8 days), and as
// far as the longest period the interval field gives: the wait comes in
// legs, and only the last one ticks.
TEST(ReportGrid, PeriodsLongerThanATimerHoldsWaitInLegs)
{
    for (const Millis period : {Millis(2147484000), Millis(9223372036854000)}) {
        SCOPED_TRACE(period.count());
        pump::ReportGrid grid;
        grid.start(kStart, period);
        Millis now = kStart;
        int legs = 0;
        for (;;) {
            const Millis wait = grid.wait(now);
            ASSERT_GT(wait, 0ms);
            ASSERT_LE(wait, pump::ReportGrid::kLongestWait);
            now += wait;
            ++legs;
            if (grid.due(now))
                break;
            ASSERT_LT(legs, 5'000'000) << "the wait never ends";
        }
        EXPECT_EQ(now - kStart, period);
        EXPECT_GE(legs, 2);
    }
}

TEST(ReportGrid, ACancelledGridHasNothingDue)
{
    pump::ReportGrid grid;
    EXPECT_FALSE(grid.isActive());
    grid.start(kStart, 1s);
    EXPECT_TRUE(grid.isActive());
    grid.cancel();
    EXPECT_FALSE(grid.isActive());
    EXPECT_FALSE(grid.due(kStart + 10s));
    // A new start begins a new grid from its own start.
    grid.start(kStart + 10500ms, 1s);
    EXPECT_FALSE(grid.due(kStart + 11s));
    EXPECT_TRUE(grid.due(kStart + 11500ms));
}

} // namespace
