#pragma once

#include <functional>
#include <optional>
#include <string>

// Whether the window has a desktop to show on, asked before Qt starts:
// without one, Qt ends the process with an abort (exit status 134) and a
// hint to reinstall the program.
namespace pump {

using Environment = std::function<std::optional<std::string>(const std::string& name)>;

// Windows and macOS always have one. Elsewhere: DISPLAY (X11) or
// WAYLAND_DISPLAY is set, or QT_QPA_PLATFORM names a platform that needs
// neither (offscreen, minimal, vnc, the frame buffer, ...).
bool displayFound(const Environment& environment);

// The usage error that says so, and what to run instead.
std::string noDisplayMessage();

} // namespace pump
