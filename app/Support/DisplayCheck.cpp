/*
 * Checks, before Qt starts, whether the display the platform plugin would use can be reached. It
 * reads environment variables and, for X, opens and closes a test connection.
 */
#include "Support/DisplayCheck.hpp"

#include <X11/Xlib.h>

#include <cstdlib>

namespace sorvano {
namespace {

// An unset variable reads as empty, so unset and empty are treated alike.
std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

std::optional<std::string> displayUnavailableReason() {
    // QT_QPA_PLATFORM may list several plugins ("wayland;xcb"); none of ours needs more than this.
    const std::string platform = variable("QT_QPA_PLATFORM");
    const bool mayUseX = platform.empty() || platform.find("xcb") != std::string::npos;
    const bool mayUseWayland = platform.empty() || platform.find("wayland") != std::string::npos;
    // Neither xcb nor wayland is named, as with "offscreen", so there is no display to check.
    if (!mayUseX && !mayUseWayland) return std::nullopt;
    if (mayUseWayland && !variable("WAYLAND_DISPLAY").empty()) return std::nullopt;
    if (!mayUseX) return "no Wayland display (WAYLAND_DISPLAY is not set)";
    const std::string name = variable("DISPLAY");
    if (name.empty()) return "no X display (DISPLAY is not set)";
    Display* display = XOpenDisplay(name.c_str());
    if (!display) return "cannot open the X display " + name;
    XCloseDisplay(display);
    return std::nullopt;
}

}  // namespace sorvano
