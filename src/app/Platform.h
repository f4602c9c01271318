#pragma once

#include <functional>

namespace pump::platform {

// Calls `handler` on the event loop when the process is asked to stop
// (SIGINT/SIGTERM, or Ctrl+C / console close on Windows). Needs a
// QCoreApplication.
void onTerminationRequest(std::function<void()> handler);

// Makes the console take the UTF-8 log lines as they are.
void prepareConsole();

} // namespace pump::platform
