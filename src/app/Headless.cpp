#include "app/Headless.h"

#include "app/Console.h"
#include "app/FleetMode.h"
#include "app/MetricsOption.h"
#include "app/Platform.h"
#include "gui/PumpSimulatorState.h"
#include "loop/qt/QtEventLoop.h"
#include "fleet/Stats.h"
#include "metrics/PrometheusText.h"
#include "telemetry/NumberText.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

namespace pump {

namespace {

// The counters of the one pump, as the fleet counts its many.
fleet::Stats statsOf(const PumpSimulatorState& state, const QElapsedTimer& clock)
{
    const PumpSimulatorState::Activity& a = state.activity();
    fleet::Stats s;
    s.elapsedSeconds = double(clock.elapsed()) / 1000.0;
    s.pumps = 1;
    s.connected = state.sessionStatus() == SessionStatus::Connected ? 1 : 0;
    s.published = a.published;
    s.commandsOn = a.commandsOn;
    s.commandsOff = a.commandsOff;
    s.commandsUnknown = a.commandsUnknown;
    s.commands = a.commandsOn + a.commandsOff + a.commandsUnknown;
    s.sessionsLost = a.sessionsLost;
    s.connectFailures = a.connectFailures;
    s.linesDropped = consoleLinesDropped();
    return s; // nothing reconnects by itself here
}

} // namespace

int runHeadless(const CommandLine& commandLine, const BrokerSettings& settings)
{
    const FormValues& form = commandLine.form;
    const QString deviceId = trimBlanks(form.deviceId).toString();
    if (deviceId.isEmpty())
        return usageError("--device-id is blank; a device identifier is needed to connect");
    // The window lets such an identifier connect and fail at its first
    // report; unattended, it would sit there doing nothing (or obey commands
    // meant for other pumps), so it is refused at once. The identifier may
    // hold control characters: the error line shows them as escapes.
    if (const auto checked = checkDeviceId(deviceId.toStdString()); !checked)
        return usageError("--device-id: " + checked.error());

    if (commandLine.twin)
        return runTwinPump(commandLine, settings);

    PumpSimulatorState state(settings);
    state.setLogSink(writeConsoleLine);
    QElapsedTimer clock;
    clock.start();
    auto server = startMetrics(loop::QtEventLoop::instance(), commandLine,
                               [&] { return metrics::prometheusText(statsOf(state, clock)); });
    if (!server)
        return usageError(server.error());
    state._deviceIdInput->setText(form.deviceId);
    state._voltageBaseInput->setText(form.voltageBase);
    state._voltageRangeInput->setText(form.voltageRange);
    state._currentBaseInput->setText(form.currentBase);
    state._currentRangeInput->setText(form.currentRange);
    state._reportIntervalInput->setText(form.reportInterval);

    bool stopping = false;
    bool quitScheduled = false;
    int exitCode = 0;
    const auto quitSoon = [&](int code) {
        exitCode = code;
        if (quitScheduled)
            return;
        quitScheduled = true;
        // After the lines of the current event have been written.
        QTimer::singleShot(0, QCoreApplication::instance(), [] { QCoreApplication::exit(); });
    };

    // There is no status line: print each status as it is set. Nothing
    // reconnects by itself, so a failed connect or a session that ends on its
    // own ends the process, for a supervisor to restart it.
    QObject::connect(&state, &PumpSimulatorState::statusChanged, [&] {
        writeConsoleLine(consoleText(console::kStatus) + state.statusText());
        if (stopping)
            return;
        const SessionStatus session = state.sessionStatus();
        if (session == SessionStatus::Failed || session == SessionStatus::Ended)
            quitSoon(1);
    });

    const auto termination = loop::QtEventLoop::instance().watchTermination([&] {
        if (stopping)
            return;
        stopping = true;
        state.dispose(); // DISCONNECT to the broker, then the usual lines
        quitSoon(0);
    });

    state._connectMQTT();
    QCoreApplication::exec();

    // A session that failed or ended has been reported already; the teardown
    // that follows adds nothing worth printing.
    state.setLogSink(nullptr);
    QObject::disconnect(&state, nullptr, nullptr, nullptr);
    return exitCode;
}

} // namespace pump
