// The report timer on Qt's loop keeps a fixed grid.

#include "support/Wait.h"
#include "gui/ReportTimer.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;

namespace {

TEST(ReportTimer, ALateTickRunsOnceAndTheGridStays)
{
    QElapsedTimer clock;
    QList<qint64> ticks;
    clock.start();
    pump::ReportTimer timer(100ms, [&] {
        ticks << clock.elapsed();
        if (ticks.size() == 1)
            std::this_thread::sleep_for(350ms); // the loop is busy for three and a half periods
    });
    ASSERT_TRUE(pump::test::waitUntil([&] { return ticks.size() >= 4; }, 5s));
    timer.cancel();
    // The ticks that fell due meanwhile are not made up: one late tick, then
    // the next points of the same grid.
    EXPECT_GE(ticks[1], 400);
    EXPECT_GE(ticks[2] - ticks[1], 20);
    EXPECT_GE(ticks[3] - ticks[2], 90);
    EXPECT_LT(ticks[2] % 100, 30);
    EXPECT_LT(ticks[3] % 100, 30);
}

// Beyond the INT_MAX milliseconds a QTimer holds (about 24.8 days), and as
// far as the longest period the interval field gives: armed, and quiet.
TEST(ReportTimer, PeriodsLongerThanAQTimerHoldsStayArmed)
{
    for (const std::chrono::milliseconds period :
         {std::chrono::milliseconds(2147484000), std::chrono::milliseconds(9223372036854000)}) {
        SCOPED_TRACE(period.count());
        int ticks = 0;
        pump::ReportTimer timer(period, [&] { ++ticks; });
        pump::test::runFor(100ms);
        EXPECT_TRUE(timer.isArmed());
        EXPECT_EQ(ticks, 0);
    }
}

TEST(ReportTimer, ACancelledTimerStaysQuietEvenWhenCancelledFromItsTick)
{
    int ticks = 0;
    pump::ReportTimer* self = nullptr;
    pump::ReportTimer timer(10ms, [&] {
        ++ticks;
        self->cancel();
    });
    self = &timer;
    pump::test::runFor(100ms);
    EXPECT_EQ(ticks, 1);
    EXPECT_FALSE(timer.isActive());
}

} // namespace
