/*
 * Settings go in through conversion operators, and results come back as Qt types. The broker
 * derives from the plain one, so it can be passed wherever that is expected, while the subscriber
 * holds a plain one as a member.
 */
#pragma once

// The test broker and subscriber of support/Mosquitto.h with Qt's types at
// the edge, for the tests of the window and the program: each call converts
// and forwards, there is one launcher.

#include "support/Mosquitto.h"
#include "support/qt/Wait.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace pump::test::qt {

struct TlsListener
{
    QString certFile;
    QString keyFile;
    QString caFile;
    bool requireCertificate = false;

    // Implicit, so these settings fit wherever the plain ones are asked for; the values follow the
    // target's member order.
    operator pump::test::TlsListener() const
    {
        return {certFile.toStdString(), keyFile.toStdString(), caFile.toStdString(), requireCertificate};
    }
};

struct TlsClient
{
    QString caFile;
    QString certFile;
    QString keyFile;

    operator pump::test::TlsClient() const
    {
        return {caFile.toStdString(), certFile.toStdString(), keyFile.toStdString()};
    }
};

class MosquittoBroker : public pump::test::MosquittoBroker
{
public:
    static inline const QString user = QString::fromLatin1(pump::test::MosquittoBroker::user);
    static inline const QString password = QString::fromLatin1(pump::test::MosquittoBroker::password);

    // No settings stay no settings; given ones pass through TlsListener's conversion operator
    // before the base is constructed.
    explicit MosquittoBroker(const std::optional<TlsListener>& tls = std::nullopt)
        : pump::test::MosquittoBroker(tls ? std::optional<pump::test::TlsListener>(*tls) : std::nullopt)
    {}

    // Hides the base's function of the same name, so the call must be qualified or it would
    // recurse.
    QString logPath() const { return QString::fromStdString(pump::test::MosquittoBroker::logPath()); }
    QString log() const { return QString::fromStdString(pump::test::MosquittoBroker::log()); }
    bool publish(const QString& topic, const QByteArray& payload, bool retain = false) const
    {
        return pump::test::MosquittoBroker::publish(topic.toStdString(), payload.toStdString(), retain);
    }
};

class Subscriber
{
public:
    // Takes the base type, so a broker of either namespace will do.
    Subscriber(const pump::test::MosquittoBroker& broker, const QString& topic,
               const std::optional<TlsClient>& tls = std::nullopt)
        : m_subscriber(broker, topic.toStdString(), tls ? std::optional<pump::test::TlsClient>(*tls) : std::nullopt)
    {}

    QList<QByteArray> payloads()
    {
        QList<QByteArray> out;
        for (const std::string& line : m_subscriber.payloads())
            out << QByteArray::fromStdString(line);
        return out;
    }

private:
    pump::test::Subscriber m_subscriber;
};

} // namespace pump::test::qt
