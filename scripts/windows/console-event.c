/* Test helper for scripts/windows-test.sh, run under Wine: delivers a console
 * control event (0 Ctrl+C, 1 Ctrl+Break, 2 close) to every process whose
 * executable is named by the first argument, the way Windows' console host
 * delivers one: a new thread in the process that runs kernel32's
 * CtrlRoutine with the event, which calls the process's handlers.
 *
 * Needed for the close event: GenerateConsoleCtrlEvent() sends only Ctrl+C
 * and Ctrl+Break, and Wine 8's console sends nothing when its window is
 * closed. CtrlRoutine lies at the same address in every process of a
 * session, as kernel32 does. Exit status 1 when no process matched. */
#include <windows.h>
#include <tlhelp32.h>
#include <wchar.h>

int wmain(int argc, wchar_t** argv)
{
    if (argc != 3)
        return 2;
    const DWORD event = (DWORD)_wtoi(argv[2]);
    FARPROC routine = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CtrlRoutine");
    if (!routine)
        routine = GetProcAddress(GetModuleHandleW(L"kernelbase.dll"), "CtrlRoutine");
    if (!routine)
        return 3;

    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return 3;
    PROCESSENTRY32W entry = {.dwSize = sizeof entry};
    int delivered = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (_wcsicmp(entry.szExeFile, argv[1]) != 0)
            continue;
        HANDLE process = OpenProcess(PROCESS_CREATE_THREAD | PROCESS_QUERY_INFORMATION | PROCESS_VM_OPERATION
                                         | PROCESS_VM_WRITE | PROCESS_VM_READ,
                                     FALSE, entry.th32ProcessID);
        if (!process)
            continue;
        HANDLE thread = CreateRemoteThread(process, NULL, 0, (LPTHREAD_START_ROUTINE)routine,
                                           (LPVOID)(ULONG_PTR)event, 0, NULL);
        if (thread) {
            ++delivered;
            CloseHandle(thread);
        }
        CloseHandle(process);
    }
    CloseHandle(snapshot);
    return delivered > 0 ? 0 : 1;
}
