#include "gui/ReportHistoryModel.h"

#include <algorithm>

void ReportHistoryModel::setRecords(const QStringList& records)
{
    const auto oldSize = m_records.size();
    const auto newSize = records.size();

    // The smallest number of new rows at the head such that the rest of the
    // new list is the old list's head. There always is one: with every row
    // new, the kept part is empty.
    qsizetype added = 0;
    for (; added < newSize; ++added) {
        const qsizetype kept = newSize - added;
        if (kept <= oldSize && std::equal(records.cbegin() + added, records.cend(), m_records.cbegin()))
            break;
    }
    const qsizetype kept = newSize - added;

    if (kept < oldSize) {
        beginRemoveRows({}, int(kept), int(oldSize - 1));
        m_records.erase(m_records.begin() + kept, m_records.end());
        endRemoveRows();
    }
    if (added > 0) {
        beginInsertRows({}, 0, int(added - 1));
        for (qsizetype i = added - 1; i >= 0; --i)
            m_records.prepend(records.at(i));
        endInsertRows();
    }
}

int ReportHistoryModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_records.size());
}

QVariant ReportHistoryModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.parent().isValid() || index.row() >= m_records.size())
        return {};
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole || role == Qt::AccessibleTextRole)
        return m_records.at(index.row());
    return {};
}
