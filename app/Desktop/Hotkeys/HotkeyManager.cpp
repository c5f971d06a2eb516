#include "Desktop/Hotkeys/HotkeyManager.hpp"

// Qt before Xlib, whose macros break its headers.
#include <QGuiApplication>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>


#include "Desktop/Hotkeys/KeyPositions.hpp"
#include "Desktop/Hotkeys/KeyRepeat.hpp"
#include "Desktop/KeyboardGrab.hpp"
#include "Desktop/RawInput.hpp"
#include "Desktop/Insertion/SyntheticInputSpan.hpp"
#include "Desktop/X11Connection.hpp"
#include "Desktop/X11Properties.hpp"
#include "Settings/KeyCodeTable.hpp"
#include "Shared/Logger.hpp"

namespace sorvano {
namespace {

constexpr const char* tag = "HotkeyManager";

std::string describeModifiers(uint64_t flags, bool withCapsLock) {
    std::string text;
    const auto add = [&](const char* name) { text += (text.empty() ? "" : "+") + std::string(name); };
    if (flags & kModifierShift) add("Shift");
    if (flags & kModifierControl) add("Control");
    if (flags & kModifierOption) add("Option");
    if (flags & kModifierCommand) add("Command");
    if (withCapsLock && (flags & kCapsLockFlag)) add("CapsLock");
    return text.empty() ? "None" : text;
}

const char* modeName(HotkeyMode mode) { return mode == HotkeyMode::toggle ? "toggle" : "pushToTalk"; }

}  // namespace

HotkeyManager::HotkeyManager(std::string displayName, QObject* parent)
    : QObject(parent), displayName_(std::move(displayName)) {}

HotkeyManager::~HotkeyManager() {
    stopReader();
    tearDown();
    x11::closeDisplay(display_);
    for (const int fd : wake_)
        if (fd >= 0) ::close(fd);
}

bool HotkeyManager::connect() {
    if (!display_ && !open()) return false;
    // At every registration: a holder may have gone since the last one.
    restoreAbandonedKey();
    return true;
}

bool HotkeyManager::open() {
    display_ = x11::openDisplay(displayName_);
    if (!display_) return false;
    int event = 0, error = 0;
    if (!XQueryExtension(display_, "XInputExtension", &xinputOpcode_, &event, &error)) xinputOpcode_ = -1;
    int major = 2, minor = 1;
    if (xinputOpcode_ >= 0 && XIQueryVersion(display_, &major, &minor) != Success) xinputOpcode_ = -1;
    syntheticAtom_ = XInternAtom(display_, syntheticInputProperty, False);
    int xkbOpcode = 0, xkbError = 0, xkbMajor = XkbMajorVersion, xkbMinor = XkbMinorVersion;
    if (!XkbQueryExtension(display_, &xkbOpcode, &xkbEvent_, &xkbError, &xkbMajor, &xkbMinor)) xkbEvent_ = -1;
    Bool supported = False;
    // A held registered key then gives presses and one release, not press/release pairs.
    XkbSetDetectableAutoRepeat(display_, True, &supported);
    holderWindow_ = XCreateWindow(display_, DefaultRootWindow(display_), -1, -1, 1, 1, 0, CopyFromParent, InputOnly,
                                  CopyFromParent, 0, nullptr);
    const long self = static_cast<long>(holderWindow_);
    XChangeProperty(display_, holderWindow_, x11::atom(display_, heldHotKeyHolderProperty), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&self), 1);
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) == 0) reader_ = std::thread([this] { readLoop(); });
    else Log::error(tag, "No pipe to wake the hotkey's reader; hotkey presses are not read");
    return true;
}

void HotkeyManager::readLoop() {
    const int connection = ConnectionNumber(display_);
    uint64_t announced = 0;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            // Handling an event asks the server things, and the events that come in with their replies
            // are read off the socket then: the socket's silence would leave them unhandled. XPending
            // counts what the connection has read as well as what Xlib has queued.
            do processEvents();
            while (!x11::connectionLost(display_) && eventsPending());
            if (keyEventsHandled_ != announced) {
                // Behind the callbacks of those events, which are queued already.
                announced = keyEventsHandled_;
                QMetaObject::invokeMethod(this, [this, announced] { keyEventsSeen_ = announced; }, Qt::QueuedConnection);
            }
            // The server has gone: nothing more will come, and the socket would wake us for ever.
            if (x11::connectionLost(display_)) return;
        }
        // Nothing read is left unhandled here: whatever a registration reads meanwhile, it says so.
        pollfd ready[] = {{connection, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(ready, 2, -1) < 0 && errno != EINTR) return;
        if (ready[1].revents) {
            char drained[64];
            while (::read(wake_[0], drained, sizeof drained) > 0) {}
        }
        // The server has gone: nothing more will come.
        if (ready[0].revents & (POLLHUP | POLLERR)) return;
    }
}

