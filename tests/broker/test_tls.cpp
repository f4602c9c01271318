// TLS below the session: how renewed files are read, and how a session
// resumes its last TLS session, against a real mosquitto with certificates
// made for the test run, on the manual loop (the clock stays; only the
// network moves).

#include "broker/Session.h"
#include "broker/Tls.h"
#include "loop/manual/ManualEventLoop.h"
#include "support/qt/Certificates.h"
#include "support/qt/Mosquitto.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using pump::loop::ManualEventLoop;
using pump::mqtt::ConnectSettings;
using pump::mqtt::Session;
using pump::mqtt::SessionLoop;
using pump::mqtt::TlsSettings;
using pump::mqtt::tls::FileRole;
using pump::test::qt::certs;
using pump::test::qt::MosquittoBroker;
using pump::test::qt::serverListener;
using namespace std::chrono_literals;

namespace {

std::string local(const QString& path)
{
    return path.toStdString();
}

void copyFile(const QString& from, const QString& to)
{
    std::filesystem::copy_file(local(from), local(to), std::filesystem::copy_options::overwrite_existing);
}

// Opens a FIFO for writing over and over while it lives, so that a reader
// that waits for a writer (opening the FIFO the blocking way) is set free
// and reads an empty file, instead of hanging the test.
class FifoWriter
{
public:
    explicit FifoWriter(std::string path)
        : m_thread([this, path = std::move(path)] {
              while (!m_stop) {
                  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                  if (fd >= 0)
                      ::close(fd);
                  std::this_thread::sleep_for(5ms);
              }
          })
    {}
    ~FifoWriter()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A file that served a context is replaced by one that cannot be read
// again safely: the next connect fails with a reason that names the file
// and what it has become, without reading from it (a FIFO would wait for a
// writer, a device would never end), and start-up's check says the same.
TEST(TlsFiles, AFileReplacedByWhatCannotBeReadAgainFailsTheConnect)
{
    struct Case
    {
        const char* name;
        FileRole role;
        std::string becomes; // fifo, device, folder, large
        std::string reason;
    };
    const Case cases[] = {
        {"CA file, a FIFO", FileRole::Ca, "fifo", "it is a FIFO, not a regular file"},
        {"certificate file, a FIFO", FileRole::Certificate, "fifo", "it is a FIFO, not a regular file"},
        {"key file, a FIFO", FileRole::Key, "fifo", "it is a FIFO, not a regular file"},
        {"CA file, a device", FileRole::Ca, "device", "it is a device, not a regular file"},
        {"CA file, a folder", FileRole::Ca, "folder", "it is a folder, not a regular file"},
        {"CA file, too large", FileRole::Ca, "large", "it is larger than 4 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        TlsSettings settings;
        settings.enabled = true;
        settings.caFile = local(dir.filePath(QStringLiteral("ca.pem")));
        settings.certFile = local(dir.filePath(QStringLiteral("client.crt")));
        settings.keyFile = local(dir.filePath(QStringLiteral("client.key")));
        copyFile(certs().ca(), QString::fromStdString(settings.caFile));
        copyFile(certs().clientCert(), QString::fromStdString(settings.certFile));
        copyFile(certs().clientKey(), QString::fromStdString(settings.keyFile));
        pump::mqtt::tls::ContextCache contexts;
        ASSERT_TRUE(contexts.context("localhost", settings)) << "the files as they were";

        const std::string& path = c.role == FileRole::Ca            ? settings.caFile
                                  : c.role == FileRole::Certificate ? settings.certFile
                                                                    : settings.keyFile;
        std::filesystem::remove(path);
        if (c.becomes == "fifo") {
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        } else if (c.becomes == "device") {
            std::filesystem::create_symlink("/dev/zero", path);
        } else if (c.becomes == "folder") {
            std::filesystem::create_directory(path);
        } else {
            std::ofstream(path).close();
            std::filesystem::resize_file(path, pump::mqtt::tls::kMaxFileBytes + 1);
        }
        std::optional<FifoWriter> writer;
        if (c.becomes == "fifo")
            writer.emplace(path);

        const pump::Expected<void*> renewed = contexts.context("localhost", settings);
        ASSERT_FALSE(renewed);
        EXPECT_NE(renewed.error().find("\"" + path + "\": " + c.reason), std::string::npos) << renewed.error();
        const auto checked = pump::mqtt::tls::checkFiles(settings);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().role, c.role);
        EXPECT_NE(checked.error().reason.find(c.reason), std::string::npos) << checked.error().reason;
    }
}

struct Observer : pump::mqtt::SessionObserver
{
    void onSessionConnected() override { events.push_back("connected"); }
    void onConnectFailed(const std::string& error) override { events.push_back("failed: " + error); }
    void onSessionEnded(bool) override { events.push_back("ended"); }
    void onSubscribed(const std::string&, bool) override {}
    void onMessage(const pump::mqtt::Message&) override {}
    void onTlsHandshake(bool resumed) override { events.push_back(resumed ? "resumed" : "full"); }

