// TLS below the session: how renewed files are read, and how a session
// resumes its last TLS session, against a real mosquitto with certificates
// made for the test run, on the manual loop (the clock stays; only the
// network moves).

#include "broker/Session.h"
#include "broker/Tls.h"
#include "loop/manual/ManualEventLoop.h"
#include "support/Background.h"
#include "support/Certificates.h"
#include "support/Files.h"
#include "support/Mosquitto.h"
#include "support/Process.h"
#include "support/Relay.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using pump::loop::ManualEventLoop;
using pump::mqtt::ConnectSettings;
using pump::mqtt::Session;
using pump::mqtt::SessionLoop;
using pump::mqtt::TlsSettings;
using pump::mqtt::tls::FileRole;
using pump::test::certs;
using pump::test::MosquittoBroker;
using pump::test::Process;
using pump::test::Relay;
using pump::test::serverListener;
using pump::test::TemporaryDir;
using namespace std::chrono_literals;

namespace {

void copyFile(const std::string& from, const std::string& to)
{
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

// Opens a FIFO for writing over and over while it lives, so that a reader
// that waits for a writer (opening the FIFO the blocking way) is set free
// and reads an empty file, instead of hanging the test. A child process does
// it: a reader stuck in open() would stop the test's own thread.
class FifoWriter
{
public:
    explicit FifoWriter(const std::string& path) : m_writer({"sh", "-c", "while :; do : > \"$1\"; done", "sh", path}) {}

private:
    Process m_writer;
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
        TemporaryDir dir;
        TlsSettings settings;
        settings.enabled = true;
        settings.caFile = dir.filePath("ca.pem");
        settings.certFile = dir.filePath("client.crt");
        settings.keyFile = dir.filePath("client.key");
        copyFile(certs().ca(), settings.caFile);
        copyFile(certs().clientCert(), settings.certFile);
        copyFile(certs().clientKey(), settings.keyFile);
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
        settings.user = MosquittoBroker::user;
        settings.password = MosquittoBroker::password;
        settings.tls.enabled = true;
        settings.tls.caFile = caFile();
        session = std::make_unique<Session>(sessions, settings, "hydrant_client_tls", observer);
    }

    std::string caFile() const { return dir.filePath("ca.pem"); }

    // One connect, run until it has ended either way; what it reported.
    std::vector<std::string> connect()
    {
        session->connect();
        runWhile([this] { return session->state() == pump::mqtt::State::Connecting; });
        return observer.take();
    }

    // Lets the session and the network (the relay's sockets too) move while
    // `condition` holds; the clock stays.
    void runWhile(const std::function<bool()>& condition)
    {
        pump::test::waitUntil(loop, [&] { return !condition(); });
    }

    void disconnect()
    {
        session->disconnect();
        observer.take();
    }

    TemporaryDir dir;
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
    BrokerOpenSslConfig(const TemporaryDir& dir, const std::string& settings)
    {
        if (settings.empty())
            return;
        const std::string path =
            dir.write("broker-openssl.cnf",
                      "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = tls\n[tls]\n" + settings);
        ::setenv("OPENSSL_CONF", path.c_str(), 1);
        m_set = true;
    }
    ~BrokerOpenSslConfig()
    {
        if (m_set)
            ::unsetenv("OPENSSL_CONF");
    }

private:
    bool m_set = false;
};

// The TLS version a broker's TLS listener settles on with OpenSSL's own
// client.
std::string negotiatedVersion(const MosquittoBroker& broker)
{
    const Process::Result client = Process::run({"openssl", "s_client", "-connect",
                                                 "127.0.0.1:" + std::to_string(broker.tlsPort()), "-brief", "-CAfile",
                                                 certs().ca()},
                                                {}, 10s);
    const std::string out = client.errors + client.output;
    const std::string_view label = "Protocol version: ";
    const std::size_t at = out.find(label);
    if (at == std::string::npos)
        return out;
    std::string version = out.substr(at + label.size());
    version = version.substr(0, version.find('\n'));
    while (!version.empty() && (version.back() == '\r' || version.back() == ' '))
        version.pop_back();
    return version;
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
        std::string brokerConfig;
        std::string version;
    };
    for (const Case& c :
         {Case{"TLS 1.3, tickets", "", "TLSv1.3"},
          Case{"TLS 1.2, session ids", "MaxProtocol = TLSv1.2\nOptions = -SessionTicket\n", "TLSv1.2"}}) {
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
