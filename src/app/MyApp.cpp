#include "app/MyApp.h"

#include "app/Platform.h"
#include "app/PumpSimulator.h"

#include <QApplication>

const QString& MyApp::title()
{
    static const QString t = QStringLiteral("水泵模拟器-UTC版本2025-12-10");
    return t;
}

int MyApp::run(const BrokerSettings& settings)
{
    // The platform shows the display name in task bars and docks; with the
    // window title equal to it, title bars show it once instead of
    // "title — name".
    QGuiApplication::setApplicationDisplayName(title());
    PumpSimulator home(settings);
    home.setWindowTitle(title());
    home.show();
    // Ctrl+C or a kill from a terminal closes the window the usual way, so
    // the broker still gets its DISCONNECT.
    pump::platform::onTerminationRequest([&home] { home.close(); });
    return QApplication::exec();
}
