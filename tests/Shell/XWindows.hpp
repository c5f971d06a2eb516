#pragma once
// The windows of an X display as the tests and benchmarks of the shell look for them: titles,
// classes, and whether the tray icon sits inside the tray.

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <poll.h>
#include <sys/types.h>

#include "Desktop/KeyboardGrab.hpp"

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sorvano::test {

struct WindowInfo {
    Window id = 0;
    std::string name;
    std::string className;
    bool viewable = false;
    XWindowAttributes attributes{};
    std::vector<std::string> ancestorClasses;
    /// The process that says it shows the window (_NET_WM_PID); 0 when it does not say.
    pid_t pid = 0;
};

/// Whether a client has the display's keyboard grabbed (an open menu, a screen locker).
inline bool keyboardGrabbed(const std::string& display) {
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) return false;
    const bool grabbed = x11::keyboardGrabbedByAnother(dpy, x11::createUnmappedWindow(dpy));
    XCloseDisplay(dpy);
    return grabbed;
}

/// Who has the display's keyboard grabbed, as the server shows it (a menu of the focused window's
/// counts once it is shown, not as its grab begins).
inline x11::KeyboardHolder keyboardHolderShown(const std::string& display) {
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) return x11::KeyboardHolder::none;
    const auto holder = x11::keyboardHolderShown(dpy, x11::createUnmappedWindow(dpy));
    XCloseDisplay(dpy);
    return holder;
}

/// The `count` numbers of a window's CARDINAL property; empty when it does not hold that many.
inline std::vector<long> cardinals(Display* dpy, Window window, const char* property, long count) {
    Atom type = None;
    int format = 0;
    unsigned long got = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<long> values;
    if (XGetWindowProperty(dpy, window, XInternAtom(dpy, property, False), 0, count, False, XA_CARDINAL, &type, &format,
                           &got, &after, &data) == Success &&
        data && got == static_cast<unsigned long>(count))
        values.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
    if (data) XFree(data);
    return values;
}

/// Every window of the display with its title, class and the classes of the windows around it.
inline std::vector<WindowInfo> listWindows(const std::string& display) {
    std::vector<WindowInfo> result;
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) return result;
    std::function<void(Window, std::vector<std::string>)> walk = [&](Window window, std::vector<std::string> ancestors) {
        WindowInfo info;
        info.id = window;
        char* name = nullptr;
        if (XFetchName(dpy, window, &name) && name) {
            info.name = name;
            XFree(name);
        }
        XClassHint hint{};
        if (XGetClassHint(dpy, window, &hint)) {
            if (hint.res_class) info.className = hint.res_class;
            XFree(hint.res_name);
            XFree(hint.res_class);
        }
        if (XGetWindowAttributes(dpy, window, &info.attributes)) info.viewable = info.attributes.map_state == IsViewable;
        if (const auto pid = cardinals(dpy, window, "_NET_WM_PID", 1); !pid.empty()) info.pid = static_cast<pid_t>(pid[0]);
        info.ancestorClasses = ancestors;
        result.push_back(info);
        if (!info.className.empty()) ancestors.push_back(info.className);
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (XQueryTree(dpy, window, &root, &parent, &children, &count)) {
            for (unsigned i = 0; i < count; ++i) walk(children[i], ancestors);
            if (children) XFree(children);
        }
    };
    walk(DefaultRootWindow(dpy), {});
    XCloseDisplay(dpy);
    return result;
}

/// A window's outer edges on the screen: the window with the frame its window manager put around it
/// (_NET_FRAME_EXTENTS), as left, top, right and bottom, the last two past the edge.
struct ScreenEdges {
    int left = 0, top = 0, right = 0, bottom = 0;
};
inline std::optional<ScreenEdges> framedEdges(const std::string& display, Window window) {
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) return std::nullopt;
    std::optional<ScreenEdges> edges;
    XWindowAttributes attributes{};
    int x = 0, y = 0;
    Window child = 0;
    if (XGetWindowAttributes(dpy, window, &attributes) &&
        XTranslateCoordinates(dpy, window, DefaultRootWindow(dpy), 0, 0, &x, &y, &child)) {
        std::vector<long> extents = cardinals(dpy, window, "_NET_FRAME_EXTENTS", 4);  // left, right, top, bottom
        extents.resize(4, 0);
        edges = ScreenEdges{x - int(extents[0]), y - int(extents[2]), x + attributes.width + int(extents[1]),
                            y + attributes.height + int(extents[3])};
    }
    XCloseDisplay(dpy);
    return edges;
}

