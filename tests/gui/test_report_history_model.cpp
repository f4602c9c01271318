// The history list's model tells the view what changed, row by row: a reset
// would make the view measure every card again and lose its scroll offset.

#include "gui/ReportHistoryModel.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

QStringList records(int first, int last) // newest first: "r<last>" ... "r<first>"
{
    QStringList out;
    for (int i = last; i >= first; --i)
        out << QStringLiteral("r%1").arg(i);
    return out;
}

TEST(ReportHistoryModel, SnapshotsBecomeRowInsertsAndRemovesNeverAReset)
{
    struct Change
    {
        QStringList before;
        QStringList after;
        QList<QPair<int, int>> removed; // first, last
        QList<QPair<int, int>> inserted;
    };
    const Change changes[] = {
        {{}, records(1, 1), {}, {{0, 0}}},                      // the first record
        {records(1, 3), records(1, 4), {}, {{0, 0}}},           // one more at the head
        {records(1, 50), records(2, 51), {{49, 49}}, {{0, 0}}}, // full: the oldest goes
        {records(1, 50), records(4, 53), {{47, 49}}, {{0, 2}}}, // three between two frames
        {records(1, 5), records(1, 5), {}, {}},                 // nothing new
        {records(1, 5), records(11, 13), {{0, 4}}, {{0, 2}}},   // nothing in common
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.after.join(u',').toStdString());
        ReportHistoryModel model;
        model.setRecords(c.before);
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
        model.setRecords(c.after);
        EXPECT_EQ(reset.count(), 0);
        QList<QPair<int, int>> removedRanges, insertedRanges;
        for (const auto& args : removed)
            removedRanges << qMakePair(args.at(1).toInt(), args.at(2).toInt());
        for (const auto& args : inserted)
            insertedRanges << qMakePair(args.at(1).toInt(), args.at(2).toInt());
        EXPECT_EQ(removedRanges, c.removed);
        EXPECT_EQ(insertedRanges, c.inserted);
        EXPECT_EQ(model.records(), c.after);
        ASSERT_EQ(model.rowCount(), c.after.size());
        for (int row = 0; row < model.rowCount(); ++row)
            EXPECT_EQ(model.data(model.index(row)).toString(), c.after.at(row));
    }
}

} // namespace
