// The metrics endpoint answering real HTTP clients on Qt's loop and on
// libuv's, each with both ways of learning that the server has work.
//
// Built into two programs: the core's runs the cases on libuv's loop, the
// Qt-loop program (PUMP_TEST_QT_LOOP) on Qt's, so that only the latter needs
// Qt.

#include "loop/uv/UvEventLoop.h"
#include "metrics/MetricsServer.h"
#include "support/Wait.h"

#ifdef PUMP_TEST_QT_LOOP
#include "loop/qt/QtEventLoop.h"
#include "support/qt/Wait.h"

#include <QTcpServer>
#include <QTcpSocket>
#endif

#include <gtest/gtest.h>
#include <uv.h>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdint>
#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

using pump::metrics::MetricsServer;
using namespace std::chrono_literals;

namespace {

// A TCP client driven by the loop under test.
class Client
{
public:
    virtual ~Client() = default;
    virtual void send(const std::string& bytes) = 0;
    virtual bool closed() const = 0;  // the server closed the connection
    virtual bool refused() const = 0; // the connect failed
    virtual std::string received() const = 0;
};

// One event loop with clients on it; the server under test runs on the same
// loop and the same thread.
class Harness
{
public:
    virtual ~Harness() = default;
    virtual pump::loop::EventLoop& loop() = 0;
    virtual std::unique_ptr<Client> connect(const std::string& address, int port) = 0;
    // Runs the loop until `condition` holds; the time limit is only there to
    // end a hang, unless a test names a deadline.
    virtual bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) = 0;
    bool waitUntil(const std::function<bool()>& condition) { return waitUntil(condition, std::chrono::seconds(10)); }
};

#ifdef PUMP_TEST_QT_LOOP
class QtClient final : public Client
{
public:
    QtClient(const std::string& address, int port)
    {
        QObject::connect(&m_socket, &QTcpSocket::readyRead, [this] { m_received += m_socket.readAll().toStdString(); });
        QObject::connect(&m_socket, &QTcpSocket::disconnected, [this] { m_closed = true; });
        QObject::connect(&m_socket, &QTcpSocket::errorOccurred, [this](QAbstractSocket::SocketError e) {
            if (e == QAbstractSocket::RemoteHostClosedError)
                m_closed = true;
            else if (m_socket.state() != QAbstractSocket::ConnectedState)
                m_refused = true;
        });
        m_socket.connectToHost(QHostAddress(QString::fromStdString(address)), quint16(port));
    }
    void send(const std::string& bytes) override { m_socket.write(bytes.data(), qint64(bytes.size())); }
    bool closed() const override { return m_closed; }
    bool refused() const override { return m_refused; }
    std::string received() const override { return m_received; }

private:
    QTcpSocket m_socket;
    std::string m_received;
    bool m_closed = false;
    bool m_refused = false;
};

class QtHarness final : public Harness
{
public:
    pump::loop::EventLoop& loop() override { return pump::loop::QtEventLoop::instance(); }
    std::unique_ptr<Client> connect(const std::string& address, int port) override
    {
        return std::make_unique<QtClient>(address, port);
    }
    using Harness::waitUntil;
    bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) override
    {
        return pump::test::waitUntil(condition, limit);
    }
};
#endif

// The handle outlives the client object until libuv has closed it.
struct UvConnection
{
    uv_tcp_t tcp;
    uv_connect_t connectRequest;
    std::string pending, received;
    bool connected = false, closed = false, refused = false;
    bool clientGone = false, handleClosed = false;

    void close()
    {
        if (uv_is_closing(reinterpret_cast<uv_handle_t*>(&tcp)))
            return;
        uv_close(reinterpret_cast<uv_handle_t*>(&tcp), [](uv_handle_t* h) {
            auto* self = static_cast<UvConnection*>(h->data);
            self->handleClosed = true;
            if (self->clientGone)
                delete self;
        });
    }

    void write(std::string bytes)
    {
        struct Write
        {
            uv_write_t request;
            std::string bytes;
        };
        auto* w = new Write{{}, std::move(bytes)};
        uv_buf_t buffer = uv_buf_init(w->bytes.data(), unsigned(w->bytes.size()));
        uv_write(&w->request, reinterpret_cast<uv_stream_t*>(&tcp), &buffer, 1,
                 [](uv_write_t* r, int) { delete reinterpret_cast<Write*>(r); });
    }
};

