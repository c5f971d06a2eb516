#include "Desktop/Insertion/X11Keyboard.hpp"

#include <X11/XKBlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/Xatom.h>
#include <X11/Xproto.h>
#include <X11/keysym.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <utility>
#include <unicode/utf8.h>

#include "Desktop/KeyboardGrab.hpp"
#include "Desktop/RawInput.hpp"
#include "Desktop/Insertion/KeyPassage.hpp"
#include "Desktop/Insertion/KeyboardLocks.hpp"
#include "Desktop/Accessibility/OpenMenus.hpp"
#include "Desktop/Insertion/SyntheticInputSpan.hpp"
#include "Desktop/Insertion/WindowPing.hpp"
#include "Desktop/Insertion/TypingRuns.hpp"
#include "Desktop/X11Connection.hpp"
#include "Desktop/X11Properties.hpp"

namespace sorvano {
namespace {

using Stroke = X11Keyboard::Stroke;

/// The keysym that types a code point; none for control characters.
std::optional<KeySym> keySymFor(UChar32 codePoint) {
    if ((codePoint >= 0x20 && codePoint <= 0x7e) || (codePoint >= 0xa0 && codePoint <= 0xff))
        return static_cast<KeySym>(codePoint);
    if (codePoint < 0x20 || (codePoint >= 0x7f && codePoint < 0xa0) || codePoint > 0x10ffff) return std::nullopt;
    return static_cast<KeySym>(0x01000000 | codePoint);
}

/// The strokes that type one user-perceived character; none when one of its code points has no key.
std::optional<std::vector<Stroke>> strokesFor(const std::string& cluster) {
    if (cluster == "\n" || cluster == "\r" || cluster == "\r\n") return std::vector<Stroke>{{XK_Return, 0}};
    if (cluster == "\t") return std::vector<Stroke>{{XK_Tab, 0}};
    std::vector<Stroke> strokes;
    int32_t offset = 0;
    const auto length = static_cast<int32_t>(cluster.size());
    while (offset < length) {
        UChar32 codePoint = 0;
        U8_NEXT(reinterpret_cast<const uint8_t*>(cluster.data()), offset, length, codePoint);
        const auto sym = codePoint < 0 ? std::nullopt : keySymFor(codePoint);
        if (!sym) return std::nullopt;
        strokes.push_back({*sym, 0});
    }
    return strokes;
}

/// The child of the root holding `window` (the window manager's frame, under one); None when the
/// window is gone.
Window topLevelOf(Display* display, Window window) {
    const Window root = DefaultRootWindow(display);
    while (window != None && window != root) {
        const auto parent = x11::parentOf(display, window);
        if (!parent) return None;
        if (*parent == root) return window;
        window = *parent;
    }
    return None;
}

/// A window the user works in: shown, and managed (a window manager's own windows, which hold the
/// focus while nothing else does, are override-redirect).
Window applicationWindow(Display* display, Window window) {
    XWindowAttributes attributes{};
    if (window == None || !XGetWindowAttributes(display, window, &attributes)) return None;
    return attributes.map_state == IsViewable && !attributes.override_redirect ? window : None;
}

/// The top-level window of the focused window `focus`; None when there is none. Under a window
/// manager keys reach an application only inside one of its windows: a frame whose window has gone
/// (it stays for a moment, and the focus falls to it under the pointer) or a frame's decoration
/// takes them and nothing arrives.
Window keyTarget(Display* display, Window focus) {
    const Window target = focus == None ? None : applicationWindow(display, topLevelOf(display, focus));
    if (target == None || x11::inClientWindow(display, focus) || !x11::windowManagerRuns(display)) return target;
    return None;
}

/// What a keyboard delivers for Ctrl+V, Ctrl+Shift+V and Shift+Insert.
Stroke pasteStroke(PasteKeys keys) {
    return keys == PasteKeys::ctrlShiftV    ? Stroke{XK_V, ControlMask | ShiftMask}
           : keys == PasteKeys::shiftInsert ? Stroke{XK_Insert, ShiftMask}
                                            : Stroke{XK_v, ControlMask};
}

/// The top-level window that keys go to now; None when no window has the focus.
Window keyTarget(Display* display) { return keyTarget(display, x11::focusedWindow(display)); }

}  // namespace

// One posting: the keymap as the server has it, the user's keyboards, and the spare keycodes in use.
class X11Keyboard::Session {
public:
    Session(Display* display, X11Keyboard& keyboard)
        : display_(display),
          keyboard_(keyboard),
          numLock_(XkbKeysymToModifiers(display, XK_Num_Lock)),
          xkb_(XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask | XkbKeyActionsMask | XkbExplicitComponentsMask,
                         XkbUseCoreKbd)),
          locks_(display, numLock_, groupsOf(xkb_), KeyboardLocks::inertModifier(display, xkb_)) {
        // Windows that answered since may free bindings before any is planned.
        keyboard_.drainEvents();
        findUserKeyboards();
        if (xkb_) findBindings();
        // The lowest keycode, which layouts leave empty, else a free one.
        if (xkb_ && XkbKeyNumGroups(xkb_, xkb_->min_key_code) == 0) emptyKey_ = static_cast<KeyCode>(xkb_->min_key_code);
        else if (!free_.empty()) emptyKey_ = free_.back();
        locks_.read();
        findLayoutKeys();
    }

    /// The key that types a stroke, the modifiers it goes out with, and the group whose symbol it
    /// types (none for a spare key, which has one group: every group gives its symbol).
    struct Key {
        KeyCode code = 0;
        unsigned int modifiers = 0;
        std::optional<int> group;
    };
    std::optional<Key> layoutKey(const Stroke& stroke) const {
        const auto it = layout_.find(stroke.sym);
        if (it == layout_.end()) return std::nullopt;
        return Key{it->second.code, it->second.modifiers | stroke.modifiers, it->second.group};
    }

