// What the user had in a selection comes back after a paste and stays once the program that pasted has
// gone, however it went: the keeper process serves it from the give-back on, or gives it back itself
// should the program end first. Someone's copy made since a paste is newer, and stays. Where a
// clipboard manager of the convention runs, it is handed the copy.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Desktop/Insertion/GivenUpPastes.hpp"
#include "Desktop/Insertion/SelectionKeeper.hpp"
#include "Desktop/Insertion/X11Clipboard.hpp"
#include "Desktop/X11Properties.hpp"
#include "Spawn.hpp"
#include "TestDesktop.hpp"

// Xlib after Qt.
#include "ClipboardManager.hpp"
#include "ClipboardRequestor.hpp"
#include "HeldAtWrite.hpp"
#include "TypingTargets.hpp"
#include "UserKeyboard.hpp"

#include <X11/keysym.h>

namespace sorvano {
namespace {

const ClipboardContents usersCopy{{{"UTF8_STRING", "UTF8_STRING", 8, "the user's own words"},
                                   {"text/html", "text/html", 8, "<b>the user's own words</b>"}}};

using test::keepersOf;
using test::processFile;
using test::stateOf;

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
    /// The keeper of the clipboard started since `before` (the keepers running then); -1 when none
    /// came.
    pid_t keeperStartedSince(const std::vector<pid_t>& before) const {
        pid_t started = -1;
        test::pumpUntil([&] {
            for (const pid_t pid : keepersOf(desktop.display(), "CLIPBOARD"))
                if (std::ranges::find(before, pid) == before.end()) started = pid;
            return started > 0;
        });
        return started;
    }
    /// Has `paste` keep the user's copy until it gives it back: the keeper's pid, -1 when none came.
    pid_t keepTheUsersCopy(X11Clipboard& paste) const {
        const auto before = keepersOf(desktop.display(), "CLIPBOARD");
        paste.keepUntilGivenBack(usersCopy);
        return keeperStartedSince(before);
    }

    test::TestDesktop desktop;
    test::TempDir dir;
};

/// Whether a process not of this one's children has ended (a keeper: its parent reaps it).
bool ended(pid_t pid) {
    const auto state = stateOf(pid);
    return !state || state->state == 'Z';
}

/// The descriptor a keeper's main thread writes to as it hands a take of the selection to its
/// clipboard's thread: the write end of the one pipe it has. -1 when there is none.
int takeHandOff(pid_t keeper) {
    const std::filesystem::path fds = "/proc/" + std::to_string(keeper) + "/fd";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
        std::error_code unreadable;
        if (!std::filesystem::read_symlink(entry.path(), unreadable).string().starts_with("pipe:")) continue;
        const std::string fd = entry.path().filename().string();
        std::istringstream info(processFile(keeper, ("fdinfo/" + fd).c_str()));
        for (std::string field, value; info >> field >> value;)
            if (field == "flags:" && (std::stoi(value, nullptr, 8) & O_ACCMODE) == O_WRONLY) return std::stoi(fd);
    }
    return -1;
}

