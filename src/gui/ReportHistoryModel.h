#pragma once

#include <QAbstractListModel>
#include <QStringList>

// The report history as the list view sees it: a snapshot of the state's
// history taken at the last rebuild. Rows are handed out on demand, so the
// view only ever asks for the ones it lays out or paints.
class ReportHistoryModel : public QAbstractListModel
{
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;

    // Takes a new snapshot and tells the view only what changed: a report
    // arrives at the head and the oldest may drop off the tail, so those
    // become row insertions and removals. The view then measures only the
    // new rows and its scroll offset is never disturbed by a transient
    // empty model, as it could be with a reset.
    void setRecords(const QStringList& records);
    const QStringList& records() const { return m_records; }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

private:
    QStringList m_records;
};
