#pragma once
// The global hot key on X11. Caps Lock (the default Shift + Caps Lock, or Caps Lock with other
// modifiers) is watched through XInput2 raw key events on the root window, which arrive without a
// grab whatever window has the focus; they carry no modifier state, so Shift, Control, Alt and Super
// are tracked from their own events. The focused window still sees Caps Lock, and XKB changes the
// lock on the press (on, whatever it was) and on the release (off, where it was on before the press):
// the hot key's own press, acted on or left to whoever has the keyboard, sets the lock back after
// each to what it was before the press, as the server last announced it. Any other key is grabbed
// (XGrabKey) with its modifiers, whatever the state of Num Lock and Caps Lock. Events are read from
// the manager's own connection on a thread of its own, so a press is answered at once (its grab let
// go, the key marked) whatever the GUI thread is doing, an insertion's wait included: the callbacks
// come on the GUI thread, in order, once it is free.
//
// While another client has the whole keyboard grabbed, every key goes to it. When that client is
// another program (its open menu or popup, a screen locker), or the focused window's application with
// a menu open, the keys are meant for it: no hot key starts a recording then, whether read
// from raw events or not. One that is under way still ends as usual. When it is this program's own
// popup (its panel, its tray menu), which holds the keyboard on the GUI's connection, or a popup of
// the focused window's that is no menu (Qt's completion list, which passes every key on to its
// field), a registered key's grab cannot fire either; the raw events still come, so a press of the
// key with its modifiers held that the grab did not take is acted on all the same. Key
// events are handled in the order the server sent them: a raw press waits only for the event that
// tells whether its grab took it.
//
// A grabbed key's press makes the keyboard ours until its release, and every key anyone types meanwhile
// would come to us: push-to-talk holds the key while the dictated text is typed. So the grab that a
// press activates is let go at once, the held key does not repeat (a repeat would activate it again)
// until it is released, and its release is seen among the raw key events.
//
// The held key is marked on the root window (heldHotKeyProperty) with the manager's own window,
// whether its auto-repeat was turned off and the modifiers that are part of it; a Caps Lock hot key
// held for push-to-talk is marked with its modifiers alone. A holder killed while the key is held
// leaves its mark; the next registration (of any instance) or press finds its window gone and turns
// the repeat back on.
//
// Keys we post ourselves (typing, Shift+Left) come from the XTest device inside a marked span (see
// SyntheticInputSpan) and are ignored, so they never end a push-to-talk recording. Programs that play
// the user's keys (a remote desktop's server, an on-screen keyboard) use the same device, and one that
// passes over the server grab our typing holds may play them inside the span; we post no modifier and
// no key anyone holds, so those keys, the hot key's release among them, are always the user's.
//
// The grab a registered key's press activates takes the focus from the focused window until it is
// let go, and an input method ends what it composed there as the focus leaves, as it does for every
// global shortcut on X11 (Caps Lock, read without a grab, leaves it alone). Such a press is told
// (onFocusTaken) with the last moment before it at which the reader found nothing to read: the press
// reached us after that, and whatever it caused elsewhere (the window's focus-out, told over an input
// method's bus) comes later still, however late the reader got to the press.

#include <QObject>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Desktop/Hotkeys/CapsLockStateMachine.hpp"
#include "Desktop/Hotkeys/HotkeyManaging.hpp"

struct _XDisplay;

namespace sorvano {

class HotkeyManager final : public QObject, public HotkeyManaging {
    Q_OBJECT
public:
    static constexpr const char* capsLockUnavailableMessage =
        "Caps Lock hotkey unavailable. Grant Accessibility permission to Sorvano, then restart the app.";

    /// `displayName` empty: $DISPLAY. The connection opens at the first registration.
    explicit HotkeyManager(std::string displayName = {}, QObject* parent = nullptr);
    ~HotkeyManager() override;

    void registerHotkey(uint32_t keyCode, uint64_t modifiers) override;
    void unregister() override;

    /// Key events received so far, acted on or not, whose callbacks have come on the GUI thread
    /// (tests wait on it instead of on time).
    uint64_t keyEventsSeen() const { return keyEventsSeen_; }

private:
    enum class Mechanism { none, capsLockTap, grabbedKey };
    struct Grab {
        unsigned keycode = 0;
        unsigned mask = 0;
        HotkeyMode mode = HotkeyMode::pushToTalk;
        bool held = false;
        /// Whether the key repeated before its press turned that off.
        bool repeated = false;
    };

