// The window's mode in builds without the window (PUMP_GUI=OFF): servers,
// containers and CI, where headless mode and the fleet are what runs.
#include "app/Console.h"
#include "app/Modes.h"

namespace pump {

namespace {

constexpr const char* kNoWindow = "this build of pump-simulator has no window; run it with --headless or --fleet N "
                                  "(see --help)";

} // namespace

bool hasWindow()
{
    return false;
}

int stopWindowWithUsageError(const std::string& message, int&, char**)
{
    return usageError(message);
}

int runWindow(const config::RunConfig&, int&, char**)
{
    return usageError(kNoWindow);
}

} // namespace pump
