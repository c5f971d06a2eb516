#pragma once
// The global hot key on X11. Caps Lock (the default Shift + Caps Lock, or Caps Lock with other
// modifiers) is watched through XInput2 raw key events on the root window, which arrive without a
// grab whatever window has the focus; they carry no modifier state, so Shift, Control, Alt and Super
// are tracked from their own events. The focused window still sees Caps Lock: a press that is acted
// on forces the lock off again. Any other key is grabbed (XGrabKey) with its modifiers, whatever the
// state of Num Lock and Caps Lock. Events are read on the GUI thread from the manager's own
// connection.
//
// While another client has the whole keyboard grabbed, every key goes to it. When that client is
// another program (its open menu or popup, a screen locker) the keys are meant for it: no hot key
// starts a recording then, whether read from raw events or not. One that is under way still ends as
// usual. When it is this program's own popup (its panel, its tray menu), which holds the keyboard on
// the GUI's connection, a registered key's grab cannot fire either; the raw events still come, so a
// press of the key with its modifiers held that the grab did not take is acted on all the same. Key
// events are handled in the order the server sent them: a raw press waits only for the event that
// tells whether its grab took it.
//
// A grabbed key's press makes the keyboard ours until its release, and every key anyone types meanwhile
// would come to us: push-to-talk holds the key while the dictated text is typed. So the grab that a
// press activates is let go at once, the held key does not repeat (a repeat would activate it again)
// until it is released, and its release is seen among the raw key events.
//
// The held key is marked on the root window (heldHotKeyProperty) with the manager's own window and
// whether its auto-repeat was turned off. A holder killed while the key is held leaves its mark; the
// next registration (of any instance) or press finds its window gone and turns the repeat back on.
//
// Keys we post ourselves (typing, Shift+Left) come from the XTest device inside a marked span (see
// SyntheticInputSpan) and are ignored, so they never end a push-to-talk recording.

#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Desktop/CapsLockStateMachine.hpp"
#include "Desktop/HotkeyManaging.hpp"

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

    /// Key events received so far, acted on or not (tests wait on it instead of on time).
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
    void registerCapsLockTap(uint64_t modifiers);
    void registerGrabbedKey(uint32_t keyCode, uint32_t keysym, uint64_t modifiers);
    void tearDown();
    void processEvents();
    void readEvents();
    void handleRawKey(int keycode, int sourceDevice, bool press);
    /// Follows the held modifiers; the tap key it is, or none for a key the tap ignores.
    std::optional<TapKey> trackModifier(int keycode, bool press);
    void handleRawKeyOfGrab(int keycode, int sourceDevice, bool press, unsigned long time);
    void handleGrabbedKey(unsigned keycode, unsigned state, bool press, unsigned long time);
    /// Acts on the raw press that no grab took, if it is still waiting.
    void settleUnansweredPress();
    /// Whether a program other than this one has the keyboard grabbed (this program's own popups
    /// hold it on the GUI's connection).
    bool anotherProgramHasTheKeyboard();
    /// Whether a press that would start a recording must be left to the program that has the keyboard.
    bool startRefused();
    void selectRawKeys();
    void letGoOfHeldKey();
    /// The held key's mark on the root window: keycode, holder window, repeat turned off (0 or 1).
    std::vector<unsigned long> heldMark() const;
    /// Turns the repeat of a key back on that a holder turned off and left, marked, when it went away.
    void restoreAbandonedKey();
    bool holderAlive(unsigned long window);
    /// Turns the key's auto-repeat on or off; whether it was on.
    bool setRepeat(unsigned keycode, bool on);
    void forceCapsLockOff();
    void callBack(bool recording);
    uint64_t heldFlags() const;
    void syncHeldKeys();
    std::vector<unsigned> ignoredLockMasks() const;

    std::string displayName_;
    _XDisplay* display_ = nullptr;
    QPointer<QSocketNotifier> notifier_;
    int xinputOpcode_ = -1;
    unsigned long syntheticAtom_ = 0;
    /// Never mapped: it names this manager in the held key's mark, and goes with the connection.
    unsigned long holderWindow_ = 0;
    Mechanism mechanism_ = Mechanism::none;
    CapsLockStateMachine machine_;
    Grab grab_;
    std::set<int> xtestDevices_;
    bool inSyntheticSpan_ = false;
    bool capsLockHeld_ = false;
    std::set<int> shiftHeld_, controlHeld_, altHeld_, superHeld_;
    /// The time of a raw press of the grabbed key, with its modifiers, that its grab has not yet taken.
    std::optional<unsigned long> unansweredPress_;
    uint64_t keyEventsSeen_ = 0;
};

}  // namespace sorvano
