// The hot key on a real X server, pressed with xdotool (XTest, like a keyboard but scriptable).

#include <QTest>
#include <gtest/gtest.h>

#include "Desktop/HotkeyManager.hpp"
#include "Desktop/X11Keyboard.hpp"
#include "DesktopTestEnvironment.hpp"
#include "Settings/KeyCodeTable.hpp"
#include "Spawn.hpp"
#include "TestDesktop.hpp"

// Xlib after Qt.
#include <X11/XKBlib.h>
#include <X11/keysym.h>

namespace sorvano {
namespace {

using test::TestDesktop;
using test::TestWindow;

struct Press {
    std::string xdotool;  // arguments
    int events;           // key events the manager receives for them
    std::vector<bool> callsAfter;
    std::optional<bool> capsLockAfter;  // none: not checked
};
struct HotkeyCase {
    const char* label;
    uint32_t keyCode;
    uint64_t modifiers;
    HotkeyMode mode;
    std::vector<Press> presses;
};

class HotkeyX11 : public ::testing::Test {
protected:
    void SetUp() override {
        if (!desktop.available()) return;
        probe = XOpenDisplay(desktop.display().c_str());
        manager = std::make_unique<HotkeyManager>(desktop.display());
        manager->onRecordingToggle = [this](bool value) { calls.push_back(value); };
        manager->onRegistrationIssue = [this](const std::string& message) { issues.push_back(message); };
    }
    void TearDown() override {
        manager.reset();
        if (probe) XCloseDisplay(probe);
    }
    void registerKey(uint32_t keyCode, uint64_t modifiers, HotkeyMode mode) {
        calls.clear();
        issues.clear();
        manager->mode = mode;
        manager->registerHotkey(keyCode, modifiers);
    }
    /// Runs xdotool and waits until the manager has read the events it causes.
    bool press(const std::string& arguments, int events) {
        const uint64_t before = manager->keyEventsSeen();
        if (test::runCommand("DISPLAY=" + desktop.display() + " xdotool " + arguments) != 0) return false;
        return QTest::qWaitFor([&] { return manager->keyEventsSeen() >= before + static_cast<uint64_t>(events); },
                               15000);
    }
    bool capsLockOn() {
        XkbStateRec state{};
        XkbGetState(probe, XkbUseCoreKbd, &state);
        return (state.locked_mods & LockMask) != 0;
    }
    void play(const HotkeyCase& c) {
        SCOPED_TRACE(c.label);
        registerKey(c.keyCode, c.modifiers, c.mode);
        for (const auto& p : c.presses) {
            SCOPED_TRACE(p.xdotool);
            ASSERT_TRUE(press(p.xdotool, p.events));
            EXPECT_EQ(calls, p.callsAfter);
            if (p.capsLockAfter) {
                EXPECT_EQ(capsLockOn(), *p.capsLockAfter);
            }
        }
        EXPECT_TRUE(issues.empty());
        manager->unregister();
        XkbLockModifiers(probe, XkbUseCoreKbd, LockMask, 0);
        XSync(probe, False);
    }

    TestDesktop desktop;
    Display* probe = nullptr;
    std::unique_ptr<HotkeyManager> manager;
    std::vector<bool> calls;
    std::vector<std::string> issues;
};

TEST_F(HotkeyX11, CapsLockHotKeys) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    SORVANO_REQUIRE_PROGRAM("xdotool");
    const auto ptt = HotkeyMode::pushToTalk;
    const std::vector<HotkeyCase> cases{
        {"Shift + Caps Lock, a second press stops", 0, 0, ptt,
         {{"keydown shift", 1, {}, false},
          {"key Caps_Lock", 2, {true}, false},
          {"key Caps_Lock", 2, {true, false}, false},
          {"keyup shift", 1, {true, false}, false}}},
        {"with both Shift keys, releasing one keeps recording", 0, 0, ptt,
         {{"keydown shift", 1, {}, std::nullopt},
          {"keydown Shift_R", 1, {}, std::nullopt},
          {"key Caps_Lock", 2, {true}, false},
          {"keyup shift", 1, {true}, std::nullopt},
          {"keyup Shift_R", 1, {true, false}, false}}},
        {"Caps Lock alone passes and locks as usual", 0, 0, ptt,
         {{"key Caps_Lock", 2, {}, true}, {"key Caps_Lock", 2, {}, false}}},
        {"Caps Lock without its modifiers stops a recording", kKeyCodeCapsLock, kModifierControl, ptt,
         {{"keydown ctrl", 1, {}, std::nullopt},
          {"key Caps_Lock", 2, {true}, false},
          {"keyup ctrl", 1, {true}, std::nullopt},
          {"key Caps_Lock", 2, {true, false}, false}}},
        {"toggle mode", 0, 0, HotkeyMode::toggle,
         {{"keydown shift", 1, {}, std::nullopt},
          {"key Caps_Lock", 2, {true}, false},
          {"keyup shift", 1, {true}, std::nullopt},
          {"keydown shift", 1, {true}, std::nullopt},
          {"key Caps_Lock", 2, {true, false}, false},
          {"keyup shift", 1, {true, false}, std::nullopt}}},
        {"key code 57 alone", kKeyCodeCapsLock, 0, ptt,
         {{"key Caps_Lock", 2, {true}, false}, {"key Caps_Lock", 2, {true, false}, false}}},
        {"a key code the table does not know is Caps Lock", 9999, kModifierShift, ptt,
         {{"keydown shift", 1, {}, std::nullopt},
          {"key Caps_Lock", 2, {true}, false},
          {"keyup shift", 1, {true, false}, std::nullopt}}},
    };
    for (const auto& c : cases) play(c);
}

TEST_F(HotkeyX11, ReleasingShiftStopsAndReachesTheWindow) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    SORVANO_REQUIRE_PROGRAM("xdotool");
    auto window = desktop.openWindow();
    ASSERT_TRUE(window->waitReady()) << window->failure();
    registerKey(0, 0, HotkeyMode::pushToTalk);
    ASSERT_TRUE(press("keydown shift", 1));
    ASSERT_TRUE(press("key Caps_Lock", 2));
    ASSERT_TRUE(press("keyup shift", 1));
    EXPECT_EQ(calls, (std::vector<bool>{true, false}));
    EXPECT_TRUE(window->waitForKey("release", "Shift_L"));
}

