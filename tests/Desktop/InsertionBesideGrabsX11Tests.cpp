// Typing and pasting beside another program that has the whole keyboard grabbed (its open menu, a
// screen locker): every key posted meanwhile would go to that program, whatever window has the
// focus, where letters run a menu's mnemonics or fill a locker's password field. And beside a menu
// that takes the focused window's keys without a grab (Firefox's, a GTK 3 popover): the same.

#include <QTest>
#include <gtest/gtest.h>

#include <csignal>

#include "AccessibilityBus.hpp"
#include "DesktopTestEnvironment.hpp"
#include "Spawn.hpp"
#include "TestDesktop.hpp"

// Xlib after Qt.
#include <X11/keysym.h>

#include "Desktop/KeyboardGrab.hpp"
#include "Desktop/OpenMenus.hpp"
#include "Desktop/X11Connection.hpp"
#include "ClipboardManager.hpp"
#include "FirefoxField.hpp"
#include "InjectionRig.hpp"
#include "TypingTargets.hpp"
#include "UserKeyboard.hpp"

namespace sorvano {
namespace {

constexpr const char* grabbedReport =
    "\nnot inserted: another program has the keyboard (an open menu or a locked screen)\n";
constexpr const char* menuReport = "\nnot inserted: a menu is open in the window the text was meant for\n";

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
    /// The owner of the selection once it holds `text` (a copy has taken it from whoever had it).
    Window ownerOnceItHolds(const std::string& selection, const std::string& text) {
        EXPECT_TRUE(test::pumpUntil([&] { return test::clipboardData(desktop.display(), {}, selection) == text; }));
        return selectionOwner(selection);
    }

    /// What the user copied last, by another client: the clipboard (`clipboard`) and the primary
    /// selection, waited for until that client has them (whoever had them before, the window or an
    /// earlier paste, loses them); given up with the object.
    class UsersCopies {
    public:
        UsersCopies(InsertionBesideGrabs& test, const std::string& clipboard) : test_(test) {
            clipboard_ = ownClipboard(test.dir, test.desktop.display(), clipboard);
            primary_ = ownPrimary(test.dir, test.desktop.display(), "their selection");
            owners_[0] = test.ownerOnceItHolds("clipboard", clipboard);
            owners_[1] = test.ownerOnceItHolds("primary", "their selection");
        }
        ~UsersCopies() {
            test::stopProcess(clipboard_);
            test::stopProcess(primary_);
        }
        UsersCopies(const UsersCopies&) = delete;
        UsersCopies& operator=(const UsersCopies&) = delete;
        /// A paste that could not be made never took them, even for a moment.
        void expectUntouched() {
            EXPECT_EQ(test_.selectionOwner("clipboard"), owners_[0]);
            EXPECT_EQ(test_.selectionOwner("primary"), owners_[1]);
        }

    private:
        InsertionBesideGrabs& test_;
        pid_t clipboard_ = -1;
        pid_t primary_ = -1;
        Window owners_[2] = {None, None};
    };

    /// A window whose menu takes its keys without a grab, as a test drives it.
    struct MenuWithoutGrab {
        std::function<void()> open;
        /// Until the menu is shown, or gone.
        std::function<bool(bool)> waitForMenu;
        std::function<bool(const std::string&)> waitForText;
        /// What it shows of itself when a wait fails.
        std::function<std::string()> log;
    };

