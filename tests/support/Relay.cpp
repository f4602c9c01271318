#include "support/Relay.h"

#include "support/Mosquitto.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

namespace pump::test {

namespace {

sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// Appends what has come in on `socket`; false once the peer has ended the
// stream or the connection broke.
bool receive(int socket, std::string& into)
{
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
        if (n > 0)
            into.append(buffer, std::size_t(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            return n < 0 && errno == EAGAIN;
    }
}

// Sends as much of `pending` as the socket takes now; false if the
// connection broke.
bool send(int socket, std::string& pending)
{
    while (!pending.empty()) {
        const ssize_t n = ::send(socket, pending.data(), pending.size(), MSG_NOSIGNAL);
        if (n > 0)
            pending.erase(0, std::size_t(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            return n < 0 && errno == EAGAIN;
    }
    return true;
}

constexpr std::size_t kTlsRecordHeader = 5;

} // namespace

Relay::Relay(std::uint16_t brokerPort, BrokerBytes passed) : m_brokerPort(brokerPort), m_passed(passed)
{
    m_listener = listenOnLoopback(m_port, "the relay");
}

Relay::~Relay()
{
    cutAll();
    ::close(m_listener);
}

void Relay::cutAll()
{
    for (Link& link : m_links) {
        // Unread bytes would make the close a reset instead of an end of
        // stream.
        std::string unread;
        receive(link.client, unread);
        end(link);
    }
    m_links.clear();
}

void Relay::end(Link& link)
{
    for (int* socket : {&link.client, &link.broker}) {
        if (*socket >= 0)
            ::close(std::exchange(*socket, -1));
    }
}

void Relay::notePassedFromClient(Link& link, std::string_view bytes) const
{
    if (m_passed != BrokerBytes::UpToTheClientsHandshake || link.muted)
        return;
    link.clientBytes += bytes.size();
    if (link.clientHead.size() < kTlsRecordHeader)
        link.clientHead.append(bytes.substr(0, kTlsRecordHeader - link.clientHead.size()));
    if (link.clientHead.size() < kTlsRecordHeader)
        return;
    const std::size_t firstRecord = kTlsRecordHeader + (std::size_t(std::uint8_t(link.clientHead[3])) << 8 |
                                                        std::uint8_t(link.clientHead[4]));
    // The client has answered the broker's part of the handshake.
    link.muted = link.clientBytes > firstRecord;
}

void Relay::serve()
{
    for (;;) {
        const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0)
            break;
        // A connect on loopback is done at once; the socket waits for
        // nothing after it.
        const int broker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = loopback(m_brokerPort);
        if (broker < 0 || ::connect(broker, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            if (broker >= 0)
                ::close(broker);
            ::close(client);
            continue;
        }
        ::fcntl(broker, F_SETFL, ::fcntl(broker, F_GETFL) | O_NONBLOCK);
        m_links.push_back({client, broker, {}, {}, {}, 0, false});
    }
    for (Link& link : m_links) {
        // Either side's end of the stream ends the other's, once what came
        // before it has been passed on.
        const std::size_t before = link.toBroker.size();
        const bool clientOpen = receive(link.client, link.toBroker);
        notePassedFromClient(link, std::string_view(link.toBroker).substr(before));
        const bool brokerOpen = receive(link.broker, link.toClient);
        if (link.muted)
            link.toClient.clear();
        const bool passed = send(link.broker, link.toBroker) && send(link.client, link.toClient);
        if (!clientOpen || !brokerOpen || !passed)
            end(link);
    }
    std::erase_if(m_links, [](const Link& link) { return link.client < 0; });
}

} // namespace pump::test
