#include "telemetry/Reporting.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <chrono>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// reportPeriod

struct PeriodCase
{
    const char16_t* text;
    std::chrono::milliseconds expected;
};

void PrintTo(const PeriodCase& c, std::ostream* os)
{
    *os << '"' << QString::fromUtf16(c.text).toStdString() << '"';
}

class ReportPeriod : public ::testing::TestWithParam<PeriodCase>
{
};

TEST_P(ReportPeriod, FromIntervalText)
{
    EXPECT_EQ(pump::reportPeriod(QString::fromUtf16(GetParam().text)).count(),
              GetParam().expected.count());
}

INSTANTIATE_TEST_SUITE_P(
    Readable, ReportPeriod,
    ::testing::ValuesIn(std::vector<PeriodCase>{
        {u"5", 5s},
        {u"1", 1s},
        {u" 10 ", 10s},
        {u"\u300010\uFEFF", 10s},
        {u"+10", 10s},
        {u"0x0A", 10s},
        {u"0X0a", 10s},
        {u"007", 7s},
        {u"0x1000000000000000A", 10s}, // hexadecimal wraps modulo 2^64
        {u"2147483", 2147483s},        // the longest period an int of milliseconds holds
        {u"2147484", 2147484s},        // longer ones too: the timer waits in legs
        {u"31536000", 31536000s},      // a year
        {u"9223372036854", 9223372036854s}, // the longest whose microseconds fit 64 bits
    }));

// Everything that is not a usable positive period gives the default 5 s.
INSTANTIATE_TEST_SUITE_P(
    Fallback, ReportPeriod,
    ::testing::ValuesIn(std::vector<PeriodCase>{
        {u"", 5s},
        {u"   ", 5s},
        {u"abc", 5s},
        {u"2.5", 5s},
        {u"1e1", 5s},
        {u"10s", 5s},
        {u"1 0", 5s},
        {u"0x", 5s},
        {u"0", 5s},
        {u"-0", 5s},
        {u"-3", 5s},
        {u"-0x10", 5s},
        {u"9223372036854775808", 5s},  // does not fit 64 bits
        {u"0x8000000000000000", 5s},   // reads negative
        {u"0xFFFFFFFFFFFFFFFF", 5s},   // reads -1
        {u"9223372036854775807", 5s},  // microseconds overflow
        {u"9223372036855", 5s},        // microseconds overflow by a little
    }));

// ---------------------------------------------------------------------------
// pushReport

QStringList pushNumbered(int count)
{
    QStringList history;
    for (int i = 1; i <= count; ++i)
        pump::pushReport(history, QStringLiteral("r%1").arg(i));
    return history;
}

TEST(PushReport, KeepsTheFiftyNewestNewestFirst)
{
    QStringList history = pushNumbered(60);
    ASSERT_EQ(history.size(), 50);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(history[i], QStringLiteral("r%1").arg(60 - i));

    pump::pushReport(history, QStringLiteral("r61"));
    ASSERT_EQ(history.size(), 50);
    EXPECT_EQ(history.front(), "r61");
    EXPECT_EQ(history.back(), "r12");
}

TEST(PushReport, DropsNothingUpToTheLimit)
{
    QStringList history = pushNumbered(49);
    pump::pushReport(history, QStringLiteral("r50"));
    ASSERT_EQ(history.size(), 50);
    EXPECT_EQ(history.front(), "r50");
    EXPECT_EQ(history.back(), "r1");
}

TEST(PushReport, KeepsEntriesOfEarlierSessions)
{
    // A history filled before a reconnect: new records go in front of it.
    QStringList history{QStringLiteral("old2"), QStringLiteral("old1")};
    pump::pushReport(history, QStringLiteral("new1"));
    EXPECT_EQ(history, (QStringList{"new1", "old2", "old1"}));
}

// ---------------------------------------------------------------------------
// nextTick

struct TickCase
{
    const char* name;
    Clock::duration now;      // since the start
    Clock::duration expected; // since the start
};

void PrintTo(const TickCase& c, std::ostream* os)
{
    *os << c.name;
}

class NextTick : public ::testing::TestWithParam<TickCase>
{
};

TEST_P(NextTick, StaysOnTheGrid)
{
    const Clock::time_point start = Clock::time_point() + 1000h;
    EXPECT_EQ((pump::nextTick(start, 5000ms, start + GetParam().now) - start).count(),
              Clock::duration(GetParam().expected).count());
}

INSTANTIATE_TEST_SUITE_P(
    Grid, NextTick,
    ::testing::ValuesIn(std::vector<TickCase>{
        {"at the start", 0s, 5s},
        {"before the start", -3s, 5s},
        {"just before the first tick", 4999ms, 5s},
        {"a nanosecond before the first tick", 5s - 1ns, 5s},
        {"exactly on the first tick", 5s, 10s},
        {"just after the first tick", 5001ms, 10s},
        {"late by two missed ticks", 12s, 15s},
        {"late by almost a period", 14999ms, 15s},
        {"a day late", 86400s + 1ms, 86405s},
    }));

TEST(NextTickSchedule, ALateTickDoesNotShiftTheGrid)
{
    // Ticks handled at 5 s, then the loop is busy until 17.3 s: the missed
    // ticks at 10 s and 15 s become one late tick, and the next is at 20 s.
    const Clock::time_point start = Clock::time_point() + 1000h;
    const Clock::time_point first = pump::nextTick(start, 5000ms, start);
    EXPECT_EQ(first - start, 5s);
    const Clock::time_point afterFirst = pump::nextTick(start, 5000ms, first);
    EXPECT_EQ(afterFirst - start, 10s);
    const Clock::time_point afterLate = pump::nextTick(start, 5000ms, start + 17300ms);
    EXPECT_EQ(afterLate - start, 20s);
}

} // namespace
