#include "Desktop/Insertion/KeyPassage.hpp"

namespace sorvano {
namespace {

using Answer = KeyPassage::Answer;
using Holder = x11::KeyboardHolder;

KeyPassage waitOrRefuse(const KeyWaits& waited, KeyWait what, std::chrono::milliseconds limit, TypingStop why) {
    if (waited[static_cast<size_t>(what)] >= limit) return {Answer::refuse, why, what};
    return {Answer::wait, why, what};
}

}  // namespace

KeyPassage keyPassage(const KeyboardLook& look, PostedKeys keys, const KeyWaits& waited) {
    if (!look.focusOnTarget) return {Answer::refuse, TypingStop::targetLost, KeyWait::heldKey};
    if (look.userClicked) return {Answer::refuse, TypingStop::userClicked, KeyWait::heldKey};
    // Not waited out: its items may have run, and what follows would land beside what they did.
    if (look.menuTookKeys) return {Answer::refuse, TypingStop::menuOpen, KeyWait::menu};
    // Our keys would go in among the user's, or be dropped on a key they hold.
    if (look.userHoldsAKey || look.stateChangedSince)
        return waitOrRefuse(waited, KeyWait::heldKey, heldKeyWaitLimit, TypingStop::keyboardBusy);
    switch (look.grab) {
    case Holder::none:
    case Holder::focusedWindowsPopup: break;
    case Holder::focusedWindowsMenu:
        return waitOrRefuse(waited, KeyWait::grab, grabWaitLimit, TypingStop::menuOpen);
    case Holder::thisProgram:
        return waitOrRefuse(waited, KeyWait::grab, grabWaitLimit, TypingStop::keyboardGrabbedByThisProgram);
    case Holder::anotherProgram:
        return waitOrRefuse(waited, KeyWait::grab, grabWaitLimit, TypingStop::keyboardGrabbed);
    }
    if (look.menuShown) return waitOrRefuse(waited, KeyWait::menu, grabWaitLimit, TypingStop::menuOpen);
    // The question itself waited as long as keys wait for its answer.
    if (look.menuUnknown) return {Answer::refuse, TypingStop::menuUnknown, KeyWait::menu};
    if (look.compositionShown)
        return waitOrRefuse(waited, KeyWait::composition, compositionWaitLimit, TypingStop::compositionShown);
    // Qt's completion list passes keys on to its field, its menus and calendars take them: no letter
    // goes to such a popup, whose access keys it could be. A paste's shortcut runs nothing there but a
    // paste, which only a field takes, and shows whether it did.
    if (look.grab == Holder::focusedWindowsPopup && keys == PostedKeys::text)
        return {Answer::paste, TypingStop::popupOpen, KeyWait::grab};
    if (keys == PostedKeys::text && look.heldModifiers != 0) {
        // A toolkit that reads the modifiers from the keyboard's state (Qt 5) would apply them to the
        // text's keys; the paste's shortcut goes out with them.
        const bool hotKeysOwn = look.hotKeyModifiers != 0 && (look.heldModifiers & ~look.hotKeyModifiers) == 0;
        if (hotKeysOwn || waited[static_cast<size_t>(KeyWait::modifiers)] >= heldModifierWaitLimit)
            return {Answer::paste, TypingStop::modifiersHeld, KeyWait::modifiers};
        return {Answer::wait, TypingStop::modifiersHeld, KeyWait::modifiers};
    }
    return {};
}

}  // namespace sorvano
