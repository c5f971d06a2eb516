/*
 * Locks the core keyboard's XKB modifiers and group for our keys, then gives them back. read saves
 * the user's state in user_ and seeds lockedMods_ and lockedGroup_ from it, so it must come before
 * set, announce or restore. Those three send only what differs from what was last locked and
 * record what they sent. Modifiers in kept_ are never changed.
 */
#include "Desktop/Insertion/KeyboardLocks.hpp"

namespace sorvano {
namespace {

// A true modulo into [0, groups). With 4 groups, -1 gives 3 and 5 gives 1; no groups gives 0.
int wrapped(int group, int groups) { return groups > 0 ? ((group % groups) + groups) % groups : 0; }

}  // namespace

KeyboardLocks::KeyboardLocks(Display* display, unsigned kept, int groups, unsigned announcing)
    : display_(display), kept_(kept), groups_(groups < 1 ? 1 : groups), announcing_(announcing) {}

unsigned KeyboardLocks::inertModifier(Display* display, XkbDescPtr xkb) {
    // Shift, Lock and Control count as used from the start, so the answer is one of Mod1 to Mod5,
    // or Shift.
    unsigned used = ShiftMask | LockMask | ControlMask;
    if (XModifierKeymap* map = XGetModifierMapping(display)) {
        for (int modifier = 0; modifier < 8; ++modifier)
            for (int i = 0; i < map->max_keypermod; ++i)
                if (map->modifiermap[modifier * map->max_keypermod + i]) used |= 1u << modifier;
        XFreeModifiermap(map);
    }
    if (!xkb || !xkb->map) return ShiftMask;
    // Adds each key type's modifier mask, the modifiers its levels depend on. For example, with
    // Mod1, Mod2 and Mod4 used, the loop returns Mod3's mask (1 << 5).
    for (int type = 0; type < xkb->map->num_types; ++type) used |= xkb->map->types[type].mods.mask;
    for (unsigned modifier = Mod1MapIndex; modifier <= Mod5MapIndex; ++modifier)
        if (!(used & (1u << modifier))) return 1u << modifier;
    return ShiftMask;
}

bool KeyboardLocks::read() {
    if (XkbGetState(display_, XkbUseCoreKbd, &user_) != Success) return false;
    lockedMods_ = user_.locked_mods;
    lockedGroup_ = user_.locked_group;
    return true;
}

// Locked modifiers are left out: set can take those off.
unsigned KeyboardLocks::heldModifiers() const { return (user_.base_mods | user_.latched_mods) & ~kept_ & 0xffu; }

bool KeyboardLocks::isPlain(unsigned modifiers, int group) const {
    return (user_.mods & ~kept_ & 0xffu) == (modifiers & ~kept_) && user_.group == group;
}

void KeyboardLocks::set(unsigned modifiers, std::optional<int> group) {
    const unsigned affected = 0xffu & ~kept_;
    // Kept bits of lockedMods_ stay as they were, and no request is sent when the affected bits
    // already match.
    if ((lockedMods_ & affected) != (modifiers & affected)) {
        XkbLockModifiers(display_, XkbUseCoreKbd, affected, modifiers & affected);
        lockedMods_ = (lockedMods_ & kept_) | (modifiers & affected);
    }
    if (!group) return;
    // The group in effect adds up the held, latched and locked ones.
    const int locked = wrapped(*group - user_.base_group - user_.latched_group, groups_);
    if (locked != lockedGroup_) {
        XkbLockGroup(display_, XkbUseCoreKbd, static_cast<unsigned>(locked));
        lockedGroup_ = locked;
    }
}

void KeyboardLocks::announce() {
    const unsigned affected = 0xffu & ~kept_;
    // The first request flips the announcing_ bit, and the second puts the locks back. The server
    // ends as it was but has announced its state twice.
    XkbLockModifiers(display_, XkbUseCoreKbd, affected, (lockedMods_ ^ announcing_) & affected);
    XkbLockModifiers(display_, XkbUseCoreKbd, affected, lockedMods_ & affected);
}

void KeyboardLocks::restore(const std::optional<XkbStateRec>& observed) {
    const unsigned affected = 0xffu & ~kept_;
    unsigned mods = user_.locked_mods;
    int group = user_.locked_group;
    unsigned lockedNow = lockedMods_;
    int groupNow = lockedGroup_;
    if (observed) {
        // What differs from what we last set is the user's own doing since: a Caps Lock they pressed.
        mods ^= (observed->locked_mods ^ lockedMods_) & affected;
        // Group steps the user made since the last set are added to their own locked group in the
        // same way.
        group = wrapped(group + observed->locked_group - lockedGroup_, groups_);
        lockedNow = observed->locked_mods;
        groupNow = observed->locked_group;
    }
    // Compared with the server's current locks when known, else with what was last set, so nothing
    // is sent when they already match.
    if ((lockedNow & affected) != (mods & affected)) XkbLockModifiers(display_, XkbUseCoreKbd, affected, mods & affected);
    if (groupNow != group) XkbLockGroup(display_, XkbUseCoreKbd, static_cast<unsigned>(group));
    lockedMods_ = (lockedNow & kept_) | (mods & affected);
    lockedGroup_ = group;
}

}  // namespace sorvano
