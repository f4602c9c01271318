#include "gui/MyApp.h"

#include "gui/PumpSimulator.h"

#include <QApplication>

const QString& MyApp::title()
{
    static const QString t = QStringLiteral("水泵模拟器-UTC版本2025-12-10");
    return t;
}

int MyApp::run(const pump::BrokerSettings& settings, const std::optional<pump::TwinSettings>& twin, pump::LogSink log,
               const TerminationHook& onTerminationRequest)
{
    // The platform shows the display name in task bars and docks; with the
    // window title equal to it, title bars show it once instead of
    // "title — name".
    QGuiApplication::setApplicationDisplayName(title());
    PumpSimulator home(settings, twin);
    home.setLogSink(std::move(log));
    home.setWindowTitle(title());
    home.show();
    onTerminationRequest([&home] { home.close(); });
    return QApplication::exec();
}
