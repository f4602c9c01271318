#include "metrics/MetricsServer.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <microhttpd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unordered_map>

namespace pump::metrics {

namespace {

// Without an epoll descriptor only the listening socket is watched; this is
// how soon an open connection's next bytes are looked at.
constexpr MHD_UNSIGNED_LONG_LONG kConnectionPollMs = 10;

constexpr std::string_view kMetricsPath = "/metrics";
constexpr const char* kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

struct ListenAddress
{
    sockaddr_storage storage{};
    bool v6 = false;
};

bool parseAddress(const std::string& text, int port, ListenAddress& out)
{
    const std::string numeric = text == "localhost" ? std::string("127.0.0.1") : text;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
    if (inet_pton(AF_INET, numeric.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        return true;
    }
    out.storage = {};
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    if (inet_pton(AF_INET6, numeric.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        out.v6 = true;
        return true;
    }
    return false;
}

std::string hostPort(const std::string& address, bool v6, int port)
{
    return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

} // namespace

class MetricsServer::Impl final : public loop::EventLoop::SocketHandler
{
public:
    Impl(loop::EventLoop& loop, std::function<std::string()> render, bool epoll, const Limits& limits)
        : m_loop(loop), m_render(std::move(render)), m_epoll(epoll), m_limits(limits)
    {}

    ~Impl()
    {
        m_watch.reset();
        m_timer.reset();
        if (m_daemon)
            MHD_stop_daemon(m_daemon);
    }

    Expected<void> start(const std::string& address, int port)
    {
        ListenAddress listen;
        if (!parseAddress(address, port, listen))
            return fail("cannot serve metrics on \"" + address +
                        "\": not a numeric IP address of this machine (for example 127.0.0.1, or 0.0.0.0 for all)");
        const std::string where = hostPort(address, listen.v6, port);

        unsigned flags = MHD_USE_ERROR_LOG; // to log() below, for the error text
        if (m_epoll)
            flags |= MHD_USE_EPOLL;
        if (listen.v6)
            flags |= MHD_USE_IPv6;
        m_collectLog = true;
        m_daemon = MHD_start_daemon(flags, static_cast<std::uint16_t>(port), nullptr, nullptr, &Impl::answer, this,
                                    MHD_OPTION_EXTERNAL_LOGGER, &Impl::log, this, MHD_OPTION_SOCK_ADDR,
                                    reinterpret_cast<const sockaddr*>(&listen.storage), MHD_OPTION_CONNECTION_LIMIT,
                                    m_limits.connections, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
                                    m_limits.connectionsPerAddress, MHD_OPTION_CONNECTION_TIMEOUT,
                                    static_cast<unsigned>(std::max<long long>(1, m_limits.idleTimeout.count())),
                                    MHD_OPTION_NOTIFY_CONNECTION, &Impl::connectionsChanged, this,
                                    MHD_OPTION_NOTIFY_COMPLETED, &Impl::requestCompleted, this, MHD_OPTION_END);
        m_collectLog = false;
        if (!m_daemon)
            return fail("cannot serve metrics on " + where + ": " +
                        (m_startLog.empty() ? std::string("the HTTP server did not start") : m_startLog));

        const MHD_DaemonInfo* info = MHD_get_daemon_info(m_daemon, m_epoll ? MHD_DAEMON_INFO_EPOLL_FD
                                                                           : MHD_DAEMON_INFO_LISTEN_FD);
        if (!info)
            return fail("cannot serve metrics on " + where + ": the HTTP server has no descriptor to watch");
        const int descriptor = m_epoll ? info->epoll_fd : static_cast<int>(info->listen_fd);
        try {
            m_watch = m_loop.watchSocket(descriptor, *this);
        } catch (const std::exception& error) {
            return fail("cannot serve metrics on " + where + ": " + error.what());
        }
        m_timer = m_loop.createTimer([this] { run(); });
        return {};
    }

    int port() const
    {
        const MHD_DaemonInfo* info = MHD_get_daemon_info(m_daemon, MHD_DAEMON_INFO_BIND_PORT);
        return info ? info->port : 0;
    }

private:
    void onSocketReadable() override { run(); }
    void onSocketWritable() override { run(); }

    void run()
    {
        m_connectionsChanged = false;
        closeLateRequests();
        MHD_run(m_daemon);
        schedule();
    }

    // A connection whose request is still arriving, and until when it may.
    struct Arrival
    {
        MHD_socket socket;
        std::chrono::milliseconds deadline;
        bool waiting = true; // for a request; false from its answer to the end of the answer
    };

    // libmicrohttpd's own timeout only ends silence, and it has no call
    // that closes a connection: a request that is late is cut off by
    // shutting its socket down, and the library, reading the end of the
    // stream, closes the connection as it would for a client that left.
    void closeLateRequests()
    {
        const std::chrono::milliseconds now = m_loop.now();
        for (auto& [connection, arrival] : m_arrivals) {
            if (!arrival.waiting || arrival.deadline > now)
                continue;
            arrival.waiting = false;
#ifdef _WIN32
            ::shutdown(arrival.socket, SD_BOTH);
#else
            ::shutdown(arrival.socket, SHUT_RDWR);
#endif
        }
    }

    // At its connection limit libmicrohttpd takes the listening socket out
    // of what it waits for, and only a later MHD_run() puts it back once a
    // connection has gone; nothing else would wake us for that, and the
    // endpoint would stay deaf for good. So every change in the number of
    // connections gets another round on the next turn of the loop.
    static void connectionsChanged(void* cls, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code)
    {
        auto* self = static_cast<Impl*>(cls);
        self->m_connectionsChanged = true;
        if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
            self->m_arrivals.erase(connection);
            return;
        }
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (info)
            self->m_arrivals[connection] = {info->connect_fd, self->m_loop.now() + self->m_limits.requestTimeout};
    }

    // The answer has gone: a kept-alive connection may stay silent for the
    // idle timeout, and then its next request has its own time to arrive.
    static void requestCompleted(void* cls, MHD_Connection* connection, void**, MHD_RequestTerminationCode)
    {
        auto* self = static_cast<Impl*>(cls);
        const auto found = self->m_arrivals.find(connection);
        if (found == self->m_arrivals.end())
            return;
        found->second.waiting = true;
        found->second.deadline = self->m_loop.now() + std::chrono::milliseconds(self->m_limits.idleTimeout) +
                                 self->m_limits.requestTimeout;
    }

    // The request has arrived and is being answered.
    void answering(MHD_Connection* connection)
    {
        if (const auto found = m_arrivals.find(connection); found != m_arrivals.end())
            found->second.waiting = false;
    }

    // The server's own deadlines (idle connections, work it left for the
    // next round), the requests still arriving and, without epoll, the
    // connections nobody else watches.
    void schedule()
    {
        MHD_UNSIGNED_LONG_LONG ms = 0;
        bool due = MHD_get_timeout(m_daemon, &ms) == MHD_YES;
        const std::chrono::milliseconds now = m_loop.now();
        for (const auto& [connection, arrival] : m_arrivals) {
            if (!arrival.waiting)
                continue;
            const auto left = static_cast<MHD_UNSIGNED_LONG_LONG>(
                std::max<long long>(0, (arrival.deadline - now).count()));
            ms = due ? std::min(ms, left) : left;
            due = true;
        }
        if (m_connectionsChanged) {
            ms = 0;
            due = true;
        } else if (!m_epoll) {
            const MHD_DaemonInfo* info = MHD_get_daemon_info(m_daemon, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
            if (info && info->num_connections > 0) {
                ms = due ? std::min(ms, kConnectionPollMs) : kConnectionPollMs;
                due = true;
            }
        }
        if (due)
            m_timer->start(std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms)));
        else
            m_timer->stop();
    }

    static MHD_Result reply(MHD_Connection* connection, unsigned status, const char* type, const std::string& body,
                            const char* allow = nullptr)
    {
        MHD_Response* response = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                                 MHD_RESPMEM_MUST_COPY);
        if (!response)
            return MHD_NO;
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
        if (allow)
            MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, allow);
        const MHD_Result queued = MHD_queue_response(connection, status, response);
        MHD_destroy_response(response);
        return queued;
    }

