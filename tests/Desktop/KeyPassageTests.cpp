// Whether keys may go now: one look answered with go, wait, paste or refuse, for a text's keys and a
// shortcut's, as the waits so far stand.

#include <gtest/gtest.h>

#include <X11/X.h>

#include "Desktop/Insertion/KeyPassage.hpp"

namespace sorvano {
namespace {

using Answer = KeyPassage::Answer;
using Holder = x11::KeyboardHolder;
using std::chrono::milliseconds;

// Every wait is value-initialised to zero and only `what` is set. A case can then stand at one
// limit, e.g. waitedFor(KeyWait::grab, grabWaitLimit), with every other wait still fresh.
KeyWaits waitedFor(KeyWait what, milliseconds how) {
    KeyWaits waited{};
    waited[static_cast<size_t>(what)] = how;
    return waited;
}

// One row of the table: what was seen, how long each wait has run so far, and the answer expected
// for each kind of posted keys.
struct PassageCase {
    const char* label;
    KeyboardLook look;
    KeyWaits waited;
    KeyPassage text;      // the answer for a text's keys
    KeyPassage shortcut;  // for a shortcut's
};

TEST(KeyPassage, AnswersEachLookForTextAndShortcuts) {
    const KeyboardLook free{};
    // Each look starts as the free one, all defaults, and changes only what the lambda sets. Every
    // row thus differs from "nothing in the way" in just the fields it names.
    const auto with = [](auto change) {
        KeyboardLook look{};
        change(look);
        return look;
    };
    // A default KeyPassage is the go answer, so a free look must compare equal to it.
    const KeyPassage go{};
    const auto wait = [](TypingStop why, KeyWait what) { return KeyPassage{Answer::wait, why, what}; };
    const auto refuse = [](TypingStop why, KeyWait what) { return KeyPassage{Answer::refuse, why, what}; };
    const auto paste = [](TypingStop why, KeyWait what) { return KeyPassage{Answer::paste, why, what}; };
    const KeyboardLook menuGrab = with([](KeyboardLook& l) { l.grab = Holder::focusedWindowsMenu; });
    const KeyboardLook popupGrab = with([](KeyboardLook& l) { l.grab = Holder::focusedWindowsPopup; });
    const KeyboardLook held = with([](KeyboardLook& l) { l.heldModifiers = ControlMask | Mod1Mask; });
    const KeyboardLook composing = with([](KeyboardLook& l) { l.compositionShown = true; });
    // Text and shortcut answers differ only for held modifiers and for a popup named as nothing.
    // There a text's keys wait or are pasted while a shortcut's go at once. Every other row gives
    // both kinds the same answer.
    const std::vector<PassageCase> cases{
        {"nothing in the way", free, {}, go, go},
        {"the focus moved on", with([](KeyboardLook& l) { l.focusOnTarget = false; }), {},
         refuse(TypingStop::targetLost, KeyWait::heldKey), refuse(TypingStop::targetLost, KeyWait::heldKey)},
        {"a key of the user's held down", with([](KeyboardLook& l) { l.userHoldsAKey = true; }), {},
         wait(TypingStop::keyboardBusy, KeyWait::heldKey), wait(TypingStop::keyboardBusy, KeyWait::heldKey)},
        {"held down for longer than keys wait",
         with([](KeyboardLook& l) { l.userHoldsAKey = true; }), waitedFor(KeyWait::heldKey, heldKeyWaitLimit),
         refuse(TypingStop::keyboardBusy, KeyWait::heldKey), refuse(TypingStop::keyboardBusy, KeyWait::heldKey)},
        {"the keyboard's state changed as it was read", with([](KeyboardLook& l) { l.stateChangedSince = true; }), {},
         wait(TypingStop::keyboardBusy, KeyWait::heldKey), wait(TypingStop::keyboardBusy, KeyWait::heldKey)},
        {"another program's grab", with([](KeyboardLook& l) { l.grab = Holder::anotherProgram; }), {},
         wait(TypingStop::keyboardGrabbed, KeyWait::grab), wait(TypingStop::keyboardGrabbed, KeyWait::grab)},
        {"another program's grab past its wait", with([](KeyboardLook& l) { l.grab = Holder::anotherProgram; }),
         waitedFor(KeyWait::grab, grabWaitLimit), refuse(TypingStop::keyboardGrabbed, KeyWait::grab),
         refuse(TypingStop::keyboardGrabbed, KeyWait::grab)},
        {"this program's own popup past its wait", with([](KeyboardLook& l) { l.grab = Holder::thisProgram; }),
         waitedFor(KeyWait::grab, grabWaitLimit), refuse(TypingStop::keyboardGrabbedByThisProgram, KeyWait::grab),
         refuse(TypingStop::keyboardGrabbedByThisProgram, KeyWait::grab)},
        {"a menu of the window's that holds the keyboard, past its wait", menuGrab,
         waitedFor(KeyWait::grab, grabWaitLimit), refuse(TypingStop::menuOpen, KeyWait::grab),
         refuse(TypingStop::menuOpen, KeyWait::grab)},
        {"a menu without a grab: its wait is counted apart from a grab's", with([](KeyboardLook& l) { l.menuShown = true; }),
         waitedFor(KeyWait::grab, grabWaitLimit), wait(TypingStop::menuOpen, KeyWait::menu),
         wait(TypingStop::menuOpen, KeyWait::menu)},
        {"no answer in time whether the focus is in a menu: the question waited already",
         with([](KeyboardLook& l) { l.menuUnknown = true; }), {}, refuse(TypingStop::menuUnknown, KeyWait::menu),
         refuse(TypingStop::menuUnknown, KeyWait::menu)},
        {"no answer beside a popup named as nothing: neither typed nor pasted",
         with([](KeyboardLook& l) {
             // An unanswered menu question outranks the popup's paste: this row refuses where
             // popupGrab alone would paste.
             l.grab = Holder::focusedWindowsPopup;
             l.menuUnknown = true;
         }),
         {}, refuse(TypingStop::menuUnknown, KeyWait::menu), refuse(TypingStop::menuUnknown, KeyWait::menu)},
        {"a popup named as nothing (a completion list): pasted, no letter typed", popupGrab, {},
         paste(TypingStop::popupOpen, KeyWait::grab), go},
        {"such a popup the accessibility bus shows to be a menu",
         with([](KeyboardLook& l) {
             // A popup that also shows as a menu is treated as a menu and waited on, not pasted
             // into.
             l.grab = Holder::focusedWindowsPopup;
             l.menuShown = true;
         }),
         {}, wait(TypingStop::menuOpen, KeyWait::menu), wait(TypingStop::menuOpen, KeyWait::menu)},
        {"a click of the user's once keys went, whatever it opened: nothing more",
         with([](KeyboardLook& l) {
             // A user's click outranks the menu it opened: the stop reported is userClicked, not
             // menuOpen.
             l.userClicked = true;
             l.menuShown = true;
             l.menuTookKeys = true;
         }),
         {}, refuse(TypingStop::userClicked, KeyWait::heldKey), refuse(TypingStop::userClicked, KeyWait::heldKey)},
        {"a menu that came after keys went, closed again or not: not waited out",
         with([](KeyboardLook& l) {
             // A menu that opened after keys were sent is refused at once instead of waited for as
             // menuShown alone would be.
             l.menuShown = true;
             l.menuTookKeys = true;
         }),
         {}, refuse(TypingStop::menuOpen, KeyWait::menu), refuse(TypingStop::menuOpen, KeyWait::menu)},
        {"modifiers held: the rest of a hot key on its way up", held, {},
         wait(TypingStop::modifiersHeld, KeyWait::modifiers), go},
        {"held past their wait", held, waitedFor(KeyWait::modifiers, heldModifierWaitLimit),
         paste(TypingStop::modifiersHeld, KeyWait::modifiers), go},
        {"held as part of the hot key held now: pasted at once",
         with([](KeyboardLook& l) {
             // When the held modifiers are exactly the hot key's, they will stay down, so text is
             // pasted without waiting for them.
             l.heldModifiers = ShiftMask | LockMask;
             l.hotKeyModifiers = ShiftMask | LockMask;
         }),
         {}, paste(TypingStop::modifiersHeld, KeyWait::modifiers), go},
        {"a modifier beside the held hot key's own",
         with([](KeyboardLook& l) {
             // Shift beyond the hot key's Control and Mod1 is not part of it, so the wait for
             // modifiers runs as usual.
             l.heldModifiers = ControlMask | Mod1Mask | ShiftMask;
             l.hotKeyModifiers = ControlMask | Mod1Mask;
         }),
         {}, wait(TypingStop::modifiersHeld, KeyWait::modifiers), go},
        {"waits for other things leave the modifiers' wait as it is", held, waitedFor(KeyWait::grab, grabWaitLimit),
         wait(TypingStop::modifiersHeld, KeyWait::modifiers), go},
        {"an input method's composition, not yet finished", composing, {},
         wait(TypingStop::compositionShown, KeyWait::composition),
         wait(TypingStop::compositionShown, KeyWait::composition)},
        {"still shown past its wait: nothing sent, the text is the user's",
         composing, waitedFor(KeyWait::composition, compositionWaitLimit),
         refuse(TypingStop::compositionShown, KeyWait::composition),
         refuse(TypingStop::compositionShown, KeyWait::composition)},
        {"a composition beside modifiers held past their wait: no paste lands beside it",
         with([](KeyboardLook& l) {
             // The composition ranks above the modifiers past their limit: the answer is its wait,
             // not their paste.
             l.compositionShown = true;
             l.heldModifiers = ShiftMask;
         }),
         waitedFor(KeyWait::modifiers, heldModifierWaitLimit), wait(TypingStop::compositionShown, KeyWait::composition),
         wait(TypingStop::compositionShown, KeyWait::composition)},
    };
    // Each row is checked for both kinds of posted keys with the same look and waits, so any
    // difference in answer comes from the kind alone.
    for (const PassageCase& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(keyPassage(c.look, PostedKeys::text, c.waited), c.text);
        EXPECT_EQ(keyPassage(c.look, PostedKeys::shortcut, c.waited), c.shortcut);
    }
}

}  // namespace
}  // namespace sorvano
