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
    /// The paste tool pastes "dictated words" while the page's processes stand still; they go on once
    /// it has said not inserted and the user's copy is back. The user pastes, then types a letter: while
    /// the page still stands still, or once it has caught up (its late request refused, or served).
    /// The page handles the keys in turn: the field ends with the user's copy, once, and the letter.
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
        for (const bool whileBusy : {true, false}) {
            SCOPED_TRACE(whileBusy ? "the user pastes while the page is busy" : "the user pastes once it caught up");
            const std::string before = firefox.text();
            const auto pages = pageProcesses(firefox.pid());
            ASSERT_FALSE(pages.empty()) << "no page process of the browser's";
            for (const pid_t page : pages) ::kill(page, SIGSTOP);
            const auto said =
                test::runServing({test::toolPath("sorvano-desktop").string(), "paste", "dictated words"}, environment);
            EXPECT_NE(said.output.find("not inserted: the focused application did not take the pasted text"),
                      std::string::npos)
                << said.output;
            EXPECT_TRUE(test::pumpUntil([&] { return test::clipboardData(desktop.display()) == secret; }));
            // A letter of each row's own ends what the user types.
            const KeySym letter = whileBusy ? XK_x : XK_z;
            const std::string typed = whileBusy ? "x" : "z";
            const auto usersPaste = [&] {
                user.press(XK_Control_L);
                user.tap(XK_v);
                user.release(XK_Control_L);
                user.tap(letter);
            };
            if (whileBusy) usersPaste();
            for (const pid_t page : pages) ::kill(page, SIGCONT);
            if (!whileBusy) {
                // The browser asks for the late paste: refused, or the field shows what it got.
                EXPECT_TRUE(test::pumpUntil([&] { return lateRequestRefused() || firefox.text() != before; },
                                            firefox.progress()))
                    << firefox.text();
                usersPaste();
            }
            EXPECT_TRUE(test::pumpUntil([&] { return firefox.text().ends_with(typed); }, firefox.progress()))
                << firefox.text();
            EXPECT_EQ(firefox.text(), before + secret + typed);
        }
        test::stopProcess(copier);
    }

    /// Whether a request of a paste given up on has been refused since the last one served.
    bool lateRequestRefused() {
        Display* display = x11::openDisplay(desktop.display());
        if (!display) return false;
        const auto records = GivenUpPastes(display, XInternAtom(display, "CLIPBOARD", False)).read();
        x11::closeDisplay(display);
        return std::any_of(records.begin(), records.end(),
                           [](const auto& entry) { return !entry.second.refusedTargets.empty(); });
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