    ~Session() {
        for (XDevice* device : devices_) XCloseDevice(display_, device);
        if (xkb_) XkbFreeKeyboard(xkb_, 0, True);
    }

    /// Binds every stroke that has no binding yet, all or none (see SpareKeyBindings::plan). False
    /// when they do not fit (nothing changes then) or the server refused a definition.
    bool bind(const std::vector<Stroke>& wanted) {
        if (!xkb_) return false;
        auto plan = keyboard_.bindings_.plan(wanted, free_, display_);
        if (!plan) return false;
        if (plan->touched.empty()) return true;
        x11::takeErrors(display_);
        for (const KeyCode code : plan->touched) define(code, plan->levelsOf(code));
        XSync(display_, False);
        if (!x11::takeErrors(display_).empty()) return false;
        free_ = std::move(plan->free);
        keyboard_.bindings_.take(std::move(*plan));
        return true;
    }

    /// The spare key that types a bound stroke.
    std::optional<Key> boundKey(const Stroke& stroke) const {
        const Binding* binding = keyboard_.bindings_.find(stroke);
        if (!binding) return std::nullopt;
        return Key{binding->keycode, binding->level == 1 ? static_cast<unsigned int>(ShiftMask) : stroke.modifiers,
                   std::nullopt};
    }

    /// A stroke's key: the layout's, else a spare keycode bound for it (and marked as read in `target`).
    std::optional<Key> keyFor(const Stroke& stroke, Window target) {
        if (auto key = layoutKey(stroke)) return key;
        if (!bind({stroke})) return std::nullopt;
        typedInto({stroke}, target);
        return boundKey(stroke);
    }

    /// The bindings of the strokes may be decoding in `target` from now on.
    void typedInto(const std::vector<Stroke>& strokes, Window target) {
        keyboard_.bindings_.typedInto(strokes, target, display_);
    }

    /// Gives back the keycodes no window can still be decoding with.
    void releaseSettled() {
        for (const KeyCode code : keyboard_.bindings_.releaseSettled(display_)) define(code, {});
        keyboard_.bindings_.publish(display_);
    }

    /// Posts the keys (press and release each) into `target` once nothing keeps them from it (see
    /// waitUntilFree); none when they went out, else why not. The server is grabbed from the checks to
    /// the last key, so neither the focus nor the keyboard can be taken in between; keys of the layout
    /// carry their redirect only while the server is grabbed. `keysWent` is set when the keys went out
    /// though a key of the user's stopped what follows.
    std::optional<TypingStop> post(const std::vector<Key>& keys, Window target, PostedKeys kind, bool* keysWent = nullptr) {
        if (const auto stop = waitUntilFree(target, kind)) return stop;
        // A text's clicks count from its first key on.
        if (kind == PostedKeys::text && !keyboard_.clicked_) keyboard_.clicked_ = false;
        // Marked from here, with the server grabbed, to the last key: a key another program posts
        // through XTest for the user while typing waited for them is theirs, and may end a recording.
        std::optional<SyntheticInputSpan> span(std::in_place, display_);
        // Modifiers held now are held for a shortcut.
        const bool redirect = locks_.heldModifiers() != 0;
        // Our first key makes XTest's keyboard the source of the server's keyboard, which comes to
        // every client as a new keymap: a key without symbols goes first, and the state is announced
        // after it, before any key that types. The state the first keys need is set before that: the
        // user's own locks (Caps Lock) are then never announced as ours.
        if (emptyKey_) {
            XTestFakeKeyEvent(display_, *emptyKey_, True, CurrentTime);
            XTestFakeKeyEvent(display_, *emptyKey_, False, CurrentTime);
        }
        if (!keys.empty()) locks_.set(keys.front().modifiers, keys.front().group);
        locks_.announce();
        bool ok = true;
        for (size_t begin = 0; begin < keys.size();) {
            // Keys that go out with the same modifiers, in one group.
            std::optional<int> group = keys[begin].group;
            std::set<KeyCode> codes;
            size_t end = begin;
            for (; end < keys.size() && keys[end].modifiers == keys[begin].modifiers; ++end) {
                if (keys[end].group && group && *keys[end].group != *group) break;
                if (!group) group = keys[end].group;
                codes.insert(keys[end].code);
            }
            locks_.set(keys[begin].modifiers, group);
            if (redirect) {
                // A modifier the user holds stays in effect whatever we lock: each key's own actions
                // deliver it with the modifiers it needs, for as long as it goes out.
                for (const KeyCode code : codes) redirectKey(code, keys[begin].modifiers);
                sendActions(codes);
                locks_.announce();
            }
            for (size_t i = begin; i < end; ++i)
                ok = XTestFakeKeyEvent(display_, keys[i].code, True, CurrentTime) &&
                     XTestFakeKeyEvent(display_, keys[i].code, False, CurrentTime) && ok;
            if (redirect) {
                for (const KeyCode code : codes) restoreKey(code);
                sendActions(codes);
            }
            begin = end;
        }
        XSync(display_, False);
        keysWent_ = true;
        // A key of the user's that changed the modifiers or the group while the keys went out may
        // have changed part of them, and what they changed stays theirs. Our own keys change the
        // state too where the server has it to mend: a group left locked past a layout change that
        // took it away is wrapped into the groups there are at the next key.
        std::set<KeyCode> ours;
        for (const Key& key : keys) ours.insert(key.code);
        if (emptyKey_) ours.insert(*emptyKey_);
        const bool changed = keyboard_.drainEvents(ours);
        std::optional<XkbStateRec> observed;
        if (XkbStateRec now{}; changed && XkbGetState(display_, XkbUseCoreKbd, &now) == Success) observed = now;
        locks_.restore(observed);
        span.reset();
        XUngrabServer(display_);
        XSync(display_, False);
        x11::takeErrors(display_);
        if (keysWent) *keysWent = ok;
        if (changed && !redirect) return TypingStop::keyboardBusy;
        return ok ? std::nullopt : std::optional(TypingStop::failed);
    }

