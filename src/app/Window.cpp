// The window's mode, in builds with the window.
#include "app/Console.h"
#include "app/Display.h"
#include "app/Modes.h"
#include "base/Platform.h"
#include "gui/MyApp.h"
#include "loop/qt/QtEventLoop.h"

#include <QApplication>
#include <QMessageBox>

#include <memory>

namespace pump {

namespace {

bool displayAvailable()
{
    return displayFound([](const std::string& name) { return platform::environmentVariable(name); });
}

} // namespace

bool hasWindow()
{
    return true;
}

int stopWindowWithUsageError(const std::string& message, int& argc, char** argv)
{
    const int status = usageError(message);
    std::unique_ptr<QApplication> ownApp;
    if (!QCoreApplication::instance()) {
        if (!displayAvailable())
            return status;
        ownApp = std::make_unique<QApplication>(argc, argv);
    }
    // On a platform where nobody could see or dismiss the box (offscreen,
    // minimal) it would only hang the process.
    const QString platform = QGuiApplication::platformName();
    if (platform != QLatin1String("offscreen") && platform != QLatin1String("minimal"))
        QMessageBox::critical(nullptr, MyApp::title(), QString::fromStdString(message));
    return status;
}

int runWindow(const config::RunConfig& config, int& argc, char** argv)
{
    if (!displayAvailable())
        return usageError(noDisplayMessage());
    QApplication app(argc, argv);
    // Console lines that standard output cannot take at once wait for Qt's
    // loop instead of stopping it.
    attachConsole(loop::QtEventLoop::instance());
    // The window closes on a termination request, as on any other close.
    std::unique_ptr<loop::EventLoop::TerminationWatch> termination;
    const auto onTerminationRequest = [&termination](std::function<void()> close) {
        termination = loop::QtEventLoop::instance().watchTermination(std::move(close));
    };
    const auto log = [](const QString& line) { writeConsoleLine(line.toStdString()); };
    // A twin's window plays the twin of headless mode, which says its seed
    // first so that a run can be played again.
    const std::optional<TwinSettings>& twin = config.fleet.twin;
    if (twin)
        log(QString::fromStdString(twinSeedLine(*twin)));
    const int status = MyApp().run(config.broker, twin, log, onTerminationRequest);
    termination.reset();
    detachConsole();
    return status;
}

} // namespace pump
