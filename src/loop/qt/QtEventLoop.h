#pragma once

#include "loop/EventLoop.h"

namespace pump::loop {

// The session rules on Qt's event loop (the window and headless mode): one
// QSocketNotifier pair per socket, QTimers, QHostInfo for host names.
class QtEventLoop final : public EventLoop
{
public:
    // The one instance for the thread's Qt event loop; needs a
    // QCoreApplication.
    static QtEventLoop& instance();

    std::unique_ptr<SocketWatch> watchSocket(int socket, SocketHandler& handler) override;
    std::unique_ptr<Timer> createTimer(std::function<void()> onTimeout) override;
    void post(std::function<void()> task) override;
    void lookupHost(const std::string& host, std::function<void(const Lookup&)> done) override;
};

} // namespace pump::loop