    /// Who had the keyboard grabbed when keys last went (a popup of the window's, or nobody).
    x11::KeyboardHolder passedGrab() const { return passedGrab_; }

    /// Waits, with the server grabbed once it returns none, until keys may go into `target` (see
    /// KeyPassage.hpp); why not when they may not. The keyboard's state is read then.
    std::optional<TypingStop> waitUntilFree(Window target, PostedKeys kind) {
        KeyWaits waited{};
        std::optional<KeyWait> waiting;
        auto last = keyboard_.now();
        for (;;) {
            // The server has gone (a logout): nothing is held any more, and no key can go anywhere.
            if (x11::connectionLost(display_)) return TypingStop::failed;
            // Asked before the server is grabbed: the application answers only while the server
            // serves it, and so may an input method.
            const auto accessibleMenu = focusInAccessibleMenu();
            const auto composing = kind == PostedKeys::shortcut && keyboard_.inputMethods_
                                       ? std::optional(keyboard_.inputMethods_->compositionHeld())
                                       : std::nullopt;
            XGrabServer(display_);
            bool serverGrabbed = true;
            const auto letGo = [&] {
                if (!std::exchange(serverGrabbed, false)) return;
                XUngrabServer(display_);
                XSync(display_, False);
                x11::takeErrors(display_);
            };
            auto look = lookAt(target, kind, accessibleMenu, composing);
            if (!look) {
                letGo();
                return TypingStop::failed;
            }
            if (look->grab == x11::KeyboardHolder::anotherProgram) {
                // Only the GUI's connection tells this program's own popup, and it answers once the
                // server is let go.
                letGo();
                if (x11::keyboardHolder(display_, keyboard_.probeWindow_) == x11::KeyboardHolder::thisProgram)
                    look->grab = x11::KeyboardHolder::thisProgram;
            }
            const auto now = keyboard_.now();
            if (waiting) waited[static_cast<size_t>(*waiting)] += now - last;
            last = now;
            const KeyPassage passage = keyPassage(*look, kind, waited);
            // Another program's grab is never passed: the server is still grabbed for the keys.
            if (passage.answer == KeyPassage::Answer::go) {
                passedGrab_ = look->grab;
                return std::nullopt;
            }
            letGo();
            if (passage.answer != KeyPassage::Answer::wait) return passage.why;
            waiting = passage.waitingFor;
            keyboard_.pause(heldKeyPoll);
        }
    }

private:
    /// Whether the accessibility bus shows the focused window's application with its focus in a menu,
    /// now or at any moment since the posting's first look. Each look asks the application whether the
    /// focus it announced still holds (its answer brings whatever it announced before, a popover
    /// opened during the recording or by the keys), and asks only an element it newly announced what
    /// it is. Never asked of this program, whose own menus hold the keyboard, and whose GUI thread may
    /// be the one waiting for these keys.
    std::optional<bool> focusInAccessibleMenu() {
        const auto pid = x11::processOf(display_, x11::focusedWindow(display_));
        x11::takeErrors(display_);
        if (!pid || *pid == ::getpid()) return false;
        // Every look confirms: keys go only once the window has read those before them, and its answer
        // then comes after whatever those keys, or a click among them, opened. A menu that had the
        // focus in between counts though it has closed again.
        return keyboard_.accessibleFocus_->menuFocusedSince(
            *pid, focusChanges_, std::chrono::steady_clock::now() + AccessibleFocus::answerLimit);
    }

    /// One look, with the server grabbed, at what `kind` of keys meet now in `target`; none when the
    /// keyboard's state cannot be read. `composing`: what the input methods said of a composition.
    std::optional<KeyboardLook> lookAt(Window target, PostedKeys kind, std::optional<bool> accessibleMenu,
                                       std::optional<bool> composing) {
        KeyboardLook look;
        const Window focus = x11::focusedWindow(display_);
        look.focusOnTarget = keyTarget(display_, focus) == target;
        if (!look.focusOnTarget) return look;
        const auto hotKey = heldHotKey();
        look.userHoldsAKey = userHoldsAKey(hotKey ? hotKey->keycode : 0);
        if (!look.userHoldsAKey) {
            look.grab = x11::keyboardHolderShown(display_, keyboard_.probeWindow_);
            if (look.grab == x11::KeyboardHolder::none)
                look.menuShown = accessibleMenu.value_or(false) || x11::popupsOver(display_, focus).menu;
            // The accessibility bus may tell what the server cannot: whether the popup is a menu.
            if (look.grab == x11::KeyboardHolder::focusedWindowsPopup) look.menuShown = accessibleMenu.value_or(false);
            look.menuUnknown = !accessibleMenu.has_value();
            look.menuTookKeys = keysWent_ && (look.menuShown || look.grab == x11::KeyboardHolder::focusedWindowsMenu);
            // Only an input method that converts keys composes, and a text goes past one as a paste:
            // a text's own keys never meet a composition, and their runs ask nothing more.
            if (kind == PostedKeys::shortcut) {
                const auto windows = composing ? x11::CompositionWindows{} : x11::compositionWindows(display_);
                look.compositionShown = composing.value_or(windows.ibus || windows.fcitx);
            }
        }
        // The state first, then the events up to it: a change that comes after it was read is one it
        // did not see, and the look is taken again. (Events read first would leave a modifier let go
        // in between seen as up, with its event taken for the user's key during our keys.)
        const unsigned long stateRequest = NextRequest(display_);
        if (!locks_.read()) return std::nullopt;
        look.stateChangedSince = keyboard_.drainEvents({}, stateRequest);
        look.userClicked = keyboard_.userClicked();
        look.heldModifiers = locks_.heldModifiers();
        look.hotKeyModifiers = hotKey ? hotKey->modifiers : 0;
        x11::takeErrors(display_);
        return look;
    }

