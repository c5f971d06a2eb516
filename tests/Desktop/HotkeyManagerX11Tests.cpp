// The hot key on a real X server, pressed with xdotool (XTest, like a keyboard but scriptable) or
// through the server's own keyboard device.

#include <QGuiApplication>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>

#include "Desktop/Hotkeys/HotkeyManager.hpp"
#include "Desktop/KeyboardGrab.hpp"
#include "Desktop/Insertion/SyntheticInputSpan.hpp"
#include "Desktop/X11Connection.hpp"
#include "Desktop/Insertion/X11Keyboard.hpp"
#include "DesktopTestEnvironment.hpp"
#include "Settings/KeyCodeTable.hpp"
#include "Spawn.hpp"
#include "TestDesktop.hpp"

// Xlib after Qt.
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "TypingTargets.hpp"
#include "UserKeyboard.hpp"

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
        probe = x11::openDisplay(desktop.display());
        manager = std::make_unique<HotkeyManager>(desktop.display());
        manager->onRecordingToggle = [this](bool value) { calls.push_back(value); };
        manager->onRegistrationIssue = [this](const std::string& message) { issues.push_back(message); };
    }
    void TearDown() override {
        manager.reset();
        x11::closeDisplay(probe);
    }
    void registerKey(uint32_t keyCode, uint64_t modifiers, HotkeyMode mode) {
        calls.clear();
        issues.clear();
        manager->mode = mode;
        manager->registerHotkey(keyCode, modifiers);
    }
    /// Runs xdotool and waits until the manager has read the events it causes and the calls (and Caps
    /// Lock, if given) are as expected: a count of the events read, taken before, may be short of an
    /// earlier press's last ones still to come, and the calls come after the reader has read the
    /// keys, through the GUI thread's queue. False when the events were not read.
    bool press(const std::string& arguments, int events, const std::vector<bool>& callsAfter,
               std::optional<bool> capsLockAfter = std::nullopt) {
        const uint64_t before = manager->keyEventsSeen();
        if (test::runCommand("DISPLAY=" + desktop.display() + " xdotool " + arguments) != 0) return false;
        const auto read = [&] { return manager->keyEventsSeen() >= before + static_cast<uint64_t>(events); };
        (void)QTest::qWaitFor([&] {
            return read() && calls == callsAfter && (!capsLockAfter || capsLockOn() == *capsLockAfter);
        }, 15000);
        return read();
    }
    /// Whether the key auto-repeats (XKB's per-key repeat, which `xset q` lists).
    bool repeats(KeyCode keycode) {
        XkbDescPtr xkb = XkbAllocKeyboard();
        XkbGetControls(probe, XkbPerKeyRepeatMask, xkb);
        const bool on = (xkb->ctrls->per_key_repeat[keycode / 8] & (1 << (keycode % 8))) != 0;
        XkbFreeKeyboard(xkb, 0, True);
        return on;
    }
    /// The manager changes it on its own connection, which the server may read after the test's.
    bool waitForRepeats(KeyCode keycode, bool on) {
        return QTest::qWaitFor([&] { return repeats(keycode) == on; }, 15000);
    }
    void setRepeats(KeyCode keycode, bool on) {
        XkbDescPtr xkb = XkbAllocKeyboard();
        XkbGetControls(probe, XkbPerKeyRepeatMask, xkb);
        unsigned char& bits = xkb->ctrls->per_key_repeat[keycode / 8];
        bits = on ? (bits | (1 << (keycode % 8))) : (bits & ~(1 << (keycode % 8)));
        XkbSetControls(probe, XkbPerKeyRepeatMask, xkb);
        XkbFreeKeyboard(xkb, 0, True);
        XSync(probe, False);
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
            ASSERT_TRUE(press(p.xdotool, p.events, p.callsAfter, p.capsLockAfter));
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
        // The hot key's own presses leave the lock as the user had it: XKB turns it off at the release
        // of a Caps Lock pressed while it was on.
        {"Caps Lock on before, the hot key starts and stops", 0, 0, ptt,
         {{"key Caps_Lock", 2, {}, true},
          {"keydown shift", 1, {}, true},
          {"key Caps_Lock", 2, {true}, true},
          {"key Caps_Lock", 2, {true, false}, true},
          {"keyup shift", 1, {true, false}, true}}},
        {"Caps Lock on before, toggled", 0, 0, HotkeyMode::toggle,
         {{"key Caps_Lock", 2, {}, true},
          {"keydown shift", 1, {}, true},
          {"key Caps_Lock", 2, {true}, true},
          {"key Caps_Lock", 2, {true, false}, true},
          {"keyup shift", 1, {true, false}, true}}},
        {"Caps Lock on before, stopped by Caps Lock without its modifiers", kKeyCodeCapsLock, kModifierControl, ptt,
         {{"key Caps_Lock", 2, {}, true},
          {"keydown ctrl", 1, {}, true},
          {"key Caps_Lock", 2, {true}, true},
          {"keyup ctrl", 1, {true}, true},
          {"key Caps_Lock", 2, {true, false}, true}}},
    };
    for (const auto& c : cases) play(c);
}

