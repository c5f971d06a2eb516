#pragma once
// Raw input events (the input extension, 2.1 and later): every key and button press of every device,
// whatever window has the focus and whoever holds a grab, with the device it came from. XTest's own
// devices carry what programs post: ours, and a remote desktop's or an on-screen keyboard's for the
// user.

#include <X11/Xlib.h>

#include <initializer_list>
#include <optional>
#include <set>

namespace sorvano::x11 {

/// The input extension's opcode, once version 2.1 or later is agreed on the connection; none without.
std::optional<int> rawInputOpcode(Display* display);
/// The ids of XTest's devices, its keyboard and its pointer.
std::set<int> xtestDevices(Display* display);
/// Selects raw events of `types` (XI_RawKeyPress and the like) of every master device on the root window.
void selectRawEvents(Display* display, std::initializer_list<int> types);

}  // namespace sorvano::x11