    static MHD_Result answer(void* cls, MHD_Connection* connection, const char* url, const char* method,
                             const char* /*version*/, const char* /*uploadData*/, size_t* uploadDataSize,
                             void** requestState)
    {
        auto* self = static_cast<Impl*>(cls);
        constexpr const char* kPlain = "text/plain; charset=utf-8";
        // Refusals go out at once: the library then closes the connection
        // rather than read a body nobody wants.
        if (kMetricsPath != url) {
            self->answering(connection);
            return reply(connection, MHD_HTTP_NOT_FOUND, kPlain, "Not found: the metrics are at /metrics\n");
        }
        const std::string_view verb(method);
        // HEAD as well as GET, as HTTP asks of every server; the library
        // leaves out the body.
        if (verb != MHD_HTTP_METHOD_GET && verb != MHD_HTTP_METHOD_HEAD) {
            self->answering(connection);
            return reply(connection, MHD_HTTP_METHOD_NOT_ALLOWED, kPlain, "Method not allowed\n", "GET, HEAD");
        }
        // The page waits for the whole request: a response queued while the
        // headers are all that was read makes the library close the
        // connection afterwards, and Prometheus keeps it between scrapes.
        static char headersSeen;
        if (*requestState == nullptr) {
            *requestState = &headersSeen;
            return MHD_YES;
        }
        if (*uploadDataSize != 0) {
            *uploadDataSize = 0; // a body on a GET means nothing
            return MHD_YES;
        }
        self->answering(connection);
        return reply(connection, MHD_HTTP_OK, kMetricsType, self->m_render());
    }

