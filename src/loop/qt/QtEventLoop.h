#pragma once

#include "loop/EventLoop.h"

class QEventLoop;

namespace pump::loop {

// The reactor on Qt's event loop (the window and headless mode): one
// QSocketNotifier pair per socket, QTimers, QHostInfo for host names.
class QtEventLoop final : public EventLoop
{
public:
    // The one instance for the thread's Qt event loop; needs a
    // QCoreApplication.
    static QtEventLoop& instance();

    // Steady time: that of std::chrono::steady_clock.
    std::chrono::milliseconds now() const override;
    // A nested Qt event loop; the window and headless mode run Qt's own
    // (QCoreApplication::exec()) instead, which serves this loop as well.
    void run() override;
    void stop() override;

    std::unique_ptr<SocketWatch> watchSocket(int socket, SocketHandler& handler) override;
    std::unique_ptr<Timer> createTimer(std::function<void()> onTimeout) override;
    void post(std::function<void()> task) override;

protected:
    void resolve(const std::string& host,
                 std::function<void(std::vector<Resolved> found, std::string error)> done) override;

private:
    QtEventLoop() = default;
    QEventLoop* m_running = nullptr;
    bool m_stopRequested = false;
};

} // namespace pump::loop