TEST_F(HotkeyX11, ReleasingShiftStopsAndReachesTheWindow) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    SORVANO_REQUIRE_PROGRAM("xdotool");
    auto window = desktop.openWindow();
    ASSERT_TRUE(window->waitReady()) << window->failure();
    registerKey(0, 0, HotkeyMode::pushToTalk);
    ASSERT_TRUE(press("keydown shift", 1, {}));
    ASSERT_TRUE(press("key Caps_Lock", 2, {true}));
    ASSERT_TRUE(press("keyup shift", 1, {true, false}));
    EXPECT_EQ(calls, (std::vector<bool>{true, false}));
    EXPECT_TRUE(window->waitForKey("release", "Shift_L"));
}

TEST_F(HotkeyX11, OurOwnShiftLeftDoesNotStopRecording) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    SORVANO_REQUIRE_PROGRAM("xdotool");
    auto window = desktop.openWindow(TestWindow::Options().withText("some words"));
    ASSERT_TRUE(window->waitReady()) << window->failure();
    registerKey(0, 0, HotkeyMode::pushToTalk);
    ASSERT_TRUE(press("keydown shift", 1, {}));
    ASSERT_TRUE(press("key Caps_Lock", 2, {true}));
    ASSERT_EQ(calls, std::vector<bool>{true});

    // Three Left presses go out delivered with Shift, the held Shift left alone: 3 * 2 key events,
    // all ours.
    X11Keyboard keyboard(desktop.display());
    const uint64_t before = manager->keyEventsSeen();
    ASSERT_TRUE(keyboard.selectLeft(3));
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager->keyEventsSeen() >= before + 6; }, 15000));
    EXPECT_EQ(calls, std::vector<bool>{true});
    EXPECT_TRUE(window->waitForState([](const TestWindow::TextState& s) { return s.anchor - s.caret == 3; }));

    ASSERT_TRUE(press("keyup shift", 1, {true, false}));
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
    // Repeats after 100 ms, every 20 ms: a held key would repeat within the test's first moments.
    XAutoRepeatOn(probe);
    XkbSetAutoRepeatRate(probe, XkbUseCoreKbd, 100, 20);
    XSync(probe, False);
    ASSERT_TRUE(repeats(keycode));
    registerKey(f5, 0, HotkeyMode::pushToTalk);
    ASSERT_TRUE(press("keydown F5", 1, {true}));
    EXPECT_EQ(calls, std::vector<bool>{true});
    // A repeat would make the keyboard ours again, and take whatever is typed meanwhile.
    EXPECT_TRUE(waitForRepeats(keycode, false)) << "the held hot key does not repeat";
    ASSERT_TRUE(press("keyup F5", 1, {true, false}));
    EXPECT_EQ(calls, (std::vector<bool>{true, false}));
    EXPECT_TRUE(waitForRepeats(keycode, true)) << "it repeats again once released";
}

