#pragma once

#include <QString>
#include <QStringList>

namespace pump::test {

inline const QString kReportedPrefix = QStringLiteral("📤 上报状态: ");

// The record texts of the "📤 上报状态: " lines, in order.
inline QStringList reportedRecords(const QStringList& consoleLines)
{
    QStringList out;
    for (const QString& line : consoleLines) {
        if (line.startsWith(kReportedPrefix))
            out << line.mid(kReportedPrefix.size());
    }
    return out;
}

} // namespace pump::test