    /// The hot key our hot-key manager holds for the user, as its mark on the root window says: the
    /// key (0 for none, a Caps Lock hot key held for push-to-talk) and the modifiers that are part of
    /// it. None when nothing is held, or the holder has gone.
    struct HeldHotKey {
        KeyCode keycode = 0;
        unsigned modifiers = 0;
    };
    std::optional<HeldHotKey> heldHotKey() {
        const Window root = DefaultRootWindow(display_);
        const auto mark = x11::cardinalListProperty(display_, root, x11::atom(display_, heldHotKeyProperty), XA_CARDINAL);
        if (mark.size() < 2) return std::nullopt;
        const auto holder = x11::cardinalProperty(display_, mark[1], x11::atom(display_, heldHotKeyHolderProperty), XA_WINDOW);
        x11::takeErrors(display_);
        if (!holder || *holder != mark[1]) return std::nullopt;
        HeldHotKey held;
        if (mark[0] >= 8 && mark[0] <= 255) held.keycode = static_cast<KeyCode>(mark[0]);
        if (mark.size() >= 4) held.modifiers = static_cast<unsigned>(mark[3] & 0xff);
        return held;
    }

    /// A key's action that delivers it as itself, with `modifiers` in place of the ones in effect
    /// where `mask` has them. A mask of none changes nothing: it marks our spare keys, and keeps the
    /// modifiers of a stroke typed with them.
    static XkbAction redirect(KeyCode code, unsigned int modifiers, unsigned int mask = 0xff) {
        XkbAction action;
        std::memset(&action, 0, sizeof action);
        action.redirect.type = XkbSA_RedirectKey;
        action.redirect.new_key = code;
        action.redirect.mods_mask = static_cast<unsigned char>(mask);
        action.redirect.mods = static_cast<unsigned char>(modifiers);
        return action;
    }

    static int groupsOf(XkbDescPtr xkb) {
        int groups = 1;
        if (xkb)
            for (int keycode = xkb->min_key_code; keycode <= xkb->max_key_code; ++keycode)
                groups = std::max(groups, static_cast<int>(XkbKeyNumGroups(xkb, keycode)));
        return groups;
    }

    /// One request for the keys' actions (each change makes every client read the keymap again).
    void sendActions(const std::set<KeyCode>& keys) {
        if (keys.empty()) return;
        XkbMapChangesRec actions{};
        actions.changed = XkbKeyActionsMask;
        actions.first_key_act = *keys.begin();
        actions.num_key_acts = static_cast<unsigned char>(*keys.rbegin() - *keys.begin() + 1);
        XkbChangeMap(display_, xkb_, &actions);
    }

    /// Every level of a key delivers it with `modifiers` in place of the user's.
    void redirectKey(KeyCode code, unsigned int modifiers) {
        if (!originals_.count(code)) {
            std::vector<XkbAction>& saved = originals_[code];
            if (XkbKeyHasActions(xkb_, code))
                saved.assign(XkbKeyActionsPtr(xkb_, code), XkbKeyActionsPtr(xkb_, code) + XkbKeyNumActions(xkb_, code));
        }
        const int count = XkbKeyNumSyms(xkb_, code);
        XkbAction* actions = XkbResizeKeyActions(xkb_, code, count);
        if (!actions) return;
        for (int i = 0; i < count; ++i) actions[i] = redirect(code, modifiers);
    }

    void restoreKey(KeyCode code) {
        const std::vector<XkbAction>& saved = originals_[code];
        if (saved.empty()) {
            XkbResizeKeyActions(xkb_, code, 0);
        } else if (XkbAction* actions = XkbResizeKeyActions(xkb_, code, static_cast<int>(saved.size()))) {
            std::copy(saved.begin(), saved.end(), actions);
        }
    }

    /// Keys of the layout, with the modifiers (none or Shift) and the group that give each keysym:
    /// the group in effect first, which needs no change, then the others. A key the user holds (a hot
    /// key) is left out: our press and release would be theirs too.
    void findLayoutKeys() {
        if (!xkb_) return;
        const int groups = groupsOf(xkb_);
        const int current = locks_.group();
        const std::set<KeyCode> held = userHeldKeys();
        for (int step = 0; step < groups; ++step) {
            const int group = (current + step) % groups;
            for (int keycode = xkb_->min_key_code; keycode <= xkb_->max_key_code; ++keycode) {
                const auto code = static_cast<KeyCode>(keycode);
                if (XkbKeyNumGroups(xkb_, code) == 0 || modifierKeys_.count(code) || held.count(code)) continue;
                if (keyboard_.bindings_.holds(code)) continue;
                // Another group than the one in effect only where the key has it: else the group in
                // effect gave the same symbol already.
                if (step > 0 && XkbKeyNumGroups(xkb_, code) <= group) continue;
                for (const unsigned int mods : {0u, static_cast<unsigned int>(ShiftMask)}) {
                    unsigned int consumed = 0;
                    KeySym sym = NoSymbol;
                    if (XkbTranslateKeyCode(xkb_, code, XkbBuildCoreState(mods, group), &consumed, &sym) &&
                        sym != NoSymbol && !layout_.count(sym))
                        layout_[sym] = {code, mods, group};
                }
            }
        }
    }

