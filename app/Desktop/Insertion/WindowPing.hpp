#pragma once
// _NET_WM_PING: a window manager's question whether an application still handles its events. An
// application answers it in the order of its events, so its answer shows that it has read every
// event that came to it before the ping: keys typed into it, a paste's keys.

#include <X11/Xlib.h>

#include <optional>

namespace sorvano::x11 {

/// The window of `window`'s application that takes pings (the top-level window that lists
/// _NET_WM_PING among its protocols): `window` itself or an ancestor; none when the application does
/// not answer pings.
std::optional<Window> pingedWindowOf(Display* display, Window window);

/// Sends a ping stamped `stamp` to `window`; its answer comes to the root window, for clients that
/// select StructureNotifyMask or SubstructureNotifyMask there (toolkits differ). False when the
/// window is gone.
bool sendPing(Display* display, Window window, Time stamp);

/// The window and the stamp of a ping an answer names; none for any other message.
struct PingAnswer {
    Window window = None;
    Time stamp = CurrentTime;
};
std::optional<PingAnswer> pingAnswer(Display* display, const XClientMessageEvent& event);

}  // namespace sorvano::x11