// The application a paste was given up on asks for the refused paste's next format just as the user's
// copy is given back: the request comes to the object that pasted while it waits for its keeper to
// take the clipboard over (the keeper held as it is about to), and is read only once the keeper has.
// It gets nothing, and counts in the record of pastes given up on with that paste's first request, as
// whoever serves the clipboard next reads it: an application that asks for each format in turn is
// seen to have asked for all it would.
TEST_F(ClipboardKeeper, ARequestReadOnceTheKeeperTookTheClipboardOverCountsWithThePastesOthers) {
    test::disownSelection(desktop.display());
    test::ClipboardRequestor target(desktop.display());
    X11Clipboard paste(desktop.display());
    const pid_t keeper = keepTheUsersCopy(paste);
    ASSERT_GT(keeper, 0);
    ASSERT_TRUE(paste.writeText("dictated words"));
    const Time keys = target.now();
    EXPECT_FALSE(paste.waitUntilFetched(target.window(), std::chrono::milliseconds(0)));
    paste.abandonPaste(target.window());
    EXPECT_EQ(target.convert("UTF8_STRING", keys), std::nullopt) << "the late paste's first request";

    int handOff = -1;
    ASSERT_TRUE(test::pumpUntil([&] { return (handOff = takeHandOff(keeper)) >= 0; }, test::Progress().process(keeper)));
    std::optional<test::HeldAtWrite> take(std::in_place, keeper, handOff);
    if (!take->traced()) GTEST_SKIP() << "this process may not trace the keeper";
    auto given = std::async(std::launch::async, [&] { return paste.write(usersCopy); });
    ASSERT_TRUE(test::pumpUntil([&] { return take->reached(); }, test::Progress().process(keeper)));
    target.ask("STRING", keys);
    take.reset();
    EXPECT_TRUE(given.get());
    EXPECT_EQ(target.answerTo("STRING"), std::nullopt) << "the late paste's next format";

    Display* display = XOpenDisplay(desktop.display().c_str());
    ASSERT_NE(display, nullptr);
    const auto records = GivenUpPastes(display, XInternAtom(display, "CLIPBOARD", False)).read();
    const std::set<Atom> asked{XInternAtom(display, "UTF8_STRING", False), XA_STRING};
    XCloseDisplay(display);
    ASSERT_EQ(records.size(), 1u);
    const auto& requests = records.begin()->second.lateRequests;
    ASSERT_EQ(requests.size(), 1u) << encodeGivenUpPastes(records);
    EXPECT_EQ(requests.begin()->first, keys);
    EXPECT_EQ(requests.begin()->second, asked) << encodeGivenUpPastes(records);
    EXPECT_EQ(clipboard(), "the user's own words");
}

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

// A keeper slow to answer the give-back (the machine's load holds it up past the object's wait) races
// the object that pasted, which then serves the copy itself: one of the two serves it whatever the
// order, the keeper once it has taken it, and the copy outlives the object. A copy someone makes
// while the keeper is held up stays: the late keeper ends without taking the clipboard.
TEST_F(ClipboardKeeper, AKeeperThatAnswersLateLeavesTheCopyWithOneOfTheTwo) {
    enum class Late {
        /// Held as it answers, the clipboard taken: its other thread serves it meanwhile.
        heldAtItsAnswer,
        /// Stopped before it reads the take, and let go on once the object has gone.
        stoppedBeforeItsTake,
    };
    struct Row {
        const char* label;
        Late late;
        bool copiedMeanwhile = false;
    };
    for (const Row& row : {Row{"took the clipboard, answers past the object's wait", Late::heldAtItsAnswer},
                           Row{"stopped before its take", Late::stoppedBeforeItsTake},
                           Row{"stopped before its take, someone copied meanwhile", Late::stoppedBeforeItsTake, true}}) {
        SCOPED_TRACE(row.label);
        std::optional<test::HeldAtWrite> answer;
        pid_t keeper = -1, since = -1;
        {
            X11Clipboard paste(desktop.display());
            keeper = keepTheUsersCopy(paste);
            ASSERT_GT(keeper, 0);
            ASSERT_TRUE(paste.writeText("dictated words"));
            if (row.late == Late::heldAtItsAnswer) {
                answer.emplace(keeper, STDIN_FILENO);
                if (!answer->traced()) GTEST_SKIP() << "this process may not trace the keeper";
                auto given = std::async(std::launch::async, [&] { return paste.write(usersCopy); });
                ASSERT_TRUE(test::pumpUntil([&] { return answer->reached(); }, test::Progress().process(keeper)));
                // Whatever the object makes of the silence, it does not serve the copy beside the keeper,
                // and knows the keeper took it.
                EXPECT_TRUE(given.get()) << "given back: the keeper holds the copy";
                EXPECT_FALSE(paste.holdsLastWrite());
            } else {
                ::kill(keeper, SIGSTOP);
                EXPECT_TRUE(paste.write(usersCopy));
                EXPECT_EQ(clipboard(), "the user's own words") << "served by the object meanwhile";
                if (row.copiedMeanwhile) since = test::ownClipboard(dir, desktop.display(), "copied since");
            }
        }
        if (answer) {
            EXPECT_TRUE(test::pumpUntil([&] { return clipboard() == "the user's own words"; }))
                << "served by the keeper before its answer is out: " << clipboard().value_or("(nobody)");
            answer.reset();
        } else {
            ::kill(keeper, SIGCONT);
        }
        if (row.copiedMeanwhile) {
            EXPECT_TRUE(test::pumpUntil([&] { return keepersOf(desktop.display(), "CLIPBOARD").empty(); }))
                << "the late keeper ends";
            EXPECT_EQ(clipboard(), "copied since");
            test::stopProcess(since);
            continue;
        }
        EXPECT_TRUE(test::pumpUntil([&] { return clipboard() == "the user's own words"; })) << clipboard().value_or("");
        EXPECT_EQ(clipboard("text/html"), "<b>the user's own words</b>");
        EXPECT_EQ(keepersOf(desktop.display(), "CLIPBOARD"), std::vector<pid_t>{keeper}) << "the keeper serves it";
    }
}

