#pragma once
// Menus that are open without a keyboard grab. Some toolkits (Firefox's, GTK 3's popovers) show a
// menu and route the keys that come to the focused window into it: a letter runs the command it is
// the access key of, Space or Return the item under the cursor, and nothing reaches the field the
// text was meant for. Keys must wait for such a menu to close, as they wait for a grab to end.
//
// Two places show it. The X server: a mapped window of a menu's type (popup or drop-down, as window
// managers read _NET_WM_WINDOW_TYPE) made by the same client as the focused window; Firefox's and
// Qt's menus, and GTK's, are such windows. The accessibility bus: the application's focused element
// is, or lies in, a menu or a popup of another element; a GTK 3 popover is drawn inside its window,
// so only its application can tell. Text fields are exempt: keys typed into a popup's field go where
// the user means them to.

#include <X11/Xlib.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace sorvano {

class BoundedBus;

namespace x11 {
/// Whether a menu window of the client that made `focus` is shown. Reads the X server only, so it
/// may be asked with the server grabbed.
bool menuWindowShown(Display* display, Window focus);
/// The process that shows `window` (_NET_WM_PID of it or of its nearest ancestor that has one).
std::optional<pid_t> processOf(Display* display, Window window);
}  // namespace x11

/// The accessibility bus's view of one insertion: asked a question at a time, each answered by a
/// deadline. Never ask while the X server is grabbed: the application asked may need the server to
/// answer.
class AccessibleMenus {
public:
    /// An element on the bus: its application's bus name and its object path.
    struct Element {
        std::string name;
        std::string path;
    };

    /// How long one question may take, the bus's connection included.
    static constexpr std::chrono::milliseconds answerLimit{250};

    /// `display`: where the accessibility bus may be announced (AT_SPI_BUS on the root window).
    explicit AccessibleMenus(Display* display);
    ~AccessibleMenus();
    AccessibleMenus(const AccessibleMenus&) = delete;
    AccessibleMenus& operator=(const AccessibleMenus&) = delete;

    /// Whether the keyboard focus of process `pid`'s application is in a menu or a popup. False when
    /// nobody can tell: no accessibility bus, the application is not on it, or it did not answer in
    /// time (a question that once went unanswered is not asked again).
    bool focusInMenu(pid_t pid);

private:
    bool connect(std::chrono::steady_clock::time_point deadline);
    /// The element of process `pid`'s application.
    std::optional<Element> applicationOf(pid_t pid, std::chrono::steady_clock::time_point deadline);

    Display* display_;
    std::unique_ptr<BoundedBus> bus_;
    bool gaveUp_ = false;
    /// Applications' bus names and their processes, as learnt.
    std::map<std::string, pid_t> processes_;
};

}  // namespace sorvano
