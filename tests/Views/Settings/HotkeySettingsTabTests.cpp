/*
 * Tests the hotkey page and its recorder. HotkeyPage opens the page over a fresh fixture and spies
 * on hotkeyChanged. Each test starts recording by clicking the recorder's button or calling
 * toggleRecording, sends keys, and checks what is stored, shown and emitted. Key presses go to a
 * text field in another window, which shows the recorder takes them application-wide. The last
 * test sends real key events through xdotool and an X server, and is skipped where those are
 * absent.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "QtTestMain.hpp"
#include "SettingsFixture.hpp"
#include "Spawn.hpp"
#include "Views/Settings/HotkeyRecorder.hpp"
#include "Views/Settings/HotkeySettingsTab.hpp"

namespace sorvano {
namespace {

struct HotkeyPage {
    // The spy is declared after page, so it is built once the page exists and counts only changes
    // made after the page opened.
    explicit HotkeyPage(test::SettingsFixture& fixture) : page(fixture.settings), changes(&fixture.settings, &SettingsManager::hotkeyChanged) {
        page.resize(470, 560);
        page.show();
    }
    HotkeyRecorder& recorder() { return *page.recorder(); }
    HotkeySettingsTab page;
    QSignalSpy changes;
};

TEST(HotkeyRecorder, KeyPressesWhileRecording) {
    // One row per key press: whether recording goes on, the key code and modifier mask stored if
    // any, and the hotkey text shown afterwards.
    struct Case {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool stillRecording;
        std::optional<std::pair<uint32_t, uint64_t>> stored;
        const char* shown;
    };
    // Accepted: a function key alone, or a key with Control or Alt. Escape stops without storing.
    // Plain keys, Shift with a letter, Space, Return, arrows, Caps Lock and Shift alone leave
    // recording on. "Shift + Caps Lock" is the text shown for the untouched default.
    const Case cases[] = {
        {"F5 alone", Qt::Key_F5, Qt::NoModifier, false, std::pair<uint32_t, uint64_t>{96, 0}, "F5"},
        {"Alt+A", Qt::Key_A, Qt::AltModifier, false, std::pair<uint32_t, uint64_t>{0, 0x80000}, "Alt + A"},
        {"Ctrl+Shift+Space", Qt::Key_Space, Qt::ControlModifier | Qt::ShiftModifier, false,
         std::pair<uint32_t, uint64_t>{49, 0x60000}, "Control + Shift + Space"},
        {"plain A", Qt::Key_A, Qt::NoModifier, true, std::nullopt, "Shift + Caps Lock"},
        {"Shift+A", Qt::Key_A, Qt::ShiftModifier, true, std::nullopt, "Shift + Caps Lock"},
        {"Space", Qt::Key_Space, Qt::NoModifier, true, std::nullopt, "Shift + Caps Lock"},
        {"Return", Qt::Key_Return, Qt::NoModifier, true, std::nullopt, "Shift + Caps Lock"},
        {"Left", Qt::Key_Left, Qt::NoModifier, true, std::nullopt, "Shift + Caps Lock"},
        {"Escape", Qt::Key_Escape, Qt::NoModifier, false, std::nullopt, "Shift + Caps Lock"},
        {"Caps Lock", Qt::Key_CapsLock, Qt::NoModifier, true, std::nullopt, "Shift + Caps Lock"},
        {"Shift alone", Qt::Key_Shift, Qt::ShiftModifier, true, std::nullopt, "Shift + Caps Lock"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture and page for each case, so each press starts from the default hotkey and
        // a change count of zero.
        test::SettingsFixture fixture;
        HotkeyPage hotkey(fixture);
        // The press is taken wherever it goes in the application, here a text field of another window.
        QLineEdit elsewhere;
        elsewhere.show();
        QTest::mouseClick(hotkey.recorder().button(), Qt::LeftButton);
        ASSERT_TRUE(hotkey.recorder().isRecording());
        EXPECT_EQ(hotkey.recorder().button()->text(), "Press keys...");
        QTest::keyClick(&elsewhere, c.key, c.modifiers);
        // An empty field shows the recorder consumed the press before it reached the field.
        EXPECT_TRUE(elsewhere.text().isEmpty()) << "the press is swallowed";
        EXPECT_EQ(hotkey.recorder().isRecording(), c.stillRecording);
        if (c.stored) {
            EXPECT_EQ(fixture.settings.hotkeyKeyCode(), c.stored->first);
            EXPECT_EQ(fixture.settings.hotkeyModifiers(), c.stored->second);
            // Key code and modifiers are written together under a single signal.
            EXPECT_EQ(hotkey.changes.count(), 1) << "one change of the pair";
        } else {
            EXPECT_EQ(hotkey.changes.count(), 0);
        }
        EXPECT_EQ(hotkey.page.currentHotkey()->text().toStdString(), c.shown);
        // Once recording ends, the button returns to its idle label.
        if (!c.stillRecording) EXPECT_EQ(hotkey.recorder().button()->text(), "Record Hotkey");
    }
}

TEST(HotkeyRecorder, PressingTheButtonAgainStopsWithoutWriting) {
    test::SettingsFixture fixture;
    HotkeyPage hotkey(fixture);
    QTest::mouseClick(hotkey.recorder().button(), Qt::LeftButton);
    // The second click ends recording, so the F5 below reaches the field and nothing is stored.
    QTest::mouseClick(hotkey.recorder().button(), Qt::LeftButton);
    EXPECT_FALSE(hotkey.recorder().isRecording());
    EXPECT_FALSE(hotkey.recorder().button()->isChecked());
    QLineEdit field;
    field.show();
    QTest::keyClick(&field, Qt::Key_F5);
    EXPECT_EQ(field.text(), "") << "F5 types nothing";
    EXPECT_EQ(hotkey.changes.count(), 0);
    // The button keeps its fixed size after a recording has been started and stopped.
    EXPECT_EQ(hotkey.recorder().button()->size(), QSize(140, 28));
}

TEST(HotkeySettingsTab, ResetAndTheBehaviourCaption) {
    test::SettingsFixture fixture;
    // Stored before the page opens, so the page must show it on opening.
    fixture.settings.setHotkey(96, 0);
    HotkeyPage hotkey(fixture);
    EXPECT_EQ(hotkey.page.currentHotkey()->text(), "F5");
    // Reset writes the zero pair, shown as "Shift + Caps Lock", with one change signal.
    QTest::mouseClick(hotkey.page.resetButton(), Qt::LeftButton);
    EXPECT_EQ(hotkey.page.currentHotkey()->text(), "Shift + Caps Lock");
    EXPECT_EQ(fixture.settings.hotkeyKeyCode(), 0u);
    EXPECT_EQ(fixture.settings.hotkeyModifiers(), 0u);
    EXPECT_EQ(hotkey.changes.count(), 1);
    // The caption follows the dictation mode, the fixture's default here, and updates when the
    // mode changes.
    EXPECT_EQ(hotkey.page.behaviourCaption()->text(), "Hold key to record, release to stop.");
    fixture.settings.setDictationMode(DictationMode::toggle);
    EXPECT_EQ(hotkey.page.behaviourCaption()->text(), "Press key to start, press again to stop.");
}

TEST(HotkeyRecorder, RealKeyPressesFromTheXServer) {
    if (!test::qtTestServer() || !test::onPath("xdotool")) {
        // Under CI, missing tools count as a failure rather than a skip.
        if (std::getenv("CI")) FAIL() << "no X server or xdotool";
        GTEST_SKIP() << "needs the test X server and xdotool";
    }
    struct Case {
        const char* keys;
        uint32_t keyCode;
        uint64_t modifiers;
    };
    for (const Case& c : {Case{"F5", 96, 0}, Case{"alt+a", 0, 0x80000}}) {
        SCOPED_TRACE(c.keys);
        test::SettingsFixture fixture;
        HotkeyPage hotkey(fixture);
        // The window must be active for the X server's key events to reach the application.
        hotkey.page.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&hotkey.page));
        hotkey.recorder().toggleRecording();
        ASSERT_EQ(test::runCommand(std::string("xdotool key ") + c.keys), 0);
        // The events arrive through the event loop. The test waits only when no change has come
        // yet, because wait looks for a new emission and would otherwise run out its 10 seconds.
        if (hotkey.changes.isEmpty()) ASSERT_TRUE(hotkey.changes.wait(10000));
        EXPECT_EQ(fixture.settings.hotkeyKeyCode(), c.keyCode);
        EXPECT_EQ(fixture.settings.hotkeyModifiers(), c.modifiers);
        EXPECT_FALSE(hotkey.recorder().isRecording());
    }
}

}  // namespace
}  // namespace sorvano
