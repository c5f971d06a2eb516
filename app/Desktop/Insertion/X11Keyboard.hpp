#pragma once
// Keyboard input posted through XTest on the service's own connection, made so that nothing the
// user does with their own keyboard changes what arrives, and nothing we post changes their keyboard.
//
// A character the layout has no key for is typed on a spare keycode (one the layout leaves empty)
// that we define for it: two levels, each holding one character, and an XKB redirect action that makes
// the server deliver the key with the modifier state we choose (none for the first level, Shift for
// the second, Control for Ctrl+V...) whatever modifiers or Caps Lock the user holds or toggles
// meanwhile. We never press or release a modifier, and never touch the Caps Lock lock.
//
// A client reads a changed keymap before it has decoded every key already queued for it, and decodes
// those with the new meaning. So a definition, once used, is never changed while a window may still
// be decoding with it: the characters an insertion needs are all bound before its first key, none is
// redefined in the middle, and a binding is given to another character only once the window it was
// typed into has fetched a later paste (it has read every key before it) or is gone. A text that needs
// more characters than that leaves room for is not typed at all, so the caller pastes it. Bindings
// outlive the keyboard object (and the process): the next keyboard recognises them by their redirect,
// and the windows they were last typed into are kept on the root window.
//
// A modifier the user holds stays in effect whatever we lock, and a toolkit that reads the modifiers
// from the keyboard's state (Qt 5) applies it to our keys however the key events say otherwise: Shift
// would capitalise them, Control make control codes of them. So text is typed only while the user
// holds no modifier (checked with the server grabbed; one pressed during a run stops typing,
// reported): typing waits a moment for the rest of a hot key to come up, and then leaves the text to
// the paste, at once where the modifiers are the held hot key's own. Shortcuts (the paste keys,
// Shift+Left) go out with held modifiers all the same: every toolkit reads a shortcut's modifiers from
// its key event, which a redirect of the key then sets. Redefining a key makes every client read the
// keymap again, and with it the keyboard's state as it is by the time it gets round to it, so the
// state is announced anew after each such change.
//
// Keys go out in short runs, each once the window has read the one before (it answered a ping sent
// after it): the window is never more than a run behind, so a menu that a click among the keys opens
// gets none of the next run, whose look sees it first. Some toolkits (Qt; a browser, whose page lags
// behind the process that answers) answer a ping as they read keys and hand them to the field later:
// where the accessibility bus shows the focused field's caret, the next run also waits until the
// caret has moved by the run's characters, as its application counts them. Before each run, with the server grabbed so nobody moves the focus or
// grabs the keyboard in between, one look at the keyboard and at what is open over the window is
// answered by KeyPassage.hpp: go, wait, paste or refuse. The focus must still be in the window typing
// started in, the user must hold no key other than modifiers and our hot key (a held letter is their
// own typing, on their keyboard or played through XTest by a remote desktop's server or a shared
// keyboard; another program's held hot key keeps the keyboard grabbed), no other client may have the
// keyboard grabbed (a menu, whose mnemonics our letters would run, or a screen locker; a popup of the
// window's that the server names as no menu, such as Qt's completion list, gets a paste's keys
// alone), the focused window's application may show no menu that takes its keys without a grab
// (see OpenMenus.hpp), nor, for a shortcut's keys, may any input method hold a composition the user
// has not finished (a paste would land beside it or end it; the input methods are asked before the
// server is grabbed, see InputMethods.hpp). Our hot-key manager lets go of the grab as soon
// as it has the press, and says so, so holding the hot key for push-to-talk never holds typing up.
// Every posting is marked as synthetic for the hot-key manager, from the checks to its last key only:
// a key let go of through XTest while typing waited is the user's, and may end a push-to-talk
// recording.
//
// A press of a pointer button (the wheel's aside) from a text's first key to its last stops the text
// before its next run: the user points somewhere, and what they click (a menu, a list, another place
// in the field) gets none of the rest. Raw button presses come on this connection in the server's
// order with our keys: one the server handled before a run's keys is seen by the look that would let
// them go, one after them before the next run, and the waits for the window between runs end at it.
// We post no buttons, and another client posts nothing while a run goes out with the server
// grabbed: every press heard is a hand's, on a mouse or played through XTest (a remote desktop).

#include <X11/Xlib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Desktop/Accessibility/AccessibleFocus.hpp"
#include "Desktop/Insertion/KeyboardPosting.hpp"
#include "Desktop/Insertion/SpareKeyBindings.hpp"

