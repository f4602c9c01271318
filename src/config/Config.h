#pragma once

#include "base/Expected.h"
#include "config/BrokerSettings.h"
#include "fleet/FleetConfig.h"
#include "scenario/ScenarioRun.h"
#include "pump/Pump.h"
#include "telemetry/StatusRecord.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// From the arguments, the environment and the settings file to a finished
// configuration, in one pass: every option is read, checked and turned into
// the typed value that the modes take. The modes parse nothing.
namespace pump::config {

enum class Mode : std::uint8_t { Window, Headless, Fleet };
enum class Action : std::uint8_t { Run, ShowHelp, ShowVersion, Merge };

// The six form values as typed (UTF-8), the form's defaults unless given:
// the window starts its form with them; headless mode and the fleet read
// them below, once.
struct FormTexts
{
    std::string deviceId;
    std::string voltageBase;
    std::string voltageRange;
    std::string currentBase;
    std::string currentRange;
    std::string reportInterval;
};

// `pump-simulator merge REPORT... [--json FILE] [--junit FILE]`.
struct MergeConfig
{
    std::vector<std::string> reports; // at least one
    std::optional<std::string> json;
    std::optional<std::string> junit;
    std::optional<std::string> html;
};

// Where the counters are served for Prometheus.
struct MetricsEndpoint
{
    std::string address;
    int port = 0;
};

struct RunConfig
{
    Action action = Action::Run;
    Mode mode = Mode::Window;
    BrokerSettings broker;
    // For standard error before anything else: files that others may read,
    // settings that are not used.
    std::vector<std::string> warnings;
    FormTexts form;

    // Headless mode: the form read once (the command line cannot change
    // under a running process).
    std::string deviceId; // trimmed
    SimulationNumbers numbers;
    std::chrono::milliseconds reportPeriod{5000};
    std::optional<MetricsEndpoint> metrics;
    // The fleet, and a headless twin, which runs as a fleet of one: every
    // pump's settings, the twins' too. In the window only `fleet.twin` is
    // set, with --twin: the form's pump is then a twin with these settings.
    fleet::FleetConfig fleet;
    bool twin = false;

    // --scenario, in either mode: what the run plays besides its fleet, and
    // where its report and its JUnit XML go.
    std::optional<scenario::ScenarioConfig> scenario;
    std::optional<std::string> reportFile;
    std::optional<std::string> junitFile;
    std::optional<std::string> htmlFile;

    MergeConfig merge; // Action::Merge
};

// A usage or settings error: the program stops with it (exit status 2)
// before it has shown or sent anything.
struct UsageError
{
    std::string text; // UTF-8
    // --headless or --fleet was read before the error: a mode without a
    // window, where nobody would see a message box.
    bool unattended = false;
    // What came before the error, for standard error too.
    std::vector<std::string> warnings;
    // A termination request came while a file was waited for: not an error
    // to show, the program just ends.
    bool interrupted = false;
    // The run was to play a scenario (--scenario): ended before it began, it
    // judged nothing, which must never read as a pass.
    bool scenario = false;
};

// What the process was given.
struct Invocation
{
    std::vector<std::string> arguments; // the program's name first
    std::function<std::optional<std::string>(const std::string& name)> environment;
    // The per-user default settings file; nothing for the usual one. Tests
    // point it elsewhere so that a developer's own settings cannot leak in.
    std::optional<std::string> defaultConfigFile;
};

Expected<RunConfig, UsageError> load(const Invocation& invocation);

} // namespace pump::config
