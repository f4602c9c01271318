#pragma once

// A TCP relay between clients and a broker on loopback, for what the network
// does to a connection: cut it, or lose the broker's last words. POSIX only
// (sockets the POSIX way): the tests that use it are not built for Windows.

#include "support/Background.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pump::test {

// Passes bytes between clients and a broker. It accepts and passes bytes
// whenever the test waits (see Background.h).
class Relay : private Background
{
public:
    // What reaches a client of what the broker sends.
    enum class BrokerBytes : std::uint8_t {
        All,
        // Nothing once the client has sent more than its first TLS record
        // (its ClientHello): what the broker says after the client's part of
        // the handshake never arrives (with TLS 1.3 its verdict on the
        // client's certificate), and its hang-up reaches the client as a
        // plain end of stream, as when a reset overtakes the broker's alert.
        UpToTheClientsHandshake,
    };

    explicit Relay(std::uint16_t brokerPort, BrokerBytes passed = BrokerBytes::All);
    ~Relay() override;

    std::uint16_t port() const { return m_port; }

    // Cuts every connection the way a proxy or the network does: the client
    // sees the end of the stream, without TLS's close_notify.
    void cutAll();

private:
    // A client's connection and the relay's own to the broker, with what
    // each side has sent that the other has not taken yet.
    struct Link
    {
        int client = -1;
        int broker = -1;
        std::string toBroker;
        std::string toClient;
        std::string clientHead;      // the first bytes the client sent, up to a TLS record header
        std::size_t clientBytes = 0; // all the client sent
        bool muted = false;          // the broker's bytes go nowhere from now on
    };

    void serve() override;
    void end(Link& link);
    void notePassedFromClient(Link& link, std::string_view bytes) const;

    std::uint16_t m_brokerPort;
    BrokerBytes m_passed;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::vector<Link> m_links;
};

} // namespace pump::test