class UvClient final : public Client
{
public:
    UvClient(uv_loop_t* loop, const std::string& address, int port) : m_c(new UvConnection)
    {
        uv_tcp_init(loop, &m_c->tcp);
        m_c->tcp.data = m_c;
        m_c->connectRequest.data = m_c;
        sockaddr_storage to{};
        if (uv_ip4_addr(address.c_str(), port, reinterpret_cast<sockaddr_in*>(&to)) != 0)
            uv_ip6_addr(address.c_str(), port, reinterpret_cast<sockaddr_in6*>(&to));
        uv_tcp_connect(&m_c->connectRequest, &m_c->tcp, reinterpret_cast<const sockaddr*>(&to),
                       [](uv_connect_t* r, int status) {
                           auto* c = static_cast<UvConnection*>(r->data);
                           if (status < 0) {
                               c->refused = true;
                               c->close();
                               return;
                           }
                           c->connected = true;
                           if (!c->pending.empty())
                               c->write(std::move(c->pending));
                           uv_read_start(
                               reinterpret_cast<uv_stream_t*>(&c->tcp),
                               [](uv_handle_t*, size_t suggested, uv_buf_t* buf) {
                                   *buf = uv_buf_init(new char[suggested], unsigned(suggested));
                               },
                               [](uv_stream_t* s, ssize_t n, const uv_buf_t* buf) {
                                   auto* c = static_cast<UvConnection*>(s->data);
                                   if (n > 0)
                                       c->received.append(buf->base, size_t(n));
                                   delete[] buf->base;
                                   if (n < 0) {
                                       c->closed = true;
                                       c->close();
                                   }
                               });
                       });
    }
    ~UvClient() override
    {
        m_c->clientGone = true;
        if (m_c->handleClosed)
            delete m_c;
        else
            m_c->close();
    }
    void send(const std::string& bytes) override
    {
        if (m_c->connected)
            m_c->write(bytes);
        else
            m_c->pending += bytes;
    }
    bool closed() const override { return m_c->closed; }
    bool refused() const override { return m_c->refused; }
    std::string received() const override { return m_c->received; }

private:
    UvConnection* m_c;
};

class UvHarness final : public Harness
{
public:
    pump::loop::EventLoop& loop() override { return m_loop; }
    std::unique_ptr<Client> connect(const std::string& address, int port) override
    {
        return std::make_unique<UvClient>(m_loop.handle(), address, port);
    }
    using Harness::waitUntil;
    bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) override
    {
        return pump::test::waitUntil(m_loop, condition, limit);
    }

private:
    pump::loop::UvEventLoop m_loop;
};

// The loop of a setup: libuv's, or Qt's in the Qt-loop program.
std::unique_ptr<Harness> harnessFor([[maybe_unused]] bool uv)
{
#ifdef PUMP_TEST_QT_LOOP
    if (!uv)
        return std::make_unique<QtHarness>();
#endif
    return std::make_unique<UvHarness>();
}

struct Response
{
    int status = 0;
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;

    std::string header(const std::string& name) const
    {
        const auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
};

// The responses in `bytes`, one after another; bodies by Content-Length,
// none for answers to HEAD.
std::vector<Response> parseResponses(std::string bytes, bool bodies = true)
{
    std::vector<Response> out;
    while (!bytes.empty()) {
        const std::size_t end = bytes.find("\r\n\r\n");
        if (end == std::string::npos)
            break;
        Response r;
        std::istringstream head(bytes.substr(0, end));
        std::string line, version;
        std::getline(head, line);
        std::istringstream(line) >> version >> r.status;
        while (std::getline(head, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            const std::size_t colon = line.find(':');
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return char(std::tolower(c)); });
            r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
        }
        bytes.erase(0, end + 4);
        const std::size_t length = bodies && r.headers.contains("content-length")
                                       ? std::stoul(r.headers["content-length"])
                                       : 0;
        r.body = bytes.substr(0, length);
        bytes.erase(0, length);
        out.push_back(r);
    }
    return out;
}

std::string request(const std::string& method, const std::string& target, const std::string& extra = {})
{
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "Connection: close\r\n\r\n";
}

struct Setup
{
    const char* name;
    bool uv;
    MetricsServer::Readiness readiness;
};

void PrintTo(const Setup& setup, std::ostream* out)
{
    *out << setup.name;
}

class MetricsServerTest : public ::testing::TestWithParam<Setup>
{
protected:
    MetricsServerTest() : m_harness(harnessFor(GetParam().uv)) {}
    ~MetricsServerTest() override { m_server.reset(); } // before its loop

    pump::Expected<std::unique_ptr<MetricsServer>> start(const std::string& address, int port,
                                                         const MetricsServer::Limits& limits = {})
    {
        return MetricsServer::start(
            m_harness->loop(), address, port, [this] { return render(); }, GetParam().readiness, limits);
    }

