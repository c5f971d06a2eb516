/*
 * Flips one key's bit in the XKB per-key repeat mask: reads the controls, changes the bit, writes
 * it back, returns its old value.
 */
#include "Desktop/Hotkeys/KeyRepeat.hpp"

#include <X11/XKBlib.h>

namespace sorvano::x11 {

bool setKeyRepeat(Display* display, unsigned keycode, bool on) {
    XkbDescPtr xkb = XkbAllocKeyboard();
    if (!xkb) return false;
    bool was = false;
    if (XkbGetControls(display, XkbPerKeyRepeatMask, xkb) == Success && xkb->ctrls) {
        // One bit per keycode: keycode 38 is bit 6 of byte 4.
        unsigned char& bits = xkb->ctrls->per_key_repeat[keycode / 8];
        const unsigned char bit = static_cast<unsigned char>(1 << (keycode % 8));
        was = (bits & bit) != 0;
        bits = on ? (bits | bit) : (bits & ~bit);
        XkbSetControls(display, XkbPerKeyRepeatMask, xkb);
    }
    XkbFreeKeyboard(xkb, 0, True);
    return was;
}

}  // namespace sorvano::x11
