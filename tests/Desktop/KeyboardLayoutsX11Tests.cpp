// Typing with the user's own keyboard, whatever it is: layouts that put letters elsewhere (de), two
// groups with either locked (us,ru), a Cyrillic layout alone (ru), Caps Lock on; into windows of
// toolkits that read a key's modifiers and group in different ways (Qt 5 from the keyboard state the
// server announces; GTK, Qt 6 and xterm from the key event). The real command-line tool types, one
// process per insertion, as a user's dictations come.

#include <QTest>
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "DesktopTestEnvironment.hpp"
#include "Settings/KeyCodeTable.hpp"
#include "Spawn.hpp"
#include "TestDesktop.hpp"

// Xlib after Qt.
#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include "Desktop/Hotkeys/HotkeyManager.hpp"
#include "Desktop/X11Connection.hpp"
#include "TypingTargets.hpp"
#include "UserKeyboard.hpp"

namespace sorvano {
namespace {

using test::pumpUntil;

/// Capitals, punctuation on shifted keys, digits, and characters no layout here has.
const std::string sentence = "Hello World! Is it 10:30? Naïve café, «Да» Über Straße.";

/// A window of another toolkit as the rows see it.
struct ToolkitWindow {
    std::function<std::string()> text;
    std::function<bool(const std::string&)> waitForText;
};

class TypingWithAnyKeyboard : public ::testing::Test {
protected:
    void SetUp() override {
        if (!desktop.available()) return;
        probe = x11::openDisplay(desktop.display());
    }
    void TearDown() override {
        if (!probe) return;
        useKeyboard("us");
        XkbLockModifiers(probe, XkbUseCoreKbd, LockMask, 0);
        XSync(probe, False);
        x11::closeDisplay(probe);
    }

    /// setxkbmap's layouts, then the group locked.
    bool useKeyboard(const std::string& layouts, int group = 0) {
        if (test::runCommand("DISPLAY=" + desktop.display() + " setxkbmap -layout " + layouts) != 0) return false;
        XkbLockGroup(probe, XkbUseCoreKbd, static_cast<unsigned>(group));
        XSync(probe, False);
        return true;
    }
    XkbStateRec keyboardState() {
        XkbStateRec state{};
        XkbGetState(probe, XkbUseCoreKbd, &state);
        return state;
    }
    /// Keycodes the keymap leaves without symbols.
    int emptyKeycodes() {
        XkbDescPtr xkb = XkbGetMap(probe, XkbKeySymsMask, XkbUseCoreKbd);
        int count = 0;
        for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) count += XkbKeyNumGroups(xkb, code) == 0;
        XkbFreeKeyboard(xkb, 0, True);
        return count;
    }
    /// Whether the tool's report, on a line of its own among its log lines (in whatever order the two
    /// streams met), says the text went in, `how` when given.
    static bool saysInserted(const test::ServedRun& run, const std::string& how = "") {
        std::istringstream lines(run.output);
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("inserted (" + how)) return true;
        return false;
    }
    /// Runs the tool; `run`, when given, names the run in its environment, which its background child
    /// keeps (see `running`).
    test::ServedRun tool(const std::string& verb, const std::string& text, const std::string& run = {}) {
        EnvironmentOverrides environment{{"DISPLAY", desktop.display()}};
        if (!run.empty()) environment.emplace_back(runVariable, run);
        return test::runServing({test::toolPath("sorvano-desktop").string(), verb, text}, environment);
    }
    /// Whether a process of the tool's run named `run` (its background child) still runs.
    static bool running(const std::string& run) {
        const std::string mark = std::string(runVariable) + "=" + run;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            std::ifstream in(entry.path() / "environ", std::ios::binary);
            for (std::string variable; std::getline(in, variable, '\0');)
                if (variable == mark) return true;
        }
        return false;
    }
    static constexpr const char* runVariable = "SORVANO_TEST_TOOL_RUN";
    /// The window of each toolkit, opened anew for each (it has the focus then).
    std::vector<std::pair<std::string, std::function<ToolkitWindow()>>> toolkits() {
        return {
            {"Qt 5", [this] { return fieldOf<test::Qt5Field>(); }},
            {"GTK", [this] { return fieldOf<test::GtkField>(); }},
            {"Qt 6", [this] {
                 std::shared_ptr<test::TestWindow> window = desktop.openWindow();
                 EXPECT_TRUE(window->waitReady()) << window->failure();
                 return ToolkitWindow{[window] { return window->text().text; },
                                      [window](const std::string& text) { return window->waitForText(text); }};
             }},
            {"xterm", [this] { return fieldOf<test::XtermField>(); }},
        };
    }
    /// The window of the toolkit named `name`.
    ToolkitWindow open(const std::string& name) {
        for (const auto& [toolkit, opening] : toolkits())
            if (toolkit == name) return opening();
        ADD_FAILURE() << "no toolkit " << name;
        return {};
    }
    template <typename Field>
    ToolkitWindow fieldOf() {
        auto field = std::make_shared<Field>(desktop.display());
        EXPECT_TRUE(field->ready()) << field->log();
        return ToolkitWindow{[field] { return field->text(); },
                             [field](const std::string& text) { return field->waitForText(text); }};
    }

    test::TestDesktop desktop;
    Display* probe = nullptr;
};

