#pragma once

#include "config/BrokerSettings.h"
#include "gui/PumpSimulatorState.h"

#include <QString>

#include <functional>
#include <optional>

// The application root: names the application and puts up its one screen.
class MyApp
{
public:
    static const QString& title();
    // Given what closes the window; the caller calls it when the user or the
    // system asks the program to end (Ctrl+C, a kill), so that the window
    // closes the usual way and the broker still gets its DISCONNECT.
    using TerminationHook = std::function<void(std::function<void()> close)>;
    // Shows the home screen and runs the event loop until the window closes.
    // Needs a QApplication.
    // With `twin`, the window plays a twin.
    int run(const pump::BrokerSettings& settings, const std::optional<pump::TwinSettings>& twin, pump::LogSink log,
            const TerminationHook& onTerminationRequest);
};