/// A hot key as the user plays it: keys held in order, keys tapped while they are held.
struct PlayedKey {
    const char* label;
    uint32_t keyCode;  // 0 with no modifiers: Shift + Caps Lock
    uint64_t modifiers;
    std::vector<KeySym> held;
    std::vector<KeySym> tap;
    /// Key events the manager counts for one press and release of it, modifiers let go.
    int events;
};
const std::vector<PlayedKey> playedKeys{
    {"Shift + Caps Lock", 0, 0, {XK_Shift_L}, {XK_Caps_Lock}, 4},
    {"a registered key, Control + Alt + D", 2, kModifierControl | kModifierOption, {XK_Control_L, XK_Alt_L, XK_d}, {}, 2},
};
const std::vector<std::pair<const char*, HotkeyMode>> modes{{"hold", HotkeyMode::pushToTalk},
                                                            {"toggle", HotkeyMode::toggle}};

class HotkeyBesideGrabs : public HotkeyX11 {
protected:
    void SetUp() override {
        HotkeyX11::SetUp();
        if (probe) probeWindow = x11::createUnmappedWindow(probe);
    }
    /// Whether a client other than the test's probe connection has the keyboard grabbed.
    bool keyboardTaken() { return x11::keyboardGrabbedByAnother(probe, probeWindow); }
    bool waitUntilKeyboardTaken(bool taken) {
        return QTest::qWaitFor([&] { return keyboardTaken() == taken; }, 15000);
    }
    /// Presses the key as the user does, leaving held what is held.
    static void press(test::UserKeyboard& user, const PlayedKey& key) {
        for (const KeySym sym : key.held) user.press(sym);
        for (const KeySym sym : key.tap) user.tap(sym);
    }
    /// Presses and releases the key, and waits until the manager has read it all.
    bool play(test::UserKeyboard& user, const PlayedKey& key) {
        const uint64_t before = manager->keyEventsSeen();
        press(user, key);
        user.releaseAll();
        return QTest::qWaitFor([&] { return manager->keyEventsSeen() >= before + static_cast<uint64_t>(key.events); },
                               15000);
    }
    /// Runs `row` for each hot key in each mode, registered anew with Caps Lock off.
    void forEachHotKey(const std::function<void(const PlayedKey&, HotkeyMode)>& row) {
        for (const PlayedKey& key : playedKeys) {
            for (const auto& [modeName, mode] : modes) {
                SCOPED_TRACE(std::string(key.label) + ", " + modeName);
                XkbLockModifiers(probe, XkbUseCoreKbd, LockMask, 0);
                XSync(probe, False);
                registerKey(key.keyCode, key.modifiers, mode);
                row(key, mode);
                manager->unregister();
            }
        }
    }

    Window probeWindow = None;
};

// Another program that has the whole keyboard (its open menu, a screen locker) gets every key: a hot
// key pressed meanwhile was meant for it, and starts no recording, whether its press came to a grab
// of ours or only among the raw events.
TEST_F(HotkeyBesideGrabs, NoHotKeyStartsWhileAnotherProgramHasTheKeyboard) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    test::UserKeyboard user(desktop.display());
    ASSERT_TRUE(user.available()) << "the X server's own keyboard device";
    struct Holder {
        const char* label;
        std::vector<std::string> arguments;
        std::vector<KeySym> opens;  // pressed in order, then released; none: it holds the keyboard from the start
    };
    const std::vector<Holder> holders{
        {"a menu bar's menu", {}, {XK_F10}},
        {"a text field's context menu", {}, {XK_Shift_L, XK_F10}},
        {"a screen locker", {"--locker"}, {}},
    };
    for (const Holder& holder : holders) {
        SCOPED_TRACE(holder.label);
        test::GtkMenuWindow window(desktop.display(), holder.arguments);
        ASSERT_TRUE(window.ready()) << window.log();
        forEachHotKey([&](const PlayedKey& key, HotkeyMode) {
            // A key of the last row may have closed the menu: it opens again.
            if (!keyboardTaken()) {
                for (const KeySym sym : holder.opens) user.press(sym);
                user.releaseAll();
            }
            ASSERT_TRUE(waitUntilKeyboardTaken(true)) << window.log();
            ASSERT_TRUE(play(user, key));
            EXPECT_TRUE(calls.empty()) << calls.size() << " calls";
            EXPECT_TRUE(issues.empty());
        });
    }
}

