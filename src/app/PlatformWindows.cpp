// The Windows side of the few things that differ between systems.
#include "app/Platform.h"

#include <QFile>
#include <QDir>
#include <QFileInfo>
#include <QtGlobal>

#include <windows.h>

#if QT_VERSION < QT_VERSION_CHECK(6, 6, 0)
extern Q_CORE_EXPORT int qt_ntfs_permission_lookup;
#endif

namespace pump::platform {

bool othersMayAccess(const QString& path)
{
    // Without the lookup Qt derives the bits from the read-only attribute
    // alone and every file would look shared.
#if QT_VERSION >= QT_VERSION_CHECK(6, 6, 0)
    const QNtfsPermissionCheckGuard lookup;
#else
    ++qt_ntfs_permission_lookup;
#endif
    constexpr auto shared = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther |
                            QFileDevice::WriteOther;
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
    return QStringLiteral("icacls \"") + QDir::toNativeSeparators(path) +
           QStringLiteral("\" /inheritance:r /grant:r \"%USERNAME%:F\"");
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
