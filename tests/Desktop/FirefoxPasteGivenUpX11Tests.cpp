// A Firefox page busy when the paste keys come (a heavy web application, a loaded machine): the
// browser's main process reads the keys and answers pings at once, while the page's process holds
// them, and asks for the paste once the page has handled them, long after the paste was given up on
// and the user's copy given back. That late request gets nothing, with the browser on the
// accessibility bus or off it, while the keeper of the paste tool, which has ended, serves the copy;
// the user's own paste afterwards gets the copy.

#include <QTest>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "AccessibilityBus.hpp"
#include "Desktop/Insertion/GivenUpPastes.hpp"
#include "Desktop/X11Connection.hpp"
#include "DesktopTestEnvironment.hpp"
#include "TestDesktop.hpp"

#include "ClipboardManager.hpp"
#include "FirefoxField.hpp"
#include "UserKeyboard.hpp"

#include <X11/keysym.h>

namespace sorvano {
namespace {

namespace fs = std::filesystem;

/// The processes of the browser's pages (content processes of the tab kind), in its process group.
std::vector<pid_t> pageProcesses(pid_t browser) {
    std::vector<pid_t> pages;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        if (pid == browser || ::getpgid(pid) != browser) continue;
        // Its arguments, parted by spaces or by NULs (the browser's fork server writes them as one).
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::string command;
        for (std::string argument; std::getline(in, argument, '\0');) command += argument + " ";
        if (command.find(" -contentproc ") != std::string::npos && command.ends_with(" tab "))
            pages.push_back(pid);
    }
    return pages;
}

class FirefoxPasteGivenUp : public ::testing::Test {
protected:
    /// The paste tool pastes "dictated words" (once, or twice in a row) while the page's processes
    /// stand still; they go on once it has said not inserted and the user's copy is back. The user
    /// pastes, then types a letter: while the page still stands still, or once it has caught up (its
    /// late requests refused, or served), with a key pressed before it goes on or not. The page
    /// handles the keys in turn: the field ends with the user's copy, once, and the letter.
    void pageCatchesUpLate(const test::AccessibilityBus* bus) {
        if (!test::toolBuilt("sorvano-desktop")) GTEST_SKIP() << "sorvano-desktop is not built";
        test::UserKeyboard user(desktop.display());
        ASSERT_TRUE(user.available()) << "the X server's own keyboard device";
        test::FirefoxField firefox(desktop.display(), test::FirefoxField::Options{.text = "typed before ", .bus = bus});
        ASSERT_TRUE(firefox.ready()) << firefox.failure();
        const std::string secret = "USER-CLIPBOARD-SECRET";
        const pid_t copier = test::ownClipboard(dir, desktop.display(), secret);
        ASSERT_EQ(test::clipboardData(desktop.display()), secret);
        test::EnvironmentOverrides environment{{"DISPLAY", desktop.display()}};
        if (bus)
            for (const auto& entry : bus->environment()) environment.push_back(entry);
        struct Row {
            const char* label;
            bool whileBusy;
            int pastesGivenUp;
            /// The user presses a key (Shift, which does nothing alone) before the page goes on.
            bool handBefore;
            /// A letter of the row's own ends what the user types.
            KeySym letter;
            const char* typed;
        };
        const std::vector<Row> rows{
            {"the user pastes while the page is busy", true, 1, false, XK_x, "x"},
            {"the user pastes once it caught up", false, 1, false, XK_z, "z"},
            {"two pastes given up on, a key pressed before the page goes on", false, 2, true, XK_y, "y"},
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(row.label);
            const std::string before = firefox.text();
            const auto pages = pageProcesses(firefox.pid());
            ASSERT_FALSE(pages.empty()) << "no page process of the browser's";
            for (const pid_t page : pages) ::kill(page, SIGSTOP);
            for (int paste = 0; paste < row.pastesGivenUp; ++paste) {
                const auto said = test::runServing(
                    {test::toolPath("sorvano-desktop").string(), "paste", "dictated words"}, environment);
                EXPECT_NE(said.output.find("not inserted: the focused application did not take the pasted text"),
                          std::string::npos)
                    << said.output;
                EXPECT_TRUE(test::pumpUntil([&] { return test::clipboardData(desktop.display()) == secret; }));
            }
            const auto usersPaste = [&] {
                user.press(XK_Control_L);
                user.tap(XK_v);
                user.release(XK_Control_L);
                user.tap(row.letter);
            };
            if (row.handBefore) user.tap(XK_Shift_L);
            if (row.whileBusy) usersPaste();
            for (const pid_t page : pages) ::kill(page, SIGCONT);
            if (!row.whileBusy) {
                // The browser asks for the late pastes: refused, or the field shows what it got.
                EXPECT_TRUE(test::pumpUntil([&] { return lateRequestsRefused() || firefox.text() != before; },
                                            firefox.progress()))
                    << firefox.text();
                usersPaste();
            }
            EXPECT_TRUE(test::pumpUntil([&] { return firefox.text().ends_with(row.typed); }, firefox.progress()))
                << firefox.text();
            EXPECT_EQ(firefox.text(), before + secret + row.typed);
        }
        test::stopProcess(copier);
    }

    /// Whether a paste has been refused in the place of each paste given up on.
    bool lateRequestsRefused() {
        Display* display = x11::openDisplay(desktop.display());
        if (!display) return false;
        const auto records = GivenUpPastes(display, XInternAtom(display, "CLIPBOARD", False)).read();
        x11::closeDisplay(display);
        return !records.empty() && std::none_of(records.begin(), records.end(), [](const auto& entry) {
            return entry.second.unclaimedPastes > 0;
        });
    }

    test::TestDesktop desktop;
    test::TempDir dir;
};

TEST_F(FirefoxPasteGivenUp, ALatePasteOfABusyPageGetsNothing) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    SORVANO_REQUIRE_PROGRAM("firefox-esr");
    SORVANO_REQUIRE_PROGRAM("xclip");
    pageCatchesUpLate(nullptr);
}

TEST_F(FirefoxPasteGivenUp, ALatePasteOfABusyPageOnTheAccessibilityBusGetsNothing) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    SORVANO_REQUIRE_PROGRAM("firefox-esr");
    SORVANO_REQUIRE_PROGRAM("xclip");
    test::AccessibilityBus bus(desktop.display());
    SORVANO_REQUIRE_ACCESSIBILITY_BUS(bus);
    pageCatchesUpLate(&bus);
}

}  // namespace
}  // namespace sorvano
