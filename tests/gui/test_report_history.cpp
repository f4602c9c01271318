// The window's history of records: the newest first, at most fifty.

#include "gui/PumpSimulatorState.h"

#include <gtest/gtest.h>

#include <QStringList>

namespace {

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

} // namespace
