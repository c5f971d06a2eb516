// Typing and pasting beside another program that has the whole keyboard grabbed (its open menu, a
// screen locker): every key posted meanwhile would go to that program, whatever window has the
// focus, where letters run a menu's mnemonics or fill a locker's password field. And beside a menu
// that takes the focused window's keys without a grab (Firefox's, a GTK 3 popover): the same.

#include <QTest>
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>
#include <regex>

#include "AccessibilityBus.hpp"
#include "DelayingProxy.hpp"
#include "DesktopTestEnvironment.hpp"
#include "Spawn.hpp"
#include "TestDesktop.hpp"

// Xlib after Qt.
#include <X11/keysym.h>

#include "Desktop/KeyboardGrab.hpp"
#include "Desktop/Accessibility/AccessibleFocus.hpp"
#include "Desktop/Accessibility/OpenMenus.hpp"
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
constexpr const char* untoldReport =
    "\nnot inserted: the window the text was meant for did not say in time, over the accessibility bus, whether a "
    "menu is open in it\n";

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
        return test::runServing(toolCommand(arguments), toolEnvironment());
    }
    /// The tool's run beside `bus`, which holds the accessibility bus's messages for longer than keys
    /// wait for an answer, until the tool has said whether it inserted: then the bus lets go. (As the
    /// tool ends, its toolkit connects to that bus for its own accessibility, and waits for the
    /// handshake however long it takes.)
    test::ServedRun toolBesideAHeldBus(const std::vector<std::string>& arguments, test::DelayingProxy& bus) {
        bus.setDelay(2 * AccessibleFocus::answerLimit);
        test::ServedRun run;
        const test::TempDir out;
        const pid_t pid = test::spawnProcess(toolCommand(arguments), toolEnvironment(), out / "output");
        if (pid < 0) return run;
        const auto progress = test::Progress().process(pid).file(out / "output");
        test::pumpUntil([&] { return test::fileTail(out / "output").find("inserted") != std::string::npos; },
                        progress);
        bus.setDelay(std::chrono::milliseconds(0));
        run.status = test::waitForExitOrKill(pid, progress).value_or(-1);
        run.output = test::fileTail(out / "output");
        return run;
    }
    std::vector<std::string> toolCommand(const std::vector<std::string>& arguments) const {
        std::vector<std::string> argv{test::toolPath("sorvano-desktop").string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return argv;
    }
    test::EnvironmentOverrides toolEnvironment() const {
        test::EnvironmentOverrides environment = toolBus;
        environment.emplace_back("DISPLAY", desktop.display());
        return environment;
    }

    /// Whether the focus of process `pid`'s application is in a menu, as the accessibility bus tells.
    std::optional<bool> focusInMenu(pid_t pid) {
        return AccessibleFocus::shared(desktop.display())
            ->focusInMenu(pid, true, std::chrono::steady_clock::now() + AccessibleFocus::answerLimit);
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

    /// Starts a GTK 3 window with `text` in its field and a menu button's popover beside it, seen on an
    /// accessibility bus of its own, announced on the display's root window (where our tool finds it as
    /// GTK does). Skips the test where there is no such bus.
    void startPopoverWindow(const std::string& text) {
        bus = std::make_unique<test::AccessibilityBus>(desktop.display());
        SORVANO_REQUIRE_ACCESSIBILITY_BUS(*bus);
        popover = std::make_unique<test::GtkMenuWindow>(desktop.display(), std::vector<std::string>{text, "--popover"},
                                                        bus->environment());
        ASSERT_TRUE(popover->ready()) << popover->log();
        ASSERT_TRUE(bus->waitForApplication(popover->pid())) << popover->log();
    }
    /// The popover, opened with F10. It is shown once GTK has told of it over the accessibility bus
    /// too, a moment after it drew it: only from then on can anyone know the keys would go to it.
    MenuWithoutGrab popoverMenu(test::UserKeyboard& user) {
        auto opened = std::make_shared<int>(0);
        test::GtkMenuWindow& window = *popover;
        return {[&user] { user.tap(XK_F10); },
                [this, &window, opened](bool shown) {
                    if (shown) ++*opened;
                    return test::pumpUntil(
                        [&] {
                            return window.said(shown ? "(menu shown)" : "(menu hidden)") == *opened &&
                                   focusInMenu(window.pid()) == shown;
                        },
                        window.progress());
                },
                [&window](const std::string& expected) { return window.waitForText(expected); },
                [&window] { return window.log(); }};
    }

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

    /// Typed and pasted, a text goes nowhere: the tool (`run`) says why, and the user's selections are
    /// as they were.
    void expectNothingInserted(const char* report,
                               const std::function<test::ServedRun(const std::vector<std::string>&)>& run) {
        for (const char* verb : {"type", "paste"}) {
            SCOPED_TRACE(verb);
            UsersCopies copies(*this, "CLIPX");
            const auto ran = run({verb, "please note this"});
            EXPECT_NE(ran.output.find(report), std::string::npos) << ran.output;
            EXPECT_EQ(ran.status, 1);
            copies.expectUntouched();
        }
    }

    test::TestDesktop desktop;
    test::TempDir dir;
    /// Where the tool finds the accessibility bus, where not as announced on the display.
    test::EnvironmentOverrides toolBus;
    /// A window with a popover, and the accessibility bus it is seen on (startPopoverWindow).
    std::unique_ptr<test::AccessibilityBus> bus;
    std::unique_ptr<test::GtkMenuWindow> popover;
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
    test::UserKeyboard user(desktop.display());
    ASSERT_TRUE(user.available()) << "the X server's own keyboard device";
    std::string text = "my draft ";
    ASSERT_NO_FATAL_FAILURE(startPopoverWindow(text));
    if (IsSkipped()) return;
    const MenuWithoutGrab window = popoverMenu(user);
    for (const char* verb : {"type", "paste"}) expectNothingGoesIntoTheMenu(window, user, verb, text);
    EXPECT_TRUE(popover->saidStartingWith("(activated").empty()) << popover->log();
}

// A slow accessibility bus (a busy machine's; here a proxy that holds every message a while) delays the
// keys and never sends them into the popover it is slow to tell of: typed or pasted, nothing goes into
// it, and once it has closed the next text lands, however late the answers come. A bus slower than
// keys wait for its answer leaves the text uninserted, with the reason, and the user's selections as
// they were.
TEST_F(InsertionBesideGrabs, ASlowAccessibilityBusDelaysTheKeysAndNeverSendsThemIntoAPopover) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    if (!test::toolBuilt("sorvano-desktop")) GTEST_SKIP() << "sorvano-desktop is not built";
    test::UserKeyboard user(desktop.display());
    ASSERT_TRUE(user.available()) << "the X server's own keyboard device";
    std::string text = "my draft ";
    ASSERT_NO_FATAL_FAILURE(startPopoverWindow(text));
    if (IsSkipped()) return;
    {
        // A question beside the popover (a dozen calls, and the connection's handshake) takes about a
        // second through it, where a healthy bus answers in milliseconds.
        test::DelayingProxy slow(bus->busAddress(), std::chrono::milliseconds(25));
        ASSERT_TRUE(slow.available()) << slow.unavailableReason();
        toolBus = {{"AT_SPI_BUS_ADDRESS", slow.address()}};
        const MenuWithoutGrab window = popoverMenu(user);
        for (const char* verb : {"type", "paste"}) expectNothingGoesIntoTheMenu(window, user, verb, text);
        EXPECT_TRUE(popover->saidStartingWith("(activated").empty()) << popover->log();
    }
    test::DelayingProxy held(bus->busAddress(), std::chrono::milliseconds(0));
    ASSERT_TRUE(held.available()) << held.unavailableReason();
    toolBus = {{"AT_SPI_BUS_ADDRESS", held.address()}};
    expectNothingInserted(untoldReport, [&](const auto& arguments) { return toolBesideAHeldBus(arguments, held); });
    // What the user types next lands right after the field's text: nothing came before it.
    user.tap(XK_z);
    EXPECT_TRUE(popover->waitForText(text + "z")) << popover->log();
}