    /// A stroke with modifiers: one level holding exactly its keysym, and a redirect that delivers the
    /// key with the stroke's modifiers in place of the user's. Plain characters: two levels (Shift
    /// chooses), delivered without modifiers unless a press redirects the key to the second level. No
    /// bindings: no symbols.
    void define(KeyCode code, const std::vector<const Binding*>& levels) {
        XkbMapChangesRec ignored{};
        originals_.erase(code);
        const bool modified = levels.size() == 1 && levels.front()->stroke.modifiers != 0;
        const int width = modified ? 1 : 2;
        int types[XkbNumKbdGroups] = {XkbOneLevelIndex, XkbOneLevelIndex, XkbOneLevelIndex, XkbOneLevelIndex};
        if (!modified) types[0] = XkbTwoLevelIndex;
        if (!levels.empty()) {
            XkbChangeTypesOfKey(xkb_, code, 1, XkbGroup1Mask, types, &ignored);
            KeySym* syms = XkbResizeKeySyms(xkb_, code, width);
            XkbAction* actions = XkbResizeKeyActions(xkb_, code, width);
            if (!syms || !actions) return;
            for (int level = 0; level < width; ++level) {
                syms[level] = NoSymbol;
                actions[level] = redirect(code, modified ? levels.front()->stroke.modifiers : 0, 0);
            }
            for (const Binding* binding : levels) syms[binding->level] = binding->stroke.sym;
            xkb_->server->c_explicit[code] = XkbExplicitKeyType1Mask | XkbExplicitInterpretMask;
        } else {
            XkbResizeKeySyms(xkb_, code, 0);
            XkbResizeKeyActions(xkb_, code, 0);
            xkb_->map->key_sym_map[code].group_info = 0;
            xkb_->map->key_sym_map[code].width = 0;
            xkb_->server->c_explicit[code] = 0;
        }
        // Symbols first: the server then replaces the actions its own rules give them.
        XkbMapChangesRec symbols{};
        symbols.changed = XkbKeySymsMask;
        symbols.first_key_sym = code;
        symbols.num_key_syms = 1;
        XkbChangeMap(display_, xkb_, &symbols);
        XkbMapChangesRec actions{};
        actions.changed = XkbKeyActionsMask | XkbExplicitComponentsMask;
        actions.first_key_act = actions.first_key_explicit = code;
        actions.num_key_acts = actions.num_key_explicit = 1;
        XkbChangeMap(display_, xkb_, &actions);
    }

    /// The keyboards the user's keys come from, and the keys that are modifiers. XTest's keyboard is
    /// one of them: programs play the user's keys through it (a remote desktop's server, a keyboard
    /// shared between machines, an on-screen keyboard), and none of ours is down between
    /// postings. The server drops our press of a key that one of them holds, and our release lets go
    /// of it for them.
    void findUserKeyboards() {
        int count = 0;
        if (XIDeviceInfo* devices = XIQueryDevice(display_, XIAllDevices, &count)) {
            for (int i = 0; i < count; ++i) {
                if (devices[i].use != XISlaveKeyboard) continue;
                if (XDevice* device = XOpenDevice(display_, static_cast<XID>(devices[i].deviceid)))
                    devices_.push_back(device);
            }
            XIFreeDeviceInfo(devices);
        }
        if (XModifierKeymap* map = XGetModifierMapping(display_)) {
            for (int i = 0; i < 8 * map->max_keypermod; ++i)
                if (map->modifiermap[i]) modifierKeys_.insert(map->modifiermap[i]);
            XFreeModifiermap(map);
        }
        x11::takeErrors(display_);
    }

    /// Keys the user holds, modifiers aside.
    std::set<KeyCode> userHeldKeys() {
        std::set<KeyCode> held;
        for (XDevice* device : devices_) {
            XDeviceState* state = XQueryDeviceState(display_, device);
            if (!state) continue;
            auto* item = state->data;
            for (int i = 0; i < state->num_classes; ++i) {
                if (item->c_class == KeyClass) {
                    const auto* keys = reinterpret_cast<XKeyState*>(item);
                    for (int code = 8; code < keys->num_keys && code < 256; ++code)
                        if ((keys->keys[code / 8] & (1 << (code % 8))) && !modifierKeys_.count(code))
                            held.insert(static_cast<KeyCode>(code));
                }
                item = reinterpret_cast<XInputClass*>(reinterpret_cast<char*>(item) + item->length);
            }
            XFreeDeviceState(state);
        }
        return held;
    }

