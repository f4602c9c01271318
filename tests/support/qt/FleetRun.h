#pragma once

#include "support/qt/ProgramRun.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <functional>

namespace pump::test {

// One run of `pump-simulator --fleet ...`, started at once, with its JSON
// stats lines at hand (run it with --stats-format json).
class FleetRun : public ProgramRun
{
public:
    FleetRun(quint16 port, const QStringList& arguments)
        : ProgramRun(port, QStringList{QStringLiteral("--fleet")} + arguments)
    {
        start();
    }

    // The stats lines (JSON) so far.
    QList<QJsonObject> stats()
    {
        QList<QJsonObject> out;
        for (const QString& line : lines()) {
            if (line.startsWith(u'{'))
                out << QJsonDocument::fromJson(line.toUtf8()).object();
        }
        return out;
    }
    QJsonObject lastStats()
    {
        const QList<QJsonObject> all = stats();
        return all.isEmpty() ? QJsonObject{} : all.last();
    }
    bool waitForStats(const std::function<bool(const QJsonObject&)>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30))
    {
        return waitUntil([&] { return condition(lastStats()); }, timeout);
    }
};

// How many pumps ended their session with DISCONNECT, as the broker logged it.
inline int cleanDisconnects(const QString& brokerLog)
{
    static const QRegularExpression clean(QStringLiteral("Client hydrant_client_\\S+ disconnected\\."));
    return int(brokerLog.count(clean));
}

} // namespace pump::test