/// The processes of the keeper's name this process started, by state ('Z' a zombie).
std::vector<char> startedKeepers() {
    std::vector<char> states;
    DIR* processes = ::opendir("/proc");
    if (!processes) return states;
    while (const dirent* entry = ::readdir(processes)) {
        const pid_t pid = std::atoi(entry->d_name);
        const auto state = pid > 0 ? stateOf(pid) : std::nullopt;
        if (!state || state->parent != ::getpid()) continue;
        std::string name = processFile(pid, "comm");
        if (!name.empty()) name.pop_back();  // its newline
        // The kernel keeps the first 15 bytes of the name.
        if (!name.empty() && std::string(keeper::program).starts_with(name)) states.push_back(state->state);
    }
    ::closedir(processes);
    return states;
}

/// This process works in `folder` for as long as the object lives, as a program started there does.
class WorkingIn {
public:
    explicit WorkingIn(const std::filesystem::path& folder) : before_(std::filesystem::current_path()) {
        std::filesystem::current_path(folder);
    }
    ~WorkingIn() { std::filesystem::current_path(before_); }

private:
    std::filesystem::path before_;
};

// The keeper outlives the program that pasted, for hours maybe: it holds nothing of that program's
// (the folder it runs in, which the user may want to unmount; a zombie the program would carry).
TEST_F(ClipboardKeeper, AKeeperHoldsNothingOfTheProgramThatStartedIt) {
    X11Clipboard paste(desktop.display());
    const auto before = keepersOf(desktop.display(), "CLIPBOARD");
    {
        WorkingIn stick(dir.path());
        paste.keepUntilGivenBack(usersCopy);
    }
    const pid_t keeper = keeperStartedSince(before);
    ASSERT_GT(keeper, 0);
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(keeper) + "/cwd"), "/");
    // The process started starts the keeper and ends.
    ASSERT_TRUE(test::pumpUntil([&] { return std::ranges::count_if(startedKeepers(), [](char s) { return s != 'Z'; }) == 0; }));
    EXPECT_TRUE(startedKeepers().empty()) << "a zombie is left";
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

