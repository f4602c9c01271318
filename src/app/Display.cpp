/*
 * Judges from environment variables whether a window could be shown, and words the error for when
 * it could not. Outside Windows and macOS, a display variable settles it first; only then is the
 * Qt platform list searched for one entry that draws without a display.
 */
#include "app/Display.h"

#include <string_view>

namespace pump {

namespace {

bool isSet(const Environment& environment, const std::string& name)
{
    const std::optional<std::string> value = environment(name);
    // A variable set to an empty string counts as unset.
    return value && !value->empty();
}

// Qt's platforms that draw without a display server.
bool needsNoDisplay(std::string_view platform)
{
    for (const std::string_view own : {"offscreen", "minimal", "minimalegl", "vnc", "linuxfb", "eglfs", "vkkhrdisplay"})
        if (platform == own)
            return true;
    return false;
}

} // namespace

bool displayFound([[maybe_unused]] const Environment& environment)
{
#if defined(_WIN32) || defined(__APPLE__)
    return true;
#else
    if (isSet(environment, "DISPLAY") || isSet(environment, "WAYLAND_DISPLAY"))
        return true;
    // "vnc:size=800x600" or "wayland;xcb": platforms to try in turn, each
    // with its options after a colon.
    const std::string platforms = environment("QT_QPA_PLATFORM").value_or("");
    // For "wayland;vnc:size=800x600" the first pass tests "wayland" and the second "vnc", which is
    // enough for true.
    for (std::size_t start = 0; start <= platforms.size();) {
        std::size_t end = platforms.find(';', start);
        if (end == std::string::npos)
            end = platforms.size();
        const std::string_view entry = std::string_view(platforms).substr(start, end - start);
        // Without a colon, find() gives npos and substr() keeps the whole entry.
        if (needsNoDisplay(entry.substr(0, entry.find(':'))))
            return true;
        // After the last entry this is size() + 1, which ends the loop.
        start = end + 1;
    }
    return false;
#endif
}

std::string noDisplayMessage()
{
    return "no display was found (neither DISPLAY nor WAYLAND_DISPLAY is set), and the window needs one; run a "
           "pump without it with --headless, a fleet with --fleet N, or the window on a virtual display with "
           "xvfb-run pump-simulator ...";
}

} // namespace pump
