#include "Desktop/X11Keyboard.hpp"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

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
                    if (spare_.size() < 32) spare_.push_back(code);
                    continue;
                }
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
        if (!remapped_.empty()) {
            // The target must have read the keys under the borrowed mapping before it is given back.
            XSync(display_, False);
            keyboard_.pause(keymapSettlePause);
            KeySym none = NoSymbol;
            for (const auto& [keycode, sym] : remapped_) XChangeKeyboardMapping(display_, keycode, 1, &none, 1);
        }
        restoreModifiers();
        if (xkb_) XkbFreeKeyboard(xkb_, 0, True);
    }

    /// The key (and Shift) that types the keysym, borrowing a spare keycode when the layout lacks it.
    std::optional<KeyStroke> strokeFor(KeySym sym) {
        if (auto it = layout_.find(sym); it != layout_.end()) return it->second;
        for (const auto& [keycode, mapped] : remapped_)
            if (mapped == sym) return KeyStroke{keycode, false};
        if (spare_.empty()) return std::nullopt;
        if (remapped_.size() == spare_.size()) {
            // All spare keycodes are lent out: let the target read what was typed with them first.
            XSync(display_, False);
            keyboard_.pause(keymapSettlePause);
            remapped_.clear();
        }
        const KeyCode keycode = spare_[remapped_.size()];
        XChangeKeyboardMapping(display_, keycode, 1, &sym, 1);
        XSync(display_, False);
        keyboard_.pause(keymapSettlePause);
        remapped_.emplace_back(keycode, sym);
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
    std::vector<KeyCode> spare_;
    std::vector<std::pair<KeyCode, KeySym>> remapped_;
    std::vector<KeyCode> held_;
};

X11Keyboard::X11Keyboard(std::string displayName, Sleeper sleeper)
    : displayName_(std::move(displayName)), sleeper_(std::move(sleeper)) {}

X11Keyboard::~X11Keyboard() { x11::closeDisplay(display_); }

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
