#include "app/Console.h"
#include "app/Modes.h"
#include "app/ScenarioMode.h"
#include "app/TerminalProgress.h"
#include "app/Unattended.h"
#include "base/Platform.h"
#include "fleet/Fleet.h"
#include "fleet/PumpNumbers.h"
#include "loop/uv/UvEventLoop.h"
#include "metrics/PrometheusText.h"

#include <algorithm>

namespace pump {

namespace {

// Stats lines on standard output, and the pumps' lines there too; with
// JSON stats, standard output holds the JSON lines alone and every other
// line goes to standard error.
fleet::FleetOutput consoleOutput(fleet::StatsFormat format)
{
    fleet::FleetOutput output;
    if (format == fleet::StatsFormat::Json) {
        keepStandardOutputForData();
        output.out = [](std::string_view line) { writeDataLine(line); };
    } else {
        output.out = [](std::string_view line) { writeConsoleLine(line); };
    }
    output.lines = [](std::string_view line) { writeConsoleLine(line); };
    output.error = [](std::string_view line) { writeErrorLine(line); };
    output.linesDropped = [] { return consoleLinesDropped(); };
    return output;
}

// Runs the configured fleet with its console, metrics and stop signals.
// Standard output's reader leaving stops it as a termination request
// would: nobody reads its lines any more.
int run(fleet::FleetConfig config, const config::RunConfig& run)
{
    fleet::FleetOutput output = consoleOutput(config.statsFormat);
    if (config.twin)
        writeConsoleLine(twinSeedLine(*config.twin));
    loop::UvEventLoop uvLoop;
    ConsoleOnLoop console(uvLoop);
    // A scenario's progress on a terminal: one line redrawn in place.
    std::unique_ptr<TerminalProgress> progress;
    if (TerminalProgress::wanted(run.scenario.has_value(), config.statsFormat == fleet::StatsFormat::Text)) {
        progress = std::make_unique<TerminalProgress>();
        output.progress = [shown = progress.get()](const Stats& stats, bool final) { shown->show(stats, final); };
    }
    fleet::Fleet fleet(std::move(config), std::move(output), uvLoop);
    if (progress)
        progress->follow(uvLoop, [&fleet]() -> const Stats& { return fleet.stats(); });
    console.whenClosed([&fleet] { fleet.stop(); });
    std::unique_ptr<scenario::ScenarioRun> scenario;
    if (run.scenario)
        scenario = std::make_unique<scenario::ScenarioRun>(*run.scenario, fleet);
    const auto server = startMetrics(uvLoop, run.metrics, [&fleet] { return metrics::metricsPage(fleet.stats()); });
    if (!server)
        return usageError(server.error());
    const int status = fleet.run([] { return loop::terminationRequested(); });
    if (!scenario)
        return status;
    return finishScenario(*scenario, {run.reportFile, run.junitFile, run.htmlFile}, status);
}

// What this machine allows a shard: its local addresses, the ports each
// reaches the broker through, and the open files the process may hold.
Expected<void> checkMachine(const fleet::FleetConfig& config)
{
    for (const std::string& address : config.bindAddresses)
        if (const auto checked = loop::UvEventLoop::checkLocalAddress(address); !checked)
            return fail("--bind-address: " + checked.error());

    const std::uint64_t pumps = config.pumps.size();
    // A shard that cannot have all its connections would fail pump by pump
    // at run time.
    if (const auto ports = platform::localPortLimit()) {
        const std::uint64_t addresses = std::max<std::uint64_t>(1, config.bindAddresses.size());
        if (pumps > *ports * addresses)
            return fail("this process would run " + std::to_string(pumps) +
                        " pumps, but each local address has at most " + std::to_string(*ports) +
                        " ports for connections (one socket per pump), " + std::to_string(*ports * addresses) +
                        " in all; split the fleet with --shard I/K over more machines, or spread it over more local "
                        "addresses with --bind-address");
    }
    // Each pump holds one descriptor.
    const std::uint64_t limit = platform::raiseDescriptorLimit();
    const std::uint64_t capacity = fleet::pumpCapacity(limit);
    if (pumps > capacity)
        return fail("this process would run " + std::to_string(pumps) + " pumps, but its open-file limit of " +
                    std::to_string(limit) + " holds at most " + std::to_string(capacity) +
                    " (one descriptor per pump, and 64 for the process); split the fleet with --shard I/K over more "
                    "processes, or raise the limit (ulimit -n)");
    return {};
}

} // namespace

// So that a run can be repeated pump by pump.
std::string twinSeedLine(const TwinSettings& twin)
{
    return "🎲 孪生种子 " + std::to_string(twin.seed) + " (--seed " + std::to_string(twin.seed) + ")";
}

int runTwinPump(const config::RunConfig& config)
{
    return run(config.fleet, config);
}

int runFleet(const config::RunConfig& config)
{
    if (const auto checked = checkMachine(config.fleet); !checked)
        return usageError(checked.error());
    return run(config.fleet, config);
}

} // namespace pump