    /// Whether `code`, the hot key our hot-key manager holds for the user (see heldHotKey), still has
    /// its grab let go: its presses reach nobody and what we type reaches the window. Any other grabbed
    /// key keeps the keyboard grabbed, so our keys would go to its owner. The key must still be grabbed
    /// with the modifiers in effect (the server answers a grab of ours with BadAccess).
    bool isHotKey(KeyCode code) {
        const Window root = DefaultRootWindow(display_);
        XkbStateRec state{};
        if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success) return false;
        x11::takeErrors(display_);
        XGrabKey(display_, code, state.mods, root, False, GrabModeAsync, GrabModeAsync);
        XSync(display_, False);
        const auto errors = x11::takeErrors(display_);
        const bool refused = std::any_of(errors.begin(), errors.end(), [](const x11::ProtocolError& error) {
            return error.errorCode == BadAccess && error.requestCode == X_GrabKey;
        });
        if (!refused) XUngrabKey(display_, code, state.mods, root);
        return refused;
    }

    /// Whether the user holds a key that would reach a window: their own typing. `hotKey`: the held hot
    /// key's keycode, 0 for none.
    bool userHoldsAKey(KeyCode hotKey) {
        for (const KeyCode code : userHeldKeys())
            if (code != hotKey || !isHotKey(code)) return true;
        return false;
    }

    /// Our keycodes as the keymap has them: bindings of this keyboard that still hold their strokes,
    /// and those an earlier keyboard left (recognised by their redirect to themselves), with the
    /// windows it recorded. Keycodes without symbols are free: those no keyboard has come first, so
    /// that a binding left behind is the least likely to sit on a key someone presses.
    void findBindings() {
        auto& bindings = keyboard_.bindings_;
        bindings.keepOnly([&](const Binding& b) {
            return XkbKeyNumGroups(xkb_, b.keycode) != 0 && b.level < XkbKeyGroupWidth(xkb_, b.keycode, 0) &&
                   XkbKeySymEntry(xkb_, b.keycode, b.level, 0) == b.stroke.sym;
        });
        const auto targets = SpareKeyBindings::publishedTargets(display_);
        bindings.takeOthersTargets(targets);
        std::set<KeyCode> changed;
        // The lowest keycode stays out: some clients take keycode 8 for "no key".
        for (int keycode = xkb_->min_key_code + 1; keycode <= xkb_->max_key_code; ++keycode) {
            const auto code = static_cast<KeyCode>(keycode);
            if (XkbKeyNumGroups(xkb_, code) == 0) {
                free_.push_back(code);
                continue;
            }
            if (bindings.holds(code)) continue;
            if (!XkbKeyHasActions(xkb_, code)) continue;
            const XkbAction& action = XkbKeyActionsPtr(xkb_, code)[0];
            if (action.type != XkbSA_RedirectKey || action.redirect.new_key != code) continue;
            const int width = XkbKeyGroupWidth(xkb_, code, 0);
            const unsigned int modifiers = width == 1 ? action.redirect.mods : 0;
            for (int level = 0; level < std::min(width, 2); ++level) {
                const KeySym sym = XkbKeySymEntry(xkb_, code, level, 0);
                if (sym != NoSymbol) bindings.adopt(code, level, {sym, modifiers}, targets);
            }
            // An earlier version's key delivers its own modifiers whatever is locked: it is made to
            // keep them (its symbols stay as they are, so no window decodes it otherwise).
            if (action.redirect.mods_mask != 0) {
                for (int i = 0; i < XkbKeyNumActions(xkb_, code); ++i)
                    XkbKeyActionsPtr(xkb_, code)[i] = redirect(code, modifiers, 0);
                changed.insert(code);
            }
        }
        sendActions(changed);
        if (XkbGetNames(display_, XkbKeyNamesMask, xkb_) == Success && xkb_->names && xkb_->names->keys) {
            const auto rank = [&](KeyCode code) {
                const std::string name(xkb_->names->keys[code].name, strnlen(xkb_->names->keys[code].name, XkbKeyNameLength));
                // No name, or one of the numbered codes past the keyboard's keys.
                if (name.empty() || (name[0] == 'I' && name.size() > 1 &&
                                     std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; })))
                    return 0;
                return name.rfind("FK", 0) == 0 ? 1 : 2;  // F13 and beyond, then keys some keyboards have
            };
            std::stable_sort(free_.begin(), free_.end(), [&](KeyCode a, KeyCode b) { return rank(a) < rank(b); });
        }
    }

    Display* display_;
    X11Keyboard& keyboard_;
    unsigned int numLock_ = 0;
    XkbDescPtr xkb_ = nullptr;
    KeyboardLocks locks_;
    /// A key that types nothing.
    std::optional<KeyCode> emptyKey_;
    /// Keycodes without symbols that nobody, we included, uses yet.
    std::vector<KeyCode> free_;
    std::vector<XDevice*> devices_;
    std::set<int> modifierKeys_;
    struct LayoutKey {
        KeyCode code = 0;
        unsigned int modifiers = 0;
        int group = 0;
    };
    std::map<KeySym, LayoutKey> layout_;
    /// The actions of layout keys as the layout has them, for putting back.
    std::map<KeyCode, std::vector<XkbAction>> originals_;
    /// Who had the keyboard grabbed when keys last went.
    x11::KeyboardHolder passedGrab_ = x11::KeyboardHolder::none;
    /// The change of the application's focus the last look saw (see AccessibleFocus::menuFocusedSince).
    std::optional<uint64_t> focusChanges_;
    /// Keys of this posting have gone out: a menu of the window's seen from now on may have had some.
    bool keysWent_ = false;
};

X11Keyboard::X11Keyboard(std::string displayName, Sleeper sleeper, Clock clock)
    : displayName_(std::move(displayName)),
      sleeper_(std::move(sleeper)),
      clock_(std::move(clock)),
      accessibleFocus_(AccessibleFocus::shared(displayName_)),
      // Every program's pings are answered to the root window: ours are told apart by their stamps.
      nextStamp_(std::random_device{}()) {}

X11Keyboard::~X11Keyboard() {
    if (display_ && !bindings_.empty() && !x11::connectionLost(display_)) {
        // The windows typed into have a moment to show they read the keys; what a window may still be
        // decoding stays bound, and the next keyboard finds it.
        waitForReaders(readWaitLimit);
        Session session(display_, *this);
        session.releaseSettled();
        XSync(display_, False);
    }
    x11::closeDisplay(display_);
}

void X11Keyboard::waitForReaders(std::chrono::milliseconds limit) {
    std::lock_guard lock(mutex_);
    if (!display_) return;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (drainEvents(); !pings_.empty() && std::chrono::steady_clock::now() < deadline; drainEvents()) {
        // A window that has gone never answers, and decodes nothing any more.
        std::erase_if(pings_, [&](const PendingPing& ping) {
            XWindowAttributes attributes{};
            return !XGetWindowAttributes(display_, ping.pinged, &attributes);
        });
        x11::takeErrors(display_);
        pollfd ready{ConnectionNumber(display_), POLLIN, 0};
        ::poll(&ready, 1, 50);
    }
}

void X11Keyboard::useInputMethods(std::shared_ptr<InputMethodProbing> inputMethods) {
    std::lock_guard lock(mutex_);
    inputMethods_ = std::move(inputMethods);
}

void X11Keyboard::listenForAnswers() {
    // Answers come to the root window, heard only while some are awaited (as a change of its structure
    // for some toolkits, of its children's for others).
    XSelectInput(display_, DefaultRootWindow(display_),
                 pings_.empty() && !pace_ ? NoEventMask : StructureNotifyMask | SubstructureNotifyMask);
}

void X11Keyboard::askWhenRead(Window focus, Window target) {
    const auto pinged = x11::pingedWindowOf(display_, focus);
    if (!pinged) return;
    std::erase_if(pings_, [&](const PendingPing& ping) { return ping.pinged == *pinged; });
    const Time stamp = ++nextStamp_;
    pings_.push_back({*pinged, stamp, target});
    listenForAnswers();
    if (!x11::sendPing(display_, *pinged, stamp)) pings_.pop_back();
}

