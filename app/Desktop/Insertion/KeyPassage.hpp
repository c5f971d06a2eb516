#pragma once
// Whether keys may go to the window they are meant for now: one look at the keyboard and what is open
// over the window (read from the X server with it grabbed, and from the accessibility bus) is answered
// with go, wait, paste or refuse, and the posting acts on the answer. The answer holds for every kind
// of posting: a text's keys, which the keyboard's state must not change, and a shortcut's, whose
// modifiers its key events carry.
//
// Keys wait for what ends soon by itself: a key of the user's held down (their own typing), a grab (a
// menu closed at once, another program's hot key on its way up), a menu open without a grab, and for
// a text the modifiers the user still holds (the rest of a hot key released key first). Each wait has
// its limit in time, counted apart; past it keys are refused, saying why, except for held modifiers,
// past which a text is pasted instead (a paste's shortcut goes out with them). Modifiers that are part
// of the hot key the user holds now (Shift held through a push-to-talk dictation with the default key)
// cannot come up before the recording ends: the text is pasted at once.
//
// Whether the focused window's application has its focus in a menu, as it announced on the
// accessibility bus: the first look of a posting waits for the application to confirm it (see
// AccessibleFocus::answerLimit), and one that did not answer refuses the keys, which could have run
// the menu's commands; the later looks take what it has announced since. A slow bus delays the keys;
// it never sends them into a menu.
//
// A menu of the focused window's that comes once keys of a posting have gone out (a click among them
// opened it) stops the posting at once, whether it is still open or had the focus only a moment: it
// may have taken keys, and the rest would land beside whatever its items did.
//
// A click of the user's once keys of a text have gone out stops it before its next keys: what they
// point at (a menu, a list, another place in the field) is theirs, and would get the rest.
//
// A composition the user has not finished in an input method gets no key, and no paste: a paste lands
// in front of it, or ends it and loses what it held. Keys wait a moment for it to end (what an input
// method's window shows by itself, the name of one just switched to, goes soon); past that they are
// refused, and the text is kept for the user.
//
// A menu of the focused window's (one the server names so, or the accessibility bus shows) gets no
// key. A popup of it that holds the keyboard and is named as nothing (Qt's completion list, and Qt 6's
// context menus alike; its menu bar's menus are named) gets no typed letter either, only a paste's
// shortcut: the list passes it on to the field, a menu runs nothing with it, and whether the field
// fetched the paste tells which it was.

#include <array>
#include <chrono>

#include "Desktop/KeyboardGrab.hpp"
#include "Desktop/Insertion/KeyboardPosting.hpp"

namespace sorvano {

/// What one look found.
struct KeyboardLook {
    /// The focus is still in the window the keys are meant for.
    bool focusOnTarget = true;
    /// The user holds a key that is neither a modifier nor the hot key our manager holds for them.
    bool userHoldsAKey = false;
    /// The keyboard's state changed after it was read for this look: it is read again.
    bool stateChangedSince = false;
    /// Who has the keyboard grabbed.
    x11::KeyboardHolder grab = x11::KeyboardHolder::none;
    /// The focused window shows a menu that takes its keys without a grab.
    bool menuShown = false;
    /// A menu of the focused window's (one shown, or one that had the focus or the keyboard a moment)
    /// came since keys of this posting went out: it may have taken some of them, and the rest would
    /// follow.
    bool menuTookKeys = false;
    /// The user pressed a pointer button since the posting's first key went out (see X11Keyboard.hpp).
    bool userClicked = false;
    /// Its application did not say in time whether its focus is in a menu (a busy machine, a stopped
    /// application).
    bool menuUnknown = false;
    /// An input method holds a composition the user has not finished (see InputMethods.hpp).
    bool compositionShown = false;
    /// Modifiers (X masks) the user holds down or has latched.
    unsigned heldModifiers = 0;
    /// The modifiers of the hot key the user holds now; none while no hot key is held.
    unsigned hotKeyModifiers = 0;
};

enum class PostedKeys { text, shortcut };

/// What keys wait for, each counted apart.
enum class KeyWait { heldKey, grab, menu, modifiers, composition };

/// How long keys have waited so far for each thing.
using KeyWaits = std::array<std::chrono::steady_clock::duration, 5>;

struct KeyPassage {
    enum class Answer {
        /// Post the keys now.
        go,
        /// Look again in a moment.
        wait,
        /// Post no key of the text: paste it (`why` is TypingStop::modifiersHeld).
        paste,
        /// Post nothing: `why` says why.
        refuse,
    };
    Answer answer = Answer::go;
    TypingStop why = TypingStop::failed;
    /// What a wait is for.
    KeyWait waitingFor = KeyWait::heldKey;
    bool operator==(const KeyPassage&) const = default;
};

/// How long keys wait for a key the user holds: their own typing, in a pause of it.
inline constexpr std::chrono::milliseconds heldKeyWaitLimit{10000};
/// For another client's keyboard grab to end, or a menu without one to close: a menu closed at once, a
/// hot key's grab on its way to being let go.
inline constexpr std::chrono::milliseconds grabWaitLimit{2000};
/// For an input method's composition to end: the name of an input method just switched to shows in
/// its window for a moment, while a composition stays until the user finishes it.
inline constexpr std::chrono::milliseconds compositionWaitLimit{2000};
/// For the user to let go of the modifiers they hold: long enough for the rest of a hot key released
/// key first, short enough not to hold up a dictation much when it is held on.
inline constexpr std::chrono::milliseconds heldModifierWaitLimit{500};

KeyPassage keyPassage(const KeyboardLook& look, PostedKeys keys, const KeyWaits& waited);

}  // namespace sorvano
