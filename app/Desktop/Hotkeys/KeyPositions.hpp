#pragma once
// Where a hot key's key is on the user's keyboard. The stored hot key names a key by its character on
// a US keyboard (D, 7, [); the user's layouts may put that character on another key (de's Y and Z),
// or have it on none at all (a Cyrillic layout alone). Then the key is the one at the character's place
// on a US keyboard: the key the user chose.

#include <X11/Xlib.h>

#include <optional>

namespace sorvano::x11 {

/// The key that types `keysym` in any group or level of the keymap, else the key in its place on a US
/// keyboard; none when neither exists.
std::optional<KeyCode> keycodeForHotkey(Display* display, KeySym keysym);

}  // namespace sorvano::x11
