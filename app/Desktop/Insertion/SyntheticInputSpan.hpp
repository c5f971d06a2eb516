#pragma once
// Marks, in the X server's own event order, the stretch in which we post synthetic keys: a property
// on the root window is set before the first key and deleted after the last. The hot-key manager
// watches the property on its own connection, so it sees the marks in the same order as the raw key
// events between them, whichever process or thread posted them.

#include <X11/Xlib.h>

namespace sorvano {

inline constexpr const char* syntheticInputProperty = "_SORVANO_SYNTHETIC_INPUT";
/// The keycode of the hot key the user holds, once the hot-key manager has let go of the keyboard grab
/// its press made (keys typed meanwhile reach the focused window); deleted at its release. CARDINAL
/// items after the keycode: the holder's window, whether the holder turned the key's repeat off, and
/// the modifiers (X masks) that are part of the hot key. A Caps Lock hot key held for push-to-talk has
/// keycode 0: its modifiers alone are held for it.
inline constexpr const char* heldHotKeyProperty = "_SORVANO_HELD_HOT_KEY";
/// Set on the holder's own window, naming itself; the server destroys it with the holder's connection,
/// so a mark whose window lacks it was left by a holder that is gone.
inline constexpr const char* heldHotKeyHolderProperty = "_SORVANO_HOT_KEY_HOLDER";

class SyntheticInputSpan {
public:
    explicit SyntheticInputSpan(Display* display);
    /// Syncs the display (every posted key has been processed) and then closes the span.
    ~SyntheticInputSpan();
    SyntheticInputSpan(const SyntheticInputSpan&) = delete;
    SyntheticInputSpan& operator=(const SyntheticInputSpan&) = delete;

private:
    Display* display_;
};

}  // namespace sorvano
