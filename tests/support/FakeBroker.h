#pragma once

// A scripted MQTT broker on a loopback port. POSIX only (sockets the POSIX
// way): the tests that use it are not built for Windows.

#include "support/Background.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pump::test {

// Splits a byte stream into whole MQTT packets (fixed header included); an
// incomplete packet at the end is left out.
std::vector<std::string> splitPackets(std::string_view stream);

// Bytes from hexadecimal digits ("d000"), and back in lower case.
std::string fromHex(std::string_view hex);
std::string toHex(std::string_view bytes);

// A scripted MQTT broker for what a real one will not do: stay silent,
// refuse a subscription, ignore pings, hang up. It answers nothing unless
// told to; `onPacket` sees every whole packet a client sends. It accepts and
// reads whenever a test waits (see Background.h), or when a test that
// drives its own loop by hand calls poll().
class FakeBroker : private Background
{
public:
    struct Connection
    {
        int socket = -1; // -1 once closed
        std::string received;
        std::size_t packetsSeen = 0;
        std::int64_t acceptedAtMs = 0;
        bool closedByPeer = false;
    };

    // Called for each whole packet, with the connection's index.
    std::function<void(FakeBroker&, int connection, const std::string& packet)> onPacket;
    // Called when a connection is accepted.
    std::function<void(FakeBroker&, int connection)> onAccept;
    // The time in milliseconds that `acceptedAtMs` is read from: the wall
    // clock since the broker started, unless a test runs on another clock.
    std::function<std::int64_t()> clock;

    FakeBroker();
    ~FakeBroker() override;

    std::uint16_t port() const { return m_port; }
    int connectionCount() const { return static_cast<int>(m_connections.size()); }
    const Connection& connection(int i) const { return *m_connections.at(std::size_t(i)); }
    std::vector<std::string> packets(int i) const { return splitPackets(connection(i).received); }

    void send(int i, std::string_view bytes);
    // Hangs up on the client.
    void close(int i);

    // Does what has come in (connections, packets, hang-ups) for every
    // scripted broker, and every other helper's background work, without
    // waiting for more.
    static void poll() { Background::serveAll(); }

    // Stops accepting: new connections are refused by the kernel.
    void stopListening();

    static std::string connack(std::uint8_t code) { return std::string("\x20\x02\x00", 3) + char(code); }

private:
    void serve() override;
    void read(int index);

    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::chrono::steady_clock::time_point m_started = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<Connection>> m_connections;
};

} // namespace pump::test