/// The application's tray icons that a tray has embedded (one per running instance).
inline std::vector<WindowInfo> dockedTrayIcons(const std::string& display) {
    std::vector<WindowInfo> icons;
    for (const auto& window : listWindows(display)) {
        if (window.className != "Sorvano" || !window.viewable) continue;
        for (const auto& ancestor : window.ancestorClasses) {
            if (ancestor == "trayer" || ancestor == "Trayer" || ancestor == "panel") {
                icons.push_back(window);
                break;
            }
        }
    }
    return icons;
}

/// The application's tray icon once a tray has embedded it.
inline std::optional<WindowInfo> dockedTrayIcon(const std::string& display) {
    auto icons = dockedTrayIcons(display);
    if (icons.empty()) return std::nullopt;
    return icons.front();
}

/// Sets the colours the display's system tray asks its icons to use (16-bit red, green, blue for
/// foreground, error, warning and success), or takes them away; false when no tray owns the selection.
inline bool setTrayColours(const std::string& display, const std::optional<std::array<unsigned long, 12>>& colours) {
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) return false;
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(dpy));
    const Window manager = XGetSelectionOwner(dpy, XInternAtom(dpy, selection.c_str(), False));
    const Atom property = XInternAtom(dpy, "_NET_SYSTEM_TRAY_COLORS", False);
    if (manager != 0) {
        if (colours) {
            XChangeProperty(dpy, manager, property, XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(colours->data()), 12);
        } else {
            XDeleteProperty(dpy, manager, property);
        }
        XSync(dpy, False);
    }
    XCloseDisplay(dpy);
    return manager != 0;
}

/// The window the window manager names active (_NET_ACTIVE_WINDOW), or 0.
inline Window activeWindow(const std::string& display) {
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) return 0;
    Window active = 0;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False), 0, 1, False,
                           XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
        data) {
        if (count == 1 && format == 32) active = *reinterpret_cast<Window*>(data);
        XFree(data);
    }
    XCloseDisplay(dpy);
    return active;
}

/// Pings the application of `window` (_NET_WM_PING) and waits up to 20 s for its answer. An
/// application answers in turn, after the events the server sent it before: once it has, it has acted
/// on them, and what it asked of the server meanwhile has reached the server before anything the
/// caller does next.
inline bool answersPing(const std::string& display, Window window) {
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) return false;
    const Window root = DefaultRootWindow(dpy);
    const Atom protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
    const Atom ping = XInternAtom(dpy, "_NET_WM_PING", False);
    // Answers go to the root window, to whoever listens for the structure of it or of its children.
    XSelectInput(dpy, root, StructureNotifyMask | SubstructureNotifyMask);
    const long stamp = static_cast<long>(std::chrono::steady_clock::now().time_since_epoch().count() & 0x7fffffff);
    XEvent request{};
    request.xclient.type = ClientMessage;
    request.xclient.window = window;
    request.xclient.message_type = protocols;
    request.xclient.format = 32;
    request.xclient.data.l[0] = static_cast<long>(ping);
    request.xclient.data.l[1] = stamp;
    request.xclient.data.l[2] = static_cast<long>(window);
    XSendEvent(dpy, window, False, NoEventMask, &request);
    XFlush(dpy);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() < deadline) {
        while (!answered && XPending(dpy) > 0) {
            XEvent event;
            XNextEvent(dpy, &event);
            answered = event.type == ClientMessage && event.xclient.message_type == protocols &&
                       static_cast<Atom>(event.xclient.data.l[0]) == ping && event.xclient.data.l[1] == stamp &&
                       static_cast<Window>(event.xclient.data.l[2]) == window;
        }
        pollfd readable{ConnectionNumber(dpy), POLLIN, 0};
        if (!answered) ::poll(&readable, 1, 100);
    }
    XCloseDisplay(dpy);
    return answered;
}

/// The pixels of a window as the screen shows them (children and the tray behind it included).
inline std::vector<unsigned long> windowPixels(const std::string& display, Window window) {
    std::vector<unsigned long> pixels;
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) return pixels;
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(dpy, window, &attributes) && attributes.map_state == IsViewable) {
        Window child = 0;
        int x = 0, y = 0;
        XTranslateCoordinates(dpy, window, DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
        if (XImage* image = XGetImage(dpy, DefaultRootWindow(dpy), x, y, attributes.width, attributes.height, AllPlanes, ZPixmap)) {
            for (int row = 0; row < attributes.height; ++row) {
                for (int column = 0; column < attributes.width; ++column) pixels.push_back(XGetPixel(image, column, row) & 0xffffff);
            }
            XDestroyImage(image);
        }
    }
    XCloseDisplay(dpy);
    return pixels;
}

}  // namespace sorvano::test