// Each toolkit is a row of its own, in a process of its own: a busy machine takes minutes over every
// keyboard's text into one window.
class TypingIntoEveryToolkit : public TypingWithAnyKeyboard, public ::testing::WithParamInterface<const char*> {};

// Every character arrives as it was said, in order, whichever keyboard the user has and whichever
// toolkit the window is of; and the keyboard is left as the user had it: its layout, group and locks.
TEST_P(TypingIntoEveryToolkit, GetsExactlyTheTextWithEveryKeyboard) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    SORVANO_REQUIRE_PROGRAM("setxkbmap");
    SORVANO_REQUIRE_PROGRAM("xterm");
    if (!test::toolBuilt("sorvano-desktop")) GTEST_SKIP() << "sorvano-desktop is not built";
    struct Keyboard {
        const char* label;
        std::string layouts;
        int group;
        bool capsLock;
    };
    const std::vector<Keyboard> keyboards{
        {"us", "us", 0, false},
        {"us with Caps Lock on", "us", 0, true},
        {"de", "de", 0, false},
        {"us,ru with ru locked", "us,ru", 1, false},
        {"us,ru with us locked", "us,ru", 0, false},
        {"ru alone", "ru", 0, false},
        {"de,ru with ru locked and Caps Lock on", "de,ru", 1, true},
    };
    ASSERT_TRUE(useKeyboard("us"));
    const ToolkitWindow target = open(GetParam());
    std::string expected;
    for (const Keyboard& keyboard : keyboards) {
        SCOPED_TRACE(keyboard.label);
        ASSERT_TRUE(useKeyboard(keyboard.layouts, keyboard.group));
        XkbLockModifiers(probe, XkbUseCoreKbd, LockMask, keyboard.capsLock ? LockMask : 0);
        XSync(probe, False);
        const XkbStateRec before = keyboardState();
        const std::string text = (expected.empty() ? "" : " ") + sentence;
        const auto run = tool("type", text);
        EXPECT_TRUE(saysInserted(run)) << run.output;
        expected += text;
        EXPECT_TRUE(target.waitForText(expected)) << "arrived: " << target.text();
        const XkbStateRec after = keyboardState();
        EXPECT_EQ(after.locked_mods, before.locked_mods);
        EXPECT_EQ(after.locked_group, before.locked_group);
        EXPECT_EQ(after.group, before.group);
    }
}

