#pragma once
// Menus and popups over the focused window. Some toolkits (Firefox's, GTK 3's popovers) show a menu
// and route the keys that come to the focused window into it: a letter runs the command it is the
// access key of, Space or Return the item under the cursor, and nothing reaches the field the text was
// meant for. Keys must wait for such a menu to close, as they wait for a grab to end. Other toolkits'
// menus (Qt's, GTK's) hold the keyboard grabbed, and so do Qt's popups; what they show tells whose
// grab it is and what the keys would do there.
//
// Two places show it. The X server: windows that bypass the window manager, made by the same client as
// the focused window, of a menu's type (popup or drop-down, as window managers read
// _NET_WM_WINDOW_TYPE), a list's (_COMBO) or none of those. The accessibility bus: the application's
// focused element is, or lies in, a menu or a popup of another element (see AccessibleFocus.hpp); a
// GTK 3 popover is drawn inside its window, so only its application can tell. Text fields are exempt:
// keys typed into a popup's field go where the user means them to.

#include <X11/Xlib.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

namespace sorvano {

namespace x11 {
/// The windows that the client which made the focused window shows over it, bypassing the window
/// manager, as the X server tells (so they may be read with the server grabbed). Every look of every
/// run of keys reads them, with the whole display stalled if the server is grabbed: other programs'
/// windows are read only where one may cover a popup, and the questions go out together, so a desktop
/// full of other programs' windows slows no look.
struct ShownPopups {
    /// A menu (popup or drop-down): its items take the keys.
    bool menu = false;
    /// A list of choices (_COMBO). GTK's and Firefox's completion lists hold no grab and take no keys;
    /// a combo box's list (Qt's, GTK's) holds the keyboard and takes them.
    bool list = false;
    /// A popup of no menu's or list's type. Qt 6 names its menu bar's menus, but not its context
    /// menus, combo lists, calendars or completion lists (which hold the keyboard and pass every key
    /// on to the field they complete): those look the same here. Qt 5 names its menus.
    bool other = false;
    /// A window of another client, stacked above them, covers the screen (a screen locker's).
    bool covered = false;
};
ShownPopups popupsOver(Display* display, Window focus);
/// The windows input methods show while they hold a composition: the window of its candidates (and
/// of what is composed, where the application shows none of it), mapped over the others while it has
/// something to show. fcitx5's classic interface ("fcitx") and ibus's panel ("ibus-ui-gtk3") show them
/// as top-level windows that bypass the window manager, named by their instance. What they show by
/// themselves looks the same: the name of an input method switched to, for a moment, and ibus's panel
/// of its engine's properties, for as long as the user has it shown. A desktop that draws the
/// candidates itself (GNOME Shell for ibus, Plasma's panel for fcitx5) shows no window of them here.
/// Every top-level window is asked, the questions sent together.
struct CompositionWindows {
    bool ibus = false;
    bool fcitx = false;
};
CompositionWindows compositionWindows(Display* display);
/// The process that shows `window` (_NET_WM_PID of it or of its nearest ancestor that has one).
std::optional<pid_t> processOf(Display* display, Window window);
}  // namespace x11

}  // namespace sorvano
