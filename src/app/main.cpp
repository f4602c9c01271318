#include "app/CommandLine.h"
#include "app/Headless.h"
#include "app/MyApp.h"
#include "app/Platform.h"
#include "app/Settings.h"

#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <QProcessEnvironment>

#include <cstdio>
#include <memory>

namespace {

constexpr int kUsageError = 2;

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
    return !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || !qEnvironmentVariableIsEmpty("DISPLAY")
           || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
#endif
}

// Usage and settings errors go to stderr for scripts and supervisors, and
// into a message box for someone who started the window from a desktop icon
// and has no console to look at. On a platform where nobody could see or
// dismiss the box (offscreen, minimal) it would only hang the process.
int fail(const QString& message, bool window, int& argc, char** argv)
{
    writeTo(stderr, QStringLiteral("pump-simulator: ") + message + QLatin1Char('\n'));
    if (!window)
        return kUsageError;
    std::unique_ptr<QApplication> ownApp;
    if (!QCoreApplication::instance()) {
        if (!displayLikelyAvailable())
            return kUsageError;
        ownApp = std::make_unique<QApplication>(argc, argv);
    }
    const QString platform = QGuiApplication::platformName();
    if (platform != QLatin1String("offscreen") && platform != QLatin1String("minimal"))
        QMessageBox::critical(nullptr, MyApp::title(), message);
    return kUsageError;
}

} // namespace

int main(int argc, char** argv)
{
    pump::platform::prepareConsole();
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();

    // A first reading from argv decides which application object to create,
    // and lets --help, --version and usage errors work where no display is
    // available.
    QStringList rawArguments;
    for (int i = 0; i < argc; ++i)
        rawArguments << QString::fromLocal8Bit(argv[i]);
    const pump::CommandLine early = pump::parseCommandLine(rawArguments, environment);
    const bool headless = early.headless || rawArguments.contains(QStringLiteral("--headless"));
    if (!early.error.isEmpty())
        return fail(early.error, !headless, argc, argv);
    if (early.showHelp) {
        writeTo(stdout, early.helpText);
        return 0;
    }
    if (early.showVersion) {
        writeTo(stdout, early.versionText + QLatin1Char('\n'));
        return 0;
    }

    std::unique_ptr<QCoreApplication> app;
    if (headless)
        app = std::make_unique<QCoreApplication>(argc, argv);
    else
        app = std::make_unique<QApplication>(argc, argv);

    // The application's own view of the arguments is the exact one (on
    // Windows argv is in the ANSI code page, the application reads UTF-16).
    const pump::CommandLine cl = pump::parseCommandLine(QCoreApplication::arguments(), environment);
    if (!cl.error.isEmpty())
        return fail(cl.error, !headless, argc, argv);
    const pump::SettingsResult settings = pump::loadBrokerSettings(cl.settings);
    if (!settings.settings)
        return fail(settings.error, !headless, argc, argv);

    if (headless)
        return pump::runHeadless(cl.form, *settings.settings);
    return MyApp().run(*settings.settings);
}