    // A server on a free port of 127.0.0.1, or a failed test.
    void startServer(const std::string& address = "127.0.0.1", const MetricsServer::Limits& limits = {})
    {
        auto started = start(address, 0, limits);
        if (!started)
            FAIL() << started.error();
        m_server = std::move(*started);
        ASSERT_GT(m_server->port(), 0);
    }

    std::string render()
    {
        ++renders;
        return "pump_simulator_pumps " + std::to_string(renders) + "\n";
    }

    // Sends `bytes` on a new connection and returns all that came back until
    // the server closed it.
    std::string exchange(const std::string& bytes, const std::string& address = "127.0.0.1")
    {
        auto client = m_harness->connect(address, m_server->port());
        client->send(bytes);
        EXPECT_TRUE(m_harness->waitUntil([&] { return client->closed() || client->refused(); }));
        EXPECT_FALSE(client->refused());
        return client->received();
    }

    Response get(const std::string& method, const std::string& target, const std::string& extra = {})
    {
        const auto responses = parseResponses(exchange(request(method, target, extra)), method != "HEAD");
        EXPECT_EQ(responses.size(), 1u);
        return responses.empty() ? Response{} : responses.front();
    }

    std::unique_ptr<Harness> m_harness;
    std::unique_ptr<MetricsServer> m_server;
    int renders = 0;
};

TEST_P(MetricsServerTest, ServesAFreshPageOnEveryScrape)
{
    startServer();
    const Response first = get("GET", "/metrics");
    EXPECT_EQ(first.status, 200);
    EXPECT_TRUE(first.header("content-type").starts_with("text/plain; version=0.0.4")) << first.header("content-type");
    EXPECT_EQ(first.body, "pump_simulator_pumps 1\n");
    const Response second = get("GET", "/metrics");
    EXPECT_EQ(second.body, "pump_simulator_pumps 2\n");
}

TEST_P(MetricsServerTest, AnswersOnlyTheMetricsPathAndOnlyToReads)
{
    startServer();
    const struct
    {
        std::string method, target;
        int status;
        bool rendered;
    } cases[] = {
        {"GET", "/metrics?debug=1", 200, true}, {"HEAD", "/metrics", 200, true},  {"GET", "/", 404, false},
        {"GET", "/metrics/", 404, false},       {"GET", "/metricsx", 404, false}, {"GET", "/config", 404, false},
        {"POST", "/metrics", 405, false},       {"PUT", "/metrics", 405, false},  {"DELETE", "/metrics", 405, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        const int before = renders;
        const std::string body = c.method == "POST" || c.method == "PUT" ? "x=1" : "";
        const Response r = get(c.method, c.target, body.empty() ? "" : "Content-Length: 3\r\n");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(renders - before, c.rendered ? 1 : 0);
        if (c.status == 405) {
            EXPECT_EQ(r.header("allow"), "GET, HEAD");
        }
        if (c.method == "HEAD") {
            EXPECT_TRUE(r.body.empty());
        }
    }
}

// Prometheus keeps its connection open between scrapes.
TEST_P(MetricsServerTest, AnswersSeveralRequestsOnOneConnection)
{
    startServer();
    auto client = m_harness->connect("127.0.0.1", m_server->port());
    const std::string keepAlive = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (std::size_t scrape = 1; scrape <= 3; ++scrape) {
        client->send(scrape < 3 ? keepAlive : request("GET", "/metrics"));
        ASSERT_TRUE(m_harness->waitUntil([&] { return parseResponses(client->received()).size() == scrape; }))
            << client->received();
        if (scrape < 3) {
            EXPECT_FALSE(client->closed());
        }
    }
    ASSERT_TRUE(m_harness->waitUntil([&] { return client->closed(); }));
    const auto responses = parseResponses(client->received());
    ASSERT_EQ(responses.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(responses[i].status, 200);
        EXPECT_EQ(responses[i].body, "pump_simulator_pumps " + std::to_string(i + 1) + "\n");
    }
}

// One thread serves everyone: a client that stops half-way through its
// request must not hold up the next.
TEST_P(MetricsServerTest, AStalledClientDoesNotHoldUpOthers)
{
    startServer();
    auto stalled = m_harness->connect("127.0.0.1", m_server->port());
    stalled->send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    EXPECT_EQ(get("GET", "/metrics").status, 200);
    stalled->send("Connection: close\r\n\r\n");
    ASSERT_TRUE(m_harness->waitUntil([&] { return stalled->closed(); }));
    const auto responses = parseResponses(stalled->received());
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].status, 200);
}

