#include "Desktop/X11Keyboard.hpp"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <unicode/utf8.h>

#include "Desktop/SyntheticInputSpan.hpp"
#include "Desktop/TypingRuns.hpp"
#include "Desktop/X11Connection.hpp"

namespace sorvano {
namespace {

/// The keysym that types a code point; none for control characters.
std::optional<KeySym> keySymFor(UChar32 codePoint) {
    if ((codePoint >= 0x20 && codePoint <= 0x7e) || (codePoint >= 0xa0 && codePoint <= 0xff))
        return static_cast<KeySym>(codePoint);
    if (codePoint < 0x20 || (codePoint >= 0x7f && codePoint < 0xa0) || codePoint > 0x10ffff) return std::nullopt;
    return static_cast<KeySym>(0x01000000 | codePoint);
}

}  // namespace

// One posting: the span mark, cleared modifiers, the layout's keys and the spare keycodes in use.
// Everything is given back when it ends.
class X11Keyboard::Session {
public:
    Session(Display* display, X11Keyboard& keyboard)
        : display_(display), keyboard_(keyboard), span_(display) {
        xkb_ = XkbGetMap(display_, XkbAllClientInfoMask, XkbUseCoreKbd);
        XkbStateRec state{};
        if (XkbGetState(display_, XkbUseCoreKbd, &state) == Success) {
            group_ = state.group;
            capsLocked_ = (state.locked_mods & LockMask) != 0;
        }
        if (xkb_) {
            for (int keycode = xkb_->min_key_code; keycode <= xkb_->max_key_code; ++keycode) {
                const auto code = static_cast<KeyCode>(keycode);
                if (XkbKeyNumGroups(xkb_, code) == 0) {
                    if (free_.size() < maxSpareKeycodes) free_.push_back(code);
                    continue;
                }
                // Our own borrowed keycodes are looked up in the lent list, which knows when they change.
                const auto& lent = keyboard_.lent_;
                if (std::any_of(lent.begin(), lent.end(), [&](const auto& entry) { return entry.first == code; }))
                    continue;
                for (const unsigned int mods : {0u, static_cast<unsigned int>(ShiftMask)}) {
                    unsigned int consumed = 0;
                    KeySym sym = NoSymbol;
                    if (XkbTranslateKeyCode(xkb_, code, XkbBuildCoreState(mods, group_), &consumed, &sym) &&
                        sym != NoSymbol && !layout_.count(sym))
                        layout_[sym] = {code, mods != 0};
                }
            }
        }
        clearModifiers();
    }

    ~Session() {
        restoreModifiers();
        if (xkb_) XkbFreeKeyboard(xkb_, 0, True);
    }

    /// The key (and Shift) that types the keysym, borrowing a spare keycode when the layout lacks it.
    /// Borrowed keycodes stay mapped after the posting: a target that reads its keys late would
    /// otherwise see them under the keymap given back.
    std::optional<KeyStroke> strokeFor(KeySym sym) {
        auto& lent = keyboard_.lent_;
        for (auto it = lent.begin(); it != lent.end(); ++it) {
            if (it->second != sym) continue;
            const KeyStroke stroke{it->first, false};
            std::rotate(it, it + 1, lent.end());  // most recently used last
            return stroke;
        }
        if (auto it = layout_.find(sym); it != layout_.end()) return it->second;
        KeyCode keycode = 0;
        if (!free_.empty()) {
            keycode = free_.front();
            free_.erase(free_.begin());
        } else if (!lent.empty()) {
            // Every spare keycode is lent: take back the one used longest ago, once the target has
            // had time to read what was typed with it.
            XSync(display_, False);
            keyboard_.pause(keymapSettlePause);
            keycode = lent.front().first;
            lent.erase(lent.begin());
        } else {
            return std::nullopt;
        }
        XChangeKeyboardMapping(display_, keycode, 1, &sym, 1);
        XSync(display_, False);
        keyboard_.pause(keymapSettlePause);
        lent.emplace_back(keycode, sym);
        return KeyStroke{keycode, false};
    }

    bool tap(const KeyStroke& stroke) {
        const KeyCode shift = XKeysymToKeycode(display_, XK_Shift_L);
        if (stroke.shift && (!shift || !XTestFakeKeyEvent(display_, shift, True, CurrentTime))) return false;
        const bool ok = XTestFakeKeyEvent(display_, stroke.keycode, True, CurrentTime) &&
                        XTestFakeKeyEvent(display_, stroke.keycode, False, CurrentTime);
        if (stroke.shift) XTestFakeKeyEvent(display_, shift, False, CurrentTime);
        return ok;
    }

    bool tapKeySym(KeySym sym) {
        const auto stroke = strokeFor(sym);
        return stroke && tap(*stroke);
    }

