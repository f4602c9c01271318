/*
 * Reads /metrics from a local port over a blocking socket; no connection, a status other than 200
 * or an unfinished header gives an empty map.
 */
#pragma once

#include <QHostAddress>
#include <QMap>
#include <QString>
#include <QTcpSocket>

namespace pump::test {

// The samples of a Prometheus page: "name{labels}" -> value.
inline QMap<QString, double> scrape(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return {};
    socket.write("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    QByteArray response;
    // The requested close ends this loop; a connection left open would cost a 5 s wait.
    while (socket.waitForReadyRead(5000) || socket.bytesAvailable())
        response += socket.readAll();
    QMap<QString, double> samples;
    const qsizetype body = response.indexOf("\r\n\r\n");
    if (!response.startsWith("HTTP/1.1 200") || body < 0)
        return {};
    for (const QByteArray& line : response.mid(body + 4).split('\n')) {
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        // Label values may hold spaces: `a{b="c d"} 3` splits into `a{b="c d"}` and 3.
        const qsizetype space = line.lastIndexOf(' ');
        samples.insert(QString::fromUtf8(line.left(space)), line.mid(space + 1).toDouble());
    }
    return samples;
}

} // namespace pump::test
