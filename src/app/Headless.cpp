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

#include <cstdio>

namespace pump {

int runHeadless(const CommandLine& commandLine, const BrokerSettings& settings)
{
    const FormValues& form = commandLine.form;
    const std::string typedId = form.deviceId.toStdString();
    const std::string deviceId(trimBlanks(typedId));
    if (deviceId.empty()) {
        std::fputs("pump-simulator: --device-id is blank; a device identifier is needed to connect\n", stderr);
        return 2;
    }
    // The window lets such an identifier connect and fail at its first
    // report; unattended, it would sit there doing nothing (or obey commands
    // meant for other pumps), so it is refused at once.
    if (const auto problem = deviceIdProblem(deviceId)) {
        // The identifier may hold control characters: shown as escapes.
        const QByteArray text =
            (QStringLiteral("pump-simulator: --device-id: ") + escapeControls(QString::fromStdString(*problem)) + u'\n')
                .toUtf8();
        std::fputs(text.constData(), stderr);
        return 2;
    }

    if (commandLine.twin)
        return runTwinPump(commandLine, settings);

    PumpSimulatorState state(settings);
    state.setLogSink(writeConsoleLine);
    QElapsedTimer clock;
    clock.start();
    // The one pump, counted as a fleet counts its many; nothing reconnects
    // by itself here.
    auto server = startMetrics(loop::QtEventLoop::instance(), commandLine, [&] {
        fleet::Stats stats;
        stats.elapsedSeconds = double(clock.elapsed()) / 1000.0;
        stats.pumps = 1;
        stats.counters = state.counters();
        stats.counters.linesDropped = consoleLinesDropped();
        return metrics::prometheusText(stats);
    });
    if (const auto* error = std::get_if<QString>(&server)) {
        std::fputs((QStringLiteral("pump-simulator: ") + escapeControls(*error) + u'\n').toUtf8().constData(), stderr);
        return 2;
    }
    using Input = PumpSimulatorState::Input;
    state.typeText(Input::DeviceId, form.deviceId);
    state.typeText(Input::VoltageBase, form.voltageBase);
    state.typeText(Input::VoltageRange, form.voltageRange);
    state.typeText(Input::CurrentBase, form.currentBase);
    state.typeText(Input::CurrentRange, form.currentRange);
    state.typeText(Input::ReportInterval, form.reportInterval);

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

    platform::onTerminationRequest([&] {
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
