#include "app/Unattended.h"

#include "app/Console.h"

namespace pump {

Expected<std::unique_ptr<metrics::MetricsServer>> startMetrics(loop::EventLoop& loop,
                                                               const std::optional<config::MetricsEndpoint>& endpoint,
                                                               std::function<std::string()> render)
{
    if (!endpoint)
        return std::unique_ptr<metrics::MetricsServer>();
    auto started = metrics::MetricsServer::start(loop, endpoint->address, endpoint->port, std::move(render));
    if (!started)
        return fail("--metrics-port: " + started.error());
    return std::move(*started);
}

ConsoleOnLoop::ConsoleOnLoop(loop::EventLoop& loop) : m_loop(loop)
{
    attachConsole(loop);
}

ConsoleOnLoop::~ConsoleOnLoop()
{
    whenConsoleClosed({});
    detachConsole();
}

void ConsoleOnLoop::whenClosed(std::function<void()> handler)
{
    // Not from inside the write that found out: the mode may be in the
    // middle of something that writes lines.
    whenConsoleClosed([this, handler = std::move(handler)] { m_loop.post(handler); });
}

} // namespace pump
