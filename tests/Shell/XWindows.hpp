#pragma once
// The windows of an X display as the tests and benchmarks of the shell look for them: titles,
// classes, and whether the tray icon sits inside the tray.

#include <X11/Xlib.h>
#include <X11/Xutil.h>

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
};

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

/// The application's tray icon once a tray has embedded it.
inline std::optional<WindowInfo> dockedTrayIcon(const std::string& display) {
    for (const auto& window : listWindows(display)) {
        if (window.className != "Sorvano" || !window.viewable) continue;
        for (const auto& ancestor : window.ancestorClasses) {
            if (ancestor == "trayer" || ancestor == "Trayer" || ancestor == "panel") return window;
        }
    }
    return std::nullopt;
}

}  // namespace sorvano::test