// An application stopped for a while (as a busy machine leaves it) says nothing of its popover, over a
// bus that answers at once: that is no answer, never a "no". Keys posted meanwhile would wait in the X
// server and run the popover's items once it goes on; none are sent.
TEST_F(InsertionBesideGrabs, NothingGoesToAnApplicationThatCannotSayWhetherItsPopoverIsOpen) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    if (!test::toolBuilt("sorvano-desktop")) GTEST_SKIP() << "sorvano-desktop is not built";
    test::UserKeyboard user(desktop.display());
    ASSERT_TRUE(user.available()) << "the X server's own keyboard device";
    const std::string text = "my draft ";
    ASSERT_NO_FATAL_FAILURE(startPopoverWindow(text));
    if (IsSkipped()) return;
    const MenuWithoutGrab window = popoverMenu(user);
    window.open();
    ASSERT_TRUE(window.waitForMenu(true)) << popover->log();

    ::kill(popover->pid(), SIGSTOP);
    expectNothingInserted(untoldReport, [&](const auto& arguments) { return tool(arguments); });
    ::kill(popover->pid(), SIGCONT);
    user.tap(XK_Escape);
    ASSERT_TRUE(window.waitForMenu(false)) << popover->log();
    user.tap(XK_z);
    EXPECT_TRUE(popover->waitForText(text + "z")) << popover->log();
    EXPECT_TRUE(popover->saidStartingWith("(activated").empty()) << popover->log();
}