TEST_P(MetricsServerTest, ListensOnTheGivenAddressOnly)
{
    startServer("127.0.0.1");
#ifdef __linux__
    // All of 127.0.0.0/8 reaches this machine on Linux: a server bound to
    // every address would answer here.
    auto other = m_harness->connect("127.0.0.2", m_server->port());
    ASSERT_TRUE(m_harness->waitUntil([&] { return other->refused() || other->closed(); }));
    EXPECT_TRUE(other->refused());
#endif
    m_server.reset();
    startServer("localhost");
    EXPECT_EQ(get("GET", "/metrics").status, 200);
}

TEST_P(MetricsServerTest, ServesOverIPv6)
{
    auto started = start("::1", 0);
    if (!started)
        GTEST_SKIP() << "no IPv6 loopback here: " << started.error();
    m_server = std::move(*started);
    const auto responses = parseResponses(exchange(request("GET", "/metrics"), "::1"));
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].status, 200);
}

TEST_P(MetricsServerTest, StoppingClosesConnectionsAndFreesThePort)
{
    startServer();
    const int port = m_server->port();
    auto kept = m_harness->connect("127.0.0.1", port);
    kept->send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(m_harness->waitUntil([&] { return parseResponses(kept->received()).size() == 1; }));
    m_server.reset();
    EXPECT_TRUE(m_harness->waitUntil([&] { return kept->closed(); }));

    auto again = start("127.0.0.1", port);
    ASSERT_TRUE(again) << again.error();
    m_server = std::move(*again);
    EXPECT_EQ(get("GET", "/metrics").status, 200);
}

