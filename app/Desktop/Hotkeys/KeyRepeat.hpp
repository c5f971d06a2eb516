#pragma once
// A key's own auto-repeat (XKB's per-key repeat, which `xset q` lists).

#include <X11/Xlib.h>

namespace sorvano::x11 {

/// Turns the key's auto-repeat on or off and returns whether it was on. Requests go out in order with
/// the connection's other requests: keys sent before and after it meet the old and the new setting.
bool setKeyRepeat(Display* display, unsigned keycode, bool on);

}  // namespace sorvano::x11