    /// With the menu open, `verb` inserts nothing, says why, and leaves the user's selections alone;
    /// once the menu is closed, the next insertion lands right after the field's `text`, which shows
    /// that nothing came before it (and `text` grows by it).
    void expectNothingGoesIntoTheMenu(const MenuWithoutGrab& window, test::UserKeyboard& user, const char* verb,
                                      std::string& text) {
        SCOPED_TRACE(verb);
        // A menu's Paste would bring it in.
        UsersCopies copies(*this, "CLIPX");
        window.open();
        ASSERT_TRUE(window.waitForMenu(true)) << window.log();

        // Letters of the menu's access keys (Paste), and spaces that run the item under the cursor.
        const auto run = tool({verb, "please note this"});
        SCOPED_TRACE(run.output);
        EXPECT_NE(run.output.find(menuReport), std::string::npos);
        EXPECT_EQ(run.status, 1);
        copies.expectUntouched();

        user.tap(XK_Escape);
        ASSERT_TRUE(window.waitForMenu(false)) << window.log();
        const auto next = tool({verb, "later"});
        EXPECT_EQ(next.status, 0) << next.output;
        text += "later";
        EXPECT_TRUE(window.waitForText(text)) << window.log();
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
        const char* report;
    };
    // A menu of the window the text was meant for is named as Firefox's and a popover are.
    const std::vector<Holder> holders{
        {"a menu bar's menu", {"my draft"}, {XK_F10}, menuReport},
        {"a text field's context menu", {"my draft"}, {XK_Shift_L, XK_F10}, menuReport},
        {"a screen locker", {"--locker"}, {}, grabbedReport},
    };
    for (const Holder& holder : holders) {
        for (const char* verb : {"type", "paste"}) {
            SCOPED_TRACE(std::string(holder.label) + ", " + verb);
            test::GtkMenuWindow window(desktop.display(), holder.arguments);
            ASSERT_TRUE(window.ready()) << window.log();
            for (const KeySym sym : holder.opens) user.press(sym);
            user.releaseAll();
            ASSERT_TRUE(waitUntilKeyboardTaken(true)) << window.log();
            {
                UsersCopies copies(*this, "their clipboard");
                // Letters that run the menu's commands (New, Open, Save, Select All) where they arrive.
                const auto run = tool({verb, "quiet note, sandals"});
                EXPECT_NE(run.output.find(holder.report), std::string::npos) << run.output;
                EXPECT_EQ(run.status, 1);
                EXPECT_TRUE(window.saidStartingWith("(activated").empty()) << window.log();
                copies.expectUntouched();
            }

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

// Firefox's context menu holds no grab: the window's keys run its items (P pastes the clipboard).
// It is a popup menu's window of the browser's own. One browser for both ways in: it starts slowly.
TEST_F(InsertionBesideGrabs, NothingIsTypedOrPastedIntoFirefoxsContextMenu) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    SORVANO_REQUIRE_PROGRAM("firefox-esr");
    if (!test::toolBuilt("sorvano-desktop")) GTEST_SKIP() << "sorvano-desktop is not built";
    test::UserKeyboard user(desktop.display());
    ASSERT_TRUE(user.available()) << "the X server's own keyboard device";
    std::string text = "my notes ";
    test::FirefoxField firefox(desktop.display(), text);
    ASSERT_TRUE(firefox.ready()) << firefox.failure();
    const MenuWithoutGrab window{[&] { firefox.openContextMenu(); },
                                 [&](bool shown) { return firefox.waitForMenu(shown); },
                                 [&](const std::string& expected) { return firefox.waitForText(expected); },
                                 [&] { return "the text area holds " + firefox.text() + "\n" + firefox.failure(); }};
    for (const char* verb : {"type", "paste"}) expectNothingGoesIntoTheMenu(window, user, verb, text);
}

// A GTK 3 popover is drawn inside its window and holds no grab: only its application tells, over the
// accessibility bus, that the focus is in it. Space runs its first item, New, which empties the field.
TEST_F(InsertionBesideGrabs, NothingIsTypedOrPastedIntoAGtkPopover) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    if (!test::toolBuilt("sorvano-desktop")) GTEST_SKIP() << "sorvano-desktop is not built";
    // Announced on the display's root window, where our tool finds it as GTK does.
    test::AccessibilityBus bus(desktop.display());
    SORVANO_REQUIRE_ACCESSIBILITY_BUS(bus);
    test::UserKeyboard user(desktop.display());
    ASSERT_TRUE(user.available()) << "the X server's own keyboard device";
    std::string text = "my draft ";
    test::GtkMenuWindow popover(desktop.display(), {text, "--popover"}, bus.environment());
    ASSERT_TRUE(popover.ready()) << popover.log();
    ASSERT_TRUE(bus.waitForApplication(popover.pid())) << popover.log();
    int opened = 0;
    const MenuWithoutGrab window{
        [&] { user.tap(XK_F10); },
        [&](bool shown) {
            if (shown) ++opened;
            // Shown, and told over the bus, which GTK does a moment after it shows it: only from then
            // on can anyone know the keys would go to the popover.
            return test::pumpUntil(
                [&] {
                    return popover.said(shown ? "(menu shown)" : "(menu hidden)") == opened &&
                           AccessibleMenus(probe).focusInMenu(popover.pid()) == shown;
                },
                popover.progress());
        },
        [&](const std::string& expected) { return popover.waitForText(expected); }, [&] { return popover.log(); }};
    for (const char* verb : {"type", "paste"}) expectNothingGoesIntoTheMenu(window, user, verb, text);
    EXPECT_TRUE(popover.saidStartingWith("(activated").empty()) << popover.log();
}

// An application slow to say over the accessibility bus whether its focus is in a menu (a busy machine;
// here one stopped for a while) is asked again, not taken at once to show none, which would send the
// keys into its popover; only one that stays silent for the whole patience is.
TEST_F(InsertionBesideGrabs, AnApplicationSlowToSayWhetherAMenuIsOpenIsAskedAgain) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    test::AccessibilityBus bus(desktop.display());
    SORVANO_REQUIRE_ACCESSIBILITY_BUS(bus);
    test::UserKeyboard user(desktop.display());
    ASSERT_TRUE(user.available()) << "the X server's own keyboard device";
    test::GtkMenuWindow popover(desktop.display(), {"my draft", "--popover"}, bus.environment());
    ASSERT_TRUE(popover.ready()) << popover.log();
    ASSERT_TRUE(bus.waitForApplication(popover.pid())) << popover.log();
    user.tap(XK_F10);
    ASSERT_TRUE(test::pumpUntil([&] { return popover.said("(menu shown)") == 1; }, popover.progress()));
    const auto seen = [&] { return AccessibleMenus(probe).focusInMenu(popover.pid()) == true; };
    ASSERT_TRUE(test::pumpUntil(seen, popover.progress())) << "the popover is seen on the bus";

