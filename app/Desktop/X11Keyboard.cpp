#include "Desktop/X11Keyboard.hpp"

#include <X11/XKBlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <map>
#include <cstring>
#include <set>
#include <thread>
#include <unicode/utf8.h>

#include "Desktop/SyntheticInputSpan.hpp"
#include "Desktop/TypingRuns.hpp"
#include "Desktop/X11Connection.hpp"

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
        Window rootReturn = None, parent = None;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, window, &rootReturn, &parent, &children, &count)) return None;
        if (children) XFree(children);
        if (parent == root) return window;
        window = parent;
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

/// The top-level window that keys go to now; None when no window has the focus.
Window keyTarget(Display* display) {
    const Window root = DefaultRootWindow(display);
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    if (focus == static_cast<Window>(PointerRoot)) {
        Window rootReturn = None, child = None;
        int x = 0, y = 0, windowX = 0, windowY = 0;
        unsigned int mask = 0;
        XQueryPointer(display, root, &rootReturn, &child, &x, &y, &windowX, &windowY, &mask);
        return applicationWindow(display, child);
    }
    if (focus == None || focus == root) return None;
    return applicationWindow(display, topLevelOf(display, focus));
}

}  // namespace

// One posting: the span mark, the keymap as the server has it, the user's keyboards, and the
// spare keycodes in use.
class X11Keyboard::Session {
public:
    Session(Display* display, X11Keyboard& keyboard) : display_(display), keyboard_(keyboard), span_(display) {
        xkb_ = XkbGetMap(display_, XkbKeyTypesMask | XkbKeySymsMask | XkbKeyActionsMask | XkbExplicitComponentsMask,
                         XkbUseCoreKbd);
        if (xkb_) {
            // The lowest keycode stays out: some clients take keycode 8 for "no key".
            for (int keycode = xkb_->min_key_code + 1; keycode <= xkb_->max_key_code; ++keycode) {
                const auto code = static_cast<KeyCode>(keycode);
                const auto& lent = keyboard_.lent_;
                const bool ours =
                    std::any_of(lent.begin(), lent.end(), [&](const Lent& entry) { return entry.keycode == code; });
                if (!ours && XkbKeyNumGroups(xkb_, code) == 0) free_.push_back(code);
            }
        }
        findUserKeyboards();
        findLayoutKeys();
        numLock_ = XkbKeysymToModifiers(display_, XK_Num_Lock);
    }

    /// The key that types a stroke: a key of the layout (redirected for the moment it is pressed),
    /// else a spare keycode defined for it (`bind` first).
    struct Key {
        KeyCode code = 0;
        unsigned int modifiers = 0;
        bool layout = false;
    };
    std::optional<Key> layoutKey(const Stroke& stroke) const {
        const auto it = layout_.find(stroke.sym);
        if (it == layout_.end()) return std::nullopt;
        return Key{it->second.first, it->second.second | stroke.modifiers, true};
    }

    ~Session() {
        for (XDevice* device : devices_) XCloseDevice(display_, device);
        if (xkb_) XkbFreeKeyboard(xkb_, 0, True);
    }

    /// Keycodes available for strokes, defined or not.
    size_t capacity() const { return free_.size() + keyboard_.lent_.size(); }

