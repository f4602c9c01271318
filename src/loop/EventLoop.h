#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace pump::loop {

// What an MQTT session needs from the event loop that drives it. The
// session rules are written once against this; the window and headless mode
// run them on Qt's loop, the fleet on libuv's. Everything runs on the one
// thread of that loop: no call here may block, and no callback runs inside
// the call that arranged it.
class EventLoop
{
public:
    virtual ~EventLoop() = default;

    // Told when a watched socket is ready. Read interest is always on; write
    // interest only while asked for, since a connected socket is nearly always
    // writable and would wake the loop for nothing.
    class SocketHandler
    {
    public:
        virtual void onSocketReadable() = 0;
        virtual void onSocketWritable() = 0;

    protected:
        ~SocketHandler() = default;
    };

    // Destroying the watch stops it at once; it never closes the socket.
    class SocketWatch
    {
    public:
        virtual ~SocketWatch() = default;
        virtual void setWriteInterest(bool enabled) = 0;
    };
    virtual std::unique_ptr<SocketWatch> watchSocket(int socket, SocketHandler& handler) = 0;

    // A timer that fires once per start(), or every period after
    // startRepeating(); starting it again re-arms it. Destroying it stops it.
    class Timer
    {
    public:
        virtual ~Timer() = default;
        virtual void start(std::chrono::milliseconds delay) = 0;
        virtual void startRepeating(std::chrono::milliseconds period) = 0;
        virtual void stop() = 0;
        virtual bool isActive() const = 0;
    };
    virtual std::unique_ptr<Timer> createTimer(std::function<void()> onTimeout) = 0;

    // Runs `task` on a later turn of the loop.
    virtual void post(std::function<void()> task) = 0;

    // Resolves a host name (or takes a numeric address as it is) without
    // blocking the loop. `done` runs on a later turn with the address to
    // connect to, IPv4 preferred, or with an error text.
    struct Lookup
    {
        std::string address;
        std::string error;
    };
    virtual void lookupHost(const std::string& host, std::function<void(const Lookup&)> done) = 0;
};

} // namespace pump::loop
