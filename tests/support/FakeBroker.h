#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QList>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>
#include <memory>

namespace pump::test {

// Splits a byte stream into whole MQTT packets (fixed header included); an
// incomplete packet at the end is left out.
inline QList<QByteArray> splitPackets(const QByteArray& stream)
{
    QList<QByteArray> packets;
    qsizetype pos = 0;
    while (pos + 2 <= stream.size()) {
        qsizetype length = 0;
        int shift = 0;
        qsizetype i = pos + 1;
        bool complete = false;
        while (i < stream.size()) {
            const auto byte = static_cast<quint8>(stream.at(i++));
            length |= static_cast<qsizetype>(byte & 0x7F) << shift;
            shift += 7;
            if (!(byte & 0x80)) {
                complete = true;
                break;
            }
        }
        if (!complete || i + length > stream.size())
            break;
        packets << stream.mid(pos, i + length - pos);
        pos = i + length;
    }
    return packets;
}

// A scripted MQTT broker for what a real one will not do: stay silent,
// refuse a subscription, ignore pings, hang up. It answers nothing unless
// told to; `onPacket` sees every whole packet a client sends. It runs on
// Qt's loop, or is polled by a test that drives another loop (poll()).
class FakeBroker
{
public:
    struct Connection
    {
        QTcpSocket* socket = nullptr;
        QByteArray received;
        qsizetype packetsSeen = 0;
        qint64 acceptedAtMs = 0;
        bool closedByPeer = false;
    };

    // Called for each whole packet, with the connection's index.
    std::function<void(FakeBroker&, int connection, const QByteArray& packet)> onPacket;
    // Called when a connection is accepted.
    std::function<void(FakeBroker&, int connection)> onAccept;
    // The time in milliseconds that `acceptedAtMs` is read from: the wall
    // clock since the broker started, unless a test runs on another clock.
    std::function<qint64()> clock;

    FakeBroker()
    {
        m_clock.start();
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                const int index = static_cast<int>(m_connections.size());
                m_connections.push_back(std::make_unique<Connection>());
                Connection& c = *m_connections.back();
                c.socket = socket;
                c.acceptedAtMs = clock ? clock() : m_clock.elapsed();
                QObject::connect(socket, &QTcpSocket::readyRead, [this, index] { read(index); });
                QObject::connect(socket, &QTcpSocket::disconnected,
                                 [this, index] { m_connections[index]->closedByPeer = true; });
                if (onAccept)
                    onAccept(*this, index);
            }
        });
    }

    ~FakeBroker()
    {
        // The sockets are the server's children and outlive the list.
        for (auto& c : m_connections)
            QObject::disconnect(c->socket, nullptr, nullptr, nullptr);
    }

    quint16 port() const { return m_server.serverPort(); }
    int connectionCount() const { return static_cast<int>(m_connections.size()); }
    const Connection& connection(int i) const { return *m_connections.at(i); }
    QList<QByteArray> packets(int i) const { return splitPackets(m_connections.at(i)->received); }

    void send(int i, const QByteArray& bytes)
    {
        m_connections.at(i)->socket->write(bytes);
        m_connections.at(i)->socket->flush();
    }
    void close(int i) { m_connections.at(i)->socket->abort(); }

    // Does what has come in (connections, packets, hang-ups) without waiting
    // for more, for a test whose client runs on a loop other than Qt's.
    static void poll() { QCoreApplication::processEvents(); }

    // Stops accepting: new connections are refused by the kernel.
    void stopListening() { m_server.close(); }

    static QByteArray connack(quint8 code)
    {
        return QByteArray::fromHex("20020000").replace(3, 1, QByteArray(1, char(code)));
    }

private:
    void read(int index)
    {
        Connection& c = *m_connections[index];
        c.received += c.socket->readAll();
        const QList<QByteArray> all = splitPackets(c.received);
        while (c.packetsSeen < all.size()) {
            const QByteArray packet = all.at(c.packetsSeen++);
            if (onPacket)
                onPacket(*this, index, packet);
        }
    }

    QTcpServer m_server;
    QElapsedTimer m_clock;
    std::vector<std::unique_ptr<Connection>> m_connections;
};

} // namespace pump::test
