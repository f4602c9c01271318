#pragma once

#include "app/CommandLine.h"
#include "loop/EventLoop.h"
#include "metrics/MetricsServer.h"

#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <variant>

namespace pump {

// Starts the metrics server that --metrics-port asks for, on the loop that
// runs the mode: nothing when the option is absent, an error text (a usage
// error) when the port or the address cannot be used.
std::variant<std::unique_ptr<metrics::MetricsServer>, QString>
startMetrics(loop::EventLoop& loop, const CommandLine& commandLine, std::function<std::string()> render);

} // namespace pump
