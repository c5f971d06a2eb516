// The hot key's decisions, event by event.

#include <gtest/gtest.h>

#include "Desktop/Hotkeys/CapsLockStateMachine.hpp"
#include "Settings/KeyCodeTable.hpp"

namespace sorvano {
namespace {

using Restore = TapDecision::RestoreCapsLock;
// The flags mirror the modifier bits the machine reads, so each step's flags give the modifier
// state after that key event.
constexpr uint64_t shift = kModifierShift;
constexpr uint64_t control = kModifierControl;

// One event fed to handle, with the whole decision it must return.
struct Step {
    TapKey key;
    uint64_t flags;  // after the event
    TapDecision expected;
};
// Each case starts from a fresh machine reset to required, and passes the same mode to every
// handle call in step order.
struct Case {
    const char* label;
    uint64_t required;
    HotkeyMode mode;
    std::vector<Step> steps;
};

// The value-initialized decision every step that changes nothing expects.
const TapDecision nothing{};
const TapDecision start{true, Restore::beforeCallback, true};
const TapDecision stopByCaps{false, Restore::beforeCallback, true};
// A stop by releasing the modifier asks for no Caps Lock restore, while a stop by pressing Caps
// Lock restores before the callback, as starting does.
const TapDecision stopByShift{false, Restore::no, false};

TEST(CapsLockStateMachine, Sequences) {
    const std::vector<Case> cases{
        {"Shift + Caps Lock starts, releasing Shift stops", shift, HotkeyMode::pushToTalk,
         {{TapKey::leftShift, shift, nothing}, {TapKey::capsLock, shift, start}, {TapKey::leftShift, 0, stopByShift}}},
        {"a second Caps Lock press with Shift stops", shift, HotkeyMode::pushToTalk,
         {{TapKey::capsLock, shift, start}, {TapKey::capsLock, shift, stopByCaps}, {TapKey::leftShift, 0, nothing}}},
        {"one of two Shift keys released keeps recording", shift, HotkeyMode::pushToTalk,
         {{TapKey::capsLock, shift, start}, {TapKey::rightShift, shift, nothing}, {TapKey::leftShift, 0, stopByShift}}},
        {"Caps Lock alone while idle passes", shift, HotkeyMode::pushToTalk, {{TapKey::capsLock, 0, nothing}}},
        {"Caps Lock without its modifiers stops a recording", control, HotkeyMode::pushToTalk,
         {{TapKey::capsLock, control, start},
          {TapKey::capsLock, 0, {false, Restore::afterCallback, true}},
          {TapKey::capsLock, 0, nothing}}},
        {"toggle ignores Shift releases", shift, HotkeyMode::toggle,
         {{TapKey::capsLock, shift, start},
          {TapKey::leftShift, 0, nothing},
          {TapKey::capsLock, shift, stopByCaps},
          {TapKey::capsLock, shift | control, start}}},
        {"Caps Lock alone as the hot key", 0, HotkeyMode::pushToTalk,
         {{TapKey::capsLock, 0, start}, {TapKey::leftShift, 0, stopByShift}, {TapKey::capsLock, 0, start},
          {TapKey::capsLock, control, stopByCaps}}},
        {"other keys change nothing", shift, HotkeyMode::pushToTalk,
         {{TapKey::capsLock, shift, start}, {TapKey::other, 0, nothing}, {TapKey::other, shift, nothing}}},
    };
    // A new machine per case keeps one case's recording state from leaking into the next; the
    // traces name the case and step index on failure.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        CapsLockStateMachine machine;
        machine.reset(c.required);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            // The whole decision is compared, so a wrong restore timing fails even when start or
            // stop is right.
            EXPECT_EQ(machine.handle(c.steps[i].key, c.steps[i].flags, c.mode), c.steps[i].expected);
        }
    }
}

TEST(CapsLockStateMachine, RequiredModifiersIgnoreOtherBitsAndExtras) {
    CapsLockStateMachine machine;
    machine.reset(shift | control | 0x8);  // an unknown bit does not count
    EXPECT_EQ(machine.requiredModifiers(), shift | control);
    // Extra modifiers and the Caps Lock flag beyond the required set still match, while a missing
    // required bit fails.
    EXPECT_TRUE(machine.hasRequiredModifiers(shift | control | kModifierCommand | kCapsLockFlag));
    EXPECT_FALSE(machine.hasRequiredModifiers(shift));
    machine.reset(0);
    // With nothing required, even no flags at all match.
    EXPECT_TRUE(machine.hasRequiredModifiers(0));
}

TEST(CapsLockStateMachine, RegisteredKey) {
    CapsLockStateMachine machine;
    machine.reset(0);
    // The result is true to start, false to stop, and nullopt when nothing changes.
    EXPECT_EQ(machine.registeredKeyDown(HotkeyMode::pushToTalk), std::optional<bool>(true));
    EXPECT_EQ(machine.registeredKeyDown(HotkeyMode::pushToTalk), std::nullopt);  // no second start
    EXPECT_EQ(machine.registeredKeyUp(HotkeyMode::pushToTalk), std::optional<bool>(false));
    EXPECT_EQ(machine.registeredKeyUp(HotkeyMode::pushToTalk), std::nullopt);
    // In toggle mode the key up is ignored and the second key down stops, so two downs make one
    // start and one stop.
    EXPECT_EQ(machine.registeredKeyDown(HotkeyMode::toggle), std::optional<bool>(true));
    EXPECT_EQ(machine.registeredKeyUp(HotkeyMode::toggle), std::nullopt);
    EXPECT_EQ(machine.registeredKeyDown(HotkeyMode::toggle), std::optional<bool>(false));
}

}  // namespace
}  // namespace sorvano