// The program that pasted ends without giving back, and the user copies something at that very moment,
// as the keeper has found the clipboard free and is about to take it (held there): the user's new
// copy stays, the keeper ends. Its program's paste had taken the clipboard, and the keeper would give
// back as of the paste's time, which the copy came after; or it had not, and there is nothing to give
// back.
TEST_F(ClipboardKeeper, ACopyMadeAsTheProgramThatPastedEndsStays) {
    for (const bool pasted : {true, false}) {
        SCOPED_TRACE(pasted ? "the paste had taken the clipboard" : "the program ended before its paste");
        test::disownSelection(desktop.display());
        auto paste = std::make_unique<X11Clipboard>(desktop.display());
        const pid_t keeper = keepTheUsersCopy(*paste);
        ASSERT_GT(keeper, 0);
        if (pasted) ASSERT_TRUE(paste->writeText("dictated words"));
        int handOff = -1;
        ASSERT_TRUE(test::pumpUntil([&] { return (handOff = takeHandOff(keeper)) >= 0; }, test::Progress().process(keeper)));
        std::optional<test::HeldAtWrite> take(std::in_place, keeper, handOff);
        if (!take->traced()) GTEST_SKIP() << "this process may not trace the keeper";
        paste.reset();
        ASSERT_TRUE(test::pumpUntil([&] { return take->reached() || ended(keeper); }, test::Progress().process(keeper)));
        const pid_t since = test::ownClipboard(dir, desktop.display(), "copied since");
        ASSERT_EQ(clipboard(), "copied since");
        take.reset();
        EXPECT_TRUE(test::pumpUntil([&] { return ended(keeper) || clipboard() != "copied since"; }));
        EXPECT_EQ(clipboard(), "copied since");
        EXPECT_TRUE(ended(keeper)) << "nothing left to give back";
        test::stopProcess(since);
    }
}

// Ended (SIGTERM, as at the end of the session) while the clipboard manager never answers the
// hand-over and another program keeps reading the clipboard, the keeper ends all the same: only the
// manager's own fetching keeps a hand-over going, and an ended keeper waits for nothing long.
TEST_F(ClipboardKeeper, AnEndedKeeperGoesBesideAManagerThatNeverAnswersWhileTheClipboardIsRead) {
    SORVANO_REQUIRE_PROGRAM("xfsettingsd");
    test::ClipboardManager manager(desktop.display(), test::ClipboardManager::Kind::convention);
    ASSERT_TRUE(manager.ready()) << manager.log();
    // Held still: it owns CLIPBOARD_MANAGER and answers nothing. Held where its main loop waits, not
    // stopped anywhere: as it starts it may have the server to itself a moment, and stopped there it
    // would keep every other client, the test's own included, waiting for good.
    auto still = std::make_unique<test::HeldAtItsWait>(manager.pid());
    ASSERT_TRUE(still->held()) << still->failure();
    pid_t keeper = -1;
    {
        X11Clipboard paste(desktop.display());
        keeper = keepTheUsersCopy(paste);
        ASSERT_GT(keeper, 0);
        ASSERT_TRUE(paste.writeText("dictated words"));
        ASSERT_TRUE(paste.write(usersCopy));
    }
    ASSERT_EQ(clipboard(), "the user's own words");
    // Reads the clipboard twice a second for as long as anyone serves it.
    const pid_t reader = test::spawnProcess(
        {"sh", "-c", "while xclip -o -selection clipboard > /dev/null; do sleep 0.5; done"},
        {{"DISPLAY", desktop.display()}}, dir / "reader.log");
    ASSERT_GT(reader, 0);
    ::kill(keeper, SIGTERM);
    // Nothing shows it getting on: the keeper's end is waited for a while, and no longer.
    EXPECT_TRUE(test::waitWhileProgressing([&] { return ended(keeper); }, test::Progress())) << "the keeper still runs";
    test::stopProcess(reader);
    still.reset();
}

