#pragma once

#include "app/Settings.h"
#include "base/Expected.h"
#include "telemetry/DeviceStatus.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <optional>
#include <string>

namespace pump {

// The six form values for headless mode, as texts: they are parsed where
// they are used, with the same fallbacks as in the window.
struct FormValues
{
    QString deviceId;
    QString voltageBase;
    QString voltageRange;
    QString currentBase;
    QString currentRange;
    QString reportInterval;
};

// The four simulation values of the form, as the record builder takes them.
SimulationInputs simulationInputs(const FormValues& form);

// The fleet's options as typed; runFleet() reads and checks them.
struct FleetOptions
{
    QString count;                        // --fleet N
    std::optional<QString> shard;         // --shard I/K
    std::optional<QString> connectRate;   // --connect-rate R
    std::optional<QString> statsInterval; // --stats-interval S
    std::optional<QString> statsFormat;   // --stats-format text|json
    bool verbose = false;
    bool deviceIdGiven = false;           // else the fleet's own default template
    std::optional<QString> bindAddresses; // --bind-address ADDR[,ADDR...]
};

struct CommandLine
{
    bool headless = false;
    std::optional<FleetOptions> fleet;     // --fleet: many pumps, no window
    std::optional<QString> metricsPort;    // --metrics-port (headless, fleet)
    std::optional<QString> metricsAddress; // --metrics-address
    std::optional<QString> twin;           // --twin[=FILE]: the file, or empty for the defaults
    std::optional<QString> seed;           // --seed N (with --twin)
    bool showHelp = false;
    bool showVersion = false;
    FormValues form;          // defaults of the form unless given
    SettingsSources settings; // environment filled in from the caller
    QString helpText;
    QString versionText;
};

// A usage error: the program stops with it.
struct UsageError
{
    std::string text; // UTF-8
    // --headless or --fleet was read before the error: a mode without a
    // window, where nobody would see a message box.
    bool unattended = false;
};

// `arguments` includes the program name first, as QCoreApplication gives it.
Expected<CommandLine, UsageError> parseCommandLine(const QStringList& arguments,
                                                   const QProcessEnvironment& environment);

} // namespace pump