    /// Defines keycodes for every stroke that has none yet; false when there are not enough spare
    /// keycodes or the server refused a definition.
    bool bind(const std::vector<Stroke>& wanted) {
        if (!xkb_) return false;
        auto& lent = keyboard_.lent_;
        const auto isWanted = [&](const Stroke& stroke) {
            return std::find(wanted.begin(), wanted.end(), stroke) != wanted.end();
        };
        std::vector<Stroke> missing;
        for (const Stroke& stroke : wanted) {
            auto it = std::find_if(lent.begin(), lent.end(), [&](const Lent& entry) { return entry.stroke == stroke; });
            if (it != lent.end()) {
                std::rotate(it, it + 1, lent.end());  // most recently used last
            } else if (std::find(missing.begin(), missing.end(), stroke) == missing.end()) {
                missing.push_back(stroke);
            }
        }
        if (missing.empty()) return true;
        std::vector<KeyCode> codes;
        bool redefines = false;
        while (codes.size() < missing.size()) {
            if (!free_.empty()) {
                codes.push_back(free_.front());
                free_.erase(free_.begin());
                continue;
            }
            auto oldest = std::find_if(lent.begin(), lent.end(), [&](const Lent& entry) { return !isWanted(entry.stroke); });
            if (oldest == lent.end()) return false;
            codes.push_back(oldest->keycode);
            lent.erase(oldest);
            redefines = true;
        }
        if (redefines) {
            // Targets must have read what was typed with the old definitions first.
            XSync(display_, False);
            keyboard_.pause(keymapSettlePause);
        }
        x11::takeErrors(display_);
        for (size_t i = 0; i < codes.size(); ++i) define(codes[i], missing[i]);
        XSync(display_, False);
        if (!x11::takeErrors(display_).empty()) return false;
        for (size_t i = 0; i < codes.size(); ++i) lent.push_back({codes[i], missing[i]});
        return true;
    }

    KeyCode keycode(const Stroke& stroke) const {
        for (const Lent& entry : keyboard_.lent_)
            if (entry.stroke == stroke) return entry.keycode;
        return 0;
    }

    /// Gives a keycode its empty definition back.
    void undefine(KeyCode code) { define(code, std::nullopt); }

    /// Posts the keys (press and release each) into `target` once the user holds no key other than
    /// modifiers. The server is grabbed from the check to the last key, so the focus cannot move in
    /// between; keys of the layout carry their redirect only while the server is grabbed.
    Posted post(const std::vector<Key>& keys, Window target) {
        const auto polls = heldKeyWaitLimit / heldKeyPoll;
        for (int64_t polled = 0;; ++polled) {
            XGrabServer(display_);
            if (keyTarget(display_) != target) {
                XUngrabServer(display_);
                XSync(display_, False);
                x11::takeErrors(display_);
                return Posted::targetLost;
            }
            if (!userHoldsAKey()) break;
            XUngrabServer(display_);
            XFlush(display_);
            if (polled >= polls) return Posted::keyboardBusy;
            keyboard_.pause(heldKeyPoll);
        }
        bool ok = true;
        keyboardChanged();
        const bool unshifted = std::all_of(keys.begin(), keys.end(), [](const Key& key) { return !key.layout || key.modifiers == 0; });
        if (unshifted && keyboardIsPlain()) {
            for (const Key& key : keys)
                ok = XTestFakeKeyEvent(display_, key.code, True, CurrentTime) &&
                     XTestFakeKeyEvent(display_, key.code, False, CurrentTime) && ok;
            XSync(display_, False);
            const bool changed = keyboardChanged();
            XUngrabServer(display_);
            XFlush(display_);
            x11::takeErrors(display_);
            // A modifier pressed while the run went out may have changed part of it.
            if (changed) return Posted::keyboardBusy;
            return ok ? Posted::posted : Posted::failed;
        }
        for (size_t begin = 0; begin < keys.size();) {
            // A layout key has one redirect at a time: "a" and "A" on one key go out in turns.
            std::map<KeyCode, unsigned int> redirects;
            size_t end = begin;
            for (; end < keys.size(); ++end) {
                if (!keys[end].layout) continue;
                const auto [it, added] = redirects.emplace(keys[end].code, keys[end].modifiers);
                if (!added && it->second != keys[end].modifiers) break;
            }
            for (const auto& [code, modifiers] : redirects) redirectLayoutKey(code, modifiers);
            sendActions(redirects);
            for (size_t i = begin; i < end; ++i)
                ok = XTestFakeKeyEvent(display_, keys[i].code, True, CurrentTime) &&
                     XTestFakeKeyEvent(display_, keys[i].code, False, CurrentTime) && ok;
            for (const auto& [code, modifiers] : redirects) restoreLayoutKey(code);
            sendActions(redirects);
            begin = end;
        }
        XUngrabServer(display_);
        XSync(display_, False);
        x11::takeErrors(display_);
        return ok ? Posted::posted : Posted::failed;
    }

private:
    static XkbAction redirect(KeyCode code, unsigned int modifiers) {
        XkbAction action;
        std::memset(&action, 0, sizeof action);
        action.redirect.type = XkbSA_RedirectKey;
        action.redirect.new_key = code;
        action.redirect.mods_mask = 0xff;
        action.redirect.mods = static_cast<unsigned char>(modifiers);
        return action;
    }

