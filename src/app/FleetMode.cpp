#include "app/FleetMode.h"

#include "app/Console.h"
#include "app/MetricsOption.h"
#include "app/Platform.h"
#include "app/Settings.h"
#include "broker/PumpProtocol.h"
#include "broker/uv/UvEventLoop.h"
#include "fleet/Fleet.h"
#include "metrics/PrometheusText.h"
#include "telemetry/NumberText.h"
#include "telemetry/Reporting.h"

#include <algorithm>
#include <cstdio>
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

} // namespace

int runFleet(const CommandLine& cl, const BrokerSettings& settings)
{
    const FleetOptions& options = *cl.fleet;
    const auto count = fleet::parseCount(text(options.count), kMaxFleet);
    if (!count)
        return usageError(QStringLiteral("--fleet needs a whole number of pumps from 1 to %1, not \"%2\"")
                              .arg(kMaxFleet)
                              .arg(options.count));

    const std::string templateText = options.deviceIdGiven ? text(trimBlanks(cl.form.deviceId).toString())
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
        const auto rate = fleet::parsePositive(text(*options.connectRate));
        if (!rate)
            return usageError(QStringLiteral("--connect-rate needs a positive number of connects per second, not \"%1\"")
                                  .arg(*options.connectRate));
        config.connectRate = *rate;
    } else {
        config.connectRate = kDefaultConnectRate;
    }
    double statsSeconds = kDefaultStatsSeconds;
    if (options.statsInterval) {
        const auto seconds = fleet::parsePositive(text(*options.statsInterval));
        if (!seconds || *seconds < 0.1)
            return usageError(QStringLiteral("--stats-interval needs a number of seconds of at least 0.1, not \"%1\"")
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
    config.simulation = {cl.form.voltageBase, cl.form.voltageRange, cl.form.currentBase, cl.form.currentRange};
    config.reportPeriod = reportPeriod(cl.form.reportInterval);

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
    // Each pump holds three descriptors; a shard that cannot have them all
    // would fail pump by pump at run time.
    const std::uint64_t limit = platform::raiseDescriptorLimit();
    const std::uint64_t capacity = fleet::pumpCapacity(limit);
    if (range.size() > capacity)
        return usageError(QStringLiteral("this process would run %1 pumps, but its open-file limit of %2 holds at "
                                         "most %3 (three descriptors per pump); split the fleet with --shard I/K "
                                         "over more processes, or raise the limit (ulimit -n)")
                              .arg(range.size())
                              .arg(limit)
                              .arg(capacity));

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
    fleet::Fleet fleet(std::move(config), std::move(output));
    const auto server = startMetrics(fleet.loop(), cl, [&fleet] { return metrics::prometheusText(fleet.stats()); });
    if (const auto* error = std::get_if<QString>(&server))
        return usageError(*error);
    return fleet.run([] { return platform::terminationRequested(); });
}

} // namespace pump
