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

/// A window that is never mapped, for asking the above on `display`'s connection.
Window createUnmappedWindow(Display* display);

}  // namespace sorvano::x11