    /// One request for the keys' actions (each change makes every client read the keymap again).
    void sendActions(const std::map<KeyCode, unsigned int>& keys) {
        if (keys.empty()) return;
        XkbMapChangesRec actions{};
        actions.changed = XkbKeyActionsMask;
        actions.first_key_act = keys.begin()->first;
        actions.num_key_acts = static_cast<unsigned char>(keys.rbegin()->first - keys.begin()->first + 1);
        XkbChangeMap(display_, xkb_, &actions);
    }

    /// Every level of a layout key delivers it with `modifiers` in place of the user's.
    void redirectLayoutKey(KeyCode code, unsigned int modifiers) {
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

    void restoreLayoutKey(KeyCode code) {
        const std::vector<XkbAction>& saved = originals_[code];
        if (saved.empty()) {
            XkbResizeKeyActions(xkb_, code, 0);
        } else if (XkbAction* actions = XkbResizeKeyActions(xkb_, code, static_cast<int>(saved.size()))) {
            std::copy(saved.begin(), saved.end(), actions);
        }
    }

    /// Whether layout keys type as the layout says: no modifier (Num Lock aside) in effect and the
    /// group the layout keys were read in.
    bool keyboardIsPlain() {
        XkbStateRec state{};
        if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success) return false;
        return (state.mods & ~numLock_) == 0 && state.group == group_;
    }

