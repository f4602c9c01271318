#pragma once

// The scripted broker of support/FakeBroker.h with Qt's types at the edge,
// for the tests of the window and the program: each call converts and
// forwards, there is one scripted broker. It accepts and reads whenever a
// test waits on Qt's loop (support/qt/Wait.h).

#include "support/FakeBroker.h"
#include "support/qt/Wait.h"

#include <QByteArray>
#include <QList>

#include <functional>

namespace pump::test::qt {

class FakeBroker
{
public:
    using Connection = pump::test::FakeBroker::Connection;

    std::function<void(FakeBroker&, int connection, const QByteArray& packet)> onPacket;
    std::function<void(FakeBroker&, int connection)> onAccept;

    FakeBroker()
    {
        m_broker.onPacket = [this](pump::test::FakeBroker&, int c, const std::string& packet) {
            if (onPacket)
                onPacket(*this, c, QByteArray::fromStdString(packet));
        };
        m_broker.onAccept = [this](pump::test::FakeBroker&, int c) {
            if (onAccept)
                onAccept(*this, c);
        };
    }

    quint16 port() const { return m_broker.port(); }
    int connectionCount() const { return m_broker.connectionCount(); }
    const Connection& connection(int i) const { return m_broker.connection(i); }
    QList<QByteArray> packets(int i) const
    {
        QList<QByteArray> out;
        for (const std::string& packet : m_broker.packets(i))
            out << QByteArray::fromStdString(packet);
        return out;
    }

    void send(int i, const QByteArray& bytes) { m_broker.send(i, bytes.toStdString()); }
    void close(int i) { m_broker.close(i); }
    void stopListening() { m_broker.stopListening(); }

    static QByteArray connack(quint8 code) { return QByteArray::fromStdString(pump::test::FakeBroker::connack(code)); }

private:
    pump::test::FakeBroker m_broker;
};

} // namespace pump::test::qt
