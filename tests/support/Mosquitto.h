#pragma once

#include "support/Wait.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <memory>
#include <stdexcept>

namespace pump::test {

// A port that was free a moment ago on 127.0.0.1.
inline quint16 freeLoopbackPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("no free loopback port");
    return probe.serverPort();
}

inline bool canConnect(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    const bool ok = socket.waitForConnected(200);
    socket.abort();
    return ok;
}

// A real mosquitto broker on a free loopback port, with one account
// (user "pump", password "s3cretPassw0rdXYZ123"), logging everything to a
// file the tests can read. Stopped (by its pid, through QProcess) when the
// object goes away.
class MosquittoBroker
{
public:
    static inline const QString user = QStringLiteral("pump");
    static inline const QString password = QStringLiteral("s3cretPassw0rdXYZ123");

    MosquittoBroker()
    {
        if (!m_dir.isValid())
            throw std::runtime_error("no temporary directory");
        const QString passwd = m_dir.filePath(QStringLiteral("passwd"));
        if (QProcess::execute(QStringLiteral("mosquitto_passwd"),
                              {QStringLiteral("-b"), QStringLiteral("-c"), passwd, user, password}) != 0)
            throw std::runtime_error("mosquitto_passwd failed");
        // The port was free when probed; another test may take it before the
        // broker binds it, so a broker that dies at once gets another port.
        for (int attempt = 1;; ++attempt) {
            m_port = freeLoopbackPort();
            writeConfig(passwd);
            try {
                start();
                return;
            } catch (const std::runtime_error&) {
                if (attempt == 3)
                    throw;
            }
        }
    }

    ~MosquittoBroker() { stop(); }

    void writeConfig(const QString& passwd)
    {
        QFile conf(m_dir.filePath(QStringLiteral("mosquitto.conf")));
        conf.open(QIODevice::WriteOnly);
        conf.write(QStringLiteral("listener %1 127.0.0.1\n"
                                  "allow_anonymous false\n"
                                  "password_file %2\n"
                                  "persistence false\n"
                                  "max_connections -1\n"
                                  // As root, mosquitto would switch to its own user, which
                                  // cannot read this private directory.
                                  "user root\n"
                                  "log_dest file %3\n"
                                  "log_type all\n"
                                  "connection_messages true\n")
                       .arg(m_port)
                       .arg(passwd, logPath())
                       .toUtf8());
        conf.close();
    }

    void start()
    {
        m_process = std::make_unique<QProcess>();
        m_process->setProgram(QStringLiteral("mosquitto"));
        m_process->setArguments({QStringLiteral("-c"), m_dir.filePath(QStringLiteral("mosquitto.conf"))});
        m_process->setStandardOutputFile(QProcess::nullDevice());
        m_process->setStandardErrorFile(m_dir.filePath(QStringLiteral("stderr.log")));
        m_process->start();
        if (!m_process->waitForStarted(5000))
            throw std::runtime_error("mosquitto did not start (is it installed?)");
        if (!waitUntil([this] { return m_process->state() != QProcess::Running || canConnect(m_port); },
                       std::chrono::seconds(10)) ||
            m_process->state() != QProcess::Running)
            throw std::runtime_error("mosquitto does not listen");
    }

    void stop()
    {
        if (!m_process)
            return;
        m_process->terminate();
        if (!m_process->waitForFinished(5000)) {
            m_process->kill();
            m_process->waitForFinished(5000);
        }
        m_process.reset();
    }

    quint16 port() const { return m_port; }
    QString logPath() const { return m_dir.filePath(QStringLiteral("mosquitto.log")); }

    QString log() const
    {
        QFile file(logPath());
        file.open(QIODevice::ReadOnly);
        return QString::fromUtf8(file.readAll());
    }

    // Runs mosquitto_pub against this broker; `payload` goes through stdin so
    // that any bytes (invalid UTF-8, empty) can be sent.
    bool publish(const QString& topic, const QByteArray& payload, bool retain = false) const
    {
        QStringList args{QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                         QString::number(m_port), QStringLiteral("-u"), user, QStringLiteral("-P"), password,
                         QStringLiteral("-t"), topic, QStringLiteral("-s")};
        if (payload.isEmpty()) {
            args.removeLast();
            args << QStringLiteral("-n");
        }
        if (retain)
            args << QStringLiteral("-r");
        QProcess pub;
        pub.start(QStringLiteral("mosquitto_pub"), args);
        pub.write(payload);
        pub.closeWriteChannel();
        return pub.waitForFinished(10000) && pub.exitStatus() == QProcess::NormalExit && pub.exitCode() == 0;
    }

private:
    QTemporaryDir m_dir;
    quint16 m_port = 0;
    std::unique_ptr<QProcess> m_process;
};

// mosquitto_sub on one topic filter, collecting each message as one line:
// the topic, a blank, the payload.
class Subscriber
{
public:
    Subscriber(const MosquittoBroker& broker, const QString& topic)
    {
        // Line-buffered, or the debug lines that say the subscription is live
        // would sit in a pipe buffer.
        m_process.setProgram(QStringLiteral("stdbuf"));
        m_process.setArguments({QStringLiteral("-oL"), QStringLiteral("mosquitto_sub"), QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                                QString::number(broker.port()), QStringLiteral("-u"), MosquittoBroker::user,
                                QStringLiteral("-P"), MosquittoBroker::password, QStringLiteral("-t"), topic,
                                QStringLiteral("-V"), QStringLiteral("mqttv311"), QStringLiteral("-d"),
                                QStringLiteral("-v")});
        m_process.start();
        m_process.waitForStarted(5000);
        // -d prints "Client ... received SUBACK" once the subscription is live.
        waitUntil([this] {
            m_debug += m_process.readAllStandardOutput();
            return m_debug.contains("SUBACK");
        });
    }

    ~Subscriber()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(3000))
            m_process.kill();
        m_process.waitForFinished(3000);
    }

    // Message lines received so far (debug lines filtered out).
    QList<QByteArray> payloads()
    {
        m_debug += m_process.readAllStandardOutput();
        return linesAfterSuback();
    }

private:
    QList<QByteArray> linesAfterSuback() const
    {
        QList<QByteArray> out;
        for (const QByteArray& line : m_debug.split('\n')) {
            if (line.isEmpty() || line.startsWith("Client ") || line.startsWith("Subscribed (mid"))
                continue;
            out << line;
        }
        return out;
    }

    QProcess m_process;
    QByteArray m_debug;
};

} // namespace pump::test
