#pragma once
// The keyboard's locked modifiers and group, set for a moment to what our keys need and then given
// back as the user has them.
//
// Clients read the modifiers and the group of a key in one of two ways: from the key event's own
// state (GTK, Qt 6, xterm), or from the keyboard state the server announces as it changes (Qt 5 and
// others that follow XKB's state events). Only a state the server itself is in satisfies both, so a
// Shift or a group our keys need is locked while they go out, and the user's own locks (Caps Lock)
// are taken off meanwhile. Num Lock stays as it is: no key we type depends on it. Requests and keys
// are processed in the order sent, so each key meets the state set before it.
//
// A client of the second kind also takes the whole state up again whenever the keyboard's keymap
// changes, as it does when another device becomes its source (our first key, after the user's own
// typing): it reads the state the server is in when it gets round to that, maybe with our Shift
// locked for keys long after. `announce` sends the state anew after such a change, by locking and
// unlocking a modifier no key's symbol depends on: an input method that reads the state from the
// server's events while it gets the keys from the window by another path (fcitx5 with a layout of
// its own) may take any state announced before a key for the key's, and Shift there made our
// Control+V its capital V.

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <optional>

namespace sorvano {

class KeyboardLocks {
public:
    /// `kept`: modifiers left as they are (Num Lock); `groups`: how many groups the keymap has;
    /// `announcing`: the modifier `announce` locks for a moment (see inertModifier).
    KeyboardLocks(Display* display, unsigned kept, int groups, unsigned announcing);

    /// A real modifier that no key sets and no key type reads, so that no key's symbol depends on
    /// it; Shift when every one is taken.
    static unsigned inertModifier(Display* display, XkbDescPtr xkb);

    /// The state as the user has it now; false when the server does not say.
    bool read();
    /// Modifiers the user holds down or has latched, the kept ones aside: those no lock of ours
    /// can take off.
    unsigned heldModifiers() const;
    /// The group in effect.
    int group() const { return user_.group; }
    /// Whether the modifiers in effect are exactly `modifiers` (the kept ones aside) in the group.
    bool isPlain(unsigned modifiers, int group) const;

    /// Locks what makes `modifiers` (the kept ones aside) and `group` (none: as it is) take effect,
    /// sending only what changes.
    void set(unsigned modifiers, std::optional<int> group);
    /// Announces the state anew, changed as nobody sees it and back: a client that took up the
    /// keyboard state at some other moment has it right again from here on.
    void announce();
    /// Gives the user's locks back. `observed`: the state as the server has it now, when the user may
    /// have changed a lock meanwhile; a change of theirs is kept.
    void restore(const std::optional<XkbStateRec>& observed = std::nullopt);

private:
    Display* display_;
    unsigned kept_;
    int groups_;
    unsigned announcing_;
    XkbStateRec user_{};
    /// What is locked now, as we last set it.
    unsigned lockedMods_ = 0;
    int lockedGroup_ = 0;
};

}  // namespace sorvano
