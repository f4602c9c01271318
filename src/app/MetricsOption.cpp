/*
 * Turns the metrics options into a running server, no server, or an error text that names the
 * option at fault.
 */
#include "app/MetricsOption.h"

namespace pump {

Expected<std::unique_ptr<metrics::MetricsServer>> startMetrics(loop::EventLoop& loop, const CommandLine& cl,
                                                               std::function<std::string()> render)
{
    if (!cl.metricsPort) {
        if (cl.metricsAddress)
            return fail("--metrics-address needs --metrics-port");
        // Success with a null pointer: callers test the Expected for errors, not the pointer.
        return std::unique_ptr<metrics::MetricsServer>();
    }
    bool ok = false;
    const int port = cl.metricsPort->trimmed().toInt(&ok);
    // Port 0 is refused too, so the system never picks a port by itself.
    if (!ok || port < 1 || port > 65535)
        return fail("--metrics-port needs a TCP port from 1 to 65535, not \"" + cl.metricsPort->toStdString() + "\"");
    // Local only unless asked: the counters say how a load test is going.
    const std::string address = cl.metricsAddress ? cl.metricsAddress->trimmed().toStdString() : "127.0.0.1";
    auto started = metrics::MetricsServer::start(loop, address, port, std::move(render));
    if (!started)
        return fail("--metrics-port: " + started.error());
    return std::move(*started);
}

} // namespace pump