// A click while a text is typed, as a user's among the keys would come (the window clicks itself
// through the X server once the 30th character has come to it), opening a menu or only moving the
// field's caret: the typing hears the click in the server's order with its keys, and stops before its
// next run. The rest is not typed, no item runs, and the tool says how much arrived, which the field
// holds exactly, whether or not its application announces the menu on the accessibility bus in time.
TEST_F(InsertionBesideGrabs, AMenuAClickOpensWhileATextIsTypedGetsNoneOfItsKeys) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    if (!test::toolBuilt("sorvano-desktop")) GTEST_SKIP() << "sorvano-desktop is not built";
    bus = std::make_unique<test::AccessibilityBus>(desktop.display());
    SORVANO_REQUIRE_ACCESSIBILITY_BUS(*bus);
    // Spaces run a menu's item under the cursor, letters its access keys (Insert Emoji, Select All,
    // Undo). Long enough to be typed still as the window reads its 30th character: typed as fast as
    // the server takes keys, the rest would be waiting for the window as the menu opens.
    std::string text;
    for (int i = 0; i < 4; ++i)
        text += "please keep these notes, then send every page to the editor; we agree the meeting ends at seven "
                "and everyone leaves early ";
    const std::string draft = "my draft ";
    const std::string openAfter = "--open-after=30";
    auto qtOnTheBus = bus->environment();
    qtOnTheBus.emplace_back("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    struct Click {
        const char* label;
        /// The window, and whether it is ready for keys.
        std::function<std::pair<std::unique_ptr<test::ScriptedField>, bool>()> open;
        /// How many characters arrive at least.
        size_t arrive;
        /// The click opens a menu.
        bool menu = true;
    };
    const auto gtk = [&](std::vector<std::string> arguments) {
        return [&, arguments] {
            auto window = std::make_unique<test::GtkMenuWindow>(desktop.display(), arguments, bus->environment());
            const bool ready = window->ready();
            return std::pair<std::unique_ptr<test::ScriptedField>, bool>(std::move(window), ready);
        };
    };
    // Qt reads the keys, and answers a ping among them, before its field takes them in.
    const auto qt6 = [&] {
        auto window = std::make_unique<test::QtCompletionField>(desktop.display(), 6, draft, "", std::vector{openAfter},
                                                                qtOnTheBus);
        const bool ready = window->ready();
        return std::pair<std::unique_ptr<test::ScriptedField>, bool>(std::move(window), ready);
    };
    // GTK takes the click after the keys it read before it: the run the click came in arrives whole.
    // Qt may hand the click on ahead of keys it has read, which its menu then gets (and runs nothing
    // with): the runs before the click's arrive whole.
    const std::vector<Click> clicks{
        {"a GTK 3 menu button's popover", gtk({draft, "--popover", openAfter}), 40},
        {"a GtkEntry's context menu", gtk({draft, openAfter}), 40},
        {"a Qt 6 QLineEdit's context menu", qt6, 20},
        {"a plain click in a GtkEntry, where its caret goes", gtk({draft, "--click-after=30"}), 40, false},
    };
    const std::regex arrived(R"(\(the keys of (\d+) of (\d+) characters were sent\))");
    for (const Click& click : clicks) {
        SCOPED_TRACE(click.label);
        const auto [opened, ready] = click.open();
        test::ScriptedField& window = *opened;
        ASSERT_TRUE(ready) << window.log();
        ASSERT_TRUE(bus->waitForApplication(window.pid())) << window.log();

        const auto run = tool({"type", text});
        SCOPED_TRACE(run.output);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.output.find("not inserted: the user clicked while the text was typed"), std::string::npos);
        std::smatch counts;
        const bool counted = std::regex_search(run.output, counts, arrived);
        EXPECT_TRUE(counted);
        const size_t arrivedCharacters = counted ? std::stoul(counts[1]) : text.size();
        EXPECT_GE(arrivedCharacters, click.arrive);
        EXPECT_LT(arrivedCharacters, text.size());
        if (counted) EXPECT_EQ(std::stoul(counts[2]), text.size());
        EXPECT_EQ(window.said("(menu shown)") >= 1, click.menu) << window.log();
        EXPECT_TRUE(window.saidStartingWith("(activated").empty()) << window.log();
        EXPECT_TRUE(window.waitForText(draft + text.substr(0, arrivedCharacters))) << window.log();
    }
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
