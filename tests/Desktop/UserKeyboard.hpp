#pragma once
// The user's own keyboard in desktop tests: keys pressed and released through the X server's own
// keyboard device (XTestFakeDeviceKeyEvent on it), so a held key looks to every client, and to the
// injection service, exactly like a key a person holds, and not like a key some program posted
// through XTest's device. Or, as the user's keys come from a remote desktop's server, a keyboard
// shared between machines or an on-screen keyboard, through XTest's own keyboard device.

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <cstring>

#include "Desktop/Hotkeys/KeyRepeat.hpp"
#include <set>
#include <string>
#include <vector>

namespace sorvano::test {

class UserKeyboard {
public:
    /// Where the user's keys come from.
    enum class Source { serverKeyboard, programThroughXTest };

    explicit UserKeyboard(const std::string& displayName, Source source = Source::serverKeyboard) : source_(source) {
        display_ = XOpenDisplay(displayName.c_str());
        if (!display_) return;
        int count = 0;
        if (XIDeviceInfo* devices = XIQueryDevice(display_, XIAllDevices, &count)) {
            for (int i = 0; i < count; ++i) {
                const bool xtest = devices[i].name && std::strstr(devices[i].name, "XTEST");
                if (devices[i].use != XISlaveKeyboard) continue;
                if (XDevice* device = XOpenDevice(display_, static_cast<XID>(devices[i].deviceid))) {
                    if (xtest) xtest_ = device;
                    else if (!keyboard_) keyboard_ = device;
                    else XCloseDevice(display_, device);
                }
            }
            XIFreeDeviceInfo(devices);
        }
    }
    ~UserKeyboard() {
        if (!display_) return;
        releaseAll();
        if (keyboard_) XCloseDevice(display_, keyboard_);
        if (xtest_) XCloseDevice(display_, xtest_);
        XCloseDisplay(display_);
    }
    UserKeyboard(const UserKeyboard&) = delete;
    UserKeyboard& operator=(const UserKeyboard&) = delete;

    bool available() const { return display_ && keyboard_ && xtest_; }
    /// Its keys reach the server while another client holds it grabbed, as a remote desktop's server
    /// makes sure of its own.
    void passServerGrabs() {
        XTestGrabControl(display_, True);
        XSync(display_, False);
    }
    Display* display() const { return display_; }

    /// A key the test holds for itself, which never repeats: the tests' X servers repeat no key, except
    /// while one held with pressRepeating() is down, and meanwhile the keys held with press() have
    /// their repeat off.
    void press(KeySym sym) {
        const KeyCode code = XKeysymToKeycode(display_, sym);
        if (!repeating_.empty()) keepFromRepeating(code);
        sendCode(code, true);
    }
    /// A key held as a person holds it on a desktop: it repeats as the layout says (letters do,
    /// modifiers do not) unless a program turns its repeat off, as the hot-key manager must for the
    /// held hot key, whose repeat would activate its grab again and take what is typed meanwhile. The
    /// server's repeat is on while such a key is down.
    void pressRepeating(KeySym sym) {
        if (repeating_.empty()) {
            for (const KeyCode code : held_) keepFromRepeating(code);
            XAutoRepeatOn(display_);
        }
        const KeyCode code = XKeysymToKeycode(display_, sym);
        repeating_.insert(code);
        sendCode(code, true);
    }
    void release(KeySym sym) { send(sym, false); }
    /// A press and its release, which do not repeat however late a busy machine lets the release come:
    /// a repeated Ctrl+V pastes twice.
    void tap(KeySym sym) {
        const KeyCode code = XKeysymToKeycode(display_, sym);
        const bool repeats = x11::setKeyRepeat(display_, code, false);
        press(sym);
        release(sym);
        if (repeats) x11::setKeyRepeat(display_, code, true);
        XSync(display_, False);
    }
    /// A key by its keycode, for a key the layout gives no symbol the test can name.
    void pressCode(KeyCode code) { sendCode(code, true); }
    void releaseAll() {
        for (const KeyCode code : std::set<KeyCode>(held_)) sendCode(code, false);
    }

    bool capsLocked() const {
        XkbStateRec state{};
        XkbGetState(display_, XkbUseCoreKbd, &state);
        return (state.locked_mods & LockMask) != 0;
    }
    /// The modifiers in effect (held, latched or locked), as the focused window would read them.
    unsigned int modifiers() const {
        XkbStateRec state{};
        XkbGetState(display_, XkbUseCoreKbd, &state);
        return state.mods;
    }
    void setCapsLock(bool on) {
        XkbLockModifiers(display_, XkbUseCoreKbd, LockMask, on ? LockMask : 0);
        XSync(display_, False);
    }
    /// Keys that XTest's own keyboard (every program that posts keys) still holds down.
    std::vector<int> keysHeldByPrograms() const { return held(xtest_); }

private:
    void send(KeySym sym, bool down) { sendCode(XKeysymToKeycode(display_, sym), down); }
    void sendCode(KeyCode code, bool down) {
        XTestFakeDeviceKeyEvent(display_, source_ == Source::serverKeyboard ? keyboard_ : xtest_, code, down, nullptr, 0,
                                CurrentTime);
        XSync(display_, False);
        if (down) {
            held_.insert(code);
            return;
        }
        held_.erase(code);
        if (stopped_.erase(code)) x11::setKeyRepeat(display_, code, true);
        if (repeating_.erase(code) && repeating_.empty()) XAutoRepeatOff(display_);
        XSync(display_, False);
    }
    /// Turns the key's repeat off until its release, where it repeats. A key that does not (the
    /// layout's modifiers) is left unwritten: the per-key repeat is written whole, and a write beside
    /// the hot-key manager's own could undo its turning off of the held hot key's.
    void keepFromRepeating(KeyCode code) {
        if (stopped_.contains(code) || !repeats(code)) return;
        x11::setKeyRepeat(display_, code, false);
        stopped_.insert(code);
    }
    /// Whether the key repeats (XKB's per-key repeat).
    bool repeats(KeyCode code) const {
        XkbDescPtr xkb = XkbAllocKeyboard();
        if (!xkb) return false;
        const bool on = XkbGetControls(display_, XkbPerKeyRepeatMask, xkb) == Success && xkb->ctrls &&
                        (xkb->ctrls->per_key_repeat[code / 8] & (1 << (code % 8))) != 0;
        XkbFreeKeyboard(xkb, 0, True);
        return on;
    }
    std::vector<int> held(XDevice* device) const {
        std::vector<int> codes;
        XDeviceState* state = XQueryDeviceState(display_, device);
        if (!state) return codes;
        auto* item = state->data;
        for (int i = 0; i < state->num_classes; ++i) {
            if (item->c_class == KeyClass) {
                const auto* keys = reinterpret_cast<XKeyState*>(item);
                for (int code = 8; code < keys->num_keys && code < 256; ++code)
                    if (keys->keys[code / 8] & (1 << (code % 8))) codes.push_back(code);
            }
            item = reinterpret_cast<XInputClass*>(reinterpret_cast<char*>(item) + item->length);
        }
        XFreeDeviceState(state);
        return codes;
    }

    Source source_;
    Display* display_ = nullptr;
    XDevice* keyboard_ = nullptr;
    XDevice* xtest_ = nullptr;
    std::set<KeyCode> held_;
    /// Held with pressRepeating(), and held with their repeat turned off meanwhile.
    std::set<KeyCode> repeating_;
    std::set<KeyCode> stopped_;
};

}  // namespace sorvano::test