TEST_F(HotkeyX11, OurOwnShiftLeftDoesNotStopRecording) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    SORVANO_REQUIRE_PROGRAM("xdotool");
    auto window = desktop.openWindow(TestWindow::Options().withText("some words"));
    ASSERT_TRUE(window->waitReady()) << window->failure();
    registerKey(0, 0, HotkeyMode::pushToTalk);
    ASSERT_TRUE(press("keydown shift", 1));
    ASSERT_TRUE(press("key Caps_Lock", 2));
    ASSERT_EQ(calls, std::vector<bool>{true});

    // Three Left presses go out delivered with Shift, the held Shift left alone: 3 * 2 key events,
    // all ours.
    X11Keyboard keyboard(desktop.display());
    const uint64_t before = manager->keyEventsSeen();
    ASSERT_TRUE(keyboard.selectLeft(3));
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager->keyEventsSeen() >= before + 6; }, 15000));
    EXPECT_EQ(calls, std::vector<bool>{true});
    EXPECT_TRUE(window->waitForState([](const TestWindow::TextState& s) { return s.anchor - s.caret == 3; }));

    ASSERT_TRUE(press("keyup shift", 1));
    EXPECT_EQ(calls, (std::vector<bool>{true, false}));
}

TEST_F(HotkeyX11, RegisteredKeys) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    SORVANO_REQUIRE_PROGRAM("xdotool");
    const std::vector<HotkeyCase> cases{
        {"key code 0 with Command is Super+A", kKeyCodeA, kModifierCommand, HotkeyMode::pushToTalk,
         {{"key super+a", 2, {true, false}, std::nullopt}}},
        {"toggle: each press flips", kKeyCodeSpace, kModifierControl | kModifierOption, HotkeyMode::toggle,
         {{"key ctrl+alt+space", 2, {true}, std::nullopt}, {"key ctrl+alt+space", 2, {true, false}, std::nullopt}}},
    };
    for (const auto& c : cases) play(c);
}

TEST_F(HotkeyX11, AHeldKeyStartsOnceAndStopsOnce) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    SORVANO_REQUIRE_PROGRAM("xdotool");
    const uint32_t f5 = 96;
    const KeyCode keycode = XKeysymToKeycode(probe, *keysymForKeyCode(f5));
    const auto repeats = [&] {
        XkbDescPtr xkb = XkbAllocKeyboard();
        XkbGetControls(probe, XkbPerKeyRepeatMask, xkb);
        const bool on = (xkb->ctrls->per_key_repeat[keycode / 8] & (1 << (keycode % 8))) != 0;
        XkbFreeKeyboard(xkb, 0, True);
        return on;
    };
    // Repeats after 100 ms, every 20 ms: a held key would repeat within the test's first moments.
    XkbSetAutoRepeatRate(probe, XkbUseCoreKbd, 100, 20);
    XSync(probe, False);
    ASSERT_TRUE(repeats());
    registerKey(f5, 0, HotkeyMode::pushToTalk);
    ASSERT_TRUE(press("keydown F5", 1));
    EXPECT_EQ(calls, std::vector<bool>{true});
    // A repeat would make the keyboard ours again, and take whatever is typed meanwhile.
    EXPECT_FALSE(repeats()) << "the held hot key does not repeat";
    ASSERT_TRUE(press("keyup F5", 1));
    EXPECT_EQ(calls, (std::vector<bool>{true, false}));
    EXPECT_TRUE(repeats()) << "it repeats again once released";
}

TEST_F(HotkeyX11, AKeyAnotherClientGrabbedIsReportedOnce) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    const uint32_t f5 = 96;
    const KeyCode keycode = XKeysymToKeycode(probe, *keysymForKeyCode(f5));
    const unsigned numLock = XkbKeysymToModifiers(probe, XK_Num_Lock);
    for (const unsigned extra : {0u, unsigned(LockMask), numLock, numLock | LockMask})
        XGrabKey(probe, keycode, extra, DefaultRootWindow(probe), False, GrabModeAsync, GrabModeAsync);
    XSync(probe, False);
    registerKey(f5, 0, HotkeyMode::pushToTalk);
    EXPECT_EQ(issues, std::vector<std::string>{"Hotkey F5 is already in use by another application."});

    // Once the other client lets go, registering again works and reports nothing.
    XUngrabKey(probe, keycode, AnyModifier, DefaultRootWindow(probe));
    XSync(probe, False);
    registerKey(f5, 0, HotkeyMode::pushToTalk);
    EXPECT_TRUE(issues.empty());
    SORVANO_REQUIRE_PROGRAM("xdotool");
    ASSERT_TRUE(press("key F5", 2));
    EXPECT_EQ(calls, (std::vector<bool>{true, false}));
}

TEST(HotkeyWithoutDisplay, CapsLockRegistrationReportsTheIssueOnce) {
    HotkeyManager manager(":99999");
    std::vector<std::string> issues;
    manager.onRegistrationIssue = [&](const std::string& message) { issues.push_back(message); };
    manager.registerDefault();
    EXPECT_EQ(issues, std::vector<std::string>{HotkeyManager::capsLockUnavailableMessage});
}

}  // namespace
}  // namespace sorvano