void HotkeyManager::wakeReader() {
    if (wake_[1] >= 0) (void)!::write(wake_[1], "w", 1);
}

void HotkeyManager::stopReader() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wakeReader();
    if (reader_.joinable()) reader_.join();
}

void HotkeyManager::registerHotkey(uint32_t keyCode, uint64_t modifiers) {
    std::lock_guard lock(mutex_);
    if (keyCode == 0 && modifiers == 0) {
        Log::debug("Registering default hotkey: Shift + Caps Lock");
        unregister();
        registerCapsLockTap(kModifierShift);
    } else {
        const auto keysym = keysymForKeyCode(keyCode);
        Log::debug("Registering hotkey keyCode=" + std::to_string(keyCode) + " key=" + keyCodeName(keyCode) +
                   " modifiers=" + describeModifiers(modifiers, false));
        unregister();
        if (!keysym || keyCode == kKeyCodeCapsLock) registerCapsLockTap(modifiers);
        else registerGrabbedKey(keyCode, *keysym, modifiers);
    }
    // Replies read while registering may have brought events along.
    wakeReader();
}

void HotkeyManager::unregister() {
    std::lock_guard lock(mutex_);
    tearDown();
    machine_.reset(machine_.requiredModifiers());
    wakeReader();
}

void HotkeyManager::tearDown() {
    if (!display_) {
        mechanism_ = Mechanism::none;
        return;
    }
    if (tapMarked_) unmarkHeld();
    if (mechanism_ == Mechanism::grabbedKey) {
        letGoOfHeldKey();
        for (const unsigned extra : ignoredLockMasks())
            XUngrabKey(display_, static_cast<int>(grab_.keycode), grab_.mask | extra, DefaultRootWindow(display_));
    }
    if (mechanism_ != Mechanism::none && xinputOpcode_ >= 0) {
        XIEventMask mask{XIAllMasterDevices, 0, nullptr};
        XISelectEvents(display_, DefaultRootWindow(display_), &mask, 1);
    }
    if (mechanism_ == Mechanism::capsLockTap && xkbEvent_ >= 0)
        XkbSelectEventDetails(display_, XkbUseCoreKbd, XkbStateNotify, XkbModifierLockMask, 0);
    capsLockBack_.reset();
    XSync(display_, False);
    x11::takeErrors(display_);
    mechanism_ = Mechanism::none;
    grab_ = {};
    unansweredPress_.reset();
}

std::vector<unsigned> HotkeyManager::ignoredLockMasks() const {
    const unsigned numLock = XkbKeysymToModifiers(display_, XK_Num_Lock);
    std::vector<unsigned> masks{0, LockMask};
    if (numLock) masks.insert(masks.end(), {numLock, numLock | LockMask});
    return masks;
}

void HotkeyManager::registerCapsLockTap(uint64_t modifiers) {
    machine_.reset(modifiers);
    Log::debug("Using Caps Lock event tap modifiers=" + describeModifiers(modifiers, false) + " mode=" +
               modeName(mode));
    if (!connect() || xinputOpcode_ < 0) {
        Log::error(tag, capsLockUnavailableMessage);
        Log::debug("Failed to create Caps Lock event tap");
        if (onRegistrationIssue) onRegistrationIssue(capsLockUnavailableMessage);
        return;
    }
    selectRawKeys();
    XSelectInput(display_, DefaultRootWindow(display_), PropertyChangeMask);
    // The lock as the server announces it from here on: what it was before the hot key's own press.
    if (xkbEvent_ >= 0) {
        XkbSelectEventDetails(display_, XkbUseCoreKbd, XkbStateNotify, XkbModifierLockMask, XkbModifierLockMask);
        XkbStateRec state{};
        if (XkbGetState(display_, XkbUseCoreKbd, &state) == Success) capsLocked_ = (state.locked_mods & LockMask) != 0;
    }
    syncHeldKeys();
    XSync(display_, False);
    x11::takeErrors(display_);
    mechanism_ = Mechanism::capsLockTap;
    Log::debug("Caps Lock event tap registered");
}

