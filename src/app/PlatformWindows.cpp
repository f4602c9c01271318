// The Windows side of the few things that differ between systems.
#include "app/Platform.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <windows.h>

namespace pump::platform {

namespace {

std::function<void()> g_handler;

// Runs on a thread of its own: hand the request to the event loop.
BOOL WINAPI onConsoleEvent(DWORD type)
{
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT)
        return FALSE;
    QMetaObject::invokeMethod(QCoreApplication::instance(), [] { g_handler(); }, Qt::QueuedConnection);
    return TRUE;
}

} // namespace

void onTerminationRequest(std::function<void()> handler)
{
    g_handler = std::move(handler);
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void prepareConsole()
{
    SetConsoleOutputCP(CP_UTF8);
}

} // namespace pump::platform