    ::kill(popover.pid(), SIGSTOP);
    {
        AccessibleMenus menus(probe);
        EXPECT_EQ(menus.focusInMenu(popover.pid()), std::nullopt) << "no answer is no answer yet";
        std::optional<bool> answer;
        while (!(answer = menus.focusInMenu(popover.pid()))) {}
        EXPECT_EQ(answer, false) << "silent for the whole patience";
    }
    ::kill(popover.pid(), SIGCONT);
    EXPECT_TRUE(test::pumpUntil(seen, popover.progress())) << "once it answers, the popover is seen again";
    user.tap(XK_Escape);
}

// Qt's completion list is a popup that holds the keyboard grabbed while it is open, and passes every
// key on to the field it completes: the text lands there whole, typed or pasted, whether the list was
// open before (the user typed "new ") or opens as the text goes in. Over the same field, Qt's context
// menu and a calendar, which hold the keyboard too and take the keys themselves, run nothing: Qt 5
// names its menus, which get no key at all; Qt 6 names neither, and both get the paste keys alone, and
// the reason says that nothing was pasted.
TEST_F(InsertionBesideGrabs, QtCompletionListsPassTheTextToTheirFieldAndQtsOtherPopupsRunNothing) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    if (!test::toolBuilt("sorvano-desktop")) GTEST_SKIP() << "sorvano-desktop is not built";
    test::UserKeyboard user(desktop.display());
    ASSERT_TRUE(user.available()) << "the X server's own keyboard device";
    const std::string rest = "york city weather today and tomorrow";
    for (const int qt : {5, 6}) {
        for (const char* verb : {"type", "paste"}) {
            SCOPED_TRACE("Qt " + std::to_string(qt) + ", " + verb + ", the list open before");
            test::QtCompletionField field(desktop.display(), qt);
            ASSERT_TRUE(field.ready()) << field.log();
            for (const char c : std::string("new ")) user.tap(c == ' ' ? XK_space : static_cast<KeySym>(c));
            ASSERT_TRUE(field.waitForPopup("list", true, 1)) << field.log();
            ASSERT_TRUE(waitUntilKeyboardTaken(true)) << "the list holds the keyboard";
            const auto run = tool({verb, rest});
            EXPECT_EQ(run.status, 0) << run.output;
            EXPECT_TRUE(field.waitForText("new " + rest)) << field.log();
        }
        {
            // Typed into a fresh field, its first letter opens the list, which its last words close.
            SCOPED_TRACE("Qt " + std::to_string(qt) + ", the list opening as the text is typed");
            test::QtCompletionField field(desktop.display(), qt);
            ASSERT_TRUE(field.ready()) << field.log();
            const auto run = tool({"type", "new " + rest});
            EXPECT_EQ(run.status, 0) << run.output;
            EXPECT_TRUE(field.waitForText("new " + rest)) << field.log();
            EXPECT_GE(field.said("(list shown)"), 1) << field.log();
        }
        struct Popup {
            const char* label;
            KeySym opens;
            const char* name;
            /// Named a menu to the server: refused before the user's clipboard is taken.
            bool named;
        };
        for (const Popup& popup : {Popup{"the field's context menu", XK_Menu, "menu", qt == 5},
                                   Popup{"a calendar that takes the keys", XK_F4, "calendar", false}}) {
            for (const char* verb : {"type", "paste"}) {
                SCOPED_TRACE("Qt " + std::to_string(qt) + ", " + verb + ", " + popup.label);
                test::QtCompletionField field(desktop.display(), qt, "my draft");
                ASSERT_TRUE(field.ready()) << field.log();
                UsersCopies copies(*this, "their clipboard");
                user.tap(popup.opens);
                ASSERT_TRUE(field.waitForPopup(popup.name, true, 1)) << field.log();
                ASSERT_TRUE(waitUntilKeyboardTaken(true)) << field.log();
                // Letters of the menu's access keys (Paste), digits and Return that pick a day.
                const auto run = tool({verb, "pasta 12\n"});
                const std::string report =
                    popup.named ? menuReport
                                : "\nnot inserted: a popup open in the window the text was meant for took the paste "
                                  "keys, and nothing was pasted\n";
                EXPECT_NE(run.output.find(report), std::string::npos) << run.output;
                EXPECT_EQ(run.status, 1);
                if (popup.named) copies.expectUntouched();
                EXPECT_TRUE(test::pumpUntil([&] { return test::clipboardData(desktop.display()) == "their clipboard"; }))
                    << "their clipboard is theirs again";
                user.tap(XK_Escape);
                ASSERT_TRUE(field.waitForPopup(popup.name, false, 1)) << field.log();
                // Qt hides the popup before it lets the keyboard go: a key in between goes to the
                // popup, which is gone, and is lost.
                ASSERT_TRUE(waitUntilKeyboardTaken(false)) << field.log();
                EXPECT_TRUE(field.saidStartingWith("(activated").empty()) << field.log();
                user.tap(XK_z);
                EXPECT_TRUE(field.waitForText("my draftz")) << field.log();
            }
        }
    }
}

}  // namespace
}  // namespace sorvano
