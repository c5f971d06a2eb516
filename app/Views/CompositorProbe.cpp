#include "Views/CompositorProbe.hpp"

#include <QGuiApplication>
#include <string>

// Xlib last: its macros (None, Bool, Status) would clash with Qt's headers.
#include <X11/Xlib.h>

namespace sorvano {

bool desktopComposites() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->display()) return true;
    Display* display = x11->display();
    const std::string selection = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
    const Atom atom = XInternAtom(display, selection.c_str(), False);
    return XGetSelectionOwner(display, atom) != None;
}

}  // namespace sorvano
