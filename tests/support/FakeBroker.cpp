/*
 * Plays the server side of MQTT connections without a thread: each serving turn accepts waiting
 * clients, drains their sockets, cuts the received bytes into packets and hands the new ones to
 * the test's callbacks. The callbacks can answer through send() or close(), naming a connection by
 * its index. Closed connections keep their entry, so indexes and received bytes stay valid.
 */
#include "support/FakeBroker.h"

#include "support/Mosquitto.h"

#include <cerrno>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pump::test {

std::vector<std::string> splitPackets(std::string_view stream)
{
    std::vector<std::string> packets;
    std::size_t pos = 0;
    while (pos + 2 <= stream.size()) {
        std::size_t length = 0;
        int shift = 0;
        std::size_t i = pos + 1;
        bool complete = false;
        while (i < stream.size()) {
            const auto byte = static_cast<std::uint8_t>(stream[i++]);
            // The length comes seven bits at a time, lowest first: the bytes 80 01 give 0 | 1 << 7
            // = 128 bytes after the header.
            length |= static_cast<std::size_t>(byte & 0x7F) << shift;
            shift += 7;
            if (!(byte & 0x80)) {
                complete = true;
                break;
            }
        }
        if (!complete || i + length > stream.size())
            break;
        packets.emplace_back(stream.substr(pos, i + length - pos));
        pos = i + length;
    }
    return packets;
}

std::string fromHex(std::string_view hex)
{
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        throw std::invalid_argument("not a hexadecimal digit");
    };
    if (hex.size() % 2 != 0)
        throw std::invalid_argument("odd number of hexadecimal digits");
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2)
        bytes += char(digit(hex[i]) * 16 + digit(hex[i + 1]));
    return bytes;
}

std::string toHex(std::string_view bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const char c : bytes) {
        // Without the cast, a byte such as 0xd0 would be negative where char is signed, and would
        // index outside the table.
        hex += digits[static_cast<std::uint8_t>(c) >> 4];
        hex += digits[static_cast<std::uint8_t>(c) & 0xF];
    }
    return hex;
}

FakeBroker::FakeBroker()
{
    m_listener = listenOnLoopback(m_port, "the scripted broker");
}

FakeBroker::~FakeBroker()
{
    stopListening();
    for (auto& c : m_connections) {
        if (c->socket >= 0)
            ::close(c->socket);
    }
}

void FakeBroker::send(int i, std::string_view bytes)
{
    Connection& c = *m_connections.at(std::size_t(i));
    while (c.socket >= 0 && !bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
        // end the test program.
        const ssize_t sent = ::send(c.socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            bytes.remove_prefix(std::size_t(sent));
        } else if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
            // Waits up to a second for room, then the loop tries again with what is left.
            pollfd p{c.socket, POLLOUT, 0};
            ::poll(&p, 1, 1000);
        } else {
            break; // the client has gone: what it did not take is lost, as on any broker
        }
    }
}

void FakeBroker::close(int i)
{
    Connection& c = *m_connections.at(std::size_t(i));
    if (c.socket >= 0) {
        ::close(c.socket);
        // A second close then does nothing; the system may already have given the same descriptor
        // number to another socket.
        c.socket = -1;
    }
}

void FakeBroker::stopListening()
{
    if (m_listener >= 0) {
        ::close(m_listener);
        m_listener = -1;
    }
}

void FakeBroker::serve()
{
    while (m_listener >= 0) {
        const int socket = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (socket < 0)
            break;
        const int index = connectionCount();
        // Each connection has its own allocation, so references to it survive when the vector
        // grows.
        m_connections.push_back(std::make_unique<Connection>());
        Connection& c = *m_connections.back();
        c.socket = socket;
        c.acceptedAtMs = clock ? clock()
                               : std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - m_started)
                                     .count();
        if (onAccept)
            onAccept(*this, index);
    }
    // Clients accepted just above are read in the same turn.
    for (int i = 0; i < connectionCount(); ++i)
        read(i);
}

void FakeBroker::read(int index)
{
    Connection& c = *m_connections[std::size_t(index)];
    char buffer[65536];
    bool hungUp = false;
    // A connection already closed skips the reading, but packets received before that still reach
    // onPacket below.
    while (c.socket >= 0) {
        const ssize_t n = ::recv(c.socket, buffer, sizeof buffer, 0);
        if (n > 0) {
            c.received.append(buffer, std::size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        hungUp = n == 0 || errno != EAGAIN; // the client hung up, or reset the connection
        break;
    }
    // What came before a hang-up is seen first.
    const std::vector<std::string> all = splitPackets(c.received);
    while (c.packetsSeen < all.size()) {
        // Counted before the callback runs, so a nested serving turn does not deliver the same
        // packet again. With two packets seen and three received, all[2] is handed over and the
        // count becomes 3.
        const std::string packet = all[c.packetsSeen++];
        if (onPacket)
            onPacket(*this, index, packet);
    }
    if (hungUp) {
        c.closedByPeer = true;
        close(index);
    }
}

} // namespace pump::test
