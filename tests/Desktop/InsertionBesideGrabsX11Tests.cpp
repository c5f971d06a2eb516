// Typing and pasting beside another program that has the whole keyboard grabbed (its open menu, a
// screen locker): every key posted meanwhile would go to that program, whatever window has the
// focus, where letters run a menu's mnemonics or fill a locker's password field.

#include <QTest>
#include <gtest/gtest.h>

#include "DesktopTestEnvironment.hpp"
#include "Spawn.hpp"
#include "TestDesktop.hpp"

// Xlib after Qt.
#include <X11/keysym.h>

#include "Desktop/KeyboardGrab.hpp"
#include "Desktop/X11Connection.hpp"
#include "ClipboardManager.hpp"
#include "InjectionRig.hpp"
#include "TypingTargets.hpp"
#include "UserKeyboard.hpp"

namespace sorvano {
namespace {

constexpr const char* grabbedReport =
    "\nnot inserted: another program has the keyboard (an open menu or a locked screen)\n";

class InsertionBesideGrabs : public ::testing::Test {
protected:
    void SetUp() override {
        if (!desktop.available()) return;
        probe = x11::openDisplay(desktop.display());
        if (probe) probeWindow = x11::createUnmappedWindow(probe);
    }
    void TearDown() override { x11::closeDisplay(probe); }

    bool waitUntilKeyboardTaken(bool taken) {
        return test::pumpUntil([&] { return x11::keyboardGrabbedByAnother(probe, probeWindow) == taken; });
    }
    test::ServedRun tool(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv{test::toolPath("sorvano-desktop").string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return test::runServing(argv, {{"DISPLAY", desktop.display()}});
    }

    /// The window that owns the selection ("clipboard" or "primary").
    Window selectionOwner(const std::string& selection) {
        const std::string name = selection == "primary" ? "PRIMARY" : "CLIPBOARD";
        return XGetSelectionOwner(probe, XInternAtom(probe, name.c_str(), False));
    }
    /// The owner of the selection once it holds `text` (the user's copy has taken it).
    Window ownerOnceItHolds(const std::string& selection, const std::string& text) {
        EXPECT_TRUE(test::pumpUntil([&] { return test::clipboardData(desktop.display(), {}, selection) == text; }));
        return selectionOwner(selection);
    }

    test::TestDesktop desktop;
    test::TempDir dir;
    Display* probe = nullptr;
    Window probeWindow = None;
};

TEST_F(InsertionBesideGrabs, NothingIsTypedOrPastedIntoAnotherProgramsGrab) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    if (!test::toolBuilt("sorvano-desktop")) GTEST_SKIP() << "sorvano-desktop is not built";
    test::UserKeyboard user(desktop.display());
    ASSERT_TRUE(user.available()) << "the X server's own keyboard device";
    struct Holder {
        const char* label;
        std::vector<std::string> arguments;
        std::vector<KeySym> opens;  // pressed in order, then released; none: a locker, which holds it from the start
    };
    const std::vector<Holder> holders{
        {"a menu bar's menu", {"my draft"}, {XK_F10}},
        {"a text field's context menu", {"my draft"}, {XK_Shift_L, XK_F10}},
        {"a screen locker", {"--locker"}, {}},
    };
    for (const Holder& holder : holders) {
        for (const char* verb : {"type", "paste"}) {
            SCOPED_TRACE(std::string(holder.label) + ", " + verb);
            test::GtkMenuWindow window(desktop.display(), holder.arguments);
            ASSERT_TRUE(window.ready()) << window.log();
            for (const KeySym sym : holder.opens) user.press(sym);
            user.releaseAll();
            ASSERT_TRUE(waitUntilKeyboardTaken(true)) << window.log();
            // What the user copied last.
            const pid_t clipboard = ownClipboard(dir, desktop.display(), "their clipboard");
            const pid_t primary = ownPrimary(dir, desktop.display(), "their selection");
            const Window owners[] = {ownerOnceItHolds("clipboard", "their clipboard"),
                                     ownerOnceItHolds("primary", "their selection")};

            // Letters that run the menu's commands (New, Open, Save, Select All) where they arrive.
            const auto run = tool({verb, "quiet note, sandals"});
            EXPECT_NE(run.output.find(grabbedReport), std::string::npos) << run.output;
            EXPECT_EQ(run.status, 1);
            EXPECT_TRUE(window.saidStartingWith("(activated").empty()) << window.log();
            // A paste that could not be made never took the user's selections, even for a moment.
            EXPECT_EQ(selectionOwner("clipboard"), owners[0]);
            EXPECT_EQ(selectionOwner("primary"), owners[1]);
            test::stopProcess(clipboard);
            test::stopProcess(primary);

            // What the user types next arrives after anything that came before it: the field shows
            // that nothing did.
            const std::string before = holder.opens.empty() ? "" : "my draft";
            if (!holder.opens.empty()) {
                user.tap(XK_Escape);
                ASSERT_TRUE(waitUntilKeyboardTaken(false)) << window.log();
            }
            user.tap(XK_z);
            EXPECT_TRUE(window.waitForText(before + "z")) << window.log();
        }
    }
}

}  // namespace
}  // namespace sorvano