// A layout change that leaves one group (as a settings change does) while the second was locked: the
// server keeps the group locked until the next key, ours, and then wraps it into the one there is. That
// state change is the server's own, not a key of the user's: the whole text arrives and is said to.
TEST_F(TypingWithAnyKeyboard, AGroupLeftLockedByALayoutChangeStopsNothing) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    SORVANO_REQUIRE_PROGRAM("setxkbmap");
    if (!test::toolBuilt("sorvano-desktop")) GTEST_SKIP() << "sorvano-desktop is not built";
    const std::string text = "Don't say \"hello\" @ 10:30 ~/a_b #1 ^x";
    for (const char* layout : {"ru", "us"}) {
        for (const auto& [toolkit, open] : toolkits()) {
            if (toolkit != "Qt 5" && toolkit != "GTK") continue;
            SCOPED_TRACE(std::string(layout) + " after us,ru with ru locked, into " + toolkit);
            ASSERT_TRUE(useKeyboard("us"));
            const ToolkitWindow target = open();
            ASSERT_TRUE(useKeyboard("us,ru", 1));
            ASSERT_EQ(test::runCommand("DISPLAY=" + desktop.display() + " setxkbmap -layout " + layout), 0);
            const auto run = tool("type", text);
            EXPECT_TRUE(saysInserted(run, "typed")) << run.output;
            EXPECT_TRUE(target.waitForText(text)) << "arrived: " << target.text();
        }
    }
}

// A Cyrillic layout alone has none of the Latin letters: each is typed on a spare keycode, and the
// keycodes are used again once the window has shown it read the keys. Dictation after dictation
// arrives, typed or, for a text that needs more keys than there are, pasted with a v key of our own.
TEST_P(TypingIntoEveryToolkit, ACyrillicLayoutAloneTakesDictationAfterDictationOfLatinText) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    SORVANO_REQUIRE_PROGRAM("setxkbmap");
    if (!test::toolBuilt("sorvano-desktop")) GTEST_SKIP() << "sorvano-desktop is not built";
    const std::vector<std::string> dictations{
        "The quick brown fox jumps over the lazy dog.", " Meeting with Jane, Kevin and Olga at ten.",
        " Quick Update: Peter, Rachel, Victor.", " Yes.", " Zoe?", " JUMPING WIZARDS QUICKLY VEX BOX.",
        " Ξένια: ωραία! Łódź, Žižkov, Čeřovka."};
    ASSERT_TRUE(useKeyboard("us"));
    const ToolkitWindow target = open(GetParam());
    ASSERT_TRUE(useKeyboard("ru"));
    std::string expected;
    for (const std::string& text : dictations) {
        SCOPED_TRACE(text);
        const auto run = tool("type", text);
        EXPECT_TRUE(saysInserted(run)) << run.output;
        expected += text;
        EXPECT_TRUE(target.waitForText(expected)) << "arrived: " << target.text();
    }
}

INSTANTIATE_TEST_SUITE_P(KeyboardLayouts, TypingIntoEveryToolkit, ::testing::Values("Qt 5", "GTK", "Qt 6", "xterm"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             std::erase(name, ' ');
                             return name;
                         });

// The spare keycodes a text went out on are given back once the window has shown it read them (it
// answers a ping): the command-line tool's background child waits for that. None is left carrying a
// character, where a key some keyboards have (a Japanese or Brazilian one's) would type it. A window
// that answers no pings (xterm) keeps them until it closes, and the next insertion gives them back.
TEST_F(TypingWithAnyKeyboard, SpareKeycodesAreGivenBackOnceTheWindowHasReadTheKeys) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    SORVANO_REQUIRE_PROGRAM("xterm");
    if (!test::toolBuilt("sorvano-desktop")) GTEST_SKIP() << "sorvano-desktop is not built";
    ASSERT_TRUE(useKeyboard("us"));
    const int empty = emptyKeycodes();
    {
        test::GtkField field(desktop.display());
        ASSERT_TRUE(field.ready()) << field.log();
        EXPECT_TRUE(saysInserted(tool("type", "Привет, ёж"), "typed"));
        EXPECT_TRUE(field.waitForText("Привет, ёж")) << field.text();
        EXPECT_TRUE(pumpUntil([&] { return emptyKeycodes() == empty; })) << "the keycodes are given back";
    }
    auto xterm = std::make_unique<test::XtermField>(desktop.display());
    ASSERT_TRUE(xterm->ready()) << xterm->log();
    EXPECT_TRUE(saysInserted(tool("type", "ёж"), "typed"));
    EXPECT_TRUE(xterm->waitForText("ёж")) << xterm->text();
    EXPECT_LT(emptyKeycodes(), empty) << "xterm may still be decoding them";
    xterm.reset();
    test::GtkField field(desktop.display());
    ASSERT_TRUE(field.ready()) << field.log();
    EXPECT_TRUE(saysInserted(tool("type", "done"), "typed"));
    EXPECT_TRUE(field.waitForText("done")) << field.text();
    EXPECT_TRUE(pumpUntil([&] { return emptyKeycodes() == empty; })) << "the closed window's keycodes are given back";
}

