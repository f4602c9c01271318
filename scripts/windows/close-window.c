/* Test helper for scripts/windows-test.sh, run under Wine: asks every
 * top-level window whose title contains the first argument to close, the
 * way its close button does (WM_CLOSE). Used on the program's window; the
 * console's close event comes from console-event.c, as Wine 8's console
 * sends none when its window closes. Exit status 1 when no window matched. */
#include <windows.h>
#include <wchar.h>

static const wchar_t* g_part;
static int g_closed;

static BOOL CALLBACK visit(HWND window, LPARAM unused)
{
    wchar_t title[512];
    (void)unused;
    if (IsWindowVisible(window) && GetWindowTextW(window, title, 512) > 0 && wcsstr(title, g_part)) {
        PostMessageW(window, WM_CLOSE, 0, 0);
        ++g_closed;
    }
    return TRUE;
}

int wmain(int argc, wchar_t** argv)
{
    if (argc != 2)
        return 2;
    g_part = argv[1];
    EnumWindows(visit, 0);
    return g_closed > 0 ? 0 : 1;
}
