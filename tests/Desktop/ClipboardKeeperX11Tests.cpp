// What the user had in a selection comes back after a paste and stays once the program that pasted has
// gone, however it went: the keeper process serves it from the give-back on, or gives it back itself
// should the program end first. Someone's copy made since a paste is newer, and stays. Where a
// clipboard manager of the convention runs, it is handed the copy.

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <fstream>
#include <string>
#include <vector>

#include "Desktop/SelectionKeeper.hpp"
#include "Desktop/X11Clipboard.hpp"
#include "Spawn.hpp"
#include "TestDesktop.hpp"

// Xlib after Qt.
#include "ClipboardManager.hpp"
#include "TypingTargets.hpp"

namespace sorvano {
namespace {

const ClipboardContents usersCopy{{{"UTF8_STRING", "UTF8_STRING", 8, "the user's own words"},
                                   {"text/html", "text/html", 8, "<b>the user's own words</b>"}}};

/// The keepers running for the selection on the display.
std::vector<pid_t> keepersOf(const std::string& display, const std::string& selection) {
    std::vector<pid_t> found;
    const std::string wanted = std::string(keeper::program) + '\0' + "--display" + '\0' + display + '\0' +
                               "--selection" + '\0' + selection + '\0';
    DIR* processes = ::opendir("/proc");
    if (!processes) return found;
    while (const dirent* entry = ::readdir(processes)) {
        const pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        std::ifstream in("/proc/" + std::string(entry->d_name) + "/cmdline", std::ios::binary);
        const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto name = line.find(keeper::program);
        if (name != std::string::npos && line.compare(name, wanted.size(), wanted) == 0) found.push_back(pid);
    }
    ::closedir(processes);
    return found;
}

// The message a keeper gets: what it cannot read whole (its program ended while sending it, or sent
// something else) is no contents at all.
TEST(SelectionKeeper, TakesInOnlyAWholeMessage) {
    const KeptSelection kept{0x1400001, usersCopy};
    const std::string whole = encodeKeptSelection(kept);
    EXPECT_EQ(decodeKeptSelection(whole), kept);
    EXPECT_EQ(decodeKeptSelection(encodeKeptSelection({0x1400001, {}})), (KeptSelection{0x1400001, {}}));
    for (const size_t cut : {size_t{0}, size_t{4}, size_t{8}, whole.size() / 2, whole.size() - 1})
        EXPECT_EQ(decodeKeptSelection(whole.substr(0, cut)), std::nullopt) << cut;
    EXPECT_EQ(decodeKeptSelection(whole + "x"), std::nullopt);
    std::string badFormat = encodeKeptSelection({1, {{{"UTF8_STRING", "UTF8_STRING", 7, "x"}}}});
    EXPECT_EQ(decodeKeptSelection(badFormat), std::nullopt);
}

class ClipboardKeeper : public ::testing::Test {
protected:
    void SetUp() override {
        SORVANO_REQUIRE_DESKTOP(desktop);
        SORVANO_REQUIRE_PROGRAM("xclip");
    }
    std::optional<std::string> clipboard(const std::string& target = {}) const {
        return test::clipboardData(desktop.display(), target);
    }