// Two insertions in a row type a character on one spare keycode, each into its own window, both
// windows busy. When the first window catches up, the first insertion's background child gives back
// the keycodes its window has read, but not that one: the second window has yet to read its key, and
// reads the keymap as it is by then.
TEST_F(TypingWithAnyKeyboard, ASpareKeycodeStaysWhileAnotherInsertionsWindowHasItsKeyToRead) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    if (!test::toolBuilt("sorvano-desktop")) GTEST_SKIP() << "sorvano-desktop is not built";
    ASSERT_TRUE(useKeyboard("us"));
    const int empty = emptyKeycodes();
    test::GtkField first(desktop.display());
    ASSERT_TRUE(first.ready()) << first.log();
    ::kill(first.pid(), SIGSTOP);
    EXPECT_TRUE(saysInserted(tool("type", "ж", "first"), "typed"));
    test::GtkField second(desktop.display());
    ASSERT_TRUE(second.ready()) << second.log();
    ::kill(second.pid(), SIGSTOP);
    // A key of the user's first: the second insertion's keys then come from another device, which
    // every client hears of as a new keymap, read whenever it gets round to it.
    test::UserKeyboard user(desktop.display());
    ASSERT_TRUE(user.available()) << "the X server's own keyboard device";
    user.tap(XK_Shift_L);
    EXPECT_TRUE(saysInserted(tool("type", "ж", "second"), "typed"));
    ::kill(first.pid(), SIGCONT);
    EXPECT_TRUE(first.waitForText("ж")) << first.text();
    EXPECT_TRUE(pumpUntil([&] { return !running("first"); })) << "the first insertion's child has ended";
    ::kill(second.pid(), SIGCONT);
    EXPECT_TRUE(second.waitForText("ж")) << second.text();
    EXPECT_TRUE(pumpUntil([&] { return emptyKeycodes() == empty; })) << "the second one's child gives it back";
}

// A registered hot key is the key the user chose whatever layout is active: the letter's key where
// the layout has the letter (in any of its groups), else the key in the letter's place.
TEST_F(TypingWithAnyKeyboard, ARegisteredHotKeyWorksWithEveryLayout) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    SORVANO_REQUIRE_PROGRAM("setxkbmap");
    test::UserKeyboard user(desktop.display());
    ASSERT_TRUE(user.available()) << "the X server's own keyboard device";
    ASSERT_TRUE(useKeyboard("us"));
    // The D key of a US keyboard: where each layout here keeps its D, or (ru) its В.
    const KeyCode dKey = XKeysymToKeycode(probe, XK_d);
    HotkeyManager manager(desktop.display());
    std::vector<bool> calls;
    std::vector<std::string> issues;
    manager.onRecordingToggle = [&](bool value) { calls.push_back(value); };
    manager.onRegistrationIssue = [&](const std::string& message) { issues.push_back(message); };
    for (const auto& [layouts, group] : std::vector<std::pair<std::string, int>>{{"us", 0}, {"ru", 0}, {"us,ru", 1}, {"ru,us", 0}}) {
        SCOPED_TRACE(layouts + " group " + std::to_string(group));
        ASSERT_TRUE(useKeyboard(layouts, group));
        calls.clear();
        manager.registerHotkey(2 /* D */, kModifierControl | kModifierOption);
        EXPECT_TRUE(issues.empty()) << issues.front();
        for (const KeySym key : {XK_Control_L, XK_Alt_L}) user.press(key);
        user.pressCode(dKey);
        EXPECT_TRUE(pumpUntil([&] { return calls == std::vector<bool>{true}; })) << calls.size();
        user.releaseAll();
        EXPECT_TRUE(pumpUntil([&] { return calls == std::vector<bool>({true, false}); })) << calls.size();
        manager.unregister();
    }
}

}  // namespace
}  // namespace sorvano