TEST_P(MetricsServerTest, RefusesAddressesAndPortsItCannotUse)
{
    startServer();
    const std::string taken = std::to_string(m_server->port());
    const struct
    {
        std::string address;
        int port;
        std::vector<std::string> said; // parts of the error text
    } cases[] = {
        {"127.0.0.1", m_server->port(), {"127.0.0.1:" + taken, "in use"}},
        // TEST-NET-1: never an address of this machine.
        {"192.0.2.1", 9464, {"192.0.2.1:9464", "assign"}},
        {"metrics.example", 9464, {"\"metrics.example\"", "numeric IP address"}},
        {"", 9464, {"numeric IP address"}},
        {"127.0.0.1", -1, {"-1", "to 65535"}},
        {"127.0.0.1", 65536, {"65536", "to 65535"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address + " " + std::to_string(c.port));
        auto started = start(c.address, c.port);
        ASSERT_FALSE(started);
        const std::string& error = started.error();
        for (const std::string& part : c.said)
            EXPECT_NE(error.find(part), std::string::npos) << error;
    }
    // The first server is unharmed.
    EXPECT_EQ(get("GET", "/metrics").status, 200);
}

// Held connections are plain POSIX sockets bound to chosen loopback
// addresses; the limits they test are libmicrohttpd's own on every system.
#ifndef _WIN32
// A plain connection that the loop under test does not drive: it only holds
// a place on the server, from a chosen address of this machine.
class HeldConnection
{
public:
    HeldConnection(const std::string& from, int port) : m_fd(::socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
        m_connected = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                      ::connect(m_fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
    }
    ~HeldConnection()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    HeldConnection(const HeldConnection&) = delete;
    HeldConnection& operator=(const HeldConnection&) = delete;
    bool connected() const { return m_connected; }
    void send(std::string_view bytes) { ASSERT_EQ(::send(m_fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size())); }
    // Whether the server has closed it (end of stream, nothing to read).
    bool closedByServer() const
    {
        char byte;
        return ::recv(m_fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
    }

private:
    int m_fd;
    bool m_connected = false;
};

// Connections held open at the same time, up to and far beyond the limits,
// must leave nothing behind once they are gone: the next scrape is answered
// at once. From one address the per-address limit is reached; from ten, the
// limit for all.
TEST_P(MetricsServerTest, ManyConnectionsHeldOpenDoNotBlindTheEndpoint)
{
    startServer();
    const struct
    {
        int count;
        int addresses;
    } cases[] = {{16, 1}, {100, 1}, {100, 10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " connections from " + std::to_string(c.addresses) + " addresses");
        std::vector<std::unique_ptr<HeldConnection>> held;
        for (int i = 0; i < c.count; ++i) {
            held.push_back(
                std::make_unique<HeldConnection>("127.0.0." + std::to_string(1 + i % c.addresses), m_server->port()));
            ASSERT_TRUE(held.back()->connected());
        }
        // Long enough for the server to take every connection it will take.
        m_harness->waitUntil([] { return false; }, 300ms);
        held.clear();

        // The server may not have seen every close yet and turn a scrape
        // away as one too many from its address; as Prometheus would, ask
        // again. An answer must come within 1 s.
        const auto deadline = std::chrono::steady_clock::now() + 1s;
        std::vector<Response> responses;
        while (responses.empty() && std::chrono::steady_clock::now() < deadline) {
            auto client = m_harness->connect("127.0.0.1", m_server->port());
            client->send(request("GET", "/metrics"));
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            m_harness->waitUntil([&] { return client->closed() || client->refused(); }, left);
            responses = parseResponses(client->received());
        }
        ASSERT_EQ(responses.size(), 1u);
        EXPECT_EQ(responses[0].status, 200);
    }
}

TEST_P(MetricsServerTest, ClosesConnectionsThatStaySilent)
{
    MetricsServer::Limits limits;
    limits.idleTimeout = 1s;
    startServer("127.0.0.1", limits);
    HeldConnection silent("127.0.0.1", m_server->port());
    ASSERT_TRUE(silent.connected());
    auto kept = m_harness->connect("127.0.0.1", m_server->port());
    kept->send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_TRUE(m_harness->waitUntil([&] { return silent.closedByServer() && kept->closed(); }));
    // The one that asked got its answer before it fell silent.
    EXPECT_EQ(parseResponses(kept->received()).size(), 1u);
    EXPECT_EQ(get("GET", "/metrics").status, 200);
}

// Every byte restarts the idle timeout, so clients that trickle in their
// requests held every place for good: 64 of them, a header byte every 3 s,
// and every scrape timed out. A request now has a bound from the accept to
// its answer; the idle timeout is out of reach here, so only that bound can
// free a place. A client that sends its requests whole, and waits between
// them on a kept-alive connection, is not cut off.
TEST_P(MetricsServerTest, RequestsThatTrickleInCannotHoldTheEndpoint)
{
    MetricsServer::Limits limits;
    limits.idleTimeout = 3600s;
    limits.requestTimeout = 300ms;
    startServer("127.0.0.1", limits);

    auto kept = m_harness->connect("127.0.0.1", m_server->port());
    const std::string keepAlive = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    kept->send(keepAlive);
    ASSERT_TRUE(m_harness->waitUntil([&] { return parseResponses(kept->received()).size() == 1; }));
    m_harness->waitUntil([] { return false; }, 3 * limits.requestTimeout);
    kept->send(request("GET", "/metrics"));
    ASSERT_TRUE(m_harness->waitUntil([&] { return kept->closed(); }));
    EXPECT_EQ(parseResponses(kept->received()).size(), 2u);

    std::vector<std::unique_ptr<HeldConnection>> slow;
    for (unsigned i = 0; i < limits.connections; ++i) {
        slow.push_back(
            std::make_unique<HeldConnection>("127.0.0." + std::to_string(2 + i / limits.connectionsPerAddress),
                                             m_server->port()));
        ASSERT_TRUE(slow.back()->connected());
        slow.back()->send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: a");
    }
    for (auto& connection : slow)
        connection->send("b");
    // Every place is taken, none by 127.0.0.1, where the scrapes come from.
    // A scrape at the limit may be turned away; as Prometheus would, ask
    // again until one is answered.
    std::vector<Response> scraped;
    const auto hang = std::chrono::steady_clock::now() + 10s; // only there to end a hang
    while (scraped.empty() && std::chrono::steady_clock::now() < hang) {
        auto client = m_harness->connect("127.0.0.1", m_server->port());
        client->send(request("GET", "/metrics"));
        m_harness->waitUntil([&] { return client->closed() || client->refused(); });
        scraped = parseResponses(client->received());
    }
    ASSERT_EQ(scraped.size(), 1u);
    EXPECT_EQ(scraped[0].status, 200);
    EXPECT_TRUE(m_harness->waitUntil(
        [&] { return std::all_of(slow.begin(), slow.end(), [](const auto& c) { return c->closedByServer(); }); }));
}
#endif

#ifdef PUMP_TEST_QT_LOOP
const Setup kSetups[] = {Setup{"QtEpoll", false, MetricsServer::Readiness::Best},
                         Setup{"QtListeningSocket", false, MetricsServer::Readiness::ListeningSocketAndTimer}};
#else
const Setup kSetups[] = {Setup{"UvEpoll", true, MetricsServer::Readiness::Best},
                         Setup{"UvListeningSocket", true, MetricsServer::Readiness::ListeningSocketAndTimer}};
#endif

INSTANTIATE_TEST_SUITE_P(Loops, MetricsServerTest, ::testing::ValuesIn(kSetups),
                         [](const ::testing::TestParamInfo<Setup>& info) { return std::string(info.param.name); });

} // namespace
