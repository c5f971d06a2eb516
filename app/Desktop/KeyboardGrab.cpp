// Qt before Xlib, whose macros break its headers.
#include <QGuiApplication>

#include "Desktop/KeyboardGrab.hpp"

#include <X11/Xlib-xcb.h>
#include <xcb/xcb.h>

#include <cstdlib>

#include "Desktop/InsertionLock.hpp"

namespace sorvano::x11 {

bool keyboardGrabbedByAnother(xcb_connection_t* connection, Window unmappedWindow) {
    if (!connection || unmappedWindow == None) return false;
    const auto cookie = xcb_grab_keyboard(connection, 0, static_cast<xcb_window_t>(unmappedWindow), XCB_CURRENT_TIME,
                                          XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    xcb_generic_error_t* error = nullptr;
    xcb_grab_keyboard_reply_t* reply = xcb_grab_keyboard_reply(connection, cookie, &error);
    std::free(error);
    if (!reply) return false;
    const uint8_t status = reply->status;
    std::free(reply);
    // A window that somehow was mapped would have been grabbed: give it back at once.
    if (status == XCB_GRAB_STATUS_SUCCESS) xcb_ungrab_keyboard(connection, XCB_CURRENT_TIME);
    // Frozen: another client's synchronous grab holds the keyboard's events back.
    return status == XCB_GRAB_STATUS_ALREADY_GRABBED || status == XCB_GRAB_STATUS_FROZEN;
}

bool keyboardGrabbedByAnother(Display* display, Window unmappedWindow) {
    if (!display) return false;
    // Whatever Xlib has queued goes out first, in order.
    XFlush(display);
    return keyboardGrabbedByAnother(XGetXCBConnection(display), unmappedWindow);
}

KeyboardHolder keyboardHolder(Display* display, Window unmappedWindow) {
    if (!keyboardGrabbedByAnother(display, unmappedWindow)) return KeyboardHolder::none;
    const auto* gui = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!gui || !gui->display() ||
        normalisedDisplayName(DisplayString(gui->display())) != normalisedDisplayName(DisplayString(display)))
        return KeyboardHolder::anotherProgram;
    return keyboardGrabbedByAnother(gui->connection(), unmappedWindow) ? KeyboardHolder::anotherProgram
                                                                       : KeyboardHolder::thisProgram;
}

Window createUnmappedWindow(Display* display) {
    return XCreateWindow(display, DefaultRootWindow(display), -1, -1, 1, 1, 0, CopyFromParent, InputOnly,
                         CopyFromParent, 0, nullptr);
}

}  // namespace sorvano::x11