/// Raw key events from every keyboard, which come whatever window has the focus and whoever has the
/// keyboard grabbed; some of the XTest devices' inside a synthetic span are ours (see postedByUs).
void HotkeyManager::selectRawKeys() {
    modifierKeys_.clear();
    if (XModifierKeymap* map = XGetModifierMapping(display_)) {
        for (int i = 0; i < 8 * map->max_keypermod; ++i)
            if (map->modifiermap[i]) modifierKeys_.insert(map->modifiermap[i]);
        XFreeModifiermap(map);
    }
    xtestDevices_ = x11::xtestDevices(display_);
    x11::selectRawEvents(display_, {XI_RawKeyPress, XI_RawKeyRelease});
}

void HotkeyManager::registerGrabbedKey(uint32_t keyCode, uint32_t keysym, uint64_t modifiers) {
    machine_.reset(0);
    Log::debug("Using Carbon hotkey key=" + keyCodeName(keyCode) + " modifiers=" + describeModifiers(modifiers, false) +
               " mode=" + modeName(mode));
    const std::string inUse =
        "Hotkey " + hotkeyDisplayString(keyCode, modifiers) + " is already in use by another application.";
    if (!connect()) {
        Log::error(tag, "No X display for the hotkey");
        return;
    }
    const KeyCode keycode = x11::keycodeForHotkey(display_, keysym).value_or(0);
    if (!keycode) {
        Log::error(tag, "Hotkey " + hotkeyDisplayString(keyCode, modifiers) + " has no key on this keyboard");
        return;
    }
    grab_ = {keycode, xModifierMask(modifiers), mode, false};
    x11::takeErrors(display_);
    for (const unsigned extra : ignoredLockMasks())
        XGrabKey(display_, keycode, grab_.mask | extra, DefaultRootWindow(display_), False, GrabModeAsync,
                 GrabModeAsync);
    XSync(display_, False);
    bool refused = false;
    for (const auto& error : x11::takeErrors(display_))
        refused = refused || (error.errorCode == BadAccess && error.requestCode == X_GrabKey);
    mechanism_ = Mechanism::grabbedKey;
    if (xinputOpcode_ >= 0) selectRawKeys();
    XSelectInput(display_, DefaultRootWindow(display_), PropertyChangeMask);
    syncHeldKeys();
    XSync(display_, False);
    x11::takeErrors(display_);
    if (refused) {
        // Keep nothing: a half-grabbed key would work only in some Num Lock and Caps Lock states.
        tearDown();
        Log::error(tag, inUse);
        if (onRegistrationIssue) onRegistrationIssue(inUse);
    }
}

void HotkeyManager::syncHeldKeys() {
    shiftHeld_.clear();
    controlHeld_.clear();
    altHeld_.clear();
    superHeld_.clear();
    capsLockHeld_ = false;
    char keys[32] = {};
    XQueryKeymap(display_, keys);
    for (int keycode = 8; keycode < 256; ++keycode)
        if (keys[keycode / 8] & (1 << (keycode % 8))) handleRawKey(keycode, -1, true);
    // Those presses only rebuild the held state; nothing may have been called back for them.
}

uint64_t HotkeyManager::heldFlags() const {
    uint64_t flags = 0;
    if (!shiftHeld_.empty()) flags |= kModifierShift;
    if (!controlHeld_.empty()) flags |= kModifierControl;
    if (!altHeld_.empty()) flags |= kModifierOption;
    if (!superHeld_.empty()) flags |= kModifierCommand;
    return flags;
}

void HotkeyManager::processEvents() {
    if (!display_) return;
    readEvents();
    if (!unansweredPress_) return;
    // The grab's own press comes right behind the raw one, so once the server has answered a round
    // trip begun after it, every event it was going to send is here.
    XSync(display_, False);
    readEvents();
    settleUnansweredPress();
}

