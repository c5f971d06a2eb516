#include "Desktop/Insertion/WindowPing.hpp"

#include <algorithm>
#include <cstdint>

#include "Desktop/X11Connection.hpp"
#include "Desktop/X11Properties.hpp"

namespace sorvano::x11 {

std::optional<Window> pingedWindowOf(Display* display, Window window) {
    const Atom ping = atom(display, "_NET_WM_PING");
    bool answers = false;
    // The application's top-level window, the one that names its protocols, says whether it answers.
    const auto named = selfOrAncestor(display, window, [&](Window candidate) {
        Atom* protocols = nullptr;
        int count = 0;
        if (!XGetWMProtocols(display, candidate, &protocols, &count)) return false;
        answers = std::find(protocols, protocols + count, ping) != protocols + count;
        XFree(protocols);
        return true;
    });
    takeErrors(display);
    if (!named || !answers) return std::nullopt;
    return named;
}

bool sendPing(Display* display, Window window, Time stamp) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = atom(display, "WM_PROTOCOLS");
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(atom(display, "_NET_WM_PING"));
    event.xclient.data.l[1] = static_cast<long>(stamp);
    event.xclient.data.l[2] = static_cast<long>(window);
    XSendEvent(display, window, False, NoEventMask, &event);
    XSync(display, False);
    return takeErrors(display).empty();
}

std::optional<PingAnswer> pingAnswer(Display* display, const XClientMessageEvent& event) {
    if (event.window != DefaultRootWindow(display) || event.message_type != atom(display, "WM_PROTOCOLS") ||
        event.format != 32 || static_cast<Atom>(event.data.l[0]) != atom(display, "_NET_WM_PING"))
        return std::nullopt;
    // Xlib widens the message's 32-bit items to longs with their sign: a stamp past 2^31 comes back
    // negative unless cut to its 32 bits again.
    return PingAnswer{static_cast<Window>(static_cast<uint32_t>(event.data.l[2])),
                      static_cast<Time>(static_cast<uint32_t>(event.data.l[1]))};
}

}  // namespace sorvano::x11
