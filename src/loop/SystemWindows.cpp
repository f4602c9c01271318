// Ctrl+C, Ctrl+Break and a closed console on Windows. Windows calls the
// console handler on a thread it creates: all that thread does is set a flag
// and send a byte over a loopback socket pair whose other end the event
// loop watches like any socket. Bytes sent before there is an event loop
// wait in the socket.
#include "loop/System.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <atomic>

namespace pump::loop::sys {

namespace {

std::atomic<bool> g_requested{false};
SOCKET g_read = INVALID_SOCKET;
SOCKET g_write = INVALID_SOCKET;

BOOL WINAPI onConsoleEvent(DWORD type)
{
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT)
        return FALSE;
    g_requested = true;
    const char byte = 1;
    ::send(g_write, &byte, 1, 0);
    // For a closed console Windows ends the process as soon as this returns
    // (and at the latest after a few seconds): holding the console's thread
    // here gives the event loop the time to send the DISCONNECT, and the
    // process then ends through main() with its own exit status. libuv does
    // the same for its console handler.
    if (type == CTRL_CLOSE_EVENT)
        Sleep(INFINITE);
    return TRUE;
}

// A connected pair of TCP sockets on the loopback interface, since Windows
// has no socketpair().
bool openPair()
{
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
        return false;
    SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == INVALID_SOCKET)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    int length = sizeof address;
    bool ok = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::listen(listener, 1) == 0 &&
              ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (ok) {
        g_write = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        ok = g_write != INVALID_SOCKET &&
             ::connect(g_write, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    if (ok) {
        g_read = ::accept(listener, nullptr, nullptr);
        ok = g_read != INVALID_SOCKET;
    }
    ::closesocket(listener);
    u_long nonBlocking = 1;
    if (ok)
        ok = ::ioctlsocket(g_read, FIONBIO, &nonBlocking) == 0 && ::ioctlsocket(g_write, FIONBIO, &nonBlocking) == 0;
    if (!ok) {
        if (g_read != INVALID_SOCKET)
            ::closesocket(g_read);
        if (g_write != INVALID_SOCKET)
            ::closesocket(g_write);
        g_read = g_write = INVALID_SOCKET;
    }
    return ok;
}

} // namespace

bool install()
{
    if (!openPair())
        return false;
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    return true;
}

bool requested()
{
    return g_requested;
}

int wakeup()
{
    return g_read == INVALID_SOCKET ? -1 : static_cast<int>(g_read);
}

void drain()
{
    char bytes[64];
    while (::recv(g_read, bytes, sizeof bytes, 0) > 0) {
    }
}

bool isNumericAddress(const std::string& host)
{
    unsigned char buffer[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

} // namespace pump::loop::sys
