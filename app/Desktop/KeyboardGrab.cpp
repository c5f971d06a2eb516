// Qt before Xlib, whose macros break its headers.
#include <QGuiApplication>

#include "Desktop/KeyboardGrab.hpp"

#include <X11/Xlib-xcb.h>
#include <xcb/xcb.h>

#include <cstdlib>

#include "Desktop/Insertion/InsertionLock.hpp"
#include "Desktop/Accessibility/OpenMenus.hpp"
#include "Desktop/X11Connection.hpp"
#include "Desktop/X11Properties.hpp"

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

namespace {

/// The GUI's own connection to the server of `display`, where this program has one.
const QNativeInterface::QX11Application* guiOn(Display* display) {
    const auto* gui = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!gui || !gui->display() || !gui->connection() ||
        normalisedDisplayName(DisplayString(gui->display())) != normalisedDisplayName(DisplayString(display)))
        return nullptr;
    return gui;
}

}  // namespace

KeyboardHolder keyboardHolderShown(Display* display, Window unmappedWindow) {
    if (!keyboardGrabbedByAnother(display, unmappedWindow)) return KeyboardHolder::none;
    const Window focus = focusedWindow(display);
    // Under a window manager, a focus outside every application's window (the manager's own, while
    // nothing has the focus) has no popups of an application over it.
    if (focus == None || (!inClientWindow(display, focus) && windowManagerRuns(display)))
        return KeyboardHolder::anotherProgram;
    // This program's own windows are told apart on the GUI's connection: its popups are ours.
    if (const auto* gui = guiOn(display)) {
        const xcb_setup_t* setup = xcb_get_setup(gui->connection());
        if ((focus & ~setup->resource_id_mask) == setup->resource_id_base) return KeyboardHolder::anotherProgram;
    }
    const ShownPopups popups = popupsOver(display, focus);
    takeErrors(display);
    if (popups.covered) return KeyboardHolder::anotherProgram;
    if (popups.menu || popups.list) return KeyboardHolder::focusedWindowsMenu;
    if (popups.other) return KeyboardHolder::focusedWindowsPopup;
    return KeyboardHolder::anotherProgram;
}

KeyboardHolder keyboardHolder(Display* display, Window unmappedWindow) {
    const KeyboardHolder shown = keyboardHolderShown(display, unmappedWindow);
    if (shown != KeyboardHolder::anotherProgram) return shown;
    const auto* gui = guiOn(display);
    if (!gui) return KeyboardHolder::anotherProgram;
    return keyboardGrabbedByAnother(gui->connection(), unmappedWindow) ? KeyboardHolder::anotherProgram
                                                                       : KeyboardHolder::thisProgram;
}

Window createUnmappedWindow(Display* display) {
    return XCreateWindow(display, DefaultRootWindow(display), -1, -1, 1, 1, 0, CopyFromParent, InputOnly,
                         CopyFromParent, 0, nullptr);
}

}  // namespace sorvano::x11