void HotkeyManager::readEvents() {
    // Events read along with the connection's end are left unhandled: handling one asks the server
    // things, and Xlib is not to be trusted with a request it could not make (its keymap, reloaded
    // for a new keyboard, is left empty).
    while (!x11::connectionLost(display_) && eventsPending()) {
        XEvent event;
        XNextEvent(display_, &event);
        // Nothing comes between a raw press and its grab's own press: any other event shows that no
        // grab took the press, which is then acted on before whatever came after it, its release too.
        if (event.type == KeyPress && event.xkey.keycode == grab_.keycode) unansweredPress_.reset();
        else settleUnansweredPress();
        if (event.type == PropertyNotify && event.xproperty.atom == syntheticAtom_) {
            inSyntheticSpan_ = event.xproperty.state == PropertyNewValue;
        } else if (xkbEvent_ >= 0 && event.type == xkbEvent_) {
            const auto& xkb = reinterpret_cast<const XkbEvent&>(event);
            if (xkb.any.xkb_type == XkbStateNotify) capsLocked_ = (xkb.state.locked_mods & LockMask) != 0;
        } else if (event.type == GenericEvent && event.xcookie.extension == xinputOpcode_ &&
                   XGetEventData(display_, &event.xcookie)) {
            const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
            if (mechanism_ == Mechanism::capsLockTap &&
                (event.xcookie.evtype == XI_RawKeyPress || event.xcookie.evtype == XI_RawKeyRelease)) {
                ++keyEventsHandled_;
                handleRawKey(raw->detail, raw->sourceid, event.xcookie.evtype == XI_RawKeyPress);
            }
            if (mechanism_ == Mechanism::grabbedKey &&
                (event.xcookie.evtype == XI_RawKeyPress || event.xcookie.evtype == XI_RawKeyRelease))
                handleRawKeyOfGrab(raw->detail, raw->sourceid, event.xcookie.evtype == XI_RawKeyPress, raw->time);
            XFreeEventData(display_, &event.xcookie);
        } else if (event.type == KeyPress || event.type == KeyRelease) {
            ++keyEventsHandled_;
            // Only the key's grab brings its events here: a press took the focus for a moment.
            if (mechanism_ == Mechanism::grabbedKey)
                handleGrabbedKey(event.xkey.keycode, event.xkey.state, event.type == KeyPress, event.xkey.time,
                                 event.type == KeyPress ? std::optional(quietAt_) : std::nullopt);
        }
    }
}

bool HotkeyManager::eventsPending() {
    const auto asked = std::chrono::steady_clock::now();
    if (XPending(display_) > 0) return true;
    // Nothing had come by then: whatever comes next was sent after it.
    quietAt_ = asked;
    return false;
}

void HotkeyManager::settleUnansweredPress() {
    if (!unansweredPress_) return;
    // The grab did not take the press: a client has the whole keyboard (an open popup or menu).
    const unsigned long time = *unansweredPress_;
    unansweredPress_.reset();
    ++keyEventsHandled_;
    handleGrabbedKey(grab_.keycode, grab_.mask, true, time);
}

bool HotkeyManager::startRefused() {
    switch (x11::keyboardHolder(display_, holderWindow_)) {
    case x11::KeyboardHolder::none:
    case x11::KeyboardHolder::thisProgram:
    // Most likely Qt's completion list, which passes every key on to its field: the press is as good
    // as the field's. The text is pasted, which nothing but a field takes.
    case x11::KeyboardHolder::focusedWindowsPopup: return false;
    case x11::KeyboardHolder::focusedWindowsMenu:
        Log::info(tag, "Hotkey press left to the menu open in the focused window; no recording started");
        return true;
    case x11::KeyboardHolder::anotherProgram: break;
    }
    Log::info(tag, "Hotkey press left to the program that has the keyboard (an open menu or a locked screen); "
                   "no recording started");
    return true;
}

bool HotkeyManager::postedByUs(int keycode, int sourceDevice, bool press) const {
    if (!inSyntheticSpan_ || !xtestDevices_.count(sourceDevice)) return false;
    // We post no modifier and no key anyone holds: those are the user's, and so is the held hot key's
    // release.
    if (modifierKeys_.count(keycode)) return false;
    return press || !grab_.held || static_cast<unsigned>(keycode) != grab_.keycode;
}