bool X11Keyboard::waitUntilRead(Window focus) {
    const auto pinged = x11::pingedWindowOf(display_, focus);
    if (!pinged) return false;
    pace_ = PendingPing{*pinged, ++nextStamp_, None};
    listenForAnswers();
    const auto deadline = std::chrono::steady_clock::now() + paceWaitLimit;
    if (x11::sendPing(display_, *pinged, pace_->stamp)) {
        for (drainEvents(); pace_ && !userClicked() && std::chrono::steady_clock::now() < deadline; drainEvents()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd ready{ConnectionNumber(display_), POLLIN, 0};
            ::poll(&ready, 1, static_cast<int>(std::max<int64_t>(left.count(), 1)));
        }
    }
    const bool answered = !pace_;
    pace_.reset();
    listenForAnswers();
    return answered;
}

bool X11Keyboard::waitUntilShown(const AccessibleFocus::Caret& caret, int64_t offset) {
    const auto deadline = std::chrono::steady_clock::now() + paceWaitLimit;
    for (;;) {
        const auto now = accessibleFocus_->caretOffset(caret.element, deadline);
        // Past it: the field moved its caret further itself (a completion it filled in).
        if (now && *now >= offset) return true;
        if (!now || std::chrono::steady_clock::now() >= deadline) return false;
        pause(caretPoll);
        drainEvents();
        if (userClicked()) return false;
    }
}

void X11Keyboard::pingAnswered(const XClientMessageEvent& event) {
    const auto answer = x11::pingAnswer(display_, event);
    if (!answer) return;
    if (pace_ && pace_->pinged == answer->window && pace_->stamp == answer->stamp) pace_.reset();
    std::erase_if(pings_, [&](const PendingPing& ping) {
        if (ping.pinged != answer->window || ping.stamp != answer->stamp) return false;
        // Recorded with the next change, made while this display's insertions are ours: an answer
        // can come between insertions (to a keyboard waiting for its readers), while another
        // keyboard records its own typing.
        bindings_.settle(ping.target, nullptr);
        return true;
    });
    listenForAnswers();
}

bool X11Keyboard::drainEvents(const std::set<unsigned char>& ours, unsigned long after) {
    bool changed = false;
    while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == xkbEventBase_) {
            const auto* xkb = reinterpret_cast<XkbEvent*>(&event);
            if (xkb->any.xkb_type == XkbStateNotify && xkb->state.keycode != 0 && !ours.count(xkb->state.keycode) &&
                event.xany.serial >= after)
                changed = true;
        } else if (event.type == ClientMessage) {
            pingAnswered(event.xclient);
        } else if (event.type == GenericEvent) {
            noteClick(event.xcookie);
        }
    }
    return changed;
}

void X11Keyboard::noteClick(XGenericEventCookie& cookie) {
    if (!inputOpcode_ || cookie.extension != *inputOpcode_ || !XGetEventData(display_, &cookie)) return;
    if (cookie.evtype == XI_RawButtonPress && clicked_) {
        const int button = static_cast<const XIRawEvent*>(cookie.data)->detail;
        if (button < 4 || button > 7) clicked_ = true;
    }
    XFreeEventData(display_, &cookie);
}

Display* X11Keyboard::connection() {
    if (!display_) {
        display_ = x11::openDisplay(displayName_);
        checked_ = false;
        if (display_) probeWindow_ = x11::createUnmappedWindow(display_);
    }
    if (display_ && !checked_) {
        int event = 0, error = 0, major = 0, minor = 0, opcode = 0;
        int xkbMajor = XkbMajorVersion, xkbMinor = XkbMinorVersion;
        usable_ = XTestQueryExtension(display_, &event, &error, &major, &minor) &&
                  XkbQueryExtension(display_, &opcode, &xkbEventBase_, &error, &xkbMajor, &xkbMinor);
        // Modifier and group changes, in the server's order relative to our keys.
        if (usable_) XkbSelectEventDetails(display_, XkbUseCoreKbd, XkbStateNotify, XkbAllStateComponentsMask,
                                           XkbAllStateComponentsMask);
        inputOpcode_ = usable_ ? x11::rawInputOpcode(display_) : std::nullopt;
        checked_ = true;
    }
    // Gone with its server: no key can go anywhere, and nothing is asked of Xlib on it.
    return display_ && usable_ && !x11::connectionLost(display_) ? display_ : nullptr;
}

void X11Keyboard::pause(std::chrono::microseconds duration) {
    if (sleeper_) sleeper_(duration);
    else std::this_thread::sleep_for(duration);
}

std::chrono::steady_clock::time_point X11Keyboard::now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

bool X11Keyboard::available() {
    std::lock_guard lock(mutex_);
    return connection() != nullptr;
}

