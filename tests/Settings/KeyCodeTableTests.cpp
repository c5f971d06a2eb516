/*
 * These tests check how key codes and modifier flags become hotkey text, X keysyms and X modifier
 * masks, and back again. Each test checks a table of cases or every table entry, so a wrong row or
 * entry shows up on its own.
 */
#include <gtest/gtest.h>

#include <X11/X.h>
#include <X11/keysym.h>

#include <set>
#include <string>

#include "app/Settings/KeyCodeTable.hpp"

namespace sorvano {
namespace {

TEST(KeyCodeTable, HotkeyDisplayStrings) {
    struct Case {
        uint32_t keyCode;
        uint64_t modifiers;
        const char* expected;
    };
    // Modifiers are shown in the order Control, Alt, Shift, Super, before the key's name. Command
    // is shown as Super and Option as Alt. A code without a name is shown as "Key(n)". For
    // example, code 2 with all four flags becomes "Control + Alt + Shift + Super + D".
    const Case cases[] = {
        {0, 0, "Shift + Caps Lock"},
        {49, kModifierCommand | kModifierOption, "Alt + Super + Space"},
        {0, kModifierCommand, "Super + A"},
        {10, 0, "Key(10)"},
        {115, kModifierControl, "Control + Key(115)"},
        {2, kModifierShift | kModifierControl | kModifierOption | kModifierCommand, "Control + Alt + Shift + Super + D"},
        {36, kModifierShift | 0x1, "Shift + Return"},  // bits other than the four are ignored
        {42, kModifierOption, "Alt + \\"},
        {50, 0, "`"},
        {76, 0, "Enter"},
        {71, 0, "Clear"},
        {51, 0, "Delete"},
        {113, 0, "F15"},
        {106, 0, "Key(106)"},  // F16
        {64, 0, "Key(64)"},    // F17
        {126, 0, "Up"},
        {1000, 0, "Key(1000)"},
        {4294967295u, 0, "Key(4294967295)"},
    };
    // The key code is printed with each failure so the failing row can be found.
    for (const auto& c : cases) EXPECT_EQ(hotkeyDisplayString(c.keyCode, c.modifiers), c.expected) << c.keyCode;
}

TEST(KeyCodeTable, NamesSeventyFourKeysAndMapsEveryKeyToADistinctKeysym) {
    int named = 0;
    std::set<uint32_t> keysyms;
    // Each entry, named or not, must have a keysym that is nonzero and unique and that maps back
    // to the entry's own code. Of all the entries, 74 carry a name.
    for (const auto& entry : keyCodeTable()) {
        if (!entry.name.empty()) ++named;
        EXPECT_NE(entry.keysym, 0u) << entry.keyCode;
        EXPECT_TRUE(keysyms.insert(entry.keysym).second) << "keysym of " << entry.keyCode << " used twice";
        EXPECT_EQ(keyCodeForKeysym(entry.keysym), entry.keyCode);
    }
    EXPECT_EQ(named, 74);
}

TEST(KeyCodeTable, KeysymsAndModifierMasksTranslateBothWays) {
    EXPECT_EQ(keysymForKeyCode(kKeyCodeSpace), uint32_t{XK_space});
    EXPECT_EQ(keysymForKeyCode(115), uint32_t{XK_Home});
    // Code 52 has no keysym, so the lookup returns nothing rather than a default.
    EXPECT_EQ(keysymForKeyCode(52), std::nullopt);
    // Upper-case and lower-case letter keysyms both find key 12.
    EXPECT_EQ(keyCodeForKeysym(XK_Q), 12u) << "upper-case letters find the key too";
    EXPECT_EQ(keyCodeForKeysym(XK_q), 12u);
    EXPECT_EQ(keyCodeForKeysym(XK_EuroSign), std::nullopt);

    // The unknown bit 0x1 is dropped. Shift maps to ShiftMask and Command to Mod4Mask.
    EXPECT_EQ(xModifierMask(kModifierShift | kModifierCommand | 0x1), unsigned{ShiftMask | Mod4Mask});
    EXPECT_EQ(xModifierMask(kModifierControl | kModifierOption), unsigned{ControlMask | Mod1Mask});
    // LockMask and Mod2Mask are ignored when reading an X mask back.
    EXPECT_EQ(modifiersFromXMask(ControlMask | Mod1Mask | LockMask | Mod2Mask), kModifierControl | kModifierOption);
    // A mask built from 0x1E0000 converts back to the same flags.
    EXPECT_EQ(modifiersFromXMask(xModifierMask(0x1E0000)), uint64_t{0x1E0000});
}

}  // namespace
}  // namespace sorvano
