#pragma once

#include "app/CommandLine.h"
#include "base/Expected.h"
#include "loop/EventLoop.h"
#include "metrics/MetricsServer.h"

#include <functional>
#include <memory>
#include <string>

namespace pump {

// Starts the metrics server that --metrics-port asks for, on the loop that
// runs the mode: nothing (a null server) when the option is absent, an
// error text (a usage error) when the port or the address cannot be used.
Expected<std::unique_ptr<metrics::MetricsServer>> startMetrics(loop::EventLoop& loop, const CommandLine& commandLine,
                                                               std::function<std::string()> render);

} // namespace pump