namespace sorvano {

class X11Keyboard final : public KeyboardPosting {
public:
    using Sleeper = std::function<void(std::chrono::microseconds)>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::microseconds runPause{4000};
    static constexpr std::chrono::microseconds selectPause{2000};
    static constexpr std::chrono::microseconds afterSelectPause{10000};
    /// While something keeps keys from the window (a held key, a grab, a menu, held modifiers), a run
    /// looks again this often, for as long as KeyPassage.hpp says.
    static constexpr std::chrono::microseconds heldKeyPoll{10000};
    /// How long typing waits after a run of keys for the window to show it has read them before the
    /// next run goes: a window that has not by then (stopped, or lost in work) gets the rest of the
    /// text without such waits, as one that answers no pings does.
    static constexpr std::chrono::milliseconds paceWaitLimit{2000};
    /// How often a run waiting for the field to show the one before asks where its caret is.
    static constexpr std::chrono::microseconds caretPoll{1000};
    /// How long a keyboard that goes waits for the windows it typed into to show that they have read
    /// the keys, so that it can give back the spare keycodes they used.
    static constexpr std::chrono::milliseconds readWaitLimit{1000};

    /// `displayName` empty: $DISPLAY. `sleeper` makes the pauses (tests record them) and `clock` tells
    /// the time the waits count (tests that skip pauses add them).
    explicit X11Keyboard(std::string displayName = {}, Sleeper sleeper = {}, Clock clock = {});
    ~X11Keyboard() override;
    X11Keyboard(const X11Keyboard&) = delete;
    X11Keyboard& operator=(const X11Keyboard&) = delete;

    bool available() override;
    /// Waits, for at most `limit`, until every window typed into has shown it read the keys or has
    /// gone: their spare keycodes can go back then.
    void waitForReaders(std::chrono::milliseconds limit);
    TypingResult type(const std::string& text) override;
    PasteKeysSent pasteShortcut(PasteKeys keys) override;
    std::optional<TypingStop> waitUntilKeysReachTheWindow() override;
    bool selectLeft(int64_t count) override;
    void pasteFetched() override;
    void useInputMethods(std::shared_ptr<InputMethodProbing> inputMethods) override;

    using Stroke = KeyStroke;

private:
    using Binding = SpareKeyBindings::Binding;
    class Session;

    Display* connection();
    void pause(std::chrono::microseconds duration);
    std::chrono::steady_clock::time_point now() const;
    /// Pings the application of `focus` after keys typed into `target` (its top-level window): the
    /// answer shows it has read them, and the spare keycodes they used are free for other characters.
    void askWhenRead(Window focus, Window target);
    void pingAnswered(const XClientMessageEvent& event);
    /// Pings the application of `focus` and waits, for at most paceWaitLimit, for its answer: it has
    /// read every key posted before. False where it answers no pings, or did not in time.
    bool waitUntilRead(Window focus);
    /// Waits, for at most paceWaitLimit, until the field's caret has come to `offset`: its application
    /// has taken in every key posted before, not only read it. False where it did not show it in time.
    bool waitUntilShown(const AccessibleFocus::Caret& caret, int64_t offset);
    /// Hears answers to pings on the root window while any is awaited.
    void listenForAnswers();
    /// Whether the user has pressed a pointer button since the text's first key went out.
    bool userClicked() const { return clicked_.value_or(false); }
    /// Notes a raw event: a press of a button that points (1 to 3, 8 and beyond; 4 to 7 scroll).
    void noteClick(XGenericEventCookie& cookie);
    /// Reads what the server sent: answers to our pings, and changes of the keyboard's state. Whether
    /// a key other than `ours` changed the state (events up to the last sync) once the server had
    /// processed request `after`: our own locks change it by request only.
    bool drainEvents(const std::set<unsigned char>& ours = {}, unsigned long after = 0);

    std::string displayName_;
    Sleeper sleeper_;
    Clock clock_;
    /// Where the applications have their focus, followed from the keyboard's start.
    std::shared_ptr<AccessibleFocus> accessibleFocus_;
    /// Spare keycodes defined for strokes.
    SpareKeyBindings bindings_;
    /// The window the last paste shortcut went to.
    Window pasteTarget_ = None;
    /// Pings whose answer settles the bindings typed into `target`.
    struct PendingPing {
        Window pinged = None;
        Time stamp = CurrentTime;
        Window target = None;
    };
    std::vector<PendingPing> pings_;
    /// The ping a run of keys waits for, until it is answered.
    std::optional<PendingPing> pace_;
    uint32_t nextStamp_ = 0;
    std::mutex mutex_;
    Display* display_ = nullptr;
    std::shared_ptr<InputMethodProbing> inputMethods_;
    /// Never mapped: asks whether another client has the keyboard grabbed.
    Window probeWindow_ = None;
    bool checked_ = false;
    bool usable_ = false;
    int xkbEventBase_ = 0;
    /// The input extension's, whose raw events tell the user's clicks; none without it.
    std::optional<int> inputOpcode_;
    /// Whether the user has clicked since the text's first key went out; none while no text has keys
    /// out, when a click is nobody's concern.
    std::optional<bool> clicked_;
};

}  // namespace sorvano
