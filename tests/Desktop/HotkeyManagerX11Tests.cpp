// The hot key on a real X server, pressed with xdotool (XTest, like a keyboard but scriptable) or
// through the server's own keyboard device.

#include <QTest>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "Desktop/HotkeyManager.hpp"
#include "Desktop/X11Connection.hpp"
#include "Desktop/X11Keyboard.hpp"
#include "DesktopTestEnvironment.hpp"
#include "Settings/KeyCodeTable.hpp"
#include "Spawn.hpp"
#include "TestDesktop.hpp"

// Xlib after Qt.
#include <X11/XKBlib.h>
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
    /// Runs xdotool and waits until the manager has read the events it causes.
    bool press(const std::string& arguments, int events) {
        const uint64_t before = manager->keyEventsSeen();
        if (test::runCommand("DISPLAY=" + desktop.display() + " xdotool " + arguments) != 0) return false;
        return QTest::qWaitFor([&] { return manager->keyEventsSeen() >= before + static_cast<uint64_t>(events); },
                               15000);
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
    // Repeats after 100 ms, every 20 ms: a held key would repeat within the test's first moments.
    XkbSetAutoRepeatRate(probe, XkbUseCoreKbd, 100, 20);
    XSync(probe, False);
    ASSERT_TRUE(repeats(keycode));
    registerKey(f5, 0, HotkeyMode::pushToTalk);
    ASSERT_TRUE(press("keydown F5", 1));
    EXPECT_EQ(calls, std::vector<bool>{true});
    // A repeat would make the keyboard ours again, and take whatever is typed meanwhile.
    EXPECT_TRUE(waitForRepeats(keycode, false)) << "the held hot key does not repeat";
    ASSERT_TRUE(press("keyup F5", 1));
    EXPECT_EQ(calls, (std::vector<bool>{true, false}));
    EXPECT_TRUE(waitForRepeats(keycode, true)) << "it repeats again once released";
}

// An open popup or menu (the application's own panel, another program's menu) has the whole keyboard:
// every key goes to it, and a registered key's own grab cannot take the press. The user's hot key
// works all the same, and ends as usual when let go.
TEST_F(HotkeyX11, TheHotKeyWorksWhileAnotherClientHasTheKeyboard) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    test::UserKeyboard user(desktop.display());
    ASSERT_TRUE(user.available()) << "the X server's own keyboard device";
    struct Row {
        const char* label;
        uint32_t keyCode;
        uint64_t modifiers;
        std::vector<KeySym> held;  // pressed in this order, released after the tap
        std::vector<KeySym> tap;
    };
    const std::vector<Row> rows{
        {"Shift + Caps Lock", 0, 0, {XK_Shift_L}, {XK_Caps_Lock}},
        {"a registered key", 2 /* D */, kModifierControl | kModifierOption, {XK_Control_L, XK_Alt_L, XK_d}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        registerKey(row.keyCode, row.modifiers, HotkeyMode::pushToTalk);
        ASSERT_EQ(XGrabKeyboard(probe, DefaultRootWindow(probe), False, GrabModeAsync, GrabModeAsync, CurrentTime),
                  GrabSuccess);
        XSync(probe, False);
        for (const KeySym key : row.held) user.press(key);
        for (const KeySym key : row.tap) user.tap(key);
        EXPECT_TRUE(QTest::qWaitFor([&] { return calls == std::vector<bool>{true}; }, 15000)) << calls.size();
        user.releaseAll();
        EXPECT_TRUE(QTest::qWaitFor([&] { return calls == std::vector<bool>({true, false}); }, 15000)) << calls.size();
        XUngrabKeyboard(probe, CurrentTime);
        manager->unregister();
        XkbLockModifiers(probe, XkbUseCoreKbd, LockMask, 0);
        XSync(probe, False);
        EXPECT_TRUE(issues.empty());
    }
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