    std::vector<std::string> take() { return std::exchange(events, {}); }

    std::vector<std::string> events;
};

// A session on the manual loop against a real broker's TLS listener, with
// its own copy of the CA file.
class TlsResumption : public ::testing::Test
{
protected:
    void start(MosquittoBroker& broker)
    {
        copyFile(certs().ca(), caFile());
        settings.host = "127.0.0.1";
        settings.port = broker.tlsPort();
        settings.user = local(MosquittoBroker::user);
        settings.password = local(MosquittoBroker::password);
        settings.tls.enabled = true;
        settings.tls.caFile = local(caFile());
        session = std::make_unique<Session>(sessions, settings, "hydrant_client_tls", observer);
    }

    QString caFile() const { return dir.filePath(QStringLiteral("ca.pem")); }

    // One connect, run until it has ended either way; what it reported.
    std::vector<std::string> connect()
    {
        session->connect();
        runWhile([this] { return session->state() == pump::mqtt::State::Connecting; });
        return observer.take();
    }

    // Lets the session and the network (Qt's sockets too) move while
    // `condition` holds; the clock stays.
    void runWhile(const std::function<bool()>& condition)
    {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (condition() && std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents();
            loop.poll(1ms);
            loop.advance(0ms);
        }
    }

    void disconnect()
    {
        session->disconnect();
        observer.take();
    }

