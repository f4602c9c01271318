#pragma once

#include "base/Expected.h"
#include "config/Config.h"
#include "loop/EventLoop.h"
#include "metrics/MetricsServer.h"

#include <functional>
#include <memory>
#include <string>

// What the modes without a window share.
namespace pump {

// Starts the metrics server that --metrics-port asks for, on the loop that
// runs the mode: nothing (a null server) without an endpoint, an error text
// (a usage error) when the address or port cannot be used.
Expected<std::unique_ptr<metrics::MetricsServer>> startMetrics(loop::EventLoop& loop,
                                                               const std::optional<config::MetricsEndpoint>& endpoint,
                                                               std::function<std::string()> render);

// Console lines that standard output cannot take at once wait for this loop
// instead of stopping it, while this object lives.
class ConsoleOnLoop
{
public:
    explicit ConsoleOnLoop(loop::EventLoop& loop);
    ~ConsoleOnLoop();
    // What the mode does once standard output's reader has gone away (a
    // closed pipe): run on a later turn of the loop, once.
    void whenClosed(std::function<void()> handler);
    ConsoleOnLoop(const ConsoleOnLoop&) = delete;
    ConsoleOnLoop& operator=(const ConsoleOnLoop&) = delete;

private:
    loop::EventLoop& m_loop;
};

} // namespace pump