// A press of Shift + Caps Lock left to the menu or the locker that has the keyboard changes nothing,
// Caps Lock included: XKB turned the lock on at the press, or off at the release where it was on,
// and the user's next typing came out in the other case, once the menu was closed.
TEST_F(HotkeyBesideGrabs, APressLeftToAMenuLeavesCapsLockAsItWas) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    test::UserKeyboard user(desktop.display());
    ASSERT_TRUE(user.available()) << "the X server's own keyboard device";
    const auto tapWith = [&](std::vector<KeySym> held, KeySym key) {
        return [&user, held, key] {
            for (const KeySym sym : held) user.press(sym);
            user.tap(key);
            user.releaseAll();
        };
    };
    // openbox's root menu opens where the root window is pressed with the other button. The button is
    // held while the menu is open: a release that openbox reads later than its hide delay after the
    // press (a busy machine's) closes the menu, and the hot key then went to the desktop.
    const auto pressTheRoot = [&] {
        XWarpPointer(probe, None, DefaultRootWindow(probe), 0, 0, 0, 0, DisplayWidth(probe, 0) - 5,
                     DisplayHeight(probe, 0) - 5);
        Window root = None, child = None;
        int x = 0, y = 0;
        unsigned int mask = 0;
        XQueryPointer(probe, DefaultRootWindow(probe), &root, &child, &x, &y, &x, &y, &mask);
        EXPECT_EQ(child, static_cast<Window>(None)) << "no window in the corner";
        XTestFakeButtonEvent(probe, 3, True, CurrentTime);
        XSync(probe, False);
    };
    const auto releaseTheButton = [&] {
        XTestFakeButtonEvent(probe, 3, False, CurrentTime);
        XSync(probe, False);
    };
    using Holds = x11::KeyboardHolder;
    struct Holder {
        const char* label;
        /// Its program, none for the window manager's own menus.
        std::function<std::shared_ptr<test::ScriptedField>()> start;
        /// Opens the menu; none where the keyboard is held from the start.
        std::function<void()> open;
        /// Whose the keyboard is once the menu is shown: a toolkit takes it a moment before.
        Holds holds;
        /// What is left to do once the menu has closed.
        std::function<void()> closed = [] {};
    };
    const auto gtkWindow = [&](std::vector<std::string> arguments) {
        return [&, arguments] { return std::make_shared<test::GtkMenuWindow>(desktop.display(), arguments); };
    };
    const std::vector<Holder> holders{
        {"a GTK field's context menu", gtkWindow({}), tapWith({XK_Shift_L}, XK_F10), Holds::focusedWindowsMenu},
        {"a GTK menu bar's menu", gtkWindow({}), tapWith({}, XK_F10), Holds::focusedWindowsMenu},
        {"a Qt 5 field's context menu",
         [&] { return std::make_shared<test::QtCompletionField>(desktop.display(), 5, "my draft"); },
         tapWith({}, XK_Menu), Holds::focusedWindowsMenu},
        {"openbox's root menu", {}, pressTheRoot, Holds::anotherProgram, releaseTheButton},
        {"openbox's menu of the window in front", gtkWindow({}), tapWith({XK_Alt_L}, XK_space), Holds::anotherProgram},
        {"a screen locker", gtkWindow({"--locker"}), {}, Holds::anotherProgram},
    };
    registerKey(0, 0, HotkeyMode::pushToTalk);
    for (const Holder& holder : holders) {
        SCOPED_TRACE(holder.label);
        const auto window = holder.start ? holder.start() : nullptr;
        if (window) ASSERT_TRUE(window->ready()) << window->log();
        for (const bool lockedBefore : {false, true}) {
            SCOPED_TRACE(lockedBefore ? "Caps Lock on before" : "Caps Lock off before");
            user.setCapsLock(lockedBefore);
            if (holder.open) holder.open();
            ASSERT_TRUE(QTest::qWaitFor([&] { return x11::keyboardHolderShown(probe, probeWindow) == holder.holds; },
                                        15000))
                << (window ? window->log() : "");
            // The server has turned the lock over with the press and the release: it is the user's
            // again once the manager has read them.
            press(user, playedKeys.front());
            user.releaseAll();
            EXPECT_TRUE(QTest::qWaitFor([&] { return user.capsLocked() == lockedBefore; }, 15000))
                << "Caps Lock " << (user.capsLocked() ? "on" : "off");
            EXPECT_TRUE(calls.empty()) << calls.size() << " calls";
            if (!holder.open) continue;
            user.tap(XK_Escape);
            ASSERT_TRUE(waitUntilKeyboardTaken(false)) << (window ? window->log() : "");
            holder.closed();
        }
    }
    manager->unregister();
    user.setCapsLock(false);
}

