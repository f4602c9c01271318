#pragma once

// A real mosquitto broker for integration tests, and its command-line
// clients. POSIX only (processes and sockets the POSIX way): the tests that
// need a broker are not built for Windows.

#include "support/Background.h"
#include "support/Process.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pump::test {

// A port that was free a moment ago on 127.0.0.1.
std::uint16_t freeLoopbackPort();

// A non-blocking socket listening on a free port of 127.0.0.1, which goes to
// `port`; throws, naming `who`, if there is none.
int listenOnLoopback(std::uint16_t& port, const char* who);

// Whether something listens on the port of 127.0.0.1; `from` gets the local
// port of the connection that found out.
bool canConnect(std::uint16_t port, std::uint16_t* from = nullptr);

// A TLS listener of a test broker, beside its plain one.
struct TlsListener
{
    std::string certFile; // the broker's certificate and key (PEM)
    std::string keyFile;
    std::string caFile; // what client certificates must chain to
    bool requireCertificate = false;
};

// What a TLS client of a test broker (mosquitto_sub) presents.
struct TlsClient
{
    std::string caFile;
    std::string certFile; // optional, with its key
    std::string keyFile;
};

// A real mosquitto broker on a free loopback port, with one account
// (user "pump", password "s3cretPassw0rdXYZ123"), logging everything to a
// file the tests can read; with a TLS listener on a second port if asked.
// Stopped when the object goes away.
class MosquittoBroker
{
public:
    static constexpr const char* user = "pump";
    static constexpr const char* password = "s3cretPassw0rdXYZ123";

    explicit MosquittoBroker(std::optional<TlsListener> tls = std::nullopt);
    ~MosquittoBroker();
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    // Starts the broker again on the same ports after stop(); throws if it
    // does not listen.
    void start();
    void stop();

    std::uint16_t port() const { return m_port; }
    std::uint16_t tlsPort() const { return m_tlsPort; }
    // How many connections the broker has logged as new so far, besides
    // those that checked whether it listens. mosquitto logs a TLS connection
    // when it takes it, a plain one when its first bytes arrive.
    int connectionsAccepted() const;
    std::string logPath() const { return m_dir.filePath("mosquitto.log"); }
    std::string log() const;

    // Runs mosquitto_pub against this broker; `payload` goes through stdin so
    // that any bytes (invalid UTF-8, empty) can be sent.
    bool publish(const std::string& topic, const std::string& payload, bool retain = false) const;

private:
    void writeConfig(const std::string& passwd);

    TemporaryDir m_dir;
    std::optional<TlsListener> m_tls;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> m_probes; // local port, listener port
    std::uint16_t m_port = 0;
    std::uint16_t m_tlsPort = 0;
    std::unique_ptr<Process> m_process;
};

// mosquitto_sub on one topic filter, collecting each message as one line:
// the topic, a blank, the payload. Over the broker's TLS listener when given
// what to present there. Its output is read whenever a test waits, so that
// it never stalls on a full pipe.
class Subscriber : private Background
{
public:
    Subscriber(const MosquittoBroker& broker, const std::string& topic,
               const std::optional<TlsClient>& tls = std::nullopt);
    ~Subscriber() override;

    // Message lines received so far (debug lines filtered out).
    std::vector<std::string> payloads();

private:
    void serve() override;

    std::unique_ptr<Process> m_process;
    std::string m_output;
};

} // namespace pump::test