    /// Opens the connection at the first call; at every call restores a key abandoned by a holder.
    bool connect();
    bool open();
    /// The reader thread: handles what the server sends as it comes.
    void readLoop();
    /// Lets the reader look at Xlib's queue: a request made on the GUI thread may have read events
    /// into it, out of poll's sight.
    void wakeReader();
    void stopReader();
    void registerCapsLockTap(uint64_t modifiers);
    void registerGrabbedKey(uint32_t keyCode, uint32_t keysym, uint64_t modifiers);
    void tearDown();
    void processEvents();
    void readEvents();
    /// Whether events wait to be read; where none do, notes the moment asked as the last quiet one.
    bool eventsPending();
    /// Whether a raw key event is one of the keys we post ourselves (see the header's comment).
    bool postedByUs(int keycode, int sourceDevice, bool press) const;
    void handleRawKey(int keycode, int sourceDevice, bool press);
    /// Follows the held modifiers; the tap key it is, or none for a key the tap ignores.
    std::optional<TapKey> trackModifier(int keycode, bool press);
    void handleRawKeyOfGrab(int keycode, int sourceDevice, bool press, unsigned long time);
    /// `focusTakenSince`: the press came to the grab, which took the focus, after that moment.
    void handleGrabbedKey(unsigned keycode, unsigned state, bool press, unsigned long time,
                          std::optional<std::chrono::steady_clock::time_point> focusTakenSince = std::nullopt);
    /// Acts on the raw press that no grab took, if it is still waiting.
    void settleUnansweredPress();
    /// Whether a press that would start a recording must be left to the program that has the keyboard:
    /// another program, or a menu of the focused window's (not another popup of it, such as a
    /// completion list, which passes keys on to the field, nor this program's own popup).
    bool startRefused();
    void selectRawKeys();
    void letGoOfHeldKey();
    /// Marks the hot key held: `keycode` (0 for Caps Lock held with its modifiers), whether its repeat
    /// was turned off, and its modifiers (X masks).
    void markHeld(unsigned keycode, bool repeatOff, unsigned modifiers);
    /// Deletes the mark where it is this manager's.
    void unmarkHeld();
    /// The held key's mark on the root window: keycode, holder window, repeat turned off (0 or 1),
    /// modifiers.
    std::vector<unsigned long> heldMark() const;
    /// Turns the repeat of a key back on that a holder turned off and left, marked, when it went away.
    void restoreAbandonedKey();
    bool holderAlive(unsigned long window);
    /// Turns the key's auto-repeat on or off; whether it was on.
    bool setRepeat(unsigned keycode, bool on);
    /// The hot key's own Caps Lock press: the lock goes back to what it was before it, now and at the
    /// key's release.
    void keepCapsLock();
    void setCapsLock(bool on);
    void callBack(bool recording);
    uint64_t heldFlags() const;
    void syncHeldKeys();
    std::vector<unsigned> ignoredLockMasks() const;

    std::string displayName_;
    /// Guards the connection and everything below: the reader holds it while it handles events, the
    /// GUI thread while it registers.
    std::recursive_mutex mutex_;
    _XDisplay* display_ = nullptr;
    std::thread reader_;
    /// Written to wake the reader (see wakeReader), or to end it once `stopping_` is set.
    int wake_[2] = {-1, -1};
    bool stopping_ = false;
    int xinputOpcode_ = -1;
    unsigned long syntheticAtom_ = 0;
    /// Never mapped: it names this manager in the held key's mark, and goes with the connection.
    unsigned long holderWindow_ = 0;
    Mechanism mechanism_ = Mechanism::none;
    CapsLockStateMachine machine_;
    Grab grab_;
    std::set<int> xtestDevices_;
    /// The keys of the modifier map as the hot key was registered: we never post one.
    std::set<int> modifierKeys_;
    bool inSyntheticSpan_ = false;
    bool capsLockHeld_ = false;
    std::set<int> shiftHeld_, controlHeld_, altHeld_, superHeld_;
    /// The time of a raw press of the grabbed key, with its modifiers, that its grab has not yet taken.
    std::optional<unsigned long> unansweredPress_;
    /// The last moment the reader found nothing to read: every event read after it was sent after it.
    std::chrono::steady_clock::time_point quietAt_ = std::chrono::steady_clock::now();
    /// Key events the reader has handled; the GUI thread's count follows behind their callbacks.
    uint64_t keyEventsHandled_ = 0;
    std::atomic<uint64_t> keyEventsSeen_{0};
    /// Whether the Caps Lock hot key is marked held (push-to-talk, recording).
    bool tapMarked_ = false;
    /// XKB's first event code on the connection; -1 without XKB.
    int xkbEvent_ = -1;
    /// Caps Lock's lock as the server last announced it: at a raw press, what it was before the press
    /// (the server announces the raw event first, then the change the key makes).
    bool capsLocked_ = false;
    /// What the lock was before the hot key's own Caps Lock press, given back again at its release.
    std::optional<bool> capsLockBack_;
};

}  // namespace sorvano