// A recording under way when another program takes the keyboard ends as it would have: at the
// held key's release, or at the next press of a toggle.
TEST_F(HotkeyBesideGrabs, ARecordingUnderWayEndsAsUsualWhenAnotherProgramTakesTheKeyboard) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    test::UserKeyboard user(desktop.display());
    ASSERT_TRUE(user.available()) << "the X server's own keyboard device";
    // Another program's connection, which takes the keyboard as a screen locker does.
    Display* locker = x11::openDisplay(desktop.display());
    ASSERT_NE(locker, nullptr);
    const std::shared_ptr<Display> closeLocker(locker, x11::closeDisplay);
    forEachHotKey([&](const PlayedKey& key, HotkeyMode mode) {
        press(user, key);
        if (mode == HotkeyMode::toggle) user.releaseAll();
        ASSERT_TRUE(QTest::qWaitFor([&] { return calls == std::vector<bool>{true}; }, 15000)) << calls.size();
        ASSERT_EQ(XGrabKeyboard(locker, DefaultRootWindow(locker), False, GrabModeAsync, GrabModeAsync, CurrentTime),
                  GrabSuccess);
        XSync(locker, False);
        if (mode == HotkeyMode::toggle) {
            ASSERT_TRUE(play(user, key));
        } else {
            user.releaseAll();
        }
        EXPECT_TRUE(QTest::qWaitFor([&] { return calls == std::vector<bool>({true, false}); }, 15000)) << calls.size();
        XUngrabKeyboard(locker, CurrentTime);
        XSync(locker, False);
    });
}

// A remote desktop's server, a keyboard shared between machines or an on-screen keyboard plays the
// user's keys through XTest's device, the one our typing posts through, and a remote desktop's server
// passes over the server grab our typing holds: the user's press and release may come among our own
// keys. Each is heard, whether the press, the release or both come while we type.
TEST_F(HotkeyBesideGrabs, KeysAProgramPlaysForTheUserWhileWeTypeAreHeard) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    test::UserKeyboard user(desktop.display(), test::UserKeyboard::Source::programThroughXTest);
    ASSERT_TRUE(user.available()) << "XTest's keyboard device";
    user.passServerGrabs();
    // Our typing as X11Keyboard posts it: the server grabbed, the span marked, keys nobody holds.
    Display* typist = x11::openDisplay(desktop.display());
    ASSERT_NE(typist, nullptr);
    const std::shared_ptr<Display> closeTypist(typist, x11::closeDisplay);
    const auto whileWeType = [&](bool typing, const std::function<void()>& users) {
        if (!typing) return users();
        XGrabServer(typist);
        {
            SyntheticInputSpan span(typist);
            for (const KeySym sym : {XK_x, XK_y}) {
                XTestFakeKeyEvent(typist, XKeysymToKeycode(typist, sym), True, CurrentTime);
                XTestFakeKeyEvent(typist, XKeysymToKeycode(typist, sym), False, CurrentTime);
            }
            XSync(typist, False);
            users();
            XTestFakeKeyEvent(typist, XKeysymToKeycode(typist, XK_z), True, CurrentTime);
            XTestFakeKeyEvent(typist, XKeysymToKeycode(typist, XK_z), False, CurrentTime);
        }
        XUngrabServer(typist);
        XSync(typist, False);
    };
    const auto callsBecome = [&](const std::vector<bool>& expected) {
        return QTest::qWaitFor([&] { return calls == expected; }, 15000);
    };
    const struct {
        const char* label;
        bool pressWhileTyping, releaseWhileTyping;
    } rows[] = {{"released while we type", false, true}, {"pressed while we type", true, false},
                {"pressed and released while we type", true, true}};
    forEachHotKey([&](const PlayedKey& key, HotkeyMode mode) {
        if (mode == HotkeyMode::toggle) {
            // Each press flips, the first and the second alike.
            for (const auto& after : {std::vector<bool>{true}, std::vector<bool>{true, false}}) {
                whileWeType(true, [&] {
                    press(user, key);
                    user.releaseAll();
                });
                EXPECT_TRUE(callsBecome(after)) << calls.size();
            }
            return;
        }
        for (const auto& row : rows) {
            SCOPED_TRACE(row.label);
            calls.clear();
            const bool together = row.pressWhileTyping && row.releaseWhileTyping;
            whileWeType(row.pressWhileTyping, [&] {
                press(user, key);
                if (together) user.releaseAll();
            });
            if (!together) {
                EXPECT_TRUE(callsBecome({true})) << calls.size();
                whileWeType(row.releaseWhileTyping, [&] { user.releaseAll(); });
            }
            EXPECT_TRUE(callsBecome({true, false})) << calls.size();
        }
    });
}