    // Messages while starting make the error text; later ones (a client
    // that hung up, say) would only disturb the console and are dropped.
    static void log(void* cls, const char* format, va_list args)
    {
        auto* self = static_cast<Impl*>(cls);
        if (!self->m_collectLog)
            return;
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        std::string_view message(text);
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.'))
            message.remove_suffix(1);
        if (message.empty())
            return;
        if (!self->m_startLog.empty())
            self->m_startLog += "; ";
        self->m_startLog += message;
    }

    loop::EventLoop& m_loop;
    std::function<std::string()> m_render;
    const bool m_epoll;
    const Limits m_limits;
    MHD_Daemon* m_daemon = nullptr;
    std::unique_ptr<loop::EventLoop::SocketWatch> m_watch;
    std::unique_ptr<loop::EventLoop::Timer> m_timer;
    bool m_collectLog = false;
    bool m_connectionsChanged = false;
    std::string m_startLog;
    std::unordered_map<MHD_Connection*, Arrival> m_arrivals;
};

Expected<std::unique_ptr<MetricsServer>> MetricsServer::start(loop::EventLoop& loop, const std::string& address,
                                                              int port, std::function<std::string()> render,
                                                              Readiness readiness, const Limits& limits)
{
    if (port < 0 || port > 65535)
        return fail("cannot serve metrics on port " + std::to_string(port) +
                    ": a port is a whole number from 0 (any free port) to 65535");
    const bool epoll = readiness == Readiness::Best && MHD_is_feature_supported(MHD_FEATURE_EPOLL) == MHD_YES;
    auto impl = std::make_unique<Impl>(loop, std::move(render), epoll, limits);
    if (auto started = impl->start(address, port); !started)
        return fail(std::move(started.error()));
    return std::unique_ptr<MetricsServer>(new MetricsServer(std::move(impl)));
}

MetricsServer::MetricsServer(std::unique_ptr<Impl> impl) : m_impl(std::move(impl))
{}

MetricsServer::~MetricsServer() = default;

int MetricsServer::port() const
{
    return m_impl->port();
}

} // namespace pump::metrics