    bool press(KeySym sym, bool down) {
        const KeyCode keycode = XKeysymToKeycode(display_, sym);
        return keycode && XTestFakeKeyEvent(display_, keycode, down, CurrentTime);
    }

    /// Types one user-perceived character.
    bool typeCluster(const std::string& cluster) {
        if (cluster == "\r\n") return tapKeySym(XK_Return);
        int32_t offset = 0;
        const auto length = static_cast<int32_t>(cluster.size());
        while (offset < length) {
            UChar32 codePoint = 0;
            U8_NEXT(reinterpret_cast<const uint8_t*>(cluster.data()), offset, length, codePoint);
            const auto sym = codePoint < 0 ? std::nullopt : keySymFor(codePoint);
            if (!sym || !tapKeySym(*sym)) return false;
        }
        return true;
    }

private:
    void clearModifiers() {
        char keys[32] = {};
        XQueryKeymap(display_, keys);
        if (XModifierKeymap* map = XGetModifierMapping(display_)) {
            for (int modifier = 0; modifier < 8; ++modifier) {
                if (modifier == LockMapIndex) continue;
                for (int i = 0; i < map->max_keypermod; ++i) {
                    const KeyCode keycode = map->modifiermap[modifier * map->max_keypermod + i];
                    if (keycode && (keys[keycode / 8] & (1 << (keycode % 8)))) {
                        held_.push_back(keycode);
                        XTestFakeKeyEvent(display_, keycode, False, CurrentTime);
                    }
                }
            }
            XFreeModifiermap(map);
        }
        if (capsLocked_) XkbLockModifiers(display_, XkbUseCoreKbd, LockMask, 0);
    }

    void restoreModifiers() {
        for (const KeyCode keycode : held_) XTestFakeKeyEvent(display_, keycode, True, CurrentTime);
        if (capsLocked_) XkbLockModifiers(display_, XkbUseCoreKbd, LockMask, LockMask);
    }

    Display* display_;
    X11Keyboard& keyboard_;
    SyntheticInputSpan span_;
    XkbDescPtr xkb_ = nullptr;
    unsigned int group_ = 0;
    bool capsLocked_ = false;
    std::map<KeySym, KeyStroke> layout_;
    /// Keycodes without symbols that nobody, we included, uses yet.
    std::vector<KeyCode> free_;
    std::vector<KeyCode> held_;
};

X11Keyboard::X11Keyboard(std::string displayName, Sleeper sleeper)
    : displayName_(std::move(displayName)), sleeper_(std::move(sleeper)) {}

X11Keyboard::~X11Keyboard() {
    if (display_ && !lent_.empty()) {
        XSync(display_, False);
        // Not through the sleeper: whoever gave it may be gone already.
        std::this_thread::sleep_for(keymapSettlePause);
        KeySym none = NoSymbol;
        for (const auto& [keycode, sym] : lent_) XChangeKeyboardMapping(display_, keycode, 1, &none, 1);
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
        int event = 0, error = 0, major = 0, minor = 0;
        hasXTest_ = XTestQueryExtension(display_, &event, &error, &major, &minor);
        checked_ = true;
    }
    return display_ && hasXTest_ ? display_ : nullptr;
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
    TypingResult result;
    {
        Session session(display, *this);
        for (const auto& step : typingSteps(text)) {
            if (step.kind != TypingStep::Kind::run) {
                if (!session.tapKeySym(step.kind == TypingStep::Kind::returnKey ? XK_Return : XK_Tab)) return result;
                result.typedBytes += step.text.size();
                continue;
            }
            for (const auto& cluster : graphemeClusters(step.text)) {
                if (!session.typeCluster(cluster)) return result;
                result.typedBytes += cluster.size();
            }
            XFlush(display);
            pause(runPause);
        }
    }
    x11::takeErrors(display);
    result.succeeded = true;
    return result;
}

bool X11Keyboard::pasteShortcut(bool terminal) {
    std::lock_guard lock(mutex_);
    Display* display = connection();
    if (!display) return false;
    Session session(display, *this);
    bool ok = session.press(XK_Control_L, true);
    if (terminal) ok = ok && session.press(XK_Shift_L, true);
    const auto v = session.strokeFor(XK_v);
    ok = ok && v && session.tap({v->keycode, false});
    if (terminal) session.press(XK_Shift_L, false);
    session.press(XK_Control_L, false);
    return ok;
}

bool X11Keyboard::selectLeft(int64_t count) {
    std::lock_guard lock(mutex_);
    Display* display = connection();
    if (!display) return false;
    if (count < 1) return true;
    Session session(display, *this);
    const auto left = session.strokeFor(XK_Left);
    if (!left) return false;
    bool ok = true;
    for (int64_t i = 0; i < count && ok; ++i) {
        ok = session.tap({left->keycode, true});
        XFlush(display);
        pause(selectPause);
    }
    pause(afterSelectPause);
    return ok;
}

}  // namespace sorvano
