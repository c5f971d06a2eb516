/*
 * Finds the keycode for a hot key's keysym in three steps: the core keyboard map, then every group
 * and level of the XKB keymap, then, for keysyms in the US table, the key with that XKB key name.
 * keycodeForHotkey fetches one XKB description, both helpers read it, and it is freed before
 * returning whatever was found.
 */
#include "Desktop/Hotkeys/KeyPositions.hpp"

#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include <cstring>
#include <string_view>

namespace sorvano::x11 {
namespace {

/// The keys a layout may move or leave out, by their place on a US keyboard (XKB's key names).
struct Place {
    KeySym keysym;
    const char* name;
};
// Letters are listed by their lowercase keysyms, so only those values match here; a keysym not
// listed, such as Caps Lock or a function key, gets no lookup by name.
constexpr Place usPlaces[] = {
    {XK_grave, "TLDE"}, {XK_1, "AE01"}, {XK_2, "AE02"}, {XK_3, "AE03"}, {XK_4, "AE04"}, {XK_5, "AE05"},
    {XK_6, "AE06"}, {XK_7, "AE07"}, {XK_8, "AE08"}, {XK_9, "AE09"}, {XK_0, "AE10"}, {XK_minus, "AE11"},
    {XK_equal, "AE12"}, {XK_q, "AD01"}, {XK_w, "AD02"}, {XK_e, "AD03"}, {XK_r, "AD04"}, {XK_t, "AD05"},
    {XK_y, "AD06"}, {XK_u, "AD07"}, {XK_i, "AD08"}, {XK_o, "AD09"}, {XK_p, "AD10"}, {XK_bracketleft, "AD11"},
    {XK_bracketright, "AD12"}, {XK_backslash, "BKSL"}, {XK_a, "AC01"}, {XK_s, "AC02"}, {XK_d, "AC03"},
    {XK_f, "AC04"}, {XK_g, "AC05"}, {XK_h, "AC06"}, {XK_j, "AC07"}, {XK_k, "AC08"}, {XK_l, "AC09"},
    {XK_semicolon, "AC10"}, {XK_apostrophe, "AC11"}, {XK_z, "AB01"}, {XK_x, "AB02"}, {XK_c, "AB03"},
    {XK_v, "AB04"}, {XK_b, "AB05"}, {XK_n, "AB06"}, {XK_m, "AB07"}, {XK_comma, "AB08"}, {XK_period, "AB09"},
    {XK_slash, "AB10"},
};

// Walks every keycode from low to high, and each of its groups and levels, returning the first
// keycode with an entry equal to the keysym.
std::optional<KeyCode> keyTyping(XkbDescPtr xkb, KeySym keysym) {
    for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code)
        for (int group = 0; group < XkbKeyNumGroups(xkb, code); ++group)
            for (int level = 0; level < XkbKeyGroupWidth(xkb, code, group); ++level)
                if (XkbKeySymEntry(xkb, code, level, group) == keysym) return static_cast<KeyCode>(code);
    return std::nullopt;
}

std::optional<KeyCode> keyNamed(XkbDescPtr xkb, std::string_view name) {
    // Without key names, as when XkbGetNames failed to fill them, no key can be found by name.
    if (!xkb->names || !xkb->names->keys) return std::nullopt;
    for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code)
        if (name == std::string_view(xkb->names->keys[code].name, strnlen(xkb->names->keys[code].name, XkbKeyNameLength)))
            return static_cast<KeyCode>(code);
    return std::nullopt;
}

}  // namespace

std::optional<KeyCode> keycodeForHotkey(Display* display, KeySym keysym) {
    // The core map covers two groups; the keymap itself covers them all.
    if (const KeyCode code = XKeysymToKeycode(display, keysym)) return code;
    // Key types and symbols are all that group widths and symbol entries need.
    XkbDescPtr xkb = XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    if (!xkb) return std::nullopt;
    std::optional<KeyCode> code = keyTyping(xkb, keysym);
    // Names are fetched only when no key types the keysym.
    if (!code && XkbGetNames(display, XkbKeyNamesMask, xkb) == Success) {
        for (const Place& place : usPlaces)
            if (place.keysym == keysym) code = keyNamed(xkb, place.name);
    }
    // Passing True frees the whole description, names included, on every path after XkbGetMap
    // succeeded.
    XkbFreeKeyboard(xkb, 0, True);
    return code;
}

}  // namespace sorvano::x11