TypingResult X11Keyboard::type(const std::string& text) {
    std::lock_guard lock(mutex_);
    Display* display = connection();
    if (!display) return {};
    Session session(display, *this);
    TypingResult result;
    const Window focus = x11::focusedWindow(display);
    const Window target = keyTarget(display, focus);
    if (target == None) {
        result.stop = TypingStop::noTarget;
        return result;
    }
    // Every step's characters up to the first one no key types, and every stroke they need that the
    // layout lacks: all bound before the first key, none changed until the last.
    struct Step {
        TypingStep::Kind kind;
        std::vector<std::pair<size_t, std::vector<Stroke>>> characters;
        std::string text;
    };
    std::vector<Step> steps;
    std::vector<Stroke> spare;
    bool complete = true;
    for (const auto& step : typingSteps(text)) {
        steps.push_back({step.kind, {}, step.text});
        for (const auto& cluster : graphemeClusters(step.text)) {
            auto strokes = strokesFor(cluster);
            if (!strokes) {
                complete = false;
                break;
            }
            for (const Stroke& stroke : *strokes)
                if (!session.layoutKey(stroke) && std::find(spare.begin(), spare.end(), stroke) == spare.end())
                    spare.push_back(stroke);
            steps.back().characters.emplace_back(cluster.size(), std::move(*strokes));
        }
        if (!complete) break;
    }
    // A layout without the paste keys' letter (a Cyrillic one alone) has them on a spare key too,
    // bound with every text, so that the paste of a text that does not fit is never left without.
    if (const Stroke paste = pasteStroke(PasteKeys::ctrlV);
        !session.layoutKey(paste) && std::find(spare.begin(), spare.end(), paste) == spare.end())
        spare.push_back(paste);
    // More than the spare keys leave room for: typed none of it, so it can be pasted whole.
    if (!session.bind(spare)) return result;
    session.typedInto(spare, target);
    // However far the keys got, the window's answer frees the spare keycodes they used.
    const std::shared_ptr<void> askWhenDone(nullptr, [&](void*) {
        if (!spare.empty()) askWhenRead(focus, target);
    });
    // The user's clicks, heard while the text is typed (counted from its first key on, see post).
    if (inputOpcode_) x11::selectRawEvents(display, {XI_RawButtonPress});
    const std::shared_ptr<void> stopHearingClicks(nullptr, [&](void*) {
        if (inputOpcode_) x11::selectRawEvents(display, {});
        XFlush(display);
        clicked_.reset();
    });
    // Never our own window, whose GUI thread may be the one waiting for these keys.
    const auto process = x11::processOf(display, focus);
    x11::takeErrors(display);
    bool paced = !process || *process != ::getpid();
    // Where the field's caret can be read, where the next run's text lands, counted as it counts.
    std::optional<AccessibleFocus::Caret> caret;
    if (paced && process && accessibleFocus_)
        caret = accessibleFocus_->caretOf(*process, std::chrono::steady_clock::now() + AccessibleFocus::answerLimit);
    int64_t caretDue = caret ? caret->offset : 0;
    // The caret of a field that did not show a run in time.
    std::optional<AccessibleFocus::Caret> unshown;
    for (const auto& step : steps) {
        if (!step.characters.empty()) {
            std::vector<Session::Key> keys;
            size_t bytes = 0;
            for (const auto& [size, strokes] : step.characters) {
                bytes += size;
                for (const Stroke& stroke : strokes) {
                    auto key = session.layoutKey(stroke);
                    if (!key) key = session.boundKey(stroke);
                    keys.push_back(*key);
                }
            }
            bool went = false;
            if (const auto stop = session.post(keys, target, PostedKeys::text, &went)) {
                // A key of the user's may stop what follows keys that went out: those arrived.
                if (went) result.typedBytes += bytes;
                result.stop = *stop;
                // A field that did not show a run had some of its keys taken from it (by a menu that a
                // click opened among them, which a toolkit may hand the click to before keys it read
                // earlier): what arrived is what it shows.
                if (unshown)
                    if (const auto at = accessibleFocus_->caretOffset(
                            unshown->element, std::chrono::steady_clock::now() + AccessibleFocus::answerLimit))
                        result.typedBytes = std::min(
                            result.typedBytes, bytesOfUnits(text, std::max<int64_t>(*at - unshown->offset, 0), unshown->utf16));
                return result;
            }
            result.typedBytes += bytes;
        }
        const bool last = &step == &steps.back();
        // A Return or a Tab moves the caret as the field has it (or the focus): from there on only
        // pings pace the keys.
        if (step.kind != TypingStep::Kind::run) caret.reset();
        // The next run waits until the field shows this one, then until the window has read whatever
        // came after it (a click among the keys); one that does not show it in time is not waited for
        // again.
        if (caret && !last) {
            caretDue += caretUnits(step.text, caret->utf16);
            if (!waitUntilShown(*caret, caretDue)) {
                // A click cut the wait short: it came after the run's keys, which the window reads
                // first, and the look stops what follows.
                if (!userClicked()) unshown = caret;
                caret.reset();
            }
        }
        if (!last) paced = paced && waitUntilRead(focus);
        if (step.kind == TypingStep::Kind::run && (!last || complete)) pause(runPause);
    }
    if (!complete) return result;
    result.succeeded = true;
    return result;
}

PasteKeysSent X11Keyboard::pasteShortcut(PasteKeys keys) {
    std::lock_guard lock(mutex_);
    Display* display = connection();
    if (!display) return {};
    Session session(display, *this);
    const Window focus = x11::focusedWindow(display);
    const Window target = keyTarget(display, focus);
    const Stroke paste = pasteStroke(keys);
    if (target == None) return {std::nullopt, TypingStop::noTarget};
    const auto key = session.keyFor(paste, target);
    if (!key) return {};
    pasteTarget_ = target;
    if (const auto stop = session.post({*key}, target, PostedKeys::shortcut)) return {std::nullopt, *stop};
    return {focus, TypingStop::failed, session.passedGrab() == x11::KeyboardHolder::focusedWindowsPopup};
}

std::optional<TypingStop> X11Keyboard::waitUntilKeysReachTheWindow() {
    std::lock_guard lock(mutex_);
    Display* display = connection();
    if (!display) return TypingStop::failed;
    Session session(display, *this);
    const Window target = keyTarget(display);
    if (target == None) return TypingStop::noTarget;
    if (const auto stop = session.waitUntilFree(target, PostedKeys::shortcut)) return stop;
    XUngrabServer(display);
    XFlush(display);
    return std::nullopt;
}

void X11Keyboard::pasteFetched() {
    std::lock_guard lock(mutex_);
    bindings_.settle(pasteTarget_, display_);
    if (display_) XFlush(display_);
}

bool X11Keyboard::selectLeft(int64_t count) {
    std::lock_guard lock(mutex_);
    Display* display = connection();
    if (!display) return false;
    if (count < 1) return true;
    Session session(display, *this);
    const Window target = keyTarget(display);
    if (target == None) return false;
    const auto left = session.keyFor(Stroke{XK_Left, ShiftMask}, target);
    if (!left) return false;
    for (int64_t i = 0; i < count; ++i) {
        if (session.post({*left}, target, PostedKeys::shortcut)) return false;
        pause(selectPause);
    }
    pause(afterSelectPause);
    return true;
}

}  // namespace sorvano