    /// Whether the modifiers or the group changed since the last call (events up to the last sync).
    bool keyboardChanged() {
        bool changed = false;
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == keyboard_.xkbEventBase_ &&
                reinterpret_cast<XkbAnyEvent*>(&event)->xkb_type == XkbStateNotify)
                changed = true;
        }
        return changed;
    }

    /// Keys of the layout and the modifiers (none or Shift) that give each keysym.
    void findLayoutKeys() {
        if (!xkb_) return;
        XkbStateRec state{};
        if (XkbGetState(display_, XkbUseCoreKbd, &state) == Success) group_ = state.group;
        const unsigned int group = group_;
        for (int keycode = xkb_->min_key_code; keycode <= xkb_->max_key_code; ++keycode) {
            const auto code = static_cast<KeyCode>(keycode);
            if (XkbKeyNumGroups(xkb_, code) == 0 || modifierKeys_.count(code)) continue;
            const auto& lent = keyboard_.lent_;
            if (std::any_of(lent.begin(), lent.end(), [&](const Lent& entry) { return entry.keycode == code; })) continue;
            for (const unsigned int mods : {0u, static_cast<unsigned int>(ShiftMask)}) {
                unsigned int consumed = 0;
                KeySym sym = NoSymbol;
                if (XkbTranslateKeyCode(xkb_, code, XkbBuildCoreState(mods, group), &consumed, &sym) && sym != NoSymbol &&
                    !layout_.count(sym))
                    layout_[sym] = {code, mods};
            }
        }
    }

    /// One level holding exactly the keysym (no Shift or Caps Lock can change it), and a redirect
    /// that delivers the key with the stroke's modifiers in place of the user's. None: no symbols.
    void define(KeyCode code, const std::optional<Stroke>& stroke) {
        XkbMapChangesRec ignored{};
        int types[XkbNumKbdGroups] = {XkbOneLevelIndex, XkbOneLevelIndex, XkbOneLevelIndex, XkbOneLevelIndex};
        if (stroke) {
            XkbChangeTypesOfKey(xkb_, code, 1, XkbGroup1Mask, types, &ignored);
            XkbResizeKeySyms(xkb_, code, 1)[0] = stroke->sym;
            XkbAction* action = XkbResizeKeyActions(xkb_, code, 1);
            std::memset(action, 0, sizeof *action);
            action->redirect.type = XkbSA_RedirectKey;
            action->redirect.new_key = code;
            action->redirect.mods_mask = 0xff;
            action->redirect.mods = static_cast<unsigned char>(stroke->modifiers);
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

    /// The user's own keyboards (not XTest's devices, ours and other programs'), and the keys that
    /// are modifiers.
    void findUserKeyboards() {
        int count = 0;
        if (XIDeviceInfo* devices = XIQueryDevice(display_, XIAllDevices, &count)) {
            for (int i = 0; i < count; ++i) {
                if (devices[i].use != XISlaveKeyboard || !devices[i].name || std::strstr(devices[i].name, "XTEST"))
                    continue;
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

    bool userHoldsAKey() {
        bool held = false;
        for (XDevice* device : devices_) {
            XDeviceState* state = XQueryDeviceState(display_, device);
            if (!state) continue;
            auto* item = state->data;
            for (int i = 0; i < state->num_classes; ++i) {
                if (item->c_class == KeyClass) {
                    const auto* keys = reinterpret_cast<XKeyState*>(item);
                    for (int code = 8; code < keys->num_keys && code < 256; ++code)
                        if ((keys->keys[code / 8] & (1 << (code % 8))) && !modifierKeys_.count(code)) held = true;
                }
                item = reinterpret_cast<XInputClass*>(reinterpret_cast<char*>(item) + item->length);
            }
            XFreeDeviceState(state);
        }
        return held;
    }

    Display* display_;
    X11Keyboard& keyboard_;
    SyntheticInputSpan span_;
    XkbDescPtr xkb_ = nullptr;
    /// Keycodes without symbols that nobody, we included, uses yet.
    std::vector<KeyCode> free_;
    std::vector<XDevice*> devices_;
    std::set<int> modifierKeys_;
    std::map<KeySym, std::pair<KeyCode, unsigned int>> layout_;
    unsigned int group_ = 0;
    unsigned int numLock_ = 0;
    /// The actions of layout keys as the layout has them, for putting back.
    std::map<KeyCode, std::vector<XkbAction>> originals_;
};

X11Keyboard::X11Keyboard(std::string displayName, Sleeper sleeper)
    : displayName_(std::move(displayName)), sleeper_(std::move(sleeper)) {}

X11Keyboard::~X11Keyboard() {
    if (display_ && !lent_.empty()) {
        XSync(display_, False);
        // Not through the sleeper: whoever gave it may be gone already.
        std::this_thread::sleep_for(keymapSettlePause);
        {
            Session session(display_, *this);
            for (const Lent& entry : lent_) session.undefine(entry.keycode);
        }
        XSync(display_, False);
    }
    x11::closeDisplay(display_);
}

Display* X11Keyboard::connection() {
    if (!display_) {
        display_ = x11::openDisplay(displayName_);
        checked_ = false;
    }
    if (display_ && !checked_) {
        int event = 0, error = 0, major = 0, minor = 0, opcode = 0;
        int xkbMajor = XkbMajorVersion, xkbMinor = XkbMinorVersion;
        usable_ = XTestQueryExtension(display_, &event, &error, &major, &minor) &&
                  XkbQueryExtension(display_, &opcode, &xkbEventBase_, &error, &xkbMajor, &xkbMinor);
        // Modifier and group changes, in the server's order relative to our keys.
        if (usable_) XkbSelectEventDetails(display_, XkbUseCoreKbd, XkbStateNotify, XkbAllStateComponentsMask,
                                           XkbAllStateComponentsMask);
        checked_ = true;
    }
    return display_ && usable_ ? display_ : nullptr;
}

void X11Keyboard::pause(std::chrono::microseconds duration) {
    if (sleeper_) sleeper_(duration);
    else std::this_thread::sleep_for(duration);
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
    const Window target = keyTarget(display);
    if (target == None) {
        result.stop = TypingStop::noTarget;
        return result;
    }
    for (const auto& step : typingSteps(text)) {
        // The step's characters up to the first one no key types.
        std::vector<std::pair<size_t, std::vector<Stroke>>> characters;
        bool complete = true;
        for (const auto& cluster : graphemeClusters(step.text)) {
            auto strokes = strokesFor(cluster);
            if (!strokes) {
                complete = false;
                break;
            }
            characters.emplace_back(cluster.size(), std::move(*strokes));
        }
        // Pieces whose strokes missing from the layout fit the spare keycodes at once.
        size_t next = 0;
        while (next < characters.size()) {
            std::vector<Stroke> spare;
            size_t bytes = 0, end = next;
            for (; end < characters.size(); ++end) {
                std::vector<Stroke> more = spare;
                for (const Stroke& stroke : characters[end].second)
                    if (!session.layoutKey(stroke) && std::find(more.begin(), more.end(), stroke) == more.end())
                        more.push_back(stroke);
                if (more.size() > session.capacity()) break;
                spare = std::move(more);
                bytes += characters[end].first;
            }
            if (end == next || !session.bind(spare)) return result;
            std::vector<Session::Key> keys;
            for (size_t i = next; i < end; ++i)
                for (const Stroke& stroke : characters[i].second)
                    keys.push_back(session.layoutKey(stroke).value_or(Session::Key{session.keycode(stroke), 0, false}));
            switch (session.post(keys, target)) {
            case Posted::posted:
                break;
            case Posted::targetLost:
                result.stop = TypingStop::targetLost;
                return result;
            case Posted::keyboardBusy:
                result.stop = TypingStop::keyboardBusy;
                return result;
            case Posted::failed:
                return result;
            }
            result.typedBytes += bytes;
            next = end;
        }
        if (!complete) return result;
        if (step.kind == TypingStep::Kind::run) pause(runPause);
    }
    result.succeeded = true;
    return result;
}

bool X11Keyboard::pasteShortcut(PasteKeys keys) {
    std::lock_guard lock(mutex_);
    Display* display = connection();
    if (!display) return false;
    Session session(display, *this);
    const Window target = keyTarget(display);
    // What a keyboard delivers for Ctrl+V, Ctrl+Shift+V and Shift+Insert.
    const Stroke paste = keys == PasteKeys::ctrlShiftV    ? Stroke{XK_V, ControlMask | ShiftMask}
                         : keys == PasteKeys::shiftInsert ? Stroke{XK_Insert, ShiftMask}
                                                          : Stroke{XK_v, ControlMask};
    if (target == None) return false;
    auto key = session.layoutKey(paste);
    if (!key) {
        if (!session.bind({paste})) return false;
        key = Session::Key{session.keycode(paste), 0, false};
    }
    return session.post({*key}, target) == Posted::posted;
}

bool X11Keyboard::selectLeft(int64_t count) {
    std::lock_guard lock(mutex_);
    Display* display = connection();
    if (!display) return false;
    if (count < 1) return true;
    Session session(display, *this);
    const Window target = keyTarget(display);
    const Stroke extend{XK_Left, ShiftMask};
    if (target == None) return false;
    auto left = session.layoutKey(extend);
    if (!left) {
        if (!session.bind({extend})) return false;
        left = Session::Key{session.keycode(extend), 0, false};
    }
    for (int64_t i = 0; i < count; ++i) {
        if (session.post({*left}, target) != Posted::posted) return false;
        pause(selectPause);
    }
    pause(afterSelectPause);
    return true;
}

}  // namespace sorvano
