#pragma once
// Reading window properties, a window's parent and the focused window, without leaking Xlib's buffers.

#include <X11/Xlib.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sorvano::x11 {

/// The property's bytes (format 8), none when the window has no such property.
std::optional<std::string> stringProperty(Display* display, Window window, Atom property);
/// The property's first 32-bit item (CARDINAL, WINDOW), none when absent.
std::optional<unsigned long> cardinalProperty(Display* display, Window window, Atom property, Atom type);
/// The property's 32-bit items of the type (WINDOW lists such as _NET_CLIENT_LIST); empty when absent.
std::vector<unsigned long> cardinalListProperty(Display* display, Window window, Atom property, Atom type);
/// WM_CLASS split into instance and class; none when absent or empty.
std::optional<std::pair<std::string, std::string>> wmClass(Display* display, Window window);

Atom atom(Display* display, const char* name);

/// The window that has the keyboard focus (a window of the application's own, where a window
/// manager frames it); where the focus follows the pointer, the innermost window under it. None when
/// no window has the focus.
Window focusedWindow(Display* display);

/// Whether `window` lies in an application's window as a window manager marks it (WM_STATE): the
/// window itself or one of its ancestors.
bool inClientWindow(Display* display, Window window);
/// Whether a window manager runs: it alone redirects the root window's children.
bool windowManagerRuns(Display* display);

/// The window's parent (None for the root); none when the window is gone.
std::optional<Window> parentOf(Display* display, Window window);
/// The window itself or the nearest of its ancestors below the root for which `matches` holds; none
/// when none does, or when a window on the way is gone.
std::optional<Window> selfOrAncestor(Display* display, Window window, const std::function<bool(Window)>& matches);

}  // namespace sorvano::x11
