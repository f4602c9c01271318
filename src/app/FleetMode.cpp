#include "app/FleetMode.h"

#include "app/Console.h"
#include "app/MetricsOption.h"
#include "app/Platform.h"
#include "app/Settings.h"
#include "pump/Protocol.h"
#include "loop/uv/UvEventLoop.h"
#include "fleet/Fleet.h"
#include "metrics/PrometheusText.h"
#include "pump/TwinFile.h"
#include "telemetry/DeviceStatus.h"
#include "telemetry/NumberText.h"
#include "telemetry/Reporting.h"

#include <charconv>
#include <algorithm>
#include <random>

namespace pump {

namespace {

constexpr double kDefaultConnectRate = 200;
constexpr double kDefaultStatsSeconds = 5;

std::string text(const QString& s)
{
    return s.toStdString();
}

// The twin's settings from --twin[=FILE], --seed and the form; nothing
// without --twin.
Expected<std::optional<fleet::TwinSettings>> twinSettings(const CommandLine& cl)
{
    if (!cl.twin)
        return std::optional<fleet::TwinSettings>();
    fleet::TwinSettings settings;
    if (!cl.twin->isEmpty()) {
        auto loaded = twin::loadParameters(text(*cl.twin));
        if (!loaded)
            return fail(std::move(loaded).error());
        settings.parameters = std::move(*loaded);
    }
    // The nominal values are read once; the plain pumps read them at every
    // record, but the command line cannot change under a running process.
    settings.nominal.voltageBase = readNumber(text(cl.form.voltageBase)).value_or(kDefaultVoltageBase);
    settings.nominal.voltageRange = readNumber(text(cl.form.voltageRange)).value_or(kDefaultVoltageRange);
    settings.nominal.currentBase = readNumber(text(cl.form.currentBase)).value_or(kDefaultCurrentBase);
    settings.nominal.currentRange = readNumber(text(cl.form.currentRange)).value_or(kDefaultCurrentRange);
    if (cl.seed) {
        const std::string digits = text(*cl.seed);
        const char* end = digits.data() + digits.size();
        const auto [ptr, ec] = std::from_chars(digits.data(), end, settings.seed);
        if (digits.empty() || ec != std::errc() || ptr != end)
            return fail("--seed needs a whole number from 0 to 18446744073709551615, not \"" + digits + "\"");
    } else {
        std::random_device device;
        settings.seed = (std::uint64_t(device()) << 32) ^ device();
    }
    return std::optional<fleet::TwinSettings>(std::move(settings));
}

// So that a run can be repeated pump by pump.
std::string seedLine(const fleet::TwinSettings& twin)
{
    return "🎲 孪生种子 " + std::to_string(twin.seed) + " (--seed " + std::to_string(twin.seed) + ")";
}

fleet::FleetOutput consoleOutput()
{
    fleet::FleetOutput output;
    output.out = [](std::string_view line) {
        writeConsoleLine(QString::fromUtf8(line.data(), qsizetype(line.size())));
    };
    output.error = [](std::string_view line) { writeErrorLine(line); };
    output.linesDropped = [] { return consoleLinesDropped(); };
    return output;
}

// The broker, the form's numbers and the report period, as every pump of
// this process uses them. Fails when no broker host is configured.
Expected<void> applySettings(fleet::FleetConfig& config, const CommandLine& cl, const BrokerSettings& settings)
{
    if (settings._brokerHost.isEmpty())
        return fail(missingHostText(settings.settingsFile));
    config.broker = connectSettings(settings);
    // Read once for the whole fleet: the texts do not change during a run.
    config.simulation = readSimulationNumbers(simulationInputs(cl.form));
    config.reportPeriod = reportPeriod(text(cl.form.reportInterval));
    return {};
}

// Runs the configured fleet with its console, metrics and stop signals.
int run(fleet::FleetConfig config, const CommandLine& cl)
{
    fleet::FleetOutput output = consoleOutput();
    if (config.twin)
        output.out(seedLine(*config.twin));
    loop::UvEventLoop uvLoop;
    fleet::Fleet fleet(std::move(config), std::move(output), uvLoop);
    // Console lines that standard output cannot take at once wait for the
    // fleet's loop instead of stopping it; the loop goes with the fleet.
    struct ConsoleOnLoop
    {
        explicit ConsoleOnLoop(loop::EventLoop& loop) { attachConsole(loop); }
        ~ConsoleOnLoop() { detachConsole(); }
    } consoleOnLoop(fleet.loop());
    const auto server = startMetrics(fleet.loop(), cl, [&fleet] { return metrics::prometheusText(fleet.stats()); });
    if (!server)
        return usageError(server.error());
    return fleet.run([] { return loop::terminationRequested(); });
}

} // namespace

int runTwinPump(const CommandLine& cl, const BrokerSettings& settings)
{
    auto chosen = twinSettings(cl);
    if (!chosen)
        return usageError(chosen.error());
    const std::string deviceId = std::string(trimBlanks(text(cl.form.deviceId)));
    auto parsedTemplate = fleet::DeviceIdTemplate::parse(deviceId);
    if (!parsedTemplate)
        return usageError("--device-id: " + parsedTemplate.error());
    // One twin pump is a fleet of one that tells everything it does.
    fleet::FleetConfig config;
    config.pumps = {1, 1};
    config.idTemplate = *parsedTemplate;
    if (const auto applied = applySettings(config, cl, settings); !applied)
        return usageError(applied.error());
    config.verbose = true;
    config.statsInterval = std::chrono::hours(24); // the last line only
    config.twin = std::move(**chosen);
    return run(std::move(config), cl);
}

int runFleet(const CommandLine& cl, const BrokerSettings& settings)
{
    const FleetOptions& options = *cl.fleet;
    const auto count = fleet::parsePumpCount(text(options.count));
    if (!count)
        return usageError(count.error());

    const std::string templateText = options.deviceIdGiven ? std::string(trimBlanks(text(cl.form.deviceId)))
                                                           : std::string(fleet::DeviceIdTemplate::kDefault);
    const auto parsedTemplate = fleet::DeviceIdTemplate::parse(templateText);
    if (!parsedTemplate)
        return usageError("--device-id: " + parsedTemplate.error());
    const fleet::DeviceIdTemplate& idTemplate = *parsedTemplate;
    if (!idTemplate.hasNumber() && *count > 1)
        return usageError("--device-id \"" + templateText +
                          "\" has no {n}: every pump would have the same client identifier, and the broker would "
                          "keep throwing them off each other");

    const std::optional<std::string> shard = options.shard ? std::optional(text(*options.shard)) : std::nullopt;
    const auto pumps = fleet::pumpRange(*count, shard);
    if (!pumps)
        return usageError(pumps.error());
    const fleet::PumpRange range = *pumps;
    for (const std::uint64_t n : {range.first, range.last}) {
        if (const auto checked = checkDeviceId(idTemplate.format(n)); !checked)
            return usageError("--device-id: " + checked.error());
    }

    fleet::FleetConfig config;
    config.pumps = range;
    config.idTemplate = idTemplate;
    if (options.connectRate) {
        const auto rate = fleet::parseConnectRate(text(*options.connectRate));
        if (!rate)
            return usageError(rate.error());
        config.connectRate = *rate;
    } else {
        config.connectRate = kDefaultConnectRate;
    }
    double statsSeconds = kDefaultStatsSeconds;
    if (options.statsInterval) {
        const auto seconds = fleet::parseStatsInterval(text(*options.statsInterval));
        if (!seconds)
            return usageError(seconds.error());
        statsSeconds = *seconds;
    }
    config.statsInterval = std::chrono::milliseconds(std::llround(statsSeconds * 1000));
    if (options.statsFormat && *options.statsFormat != u"text" && *options.statsFormat != u"json")
        return usageError("--stats-format is text or json, not \"" + text(*options.statsFormat) + "\"");
    config.statsFormat = options.statsFormat && *options.statsFormat == u"json" ? fleet::StatsFormat::Json
                                                                                : fleet::StatsFormat::Text;
    config.verbose = options.verbose;
    if (options.bindAddresses) {
        for (const QString& address : options.bindAddresses->split(u',')) {
            const std::string numeric = text(address.trimmed());
            if (const auto checked = loop::UvEventLoop::checkLocalAddress(numeric); !checked)
                return usageError("--bind-address: " + checked.error());
            config.bindAddresses.push_back(numeric);
        }
    }

    if (const auto applied = applySettings(config, cl, settings); !applied)
        return usageError(applied.error());
    auto chosen = twinSettings(cl);
    if (!chosen)
        return usageError(chosen.error());
    config.twin = std::move(*chosen);

    // A shard that cannot have all its connections would fail pump by pump
    // at run time.
    if (const auto ports = platform::localPortLimit()) {
        const std::uint64_t addresses = std::max<std::uint64_t>(1, config.bindAddresses.size());
        if (range.size() > *ports * addresses)
            return usageError(QStringLiteral("this process would run %1 pumps, but each local address has at most %2 "
                                             "ports for connections (one socket per pump), %3 in all; split the "
                                             "fleet with --shard I/K over more machines, or spread it over more "
                                             "local addresses with --bind-address")
                                  .arg(range.size())
                                  .arg(*ports)
                                  .arg(*ports * addresses)
                                  .toStdString());
    }
    // Each pump holds one descriptor; a shard that cannot have them all
    // would fail pump by pump at run time.
    const std::uint64_t limit = platform::raiseDescriptorLimit();
    const std::uint64_t capacity = fleet::pumpCapacity(limit);
    if (range.size() > capacity)
        return usageError(QStringLiteral("this process would run %1 pumps, but its open-file limit of %2 holds at "
                                         "most %3 (one descriptor per pump, and 64 for the process); split the "
                                         "fleet with --shard I/K over more processes, or raise the limit (ulimit -n)")
                              .arg(range.size())
                              .arg(limit)
                              .arg(capacity)
                              .toStdString());

    return run(std::move(config), cl);
}

} // namespace pump
