#include "app/CommandLine.h"
#include "app/Console.h"
#include "app/FleetMode.h"
#include "app/Headless.h"
#include "gui/MyApp.h"
#include "app/Platform.h"
#include "app/Settings.h"
#include "loop/qt/QtEventLoop.h"

#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <QProcessEnvironment>

#include <cstdio>
#include <memory>
#include <string>

namespace {

void writeTo(std::FILE* stream, const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

// Creating a QApplication without a display aborts the process; a usage
// error must still end with its message and exit status 2.
bool displayLikelyAvailable()
{
#if defined(Q_OS_WIN) || defined(Q_OS_MACOS)
    return true;
#else
    return !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || !qEnvironmentVariableIsEmpty("DISPLAY") ||
           !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
#endif
}

// Usage and settings errors go to stderr for scripts and supervisors, and
// into a message box for someone who started the window from a desktop icon
// and has no console to look at. On a platform where nobody could see or
// dismiss the box (offscreen, minimal) it would only hang the process.
int stopWithUsageError(const std::string& message, bool window, int& argc, char** argv)
{
    const int status = pump::usageError(message);
    if (!window)
        return status;
    std::unique_ptr<QApplication> ownApp;
    if (!QCoreApplication::instance()) {
        if (!displayLikelyAvailable())
            return status;
        ownApp = std::make_unique<QApplication>(argc, argv);
    }
    const QString platform = QGuiApplication::platformName();
    if (platform != QLatin1String("offscreen") && platform != QLatin1String("minimal"))
        QMessageBox::critical(nullptr, MyApp::title(), QString::fromStdString(message));
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    // Before anything else: without a handler SIGTERM/SIGINT would kill the
    // process (status 143/130) instead of letting it stop in order, and
    // start-up (Qt, its plugins, a display connection) takes long enough for
    // a supervisor's signal to land in it.
    pump::loop::installTerminationHandling();
    pump::platform::prepareConsole();
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();

    // A first reading from argv decides which application object to create,
    // and lets --help, --version and usage errors work where no display is
    // available.
    QStringList rawArguments;
    for (int i = 0; i < argc; ++i)
        rawArguments << QString::fromLocal8Bit(argv[i]);
    const auto early = pump::parseCommandLine(rawArguments, environment);
    const bool headless = (early ? early->headless || early->fleet : early.error().unattended) ||
                          rawArguments.contains(QStringLiteral("--headless")) ||
                          rawArguments.contains(QStringLiteral("--fleet"));
    if (!early)
        return stopWithUsageError(early.error().text, !headless, argc, argv);
    if (early->showHelp) {
        writeTo(stdout, early->helpText);
        return 0;
    }
    if (early->showVersion) {
        writeTo(stdout, early->versionText + QLatin1Char('\n'));
        return 0;
    }

    std::unique_ptr<QCoreApplication> app;
    if (headless)
        app = std::make_unique<QCoreApplication>(argc, argv);
    else
        app = std::make_unique<QApplication>(argc, argv);

    // The application's own view of the arguments is the exact one (on
    // Windows argv is in the ANSI code page, the application reads UTF-16).
    const auto parsed = pump::parseCommandLine(QCoreApplication::arguments(), environment);
    if (!parsed)
        return stopWithUsageError(parsed.error().text, !headless, argc, argv);
    const pump::CommandLine& cl = *parsed;
    const pump::SettingsResult settings = pump::loadBrokerSettings(cl.settings);
    // Asked to stop while starting (reading the settings, say, from a FIFO
    // that nobody writes): nothing has been shown or connected yet, so
    // stopping now is the clean way out. A request from here on reaches the
    // event loop through the handler that each mode sets.
    if (pump::loop::terminationRequested())
        return 0;
    for (const QString& warning : settings.warnings)
        pump::writeErrorLine(warning.toStdString());
    if (!settings.settings)
        return stopWithUsageError(settings.settings.error(), !headless, argc, argv);
    int status = 0;
    if (cl.fleet) {
        status = pump::runFleet(cl, *settings.settings); // on its own loop
    } else {
        // Console lines that standard output cannot take at once wait for
        // Qt's loop instead of stopping it.
        pump::attachConsole(pump::loop::QtEventLoop::instance());
        // The window closes on a termination request, as on any other close.
        std::unique_ptr<pump::loop::EventLoop::TerminationWatch> termination;
        const auto onTerminationRequest = [&termination](std::function<void()> close) {
            termination = pump::loop::QtEventLoop::instance().watchTermination(std::move(close));
        };
        status = headless ? pump::runHeadless(cl, *settings.settings)
                          : MyApp().run(*settings.settings, pump::writeConsoleLine, onTerminationRequest);
    }
    pump::finishConsole();
    return status;
}