void HotkeyManager::handleRawKeyOfGrab(int keycode, int sourceDevice, bool press, unsigned long time) {
    if (postedByUs(keycode, sourceDevice, press)) return;
    trackModifier(keycode, press);
    if (!press) {
        // The grabbed key's release, which goes to the focused window once the grab is let go.
        ++keyEventsHandled_;
        handleGrabbedKey(static_cast<unsigned>(keycode), 0, false, time);
        return;
    }
    // Whether the grab takes this press shows only once its own event has come or not.
    if (static_cast<unsigned>(keycode) == grab_.keycode && !grab_.held && xModifierMask(heldFlags()) == grab_.mask)
        unansweredPress_ = time;
}

std::optional<TapKey> HotkeyManager::trackModifier(int keycode, bool press) {
    const KeySym sym = XkbKeycodeToKeysym(display_, static_cast<KeyCode>(keycode), 0, 0);
    const auto track = [&](std::set<int>& held) {
        if (press) held.insert(keycode);
        else held.erase(keycode);
    };
    switch (sym) {
        case XK_Shift_L: track(shiftHeld_); return TapKey::leftShift;
        case XK_Shift_R: track(shiftHeld_); return TapKey::rightShift;
        case XK_Control_L: case XK_Control_R: track(controlHeld_); return TapKey::other;
        case XK_Alt_L: case XK_Alt_R: case XK_Meta_L: case XK_Meta_R: track(altHeld_); return TapKey::other;
        case XK_Super_L: case XK_Super_R: track(superHeld_); return TapKey::other;
        case XK_Caps_Lock: {
            const bool repeat = press && capsLockHeld_;
            capsLockHeld_ = press;
            // The lock changes on the press; its release and repeats change nothing.
            if (!press || repeat) return std::nullopt;
            return TapKey::capsLock;
        }
        default: return std::nullopt;
    }
}

void HotkeyManager::handleRawKey(int keycode, int sourceDevice, bool press) {
    if (postedByUs(keycode, sourceDevice, press)) return;
    const std::optional<TapKey> key = trackModifier(keycode, press);
    // The hot key's own Caps Lock let go: XKB has turned the lock off if it was on before the press.
    if (capsLockBack_ && !capsLockHeld_) {
        setCapsLock(*capsLockBack_);
        capsLockBack_.reset();
    }
    if (!key || sourceDevice < 0) return;  // no device: a registration rebuilding the held state
    const uint64_t flags = heldFlags();
    if (machine_.wouldStart(*key, flags) && startRefused()) {
        // The press is the menu's or the locker's; the lock XKB changes with it is still the user's.
        keepCapsLock();
        return;
    }
    Log::debug("Hotkey flagsChanged keyCode=" + std::to_string(keycode) + " flags=" + describeModifiers(flags, true) +
               " isRecording=" + (machine_.isRecording() ? "true" : "false"));
    const TapDecision decision = machine_.handle(*key, flags, mode);
    using Restore = TapDecision::RestoreCapsLock;
    if (decision.restoreCapsLock == Restore::beforeCallback) keepCapsLock();
    if (decision.callback) {
        // Held for push-to-talk, its modifiers (and Caps Lock itself) are the hot key's while it records.
        if (*decision.callback && mode == HotkeyMode::pushToTalk)
            markHeld(0, false, xModifierMask(machine_.requiredModifiers()) | LockMask);
        else if (!*decision.callback && tapMarked_)
            unmarkHeld();
        callBack(*decision.callback);
    }
    if (decision.restoreCapsLock == Restore::afterCallback) keepCapsLock();
}

