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
#include <cstdio>
#include <random>
#include <variant>

namespace pump {

namespace {

constexpr int kUsageError = 2;
// Far beyond what one process holds; a larger count is a typo.
constexpr std::uint64_t kMaxFleet = 100'000'000;
constexpr double kDefaultConnectRate = 200;
constexpr double kDefaultStatsSeconds = 5;

int usageError(const QString& message)
{
    const QByteArray bytes = (QStringLiteral("pump-simulator: ") + escapeControls(message) + u'\n').toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
    return kUsageError;
}

int usageError(const std::string& message)
{
    return usageError(QString::fromStdString(message));
}

std::string text(const QString& s)
{
    return s.toStdString();
}

// The twin's settings from --twin[=FILE], --seed and the form; nothing
// without --twin. A usage error is written and its exit status given.
std::variant<std::optional<fleet::TwinSettings>, int> twinSettings(const CommandLine& cl)
{
    if (!cl.twin)
        return std::optional<fleet::TwinSettings>();
    fleet::TwinSettings settings;
    if (!cl.twin->isEmpty()) {
        auto loaded = twin::loadParameters(text(*cl.twin));
        if (const auto* error = std::get_if<std::string>(&loaded))
            return usageError(*error);
        settings.parameters = std::get<twin::Parameters>(std::move(loaded));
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
            return usageError(QStringLiteral("--seed needs a whole number from 0 to 18446744073709551615, not \"%1\"")
                                  .arg(*cl.seed));
    } else {
        std::random_device device;
        settings.seed = (std::uint64_t(device()) << 32) ^ device();
    }
    return std::optional(std::move(settings));
}

// So that a run can be repeated pump by pump.
std::string seedLine(const fleet::TwinSettings& twin)
{
    return "🎲 孪生种子 " + std::to_string(twin.seed) + " (--seed " + std::to_string(twin.seed) + ")";
}

fleet::FleetOutput consoleOutput()
{
    fleet::FleetOutput output;
    output.out = [](std::string_view line) { writeConsoleLine(QString::fromUtf8(line.data(), qsizetype(line.size()))); };
    output.error = [](std::string_view line) {
        const QByteArray bytes =
            (QStringLiteral("pump-simulator: ") + escapeControls(QString::fromUtf8(line.data(), qsizetype(line.size())))
             + u'\n')
                .toUtf8();
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
        std::fflush(stderr);
    };
    output.linesDropped = [] { return consoleLinesDropped(); };
    return output;
}

// The broker, the form's numbers and the report period, as every pump of
// this process uses them. Fails (with the exit status of the usage error it
// wrote) when no broker host is configured.
std::optional<int> applySettings(fleet::FleetConfig& config, const CommandLine& cl, const BrokerSettings& settings)
{
    if (settings._brokerHost.isEmpty())
        return usageError(QStringLiteral("no broker host is configured; set it with --broker-host, the environment "
                                         "variable PUMP_SIMULATOR_BROKER_HOST, or host= in the [broker] section "
                                         "of the settings file (%1)")
                              .arg(defaultConfigPath()));
    config.broker.host = text(settings._brokerHost);
    config.broker.port = int(settings._brokerPort);
    config.broker.user = text(settings._brokerUser);
    config.broker.password = text(settings._brokerPassword);
    config.broker.keepAliveSeconds = 20;
    config.broker.version = settings._mqttVersion;
    config.broker.tls = tlsSettings(settings);
    // Read once for the whole fleet: the texts do not change during a run.
    config.simulation =
        readSimulationNumbers({text(cl.form.voltageBase), text(cl.form.voltageRange), text(cl.form.currentBase),
                               text(cl.form.currentRange)});
    config.reportPeriod = reportPeriod(text(cl.form.reportInterval));
    return std::nullopt;
}

// Runs the configured fleet with its console, metrics and stop signals.
int run(fleet::FleetConfig config, const CommandLine& cl)
{
    fleet::FleetOutput output = consoleOutput();
    if (config.twin)
        output.out(seedLine(*config.twin));
    fleet::Fleet fleet(std::move(config), std::move(output));
    // Console lines that standard output cannot take at once wait for the
    // fleet's loop instead of stopping it; the loop goes with the fleet.
    struct ConsoleOnLoop
    {
        explicit ConsoleOnLoop(loop::EventLoop& loop) { attachConsole(loop); }
        ~ConsoleOnLoop() { detachConsole(); }
    } consoleOnLoop(fleet.loop());
    const auto server = startMetrics(fleet.loop(), cl, [&fleet] { return metrics::prometheusText(fleet.stats()); });
    if (const auto* error = std::get_if<QString>(&server))
        return usageError(*error);
    return fleet.run([] { return platform::terminationRequested(); });
}

} // namespace

int runTwinPump(const CommandLine& cl, const BrokerSettings& settings)
{
    auto chosen = twinSettings(cl);
    if (const int* status = std::get_if<int>(&chosen))
        return *status;
    const std::string deviceId = std::string(trimBlanks(text(cl.form.deviceId)));
    auto parsedTemplate = fleet::DeviceIdTemplate::parse(deviceId);
    if (const auto* error = std::get_if<std::string>(&parsedTemplate))
        return usageError("--device-id: " + *error);
    // One twin pump is a fleet of one that tells everything it does.
    fleet::FleetConfig config;
    config.pumps = {1, 1};
    config.idTemplate = std::get<fleet::DeviceIdTemplate>(parsedTemplate);
    if (const auto status = applySettings(config, cl, settings))
        return *status;
    config.verbose = true;
    config.statsInterval = std::chrono::hours(24); // the last line only
    config.twin = std::move(*std::get<std::optional<fleet::TwinSettings>>(chosen));
    return run(std::move(config), cl);
}

int runFleet(const CommandLine& cl, const BrokerSettings& settings)
{
    const FleetOptions& options = *cl.fleet;
    const auto count = fleet::parseCount(text(options.count), kMaxFleet);
    if (!count)
        return usageError(QStringLiteral("--fleet needs a whole number of pumps from 1 to %1, not \"%2\"")
                              .arg(kMaxFleet)
                              .arg(options.count));

    const std::string templateText = options.deviceIdGiven ? std::string(trimBlanks(text(cl.form.deviceId)))
                                                           : std::string(fleet::DeviceIdTemplate::kDefault);
    auto parsedTemplate = fleet::DeviceIdTemplate::parse(templateText);
    if (const auto* error = std::get_if<std::string>(&parsedTemplate))
        return usageError("--device-id: " + *error);
    const auto& idTemplate = std::get<fleet::DeviceIdTemplate>(parsedTemplate);
    if (!idTemplate.hasNumber() && *count > 1)
        return usageError("--device-id \"" + templateText +
                          "\" has no {n}: every pump would have the same client identifier, and the broker would "
                          "keep throwing them off each other");

    fleet::Shard shard;
    if (options.shard) {
        auto parsed = fleet::parseShard(text(*options.shard));
        if (const auto* error = std::get_if<std::string>(&parsed))
            return usageError(*error);
        shard = std::get<fleet::Shard>(parsed);
        if (shard.count > *count)
            return usageError(QStringLiteral("--shard %1: %2 shards of %3 pumps would leave shards without a pump")
                                  .arg(*options.shard)
                                  .arg(shard.count)
                                  .arg(*count));
    }
    const fleet::PumpRange range = fleet::shardRange(*count, shard);
    for (const std::uint64_t n : {range.first, range.last}) {
        if (const auto problem = deviceIdProblem(idTemplate.format(n)))
            return usageError("--device-id: " + *problem);
    }

    fleet::FleetConfig config;
    config.pumps = range;
    config.idTemplate = idTemplate;
    if (options.connectRate) {
        const auto rate = fleet::parseNumberIn(text(*options.connectRate), fleet::kMinConnectRate,
                                               fleet::kMaxConnectRate);
        if (!rate)
            return usageError(QStringLiteral("--connect-rate needs a number of connects per second from %1 to %2, "
                                             "not \"%3\"")
                                  .arg(fleet::kMinConnectRate)
                                  .arg(fleet::kMaxConnectRate, 0, 'f', 0)
                                  .arg(*options.connectRate));
        config.connectRate = *rate;
    } else {
        config.connectRate = kDefaultConnectRate;
    }
    double statsSeconds = kDefaultStatsSeconds;
    if (options.statsInterval) {
        const auto seconds = fleet::parseNumberIn(text(*options.statsInterval), fleet::kMinStatsSeconds,
                                                  fleet::kMaxStatsSeconds);
        if (!seconds)
            return usageError(QStringLiteral("--stats-interval needs a number of seconds from %1 to %2 (one day), "
                                             "not \"%3\"")
                                  .arg(fleet::kMinStatsSeconds)
                                  .arg(fleet::kMaxStatsSeconds, 0, 'f', 0)
                                  .arg(*options.statsInterval));
        statsSeconds = *seconds;
    }
    config.statsInterval = std::chrono::milliseconds(std::llround(statsSeconds * 1000));
    if (options.statsFormat && *options.statsFormat != u"text" && *options.statsFormat != u"json")
        return usageError(QStringLiteral("--stats-format is text or json, not \"%1\"").arg(*options.statsFormat));
    config.statsFormat = options.statsFormat && *options.statsFormat == u"json" ? fleet::StatsFormat::Json
                                                                                 : fleet::StatsFormat::Text;
    config.verbose = options.verbose;
    if (options.bindAddresses) {
        for (const QString& address : options.bindAddresses->split(u',')) {
            const std::string numeric = text(address.trimmed());
            if (const auto problem = fleet::localAddressProblem(numeric))
                return usageError("--bind-address: " + *problem);
            config.bindAddresses.push_back(numeric);
        }
    }

    if (const auto status = applySettings(config, cl, settings))
        return *status;
    auto chosen = twinSettings(cl);
    if (const int* status = std::get_if<int>(&chosen))
        return *status;
    config.twin = std::move(std::get<std::optional<fleet::TwinSettings>>(chosen));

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
                                  .arg(*ports * addresses));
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
                              .arg(capacity));

    return run(std::move(config), cl);
}

} // namespace pump
