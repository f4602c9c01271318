// The Windows side of what the program asks of the operating system.
//
// Termination: Windows calls the console handler on a thread it creates:
// all that thread does is set a flag and send a byte over a loopback socket
// pair whose other end the event loop watches like any socket. Bytes sent
// before there is an event loop wait in the socket.
#include "base/Platform.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>
#include <shlobj.h>
#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <memory>
#include <random>

namespace pump::platform {

namespace {

std::atomic<bool> g_requested{false};
SOCKET g_read = INVALID_SOCKET;
SOCKET g_write = INVALID_SOCKET;

std::wstring wide(const std::string& utf8)
{
    if (utf8.empty())
        return {};
    const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring out(std::size_t(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), out.data(), size);
    return out;
}

std::string narrow(const wchar_t* text, int length = -1)
{
    if (length < 0)
        length = int(wcslen(text));
    if (length == 0)
        return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(std::size_t(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    return out;
}

// The system's words for a Windows error code, in UTF-8, without the line
// break Windows ends them with.
std::string windowsErrorText(DWORD error)
{
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (length == 0 || !buffer)
        return "error " + std::to_string(error);
    std::string text = narrow(buffer, int(length));
    LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    return text;
}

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

struct HandleCloser
{
    void operator()(HANDLE handle) const
    {
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// Whether `sid` is one of those that may always reach a user's file: the
// owner, the local system and the administrators.
bool trusted(PSID sid, PSID owner)
{
    if (owner && EqualSid(sid, owner))
        return true;
    return IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
           IsWellKnownSid(sid, WinCreatorOwnerSid);
}

// Writes all of `text` to `file`; ERROR_SUCCESS, or the error of the write
// that failed.
DWORD writeAll(HANDLE file, std::string_view text)
{
    while (!text.empty()) {
        const DWORD chunk = DWORD(std::min<std::size_t>(text.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(file, text.data(), chunk, &written, nullptr))
            return GetLastError();
        if (written == 0)
            return ERROR_WRITE_FAULT;
        text.remove_prefix(written);
    }
    return ERROR_SUCCESS;
}

// A regular file, or a new one: written into a temporary file of its own
// in the same folder, which then takes the name. The temporary name is
// random and created only where nothing is (CREATE_NEW), so that no link
// planted under a name that someone could guess is ever followed.
Expected<void> replaceWhole(const std::wstring& target, std::string_view text)
{
    const std::size_t separator = target.find_last_of(L"\\/");
    const std::wstring folder = separator == std::wstring::npos ? std::wstring() : target.substr(0, separator + 1);
    const std::wstring name = separator == std::wstring::npos ? target : target.substr(separator + 1);
    std::random_device random;
    std::wstring part;
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
        wchar_t suffix[24];
        swprintf(suffix, sizeof suffix / sizeof suffix[0], L".%08x%08x.part", unsigned(random()), unsigned(random()));
        part = folder + L"." + name.substr(0, 128) + suffix;
        file = CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS &&
            GetLastError() != ERROR_ALREADY_EXISTS)
            return fail(windowsErrorText(GetLastError()));
    }
    if (file == INVALID_HANDLE_VALUE)
        return fail(windowsErrorText(ERROR_FILE_EXISTS));
    DWORD error = writeAll(file, text);
    if (error == ERROR_SUCCESS && !FlushFileBuffers(file))
        error = GetLastError();
    CloseHandle(file);
    if (error == ERROR_SUCCESS &&
        !MoveFileExW(part.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        error = GetLastError();
    if (error != ERROR_SUCCESS) {
        DeleteFileW(part.c_str());
        return fail(windowsErrorText(error));
    }
    return {};
}

// The path of the file that `file` is open on, links resolved; empty when
// the system cannot say.
std::wstring finalPath(HANDLE file)
{
    const DWORD size = GetFinalPathNameByHandleW(file, nullptr, 0, FILE_NAME_NORMALIZED);
    if (size == 0)
        return {};
    std::wstring out(size, L'\0');
    const DWORD length = GetFinalPathNameByHandleW(file, out.data(), size, FILE_NAME_NORMALIZED);
    if (length == 0 || length >= size)
        return {};
    out.resize(length);
    return out;
}

} // namespace

std::vector<std::string> arguments(int argc, char** argv)
{
    int count = 0;
    wchar_t** list = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!list) {
        return std::vector<std::string>(argv, argv + argc);
    }
    std::vector<std::string> out;
    out.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i)
        out.push_back(narrow(list[i]));
    LocalFree(list);
    return out;
}

std::optional<std::string> environmentVariable(const std::string& name)
{
    const std::wstring key = wide(name);
    const DWORD size = GetEnvironmentVariableW(key.c_str(), nullptr, 0);
    if (size == 0)
        return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt : std::optional<std::string>(std::string());
    std::wstring value(size, L'\0');
    const DWORD length = GetEnvironmentVariableW(key.c_str(), value.data(), size);
    return narrow(value.c_str(), int(length));
}

bool installTermination()
{
    if (!openPair())
        return false;
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    return true;
}

bool terminationRequested()
{
    return g_requested;
}

int terminationWakeup()
{
    return g_read == INVALID_SOCKET ? -1 : static_cast<int>(g_read);
}

void drainTerminationWakeup()
{
    char bytes[64];
    while (::recv(g_read, bytes, sizeof bytes, 0) > 0) {
    }
}

Expected<void> checkReadable(const std::string& path)
{
    const Handle file(CreateFileW(wide(path).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE)
        return fail(windowsErrorText(GetLastError()));
    return {};
}

Expected<void> writeWholeFile(const std::string& path, std::string_view text)
{
    const std::wstring name = wide(path);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return fail(windowsErrorText(ERROR_DIRECTORY));
    // What is there, opened through any link: a device (NUL, CON) or a pipe
    // is written as it is; a file is replaced at the place the links lead to.
    Handle existing(CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (existing.get() == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND)
            return replaceWhole(name, text); // a new file
        // A file that another program holds, or one that may not be
        // written in place but may be replaced: where do links lead?
        const Handle looked(CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (looked.get() == INVALID_HANDLE_VALUE || GetFileType(looked.get()) != FILE_TYPE_DISK)
            return fail(windowsErrorText(error));
        const std::wstring target = finalPath(looked.get());
        return replaceWhole(target.empty() ? name : target, text);
    }
    if (GetFileType(existing.get()) != FILE_TYPE_DISK) {
        if (const DWORD error = writeAll(existing.get(), text); error != ERROR_SUCCESS)
            return fail(windowsErrorText(error));
        return {};
    }
    std::wstring target = finalPath(existing.get());
    existing.reset(); // closed before the file is replaced
    return replaceWhole(target.empty() ? name : target, text);
}

std::optional<PathKind> pathKind(const std::string& path)
{
    const DWORD attributes = GetFileAttributesW(wide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return std::nullopt;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return PathKind::Folder;
    if (attributes & FILE_ATTRIBUTE_DEVICE)
        return PathKind::Other;
    return PathKind::Regular;
}

// Pipes there have no path that one could give; a file is read as it is.
Expected<StartupFile> readStartupFile(const std::string& path, std::uint64_t limit, std::chrono::milliseconds,
                                      FileKinds kinds)
{
    StartupFile result;
    const std::wstring name = wide(path);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return kinds == FileKinds::Regular ? fail(std::string("it is a folder, not a regular file"))
                                           : fail(windowsErrorText(ERROR_DIRECTORY));
    const Handle file(CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE)
        return fail(windowsErrorText(GetLastError()));
    const DWORD type = GetFileType(file.get());
    if (kinds == FileKinds::Regular && type != FILE_TYPE_DISK)
        return fail(std::string(type == FILE_TYPE_PIPE ? "it is a pipe, not a regular file"
                                                       : "it is a device, not a regular file"));
    if (type != FILE_TYPE_DISK && type != FILE_TYPE_PIPE && kinds != FileKinds::RegularPipeOrDevice)
        return fail(std::string("it is a device, not a file"));
    // A file says its size: one too large is refused unread, and one that
    // fits is read into room of its size.
    if (LARGE_INTEGER size{}; type == FILE_TYPE_DISK && GetFileSizeEx(file.get(), &size)) {
        if (std::uint64_t(size.QuadPart) > limit) {
            result.tooLarge = true;
            return result;
        }
        result.content.reserve(std::size_t(size.QuadPart));
    }
    char buffer[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) {
            const DWORD error = GetLastError();
            if (error == ERROR_BROKEN_PIPE)
                return result;
            return fail(windowsErrorText(error));
        }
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

bool othersMayAccess(const std::string& path)
{
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(wide(path).c_str(), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr, &dacl, nullptr,
                              &descriptor) != ERROR_SUCCESS)
        return false;
    bool shared = false;
    if (!dacl) {
        shared = true; // no access control list at all: everyone may do anything
    } else {
        constexpr ACCESS_MASK readOrWrite = FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_READ |
                                            GENERIC_WRITE | GENERIC_ALL;
        for (DWORD i = 0; i < dacl->AceCount && !shared; ++i) {
            void* entry = nullptr;
            if (!GetAce(dacl, i, &entry))
                continue;
            const auto* header = static_cast<ACE_HEADER*>(entry);
            if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE))
                continue;
            const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
            PSID sid = const_cast<DWORD*>(&allowed->SidStart);
            if ((allowed->Mask & readOrWrite) && !trusted(sid, owner))
                shared = true;
        }
    }
    LocalFree(descriptor);
    return shared;
}

std::string makePrivateCommand(const std::string& path)
{
    // /inheritance:r drops the entries inherited from the folder,
    // /grant:r leaves full control to the user alone. Written for cmd.exe.
    return "icacls \"" + nativePath(path) + "\" /inheritance:r /grant:r \"%USERNAME%:F\"";
}

std::string userConfigFolder()
{
    wchar_t* folder = nullptr;
    std::string out;
    if (SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DONT_VERIFY, nullptr, &folder) == S_OK)
        out = narrow(folder);
    CoTaskMemFree(folder);
    return nativePath(out);
}

std::string nativePath(const std::string& path)
{
    std::string out = path;
    for (char& c : out)
        if (c == '/')
            c = '\\';
    return out;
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

bool standardOutputIsTerminal()
{
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (out == INVALID_HANDLE_VALUE || !GetConsoleMode(out, &mode))
        return false;
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

std::optional<int> terminalColumns()
{
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info))
        return std::nullopt;
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    return columns > 0 ? std::optional<int>(columns) : std::nullopt;
}

std::string systemErrorText(int error)
{
    char buffer[256] = {};
    strerror_s(buffer, sizeof buffer, error);
    return buffer;
}

std::optional<std::string> executablePath()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
        if (length == 0)
            return std::nullopt;
        if (length < path.size())
            return narrow(path.c_str(), int(length));
        path.resize(path.size() * 2);
    }
}

namespace {

// 100 ns intervals, as FILETIME counts them.
double fileTimeSeconds(const FILETIME& time)
{
    ULARGE_INTEGER value;
    value.LowPart = time.dwLowDateTime;
    value.HighPart = time.dwHighDateTime;
    return double(value.QuadPart) / 1e7;
}

} // namespace

ProcessFigures processFigures()
{
    ProcessFigures figures;
    const HANDLE self = GetCurrentProcess();
    FILETIME created, exited, kernel, user;
    if (GetProcessTimes(self, &created, &exited, &kernel, &user)) {
        // FILETIME counts from 1601-01-01: 11644473600 s before the epoch.
        figures.startTimeSeconds = fileTimeSeconds(created) - 11644473600.0;
        figures.cpuSeconds = fileTimeSeconds(kernel) + fileTimeSeconds(user);
    }
    PROCESS_MEMORY_COUNTERS memory{};
    if (K32GetProcessMemoryInfo(self, &memory, sizeof memory))
        figures.residentBytes = memory.WorkingSetSize;
    DWORD handles = 0;
    if (GetProcessHandleCount(self, &handles))
        figures.openDescriptors = handles;
    return figures;
}

bool isNumericAddress(const std::string& host)
{
    unsigned char buffer[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

} // namespace pump::platform