    test::TestDesktop desktop;
    test::TempDir dir;
};

// The user's copy, saved as a paste takes the clipboard, is theirs again once the object that pasted
// has gone: given back before (served by the keeper from then on), or not yet (the keeper gives it
// back as the paste goes with the object). A copy made by someone since the paste stays.
TEST_F(ClipboardKeeper, TheUsersCopyOutlivesTheObjectThatPasted) {
    struct Row {
        const char* label;
        bool givenBack;
        bool copiedSince;
    };
    for (const Row& row : {Row{"given back, then gone", true, false}, Row{"gone before the give-back", false, false},
                           Row{"someone copied since the paste, then gone", false, true}}) {
        SCOPED_TRACE(row.label);
        pid_t since = -1;
        {
            X11Clipboard paste(desktop.display());
            paste.keepUntilGivenBack(usersCopy);
            ASSERT_TRUE(paste.writeText("dictated words"));
            ASSERT_EQ(clipboard(), "dictated words");
            if (row.givenBack) {
                ASSERT_TRUE(paste.write(usersCopy));
                EXPECT_FALSE(paste.holdsLastWrite()) << "the keeper holds it";
            }
            if (row.copiedSince) {
                since = test::ownClipboard(dir, desktop.display(), "copied since");
                ASSERT_TRUE(test::pumpUntil([&] { return !paste.holdsLastWrite(); }));
            }
        }
        if (row.copiedSince) {
            EXPECT_EQ(clipboard(), "copied since");
            EXPECT_TRUE(test::pumpUntil([&] { return keepersOf(desktop.display(), "CLIPBOARD").empty(); }))
                << "nothing left to give back";
            test::stopProcess(since);
            continue;
        }
        EXPECT_TRUE(test::pumpUntil([&] { return clipboard() == "the user's own words"; })) << clipboard().value_or("");
        EXPECT_EQ(clipboard("text/html"), "<b>the user's own words</b>");
    }
}

// The program that pasted killed outright while its paste holds the clipboard (the window it pasted
// into never asks for it): the keeper gives the user's copy back once the paste has gone with it.
TEST_F(ClipboardKeeper, AProgramKilledWhileItsPasteHoldsTheClipboardLeavesTheUsersCopy) {
    if (!test::toolBuilt("sorvano-desktop")) GTEST_SKIP() << "sorvano-desktop is not built";
    const pid_t copied = test::ownClipboard(dir, desktop.display(), "their clipboard");
    ASSERT_TRUE(test::pumpUntil([&] { return clipboard() == "their clipboard"; }));
    // A button in front: the paste keys paste nothing, and the tool waits for a fetch that never comes.
    test::GtkField window(desktop.display(), {"--button-first"});
    ASSERT_TRUE(window.ready()) << window.log();
    const pid_t tool = test::spawnProcess({test::toolPath("sorvano-desktop").string(), "paste", "dictated words"},
                                          {{"DISPLAY", desktop.display()}}, dir / "tool.log");
    ASSERT_GT(tool, 0);
    ASSERT_TRUE(test::pumpUntil([&] { return clipboard() == "dictated words"; })) << test::fileTail(dir / "tool.log");
    // The tool and its child, which does the work, at once.
    ::kill(-tool, SIGKILL);
    test::waitForExit(tool);
    EXPECT_TRUE(test::pumpUntil([&] { return clipboard() == "their clipboard"; })) << clipboard().value_or("");
    test::stopProcess(copied);
    EXPECT_EQ(clipboard(), "their clipboard") << "the program the user copied in has gone too";
}

// A clipboard manager of the convention is handed the user's copy as it is given back, and serves it
// from then on: no keeper of ours stays. While an application may still ask late for a paste given up
// on, which the manager would serve, the keeper serves the copy itself, and hands it over as it ends.
TEST_F(ClipboardKeeper, AClipboardManagerOfTheConventionIsHandedTheCopy) {
    SORVANO_REQUIRE_PROGRAM("xfsettingsd");
    test::ClipboardManager manager(desktop.display(), test::ClipboardManager::Kind::convention);
    ASSERT_TRUE(manager.ready()) << manager.log();
    for (const bool lateRequestPending : {false, true}) {
        SCOPED_TRACE(lateRequestPending ? "a paste given up on may still be asked for" : "nothing given up on");
        X11Clipboard paste(desktop.display());
        paste.keepUntilGivenBack(usersCopy);
        ASSERT_TRUE(paste.writeText("dictated words"));
        if (lateRequestPending) {
            // The paste went to a window of another client, which never reads its keys.
            Display* other = XOpenDisplay(desktop.display().c_str());
            ASSERT_NE(other, nullptr);
            const Window target = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 1, 1, 0, 0, 0);
            XSync(other, False);
            EXPECT_FALSE(paste.waitUntilFetched(target, std::chrono::milliseconds(0)));
            paste.abandonPaste(target);
            ASSERT_TRUE(paste.write(usersCopy));
            EXPECT_FALSE(manager.servesTheClipboard());
            EXPECT_EQ(keepersOf(desktop.display(), "CLIPBOARD").size(), 1u);
            for (const pid_t keeper : keepersOf(desktop.display(), "CLIPBOARD")) ::kill(keeper, SIGTERM);
            EXPECT_TRUE(test::pumpUntil([&] { return manager.servesTheClipboard(); })) << manager.log();
            XCloseDisplay(other);
        } else {
            ASSERT_TRUE(paste.write(usersCopy));
        }
        EXPECT_TRUE(test::pumpUntil([&] { return manager.servesTheClipboard(); })) << manager.log();
        EXPECT_TRUE(test::pumpUntil([&] { return keepersOf(desktop.display(), "CLIPBOARD").empty(); }));
        EXPECT_EQ(clipboard(), "the user's own words");
        EXPECT_EQ(clipboard("text/html"), "<b>the user's own words</b>");
    }
}

}  // namespace
}  // namespace sorvano
