#include "app/Console.h"
#include "app/Modes.h"
#include "app/Unattended.h"
#include "config/BrokerSettings.h"
#include "pump/Stats.h"
#include "loop/uv/UvEventLoop.h"
#include "metrics/PrometheusText.h"
#include "pump/Protocol.h"
#include "pump/Pump.h"
#include "telemetry/DeviceStatus.h"

namespace pump {

namespace {

// One pump on its own loop that tells everything on the console, each status
// on a line of its own (there is no status line), and counts as a fleet of
// one for metrics. Nothing reconnects by itself here: a failed connect or a
// session that ends on its own ends the process, for a supervisor to
// restart it.
class HeadlessPump final : private PumpSink
{
public:
    HeadlessPump(const config::RunConfig& config, loop::EventLoop& loop)
        : m_loop(loop), m_settingsFile(config.broker.settingsFile), m_brokerAddress(brokerAddressText(config.broker)),
          m_period(config.reportPeriod), m_numbers(config.numbers), m_broker(connectSettings(config.broker)),
          m_sessions(loop), m_host(m_sessions, *this, m_stats.counters), m_pump(m_host, m_broker, config.deviceId),
          m_started(loop.now())
    {
        m_stats.pumps = 1;
    }

    // As the window's button does.
    void connect()
    {
        if (const auto checked = checkConnect(m_broker, m_pump.deviceId(), m_settingsFile); !checked)
            return m_pump.fail(checked.error());
        m_pump.connect();
    }

    // SIGINT or SIGTERM: DISCONNECT to the broker, then the usual lines.
    void stop()
    {
        if (m_stopping)
            return;
        m_stopping = true;
        m_pump.disconnect();
        quitSoon(0);
    }

    std::string metrics()
    {
        m_stats.elapsedSeconds = double((m_loop.now() - m_started).count()) / 1000.0;
        m_stats.counters.linesDropped = consoleLinesDropped();
        return metrics::metricsPage(m_stats);
    }

    int exitCode() const { return m_exitCode; }

private:
    void quitSoon(int code)
    {
        m_exitCode = code;
        if (m_quitScheduled)
            return;
        m_quitScheduled = true;
        // After the lines of the current event have been written.
        m_loop.post([this] { m_loop.stop(); });
    }

    void line(const Pump&, std::string_view head, std::string_view tail) override
    {
        std::string text;
        text.reserve(head.size() + tail.size());
        text += head;
        text += tail;
        writeConsoleLine(text);
        // Which broker that was, and where its address came from.
        if (head == console::kConnectError)
            writeConsoleLine("   " + m_brokerAddress);
    }

    void statusSet(const Pump& p) override
    {
        const SessionStatus session = p.sessionStatus();
        writeConsoleLine(std::string(console::kStatus) + std::string(statusText(session, p.lastCommand(), false)));
        if (!m_stopping && (session == SessionStatus::Failed || session == SessionStatus::Ended))
            quitSoon(1);
    }

    std::chrono::milliseconds reportPeriod(const Pump&) override { return m_period; }
    SimulationNumbers simulationNumbers(const Pump&) override { return m_numbers; }
    RecordDraws draws(const Pump&) override { return drawRecord(m_draw); }

    loop::EventLoop& m_loop;
    const std::string m_settingsFile;
    const std::string m_brokerAddress;
    const std::chrono::milliseconds m_period;
    const SimulationNumbers m_numbers;          // the command line cannot change under a running process
    UniformSource m_draw = makeUniformSource(); // seeded once for every record
    const mqtt::ConnectSettings m_broker;
    mqtt::SessionLoop m_sessions;
    Stats m_stats;
    PumpHost m_host;
    Pump m_pump;
    const std::chrono::milliseconds m_started;
    bool m_stopping = false;
    bool m_quitScheduled = false;
    int m_exitCode = 0;
};

} // namespace

int runHeadless(const config::RunConfig& config)
{
    if (config.twin || config.scenario)
        return runTwinPump(config);

    loop::UvEventLoop loop;
    ConsoleOnLoop console(loop);
    HeadlessPump headless(config, loop);
    // Nobody reads its lines any more: as a termination request.
    console.whenClosed([&] { headless.stop(); });
    auto server = startMetrics(loop, config.metrics, [&] { return headless.metrics(); });
    if (!server)
        return usageError(server.error());
    const auto termination = loop.watchTermination([&] { headless.stop(); });
    headless.connect();
    loop.run();
    return headless.exitCode();
}

} // namespace pump