// This program's own popup (the panel, the tray menu) has the keyboard on the GUI's connection: the
// hot key works all the same, its press read among the raw events, and ends as usual. A press and
// release read together, the program having been busy through the whole tap, start and stop in turn.
TEST_F(HotkeyBesideGrabs, TheHotKeyWorksWhileThisProgramsOwnPopupHasTheKeyboard) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    test::UserKeyboard user(desktop.display());
    ASSERT_TRUE(user.available()) << "the X server's own keyboard device";
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    QWidget popup(nullptr, Qt::Popup);
    popup.resize(200, 100);
    popup.show();
    ASSERT_TRUE(waitUntilKeyboardTaken(true)) << "the popup takes the keyboard as it opens";
    forEachHotKey([&](const PlayedKey& key, HotkeyMode mode) {
        press(user, key);
        // Released before the manager has read the press, in hold mode.
        user.releaseAll();
        if (mode == HotkeyMode::toggle) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return calls == std::vector<bool>{true}; }, 15000)) << calls.size();
            ASSERT_TRUE(play(user, key));
        }
        EXPECT_TRUE(QTest::qWaitFor([&] { return calls == std::vector<bool>({true, false}); }, 15000)) << calls.size();
        EXPECT_TRUE(popup.isVisible());
    });
}
/// sorvano-desktop hotkey-probe on the test's server: a process of its own that holds a hot key.
class ProbeProcess {
public:
    ProbeProcess(const std::string& display, uint32_t keyCode, uint64_t modifiers) {
        pid_ = test::spawnProcess({test::toolPath("sorvano-desktop").string(), "hotkey-probe", "--key-code",
                                   std::to_string(keyCode), "--modifiers", std::to_string(modifiers)},
                                  {{"DISPLAY", display}}, dir_ / "probe.log");
    }
    ~ProbeProcess() {
        if (pid_ > 0) test::stopProcess(pid_);
    }
    /// Until it has printed the line (its registration is done once it says "listening for"), for as
    /// long as it gets on with its start.
    bool waitFor(const std::string& line) {
        return test::pumpUntil([&] { return output().find(line + "\n") != std::string::npos; },
                               test::Progress().process(pid_).file(dir_ / "probe.log"));
    }
    std::string output() const {
        std::ifstream in(dir_ / "probe.log");
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    void kill() {
        ::kill(pid_, SIGKILL);
        test::waitForExit(pid_);
        pid_ = -1;
    }

private:
    test::TempDir dir_;
    pid_t pid_ = -1;
};

TEST_F(HotkeyX11, AKeyLeftWithoutRepeatByAKilledHolderRepeatsAgainAtTheNextStart) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    if (!test::toolBuilt("sorvano-desktop")) GTEST_SKIP() << "sorvano-desktop is not built";
    test::UserKeyboard user(desktop.display());
    ASSERT_TRUE(user.available()) << "the X server's own keyboard device";
    const uint32_t d = 2;
    const uint64_t controlAlt = kModifierControl | kModifierOption;
    const KeyCode keycode = XKeysymToKeycode(probe, XK_d);
    // The key repeats again for the tests after this one, whatever happens here.
    const std::shared_ptr<void> repeatAgain(nullptr, [&](void*) { setRepeats(keycode, true); });
    const auto holdHotKey = [&](ProbeProcess& holder) {
        ASSERT_TRUE(holder.waitFor("listening for " + hotkeyDisplayString(d, controlAlt))) << holder.output();
        for (const KeySym key : {XK_Control_L, XK_Alt_L, XK_d}) user.press(key);
        ASSERT_TRUE(holder.waitFor("onRecordingToggle true")) << holder.output();
        EXPECT_TRUE(waitForRepeats(keycode, false)) << "the held hot key does not repeat";
    };
    // Once the server has closed the killed holder's connection its grab is gone, and ours is taken.
    const auto waitUntilGone = [&] {
        return QTest::qWaitFor([&] {
            x11::takeErrors(probe);
            XGrabKey(probe, keycode, xModifierMask(controlAlt), DefaultRootWindow(probe), False, GrabModeAsync,
                     GrabModeAsync);
            XSync(probe, False);
            XUngrabKey(probe, keycode, xModifierMask(controlAlt), DefaultRootWindow(probe));
            XSync(probe, False);
            return x11::takeErrors(probe).empty();
        }, 15000);
    };
    struct Row {
        const char* label;
        bool repeatedBefore;  // the user's own setting for the key
    };
    for (const Row row : {Row{"the key repeated", true}, Row{"the user had turned its repeat off", false}}) {
        SCOPED_TRACE(row.label);
        setRepeats(keycode, row.repeatedBefore);
        {
            ProbeProcess holder(desktop.display(), d, controlAlt);
            holdHotKey(holder);
            holder.kill();
        }
        user.releaseAll();
        ASSERT_TRUE(waitUntilGone());
        EXPECT_FALSE(repeats(keycode)) << "nobody has turned it back on yet";

        // The next start: the application's own hot-key manager registers.
        registerKey(d, controlAlt, HotkeyMode::pushToTalk);
        EXPECT_TRUE(issues.empty());
        EXPECT_EQ(repeats(keycode), row.repeatedBefore) << "what the killed holder turned off, and only that";
        for (const KeySym key : {XK_Control_L, XK_Alt_L, XK_d}) user.press(key);
        ASSERT_TRUE(QTest::qWaitFor([&] { return calls == std::vector<bool>{true}; }, 15000));
        user.releaseAll();
        ASSERT_TRUE(QTest::qWaitFor([&] { return calls == std::vector<bool>({true, false}); }, 15000));
        manager->unregister();  // which waits until the server has done all the manager asked
        EXPECT_EQ(repeats(keycode), row.repeatedBefore) << "after its own press and release";
    }

    // A holder that is alive keeps its key as it has it, whoever starts meanwhile. Killed after that
    // start, it leaves its key to the next press of any hot key.
    setRepeats(keycode, true);
    ProbeProcess holder(desktop.display(), d, controlAlt);
    holdHotKey(holder);
    registerKey(96 /* F5 */, 0, HotkeyMode::pushToTalk);
    EXPECT_FALSE(repeats(keycode)) << "the live holder's key";
    holder.kill();
    user.releaseAll();
    ASSERT_TRUE(waitUntilGone());
    user.press(XK_F5);
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls == std::vector<bool>{true}; }, 15000));
    EXPECT_TRUE(waitForRepeats(keycode, true));
    user.releaseAll();
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls == std::vector<bool>({true, false}); }, 15000));
    EXPECT_TRUE(waitForRepeats(XKeysymToKeycode(probe, XK_F5), true)) << "the pressed key's own repeat is back too";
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
    ASSERT_TRUE(press("key F5", 2, {true, false}));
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