void HotkeyManager::handleGrabbedKey(unsigned keycode, unsigned state, bool press, unsigned long time,
                                     std::optional<std::chrono::steady_clock::time_point> focusTakenSince) {
    if (keycode != grab_.keycode) return;
    unsigned lockBits = 0;
    for (const unsigned extra : ignoredLockMasks()) lockBits |= extra;
    std::optional<bool> value;
    if (press) {
        // The keyboard goes back to whoever has the focus: what is typed while the key is held is theirs.
        XUngrabKeyboard(display_, time);
        if (grab_.held || (state & ~lockBits & 0xff) != grab_.mask) {  // auto-repeat, or not ours
            XFlush(display_);
            return;
        }
        // Left unheld: its release is passed over too.
        if (!machine_.isRecording() && startRefused()) return;
        grab_.held = true;
        // Before the key's own setting is read: a holder gone meanwhile may have left this very key off.
        restoreAbandonedKey();
        grab_.repeated = setRepeat(keycode, false);
        markHeld(keycode, grab_.repeated, grab_.mask);
        value = machine_.registeredKeyDown(grab_.mode);
    } else {
        // The release counts once, whether it came to the grab or among the raw events.
        if (!grab_.held) return;
        letGoOfHeldKey();
        value = machine_.registeredKeyUp(grab_.mode);
    }
    Log::debug(std::string("Hotkey ") + (press ? "pressed" : "released") + " keycode=" + std::to_string(keycode) +
               " recording=" + (value ? (*value ? "start" : "stop") : "unchanged"));
    if (!value) return;
    if (focusTakenSince) {
        const auto since = *focusTakenSince;
        QMetaObject::invokeMethod(
            this, [this, since] { if (onFocusTaken) onFocusTaken(since); }, Qt::QueuedConnection);
    }
    callBack(*value);
}

void HotkeyManager::letGoOfHeldKey() {
    if (!grab_.held) return;
    grab_.held = false;
    unmarkHeld();
    if (grab_.repeated) setRepeat(grab_.keycode, true);
    XFlush(display_);
}

void HotkeyManager::markHeld(unsigned keycode, bool repeatOff, unsigned modifiers) {
    const long mark[] = {static_cast<long>(keycode), static_cast<long>(holderWindow_), repeatOff ? 1 : 0,
                         static_cast<long>(modifiers)};
    XChangeProperty(display_, DefaultRootWindow(display_), x11::atom(display_, heldHotKeyProperty), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(mark), 4);
    XFlush(display_);
    tapMarked_ = keycode == 0;
}

void HotkeyManager::unmarkHeld() {
    tapMarked_ = false;
    // Another instance's mark stays: its key is still held, and it still has to turn its repeat back on.
    if (const auto mark = heldMark(); mark.size() >= 2 && mark[1] == holderWindow_)
        XDeleteProperty(display_, DefaultRootWindow(display_), x11::atom(display_, heldHotKeyProperty));
    XFlush(display_);
}

std::vector<unsigned long> HotkeyManager::heldMark() const {
    return x11::cardinalListProperty(display_, DefaultRootWindow(display_), x11::atom(display_, heldHotKeyProperty),
                                     XA_CARDINAL);
}

void HotkeyManager::restoreAbandonedKey() {
    const auto mark = heldMark();
    if (mark.size() < 3 || holderAlive(mark[1])) return;
    const unsigned long keycode = mark[0];
    if (mark[2] && keycode >= 8 && keycode <= 255) {
        setRepeat(static_cast<unsigned>(keycode), true);
        Log::debug("Turned auto-repeat back on for keycode " + std::to_string(keycode) +
                   ", left off by a hotkey holder that is gone");
    }
    XDeleteProperty(display_, DefaultRootWindow(display_), x11::atom(display_, heldHotKeyProperty));
    XFlush(display_);
}

bool HotkeyManager::holderAlive(unsigned long window) {
    // Our own window names a mark from before: nothing of ours is held when we look.
    if (window == holderWindow_) return false;
    const auto self = x11::cardinalProperty(display_, window, x11::atom(display_, heldHotKeyHolderProperty), XA_WINDOW);
    // A window that is gone answers with an error; another client's window reusing its id has no mark.
    x11::takeErrors(display_);
    return self && *self == window;
}

bool HotkeyManager::setRepeat(unsigned keycode, bool on) { return x11::setKeyRepeat(display_, keycode, on); }

void HotkeyManager::keepCapsLock() {
    capsLockBack_ = capsLocked_;
    setCapsLock(capsLocked_);
}

void HotkeyManager::setCapsLock(bool on) {
    XkbLockModifiers(display_, XkbUseCoreKbd, LockMask, on ? LockMask : 0);
    // Processed before anyone hears of the key.
    XSync(display_, False);
}

void HotkeyManager::callBack(bool recording) {
    // On the GUI thread, in the order of the keys, once it is free (an insertion may hold it).
    QMetaObject::invokeMethod(
        this, [this, recording] { if (onRecordingToggle) onRecordingToggle(recording); }, Qt::QueuedConnection);
}

}  // namespace sorvano