// A clipboard manager of the convention is handed the user's copy as it is given back, and serves it
// from then on, every format byte for byte, those that go out in increments (over 64 KiB) too: no
// keeper of ours stays. While an application may still ask late for a paste given up on, which the
// manager would serve, the keeper serves the copy itself, and hands it over once the application has
// read its keys, or as the keeper is ended.
TEST_F(ClipboardKeeper, AClipboardManagerOfTheConventionIsHandedTheCopy) {
    SORVANO_REQUIRE_PROGRAM("xfsettingsd");
    test::ClipboardManager manager(desktop.display(), test::ClipboardManager::Kind::convention);
    ASSERT_TRUE(manager.ready()) << manager.log();
    enum class GivenUp {
        nothing,
        /// The paste went to a window of another client, which never reads its keys: handed over as
        /// the keeper is ended.
        neverRead,
        /// The paste went to a GTK window that stood still, and reads its keys later: its request,
        /// refused, ends the wait for it.
        readLate,
    };
    struct Row {
        const char* label;
        ClipboardContents copy;
        GivenUp givenUp;
    };
    const ClipboardContents shortAndLong{{{"UTF8_STRING", "UTF8_STRING", 8, "ten bytes!"},
                                          {"text/html", "text/html", 8, "<p>" + test::longText(100'000) + "</p>"}}};
    const ClipboardContents fourMegabytes{{{"UTF8_STRING", "UTF8_STRING", 8, test::longText(4 << 20)}}};
    for (const Row& row : {Row{"nothing given up on", usersCopy, GivenUp::nothing},
                           Row{"a short text beside 100 KB of HTML", shortAndLong, GivenUp::nothing},
                           Row{"4 MB of text", fourMegabytes, GivenUp::nothing},
                           Row{"a paste given up on, never read", usersCopy, GivenUp::neverRead},
                           Row{"a paste given up on, read late", usersCopy, GivenUp::readLate}}) {
        SCOPED_TRACE(row.label);
        X11Clipboard paste(desktop.display());
        paste.keepUntilGivenBack(row.copy);
        if (row.givenUp == GivenUp::nothing) {
            ASSERT_TRUE(paste.writeText("dictated words"));
            ASSERT_TRUE(paste.write(row.copy));
        } else {
            Display* other = XOpenDisplay(desktop.display().c_str());
            ASSERT_NE(other, nullptr);
            std::unique_ptr<test::GtkField> field;
            Window target = None;
            if (row.givenUp == GivenUp::neverRead) {
                target = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 1, 1, 0, 0, 0);
                XSync(other, False);
            } else {
                field = std::make_unique<test::GtkField>(desktop.display());
                ASSERT_TRUE(field->ready()) << field->log();
                target = x11::focusedWindow(other);
                ::kill(field->pid(), SIGSTOP);
            }
            ASSERT_TRUE(paste.writeText("dictated words"));
            if (row.givenUp == GivenUp::readLate) {
                // The paste keys, played through XTest as ours are.
                test::UserKeyboard keys(desktop.display(), test::UserKeyboard::Source::programThroughXTest);
                keys.press(XK_Control_L);
                keys.tap(XK_v);
                keys.release(XK_Control_L);
            }
            EXPECT_FALSE(paste.waitUntilFetched(target, std::chrono::milliseconds(0)));
            paste.abandonPaste(target);
            ASSERT_TRUE(paste.write(row.copy));
            EXPECT_FALSE(manager.servesTheClipboard());
            EXPECT_EQ(keepersOf(desktop.display()).size(), 1u);
            if (row.givenUp == GivenUp::neverRead)
                for (const pid_t keeper : keepersOf(desktop.display())) ::kill(keeper, SIGTERM);
            else
                ::kill(field->pid(), SIGCONT);
            EXPECT_TRUE(test::pumpUntil([&] { return manager.servesTheClipboard(); })) << manager.log();
            XCloseDisplay(other);
        }
        EXPECT_TRUE(test::pumpUntil([&] { return manager.servesTheClipboard(); })) << manager.log();
        EXPECT_TRUE(test::pumpUntil([&] { return keepersOf(desktop.display()).empty(); }));
        for (const auto& format : row.copy.formats) {
            const auto served = clipboard(format.target);
            EXPECT_TRUE(served == format.bytes)
                << format.target << ": " << test::brief(served) << " in place of " << test::brief(format.bytes);
        }
    }
}

}  // namespace
}  // namespace sorvano
