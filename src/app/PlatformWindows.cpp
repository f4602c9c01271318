// The Windows side of the few things that differ between systems.
#include "app/Platform.h"

#include <QCoreApplication>
#include <QFile>
#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <QtGlobal>

#include <atomic>
#include <mutex>

#include <windows.h>

#if QT_VERSION < QT_VERSION_CHECK(6, 6, 0)
extern Q_CORE_EXPORT int qt_ntfs_permission_lookup;
#endif

namespace pump::platform {

namespace {

std::atomic<bool> g_requested{false};
std::atomic<bool> g_installed{false};

// The handler is set on the main thread and read on the console's control
// thread; a request is posted to the event loop at most once until it has
// been delivered.
std::mutex g_mutex;
std::function<void()> g_handler;
bool g_posted = false;

void deliver()
{
    std::function<void()> handler;
    {
        const std::lock_guard lock(g_mutex);
        g_posted = false;
        handler = g_handler;
    }
    if (handler)
        handler();
}

// Call with g_mutex held.
void postLocked()
{
    if (g_posted || !g_handler || !QCoreApplication::instance())
        return;
    g_posted = true;
    QMetaObject::invokeMethod(QCoreApplication::instance(), [] { deliver(); }, Qt::QueuedConnection);
}

// Runs on a thread of its own. Before there is a handler the request is only
// recorded; onTerminationRequest() passes it on.
BOOL WINAPI onConsoleEvent(DWORD type)
{
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT)
        return FALSE;
    g_requested = true;
    {
        const std::lock_guard lock(g_mutex);
        postLocked();
    }
    // For a closed console Windows ends the process as soon as this returns
    // (and at the latest after a few seconds): holding the console's thread
    // here gives the event loop the time to send the DISCONNECT, and the
    // process then ends through main() with its own exit status. libuv does
    // the same for its console handler.
    if (type == CTRL_CLOSE_EVENT)
        Sleep(INFINITE);
    return TRUE;
}

} // namespace

void installTerminationHandling()
{
    if (g_installed.exchange(true))
        return;
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

bool terminationRequested()
{
    return g_requested;
}

void onTerminationRequest(std::function<void()> handler)
{
    installTerminationHandling();
    const std::lock_guard lock(g_mutex);
    g_handler = std::move(handler);
    if (g_requested)
        postLocked();
}

bool othersMayAccess(const QString& path)
{
    // Without the lookup Qt derives the bits from the read-only attribute
    // alone and every file would look shared.
#if QT_VERSION >= QT_VERSION_CHECK(6, 6, 0)
    const QNtfsPermissionCheckGuard lookup;
#else
    ++qt_ntfs_permission_lookup;
#endif
    constexpr auto shared = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther
                            | QFileDevice::WriteOther;
    const bool result = (QFileInfo(path).permissions() & shared) != 0;
#if QT_VERSION < QT_VERSION_CHECK(6, 6, 0)
    --qt_ntfs_permission_lookup;
#endif
    return result;
}

// Pipes there have no path that one could give; a file is read as it is.
Expected<StartupFile> readStartupFile(const QString& path, qint64 limit, std::chrono::milliseconds)
{
    StartupFile result;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(file.errorString().toStdString());
    char buffer[4096];
    for (;;) {
        const qint64 got = file.read(buffer, sizeof buffer);
        if (got < 0)
            return fail(file.errorString().toStdString());
        if (got == 0)
            return result;
        if (result.content.size() + got > limit) {
            result.content.clear();
            result.tooLarge = true;
            return result;
        }
        result.content.append(buffer, got);
    }
}

QString makePrivateCommand(const QString& path)
{
    // /inheritance:r drops the entries inherited from the folder,
    // /grant:r leaves full control to the user alone. Written for cmd.exe.
    return QStringLiteral("icacls \"") + QDir::toNativeSeparators(path)
           + QStringLiteral("\" /inheritance:r /grant:r \"%USERNAME%:F\"");
}

// Sockets are kernel handles on Windows, not bounded by a per-process table
// of the kind POSIX has.
std::uint64_t raiseDescriptorLimit()
{
    return UINT64_MAX;
}

// The libmosquitto built for Windows opens no wake-up socket pair (see
// scripts/windows/mosquitto-external-loop.patch), so a pump holds one
// socket, and each connection takes a local port from the dynamic range,
// which Windows sizes at 16384 ports (49152-65535) unless an administrator
// changed it (netsh int ipv4 show dynamicport tcp).
std::optional<std::uint64_t> localPortLimit()
{
    return 16384;
}

void prepareConsole()
{
    SetConsoleOutputCP(CP_UTF8);
}

} // namespace pump::platform
