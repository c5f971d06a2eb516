#include "app/Shell/TrayPanelColour.hpp"

#include <QGuiApplication>
#include <string>

// Xlib last: its macros (None, Bool, Status) would clash with Qt's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace sorvano {

std::optional<QColor> trayPanelForeground() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->display()) return std::nullopt;
    Display* display = x11->display();
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
    const Window manager = XGetSelectionOwner(display, XInternAtom(display, selection.c_str(), False));
    if (manager == None) return std::nullopt;
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const Atom colours = XInternAtom(display, "_NET_SYSTEM_TRAY_COLORS", False);
    // Another client may own or drop the selection at any moment: a vanished window is simply no answer.
    auto* previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    const int status = XGetWindowProperty(display, manager, colours, 0, 12, False, XA_CARDINAL, &type, &format, &count,
                                          &after, &data);
    XSync(display, False);
    XSetErrorHandler(previous);
    std::optional<QColor> result;
    // Foreground, error, warning and success, each as 16-bit red, green, blue; only the first is used.
    if (status == Success && data && type == XA_CARDINAL && format == 32 && count >= 3) {
        const auto* values = reinterpret_cast<const unsigned long*>(data);
        result = QColor::fromRgba64(static_cast<quint16>(values[0]), static_cast<quint16>(values[1]),
                                    static_cast<quint16>(values[2]));
    }
    if (data) XFree(data);
    return result;
}

}  // namespace sorvano