    QTemporaryDir dir;
    ManualEventLoop loop;
    SessionLoop sessions{loop};
    ConnectSettings settings;
    Observer observer;
    std::unique_ptr<Session> session;
};

// What an OpenSSL configuration file does to the broker started while it is
// in force (mosquitto has no setting for it).
class BrokerOpenSslConfig
{
public:
    BrokerOpenSslConfig(const QTemporaryDir& dir, const QByteArray& settings)
    {
        if (settings.isEmpty())
            return;
        const QString path = dir.filePath(QStringLiteral("broker-openssl.cnf"));
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write("openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = tls\n[tls]\n" + settings);
        file.close();
        qputenv("OPENSSL_CONF", path.toLocal8Bit());
        m_set = true;
    }
    ~BrokerOpenSslConfig()
    {
        if (m_set)
            qunsetenv("OPENSSL_CONF");
    }

private:
    bool m_set = false;
};

// The TLS version a broker's TLS listener settles on with OpenSSL's own
// client.
QString negotiatedVersion(const MosquittoBroker& broker)
{
    QProcess client;
    client.start(QStringLiteral("openssl"), {QStringLiteral("s_client"), QStringLiteral("-connect"),
                                             QStringLiteral("127.0.0.1:%1").arg(broker.tlsPort()),
                                             QStringLiteral("-brief"), QStringLiteral("-CAfile"), certs().ca()});
    client.closeWriteChannel();
    client.waitForFinished(10000);
    const QString out = QString::fromUtf8(client.readAllStandardError() + client.readAllStandardOutput());
    const qsizetype at = out.indexOf(QStringLiteral("Protocol version: "));
    return at < 0 ? out : out.mid(at + 18).section(u'\n', 0, 0).trimmed();
}

// The first connection makes a full handshake; every reconnect resumes the
// session of the connection before it, with TLS 1.3 tickets and with TLS
// 1.2 session ids alike. A broker that no longer knows the session (here:
// restarted, with new ticket keys and an empty session cache) gets a full
// handshake, and the connect goes through.
TEST_F(TlsResumption, EachReconnectResumesTheSessionOfTheLastConnection)
{
    struct Case
    {
        const char* name;
        QByteArray brokerConfig;
        QString version;
    };
    for (const Case& c : {Case{"TLS 1.3, tickets", "", QStringLiteral("TLSv1.3")},
                          Case{"TLS 1.2, session ids", "MaxProtocol = TLSv1.2\nOptions = -SessionTicket\n",
                               QStringLiteral("TLSv1.2")}}) {
        SCOPED_TRACE(c.name);
        std::optional<MosquittoBroker> broker;
        {
            const BrokerOpenSslConfig config(dir, c.brokerConfig);
            broker.emplace(serverListener());
        }
        ASSERT_EQ(negotiatedVersion(*broker), c.version);
        start(*broker);
        EXPECT_EQ(connect(), (std::vector<std::string>{"full", "connected"}));
        for (int again = 0; again < 2; ++again) {
            disconnect();
            EXPECT_EQ(connect(), (std::vector<std::string>{"resumed", "connected"}));
        }
        disconnect();
        broker->stop();
        {
            const BrokerOpenSslConfig config(dir, c.brokerConfig);
            broker->start();
        }
        EXPECT_EQ(connect(), (std::vector<std::string>{"full", "connected"}));
        disconnect();
        session.reset();
    }
}

// Passes bytes between clients and a broker, and can cut every connection
// the way a proxy or the network does: the client sees the end of the
// stream, without TLS's close_notify.
class Relay
{
public:
    explicit Relay(quint16 brokerPort) : m_brokerPort(brokerPort)
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* client = m_server.nextPendingConnection()) {
                auto* broker = new QTcpSocket(client);
                broker->connectToHost(QHostAddress::LocalHost, m_brokerPort);
                QObject::connect(client, &QTcpSocket::readyRead, broker, [client, broker] {
                    broker->waitForConnected(5000);
                    broker->write(client->readAll());
                });
                QObject::connect(broker, &QTcpSocket::readyRead, client,
                                 [client, broker] { client->write(broker->readAll()); });
                m_clients.push_back(client);
            }
        });
    }

    quint16 port() const { return m_server.serverPort(); }

    void cutAll()
    {
        for (QTcpSocket* client : m_clients) {
            client->readAll();
            client->close();
            client->deleteLater();
        }
        m_clients.clear();
    }

private:
    quint16 m_brokerPort;
    QTcpServer m_server;
    std::vector<QTcpSocket*> m_clients;
};

// A connection that ends without close_notify (here cut by a relay; a
// broker reset after which the pump wrote first reads the same) is lost
// like any other, and the next connect resumes its session.
TEST_F(TlsResumption, AConnectionCutWithoutCloseNotifyStillResumes)
{
    MosquittoBroker broker(serverListener());
    Relay relay(broker.tlsPort());
    start(broker);
    settings.port = relay.port();
    ASSERT_EQ(connect(), (std::vector<std::string>{"full", "connected"}));
    relay.cutAll();
    runWhile([this] { return session->state() == pump::mqtt::State::Connected; });
    EXPECT_EQ(observer.take(), (std::vector<std::string>{"ended"}));
    EXPECT_EQ(connect(), (std::vector<std::string>{"resumed", "connected"}));
    disconnect();
}

// A resumed handshake checks no certificate. A CA file that changed on
// disk applies at the next connect all the same: that connect makes a full
// handshake against the new file, here one that does not trust the broker;
// with the right CA again, the connect after it is a full one as well.
TEST_F(TlsResumption, AChangedCaFileAppliesAtTheNextConnect)
{
    MosquittoBroker broker(serverListener());
    start(broker);
    ASSERT_EQ(connect(), (std::vector<std::string>{"full", "connected"}));
    disconnect();

    copyFile(certs().otherCa(), caFile());
    const std::vector<std::string> refused = connect();
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].find("the broker's certificate is not signed by the CA in"), std::string::npos) << refused[0];

    copyFile(certs().ca(), caFile());
    EXPECT_EQ(connect(), (std::vector<std::string>{"full", "connected"}));
    disconnect();
    EXPECT_EQ(connect(), (std::vector<std::string>{"resumed", "connected"}));
    disconnect();
}

} // namespace
