#pragma once

#include "support/Wait.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <memory>
#include <optional>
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

// Whether something listens on the port; `from` gets the local port of the
// connection that found out.
inline bool canConnect(quint16 port, quint16* from = nullptr)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    const bool ok = socket.waitForConnected(200);
    if (ok && from)
        *from = socket.localPort();
    socket.abort();
    return ok;
}

// A TLS listener of a test broker, beside its plain one.
struct TlsListener
{
    QString certFile; // the broker's certificate and key (PEM)
    QString keyFile;
    QString caFile; // what client certificates must chain to
    bool requireCertificate = false;
};

// What a TLS client of a test broker (mosquitto_sub) presents.
struct TlsClient
{
    QString caFile;
    QString certFile; // optional, with its key
    QString keyFile;
};

// A real mosquitto broker on a free loopback port, with one account
// (user "pump", password "s3cretPassw0rdXYZ123"), logging everything to a
// file the tests can read; with a TLS listener on a second port if asked.
// Stopped (by its pid, through QProcess) when the object goes away.
class MosquittoBroker
{
public:
    static inline const QString user = QStringLiteral("pump");
    static inline const QString password = QStringLiteral("s3cretPassw0rdXYZ123");

    explicit MosquittoBroker(std::optional<TlsListener> tls = std::nullopt) : m_tls(std::move(tls))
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
            if (m_tls) {
                do
                    m_tlsPort = freeLoopbackPort();
                while (m_tlsPort == m_port);
            }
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
        // Listener options follow their listener line.
        if (m_tls)
            conf.write(QStringLiteral("listener %1 127.0.0.1\n"
                                      "certfile %2\n"
                                      "keyfile %3\n"
                                      "cafile %4\n"
                                      "require_certificate %5\n")
                           .arg(m_tlsPort)
                           .arg(m_tls->certFile, m_tls->keyFile, m_tls->caFile,
                                m_tls->requireCertificate ? QStringLiteral("true") : QStringLiteral("false"))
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
        const auto probe = [this](quint16 port) {
            quint16 from = 0;
            const bool up = canConnect(port, &from);
            if (up)
                m_probes << qMakePair(from, port);
            return up;
        };
        if (!waitUntil(
                [&] {
                    return m_process->state() != QProcess::Running || (probe(m_port) && (!m_tls || probe(m_tlsPort)));
                },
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
    quint16 tlsPort() const { return m_tlsPort; }
    // How many connections the broker has logged as new so far, besides
    // those that checked whether it listens. mosquitto logs a TLS connection
    // when it takes it, a plain one when its first bytes arrive.
    int connectionsAccepted() const
    {
        static const QRegularExpression line(QStringLiteral("New connection from [^ ]+:(\\d+) on port (\\d+)"));
        // One logged line per probe is the probe's: a later connection may
        // come from the same local port again once the probe has gone.
        QList<QPair<quint16, quint16>> probes = m_probes;
        int count = 0;
        for (auto it = line.globalMatch(log()); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            if (!probes.removeOne(qMakePair(m.captured(1).toUShort(), m.captured(2).toUShort())))
                ++count;
        }
        return count;
    }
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
        QStringList args{QStringLiteral("-h"), QStringLiteral("127.0.0.1"),
                         QStringLiteral("-p"), QString::number(m_port),
                         QStringLiteral("-u"), user,
                         QStringLiteral("-P"), password,
                         QStringLiteral("-t"), topic,
                         QStringLiteral("-s")};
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
    std::optional<TlsListener> m_tls;
    QList<QPair<quint16, quint16>> m_probes; // local port, listener port
    quint16 m_port = 0;
    quint16 m_tlsPort = 0;
    std::unique_ptr<QProcess> m_process;
};

// mosquitto_sub on one topic filter, collecting each message as one line:
// the topic, a blank, the payload. Over the broker's TLS listener when given
// what to present there.
class Subscriber
{
public:
    Subscriber(const MosquittoBroker& broker, const QString& topic, const std::optional<TlsClient>& tls = std::nullopt)
    {
        // Line-buffered, or the debug lines that say the subscription is live
        // would sit in a pipe buffer.
        m_process.setProgram(QStringLiteral("stdbuf"));
        QStringList arguments{QStringLiteral("-oL"), QStringLiteral("mosquitto_sub"),
                              QStringLiteral("-h"),  QStringLiteral("127.0.0.1"),
                              QStringLiteral("-p"),  QString::number(tls ? broker.tlsPort() : broker.port()),
                              QStringLiteral("-u"),  MosquittoBroker::user,
                              QStringLiteral("-P"),  MosquittoBroker::password,
                              QStringLiteral("-t"),  topic,
                              QStringLiteral("-V"),  QStringLiteral("mqttv311"),
                              QStringLiteral("-d"),  QStringLiteral("-v")};
        if (tls) {
            arguments << QStringLiteral("--cafile") << tls->caFile;
            if (!tls->certFile.isEmpty())
                arguments << QStringLiteral("--cert") << tls->certFile << QStringLiteral("--key") << tls->keyFile;
        }
        m_process.setArguments(arguments);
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
