#include "app/Headless.h"

#include "app/Console.h"
#include "app/FleetMode.h"
#include "app/MetricsOption.h"
#include "app/Platform.h"
#include "gui/PumpSimulatorState.h"
#include "pump/Pump.h"
#include "telemetry/DeviceStatus.h"
#include "telemetry/Reporting.h"
#include "loop/qt/QtEventLoop.h"
#include "pump/Stats.h"
#include "metrics/PrometheusText.h"
#include "telemetry/NumberText.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

namespace pump {

namespace {

// One pump on Qt's loop that tells everything on the console, each status
// on a line of its own (there is no status line), and counts as a fleet of
// one for metrics.
class HeadlessPump final : private PumpSink
{
public:
    HeadlessPump(const BrokerSettings& settings, const FormValues& form)
        : interval(form.reportInterval.toStdString()), numbers(readSimulationNumbers(simulationInputs(form))),
          broker(connectSettings(settings)), host(sessions, *this, stats.counters),
          pump(host, broker, std::string(trimBlanks(form.deviceId.toStdString())))
    {
        stats.pumps = 1;
        elapsed.start();
    }

    // As the window's button does.
    void connect(const BrokerSettings& settings)
    {
        if (const auto checked = checkConnect(broker, pump.deviceId(), settings.settingsFile); !checked)
            return pump.fail(checked.error());
        pump.connect();
    }

    std::string metrics()
    {
        stats.elapsedSeconds = double(elapsed.elapsed()) / 1000.0;
        stats.counters.linesDropped = consoleLinesDropped();
        return metrics::prometheusText(stats);
    }

    void quitSoon(int code)
    {
        exitCode = code;
        if (quitScheduled)
            return;
        quitScheduled = true;
        // After the lines of the current event have been written.
        QTimer::singleShot(0, QCoreApplication::instance(), [] { QCoreApplication::exit(); });
    }

private:
    void line(const Pump&, std::string_view head, std::string_view tail) override
    {
        writeConsoleLine(consoleText(head) + consoleText(tail));
    }

    void statusSet(const Pump& p) override
    {
        const SessionStatus session = p.sessionStatus();
        writeConsoleLine(consoleText(console::kStatus) + consoleText(statusText(session, p.lastCommand(), false)));
        if (!stopping && (session == SessionStatus::Failed || session == SessionStatus::Ended))
            quitSoon(1);
    }

    std::chrono::milliseconds reportPeriod(const Pump&) override { return pump::reportPeriod(interval); }
    SimulationNumbers simulationNumbers(const Pump&) override { return numbers; }
    RecordDraws draws(const Pump&) override { return drawRecord(draw); }

    const std::string interval;
    const SimulationNumbers numbers;          // the command line cannot change under a running process
    UniformSource draw = makeUniformSource(); // seeded once for every record
    const mqtt::ConnectSettings broker;
    mqtt::SessionLoop sessions{loop::QtEventLoop::instance()};
    Stats stats;
    PumpHost host;
    QElapsedTimer elapsed;
    bool quitScheduled = false;

public:
    Pump pump;
    bool stopping = false;
    int exitCode = 0;
};

} // namespace

int runHeadless(const CommandLine& commandLine, const BrokerSettings& settings)
{
    const FormValues& form = commandLine.form;
    const std::string typedId = form.deviceId.toStdString();
    const std::string deviceId(trimBlanks(typedId));
    if (deviceId.empty())
        return usageError("--device-id is blank; a device identifier is needed to connect");
    // The window lets such an identifier connect and fail at its first
    // report; unattended, it would sit there doing nothing (or obey commands
    // meant for other pumps), so it is refused at once. The identifier may
    // hold control characters: the error line shows them as escapes.
    if (const auto checked = checkDeviceId(deviceId); !checked)
        return usageError("--device-id: " + checked.error());

    if (commandLine.twin)
        return runTwinPump(commandLine, settings);

    // Nothing reconnects by itself here: a failed connect or a session that
    // ends on its own ends the process, for a supervisor to restart it.
    HeadlessPump headless(settings, form);
    auto server = startMetrics(loop::QtEventLoop::instance(), commandLine, [&] { return headless.metrics(); });
    if (!server)
        return usageError(server.error());

    const auto termination = loop::QtEventLoop::instance().watchTermination([&] {
        if (headless.stopping)
            return;
        headless.stopping = true;
        headless.pump.disconnect(); // DISCONNECT to the broker, then the usual lines
        headless.quitSoon(0);
    });

    headless.connect(settings);
    QCoreApplication::exec();
    return headless.exitCode;
}

} // namespace pump
