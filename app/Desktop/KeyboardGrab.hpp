#pragma once
// Whether another client has the keyboard grabbed: an open menu or popup, a screen locker, a key of
// another program's held down. Keys then go to that client, whichever window has the focus: a hot key
// pressed meanwhile was meant for it, and keys we post would run its menu's mnemonics or fill its
// password field.
//
// The server has no request that names the keyboard's grabber, so this asks for a grab of a window
// that is never mapped: the server checks another client's grab first and answers AlreadyGrabbed,
// and otherwise refuses the window as not viewable. Nothing is ever grabbed, and no window sees a
// focus change.

#include <X11/Xlib.h>

struct xcb_connection_t;

namespace sorvano::x11 {

/// Whether a client other than the one on `connection` has the keyboard grabbed. `unmappedWindow`:
/// any window that is not mapped (one made for it and never shown).
bool keyboardGrabbedByAnother(xcb_connection_t* connection, Window unmappedWindow);
bool keyboardGrabbedByAnother(Display* display, Window unmappedWindow);

/// Who has the keyboard grabbed, as `display`'s connection sees it.
enum class KeyboardHolder {
    /// Nobody, or `display`'s own connection.
    none,
    /// The focused window's application, with a menu or a combo box's list open (Qt 5's, GTK's).
    focusedWindowsMenu,
    /// The focused window's application, with a popup open that the server cannot tell apart: Qt's
    /// completion list, which passes every key on to the field it completes, or another of its popups
    /// (a Qt 6 context menu, a calendar), which takes the keys itself.
    focusedWindowsPopup,
    /// This program's GUI: its own popups (the panel, the tray's menu) hold the keyboard on Qt's
    /// connection.
    thisProgram,
    /// Another program: its open menu, a screen locker.
    anotherProgram,
};
/// Who has the keyboard grabbed, from what the X server shows (what the focused window's application
/// has open over it): never `thisProgram`, which only the GUI's connection can tell from another
/// program. So it may be asked with `display` holding the server grabbed.
///
/// The server does not name the grab's owner. A popup of the focused window's application is taken
/// for the holder: a toolkit grabs as it opens one, and while it holds the keyboard nobody else can
/// grab it (a locker that tries then fails to lock). Only a window of another client that covers the
/// screen above the popup (a locker that locked first) says otherwise.
KeyboardHolder keyboardHolderShown(Display* display, Window unmappedWindow);
/// Asks again on the GUI's connection when `display`'s sees another program's grab: never call it while
/// `display` holds the server grabbed, which would keep that question from being answered.
KeyboardHolder keyboardHolder(Display* display, Window unmappedWindow);

/// A window that is never mapped, for asking the above on `display`'s connection.
Window createUnmappedWindow(Display* display);

}  // namespace sorvano::x11
