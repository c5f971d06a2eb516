// The clipboard as X clients see it once pastes were given up on: the target application's late
// requests (each a paste's several targets, all with one time, or none) see it empty, while every
// other client and the application's next paste get what it holds. And the clipboard once its X
// server has gone.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <thread>

#include "Desktop/Insertion/X11Clipboard.hpp"
#include "TestDesktop.hpp"

// Xlib after Qt.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "ClipboardManager.hpp"
#include "ClipboardRequestor.hpp"
#include "UserKeyboard.hpp"

namespace sorvano {
namespace {

using test::ClipboardRequestor;

/// What each list of targets begins with, as Qt and GTK owners list them: the targets that describe
/// the selection. A list of nothing more shows the selection empty.
const std::string bookkeeping = "TARGETS TIMESTAMP MULTIPLE SAVE_TARGETS ";

/// A key the user presses and lets go (Shift, which does nothing alone), on the X server's own keyboard
/// or played through XTest by another program: the hand that makes the user's own pastes. Every client
/// has seen it by the time this returns.
void usersHand(const std::string& display,
               test::UserKeyboard::Source source = test::UserKeyboard::Source::serverKeyboard) {
    test::UserKeyboard user(display, source);
    ASSERT_TRUE(user.available()) << "the X server's own keyboard device";
    user.tap(XK_Shift_L);
}

TEST(X11Clipboard, APasteGivenUpOnShowsItsApplicationNothingForItsLateRequest) {
    test::TestDesktop desktop;
    SORVANO_REQUIRE_DESKTOP(desktop);
    SORVANO_REQUIRE_PROGRAM("xclip");
    const ClipboardContents users{{{"UTF8_STRING", "UTF8_STRING", 8, "the user's own words"},
                                   {"STRING", "STRING", 8, "the user's own words"}}};
    /// The time an application stamps a paste's requests with.
    enum class Stamp {
        keys,   // the paste keys' own, from before the paste was given up on
        later,  // the newest the application has read: after the give-up
        none,
    };
    struct Row {
        const char* label;
        Stamp stamp;
        int pastesGivenUp;
        /// The application asks once while the second paste waits (with a time of that paste).
        bool asksDuringTheSecond;
        /// Late requests of the application that are refused.
        int refused;
    };
    const std::vector<Row> rows{
        {"one paste given up on, asked for with a later time", Stamp::later, 1, false, 1},
        {"two pastes given up on, the window still behind both", Stamp::later, 2, false, 2},
        // It took the second paste's keys then: its request was that paste's, refused as a late one.
        {"two given up on, the window asking during the second's wait", Stamp::later, 2, true, 0},
        {"one paste given up on, asked for with the time of its keys", Stamp::keys, 1, false, 1},
        {"two pastes given up on, each asked for with the time of its keys", Stamp::keys, 2, false, 2},
        {"one paste given up on, asked for with no time", Stamp::none, 1, false, 1},
        {"two pastes given up on, asked for with no time", Stamp::none, 2, false, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        X11Clipboard clipboard(desktop.display());
        ClipboardRequestor target(desktop.display());
        std::vector<Time> keys;
        for (int paste = 1; paste <= row.pastesGivenUp; ++paste) {
            ASSERT_TRUE(clipboard.writeText("dictated words " + std::to_string(paste)));
            keys.push_back(target.now());
            if (paste == 2 && row.asksDuringTheSecond) {
                EXPECT_EQ(target.convert("UTF8_STRING", target.now()), std::nullopt);
            }
            EXPECT_FALSE(clipboard.waitUntilFetched(target.window(), std::chrono::milliseconds(0)));
            clipboard.abandonPaste(target.window());
        }
        ASSERT_TRUE(clipboard.write(users));
        const auto stamp = [&](int paste) {
            return row.stamp == Stamp::keys ? keys[paste] : row.stamp == Stamp::later ? target.now() : CurrentTime;
        };
        for (int late = 0; late < row.refused; ++late) {
            // A late paste asks for the targets, then for a text format and the next ones it knows.
            const Time time = stamp(late);
            EXPECT_EQ(target.convert("TARGETS", time), bookkeeping);
            for (const char* format : {"UTF8_STRING", "text/plain;charset=utf-8", "STRING"})
                EXPECT_EQ(target.convert(format, time), std::nullopt) << format;
            // Meanwhile another program reads the user's clipboard.
            EXPECT_EQ(test::clipboardData(desktop.display()), "the user's own words");
        }
        // The user's own paste in the application is served, at once.
        usersHand(desktop.display());
        const Time next = row.stamp == Stamp::none ? CurrentTime : target.now();
        EXPECT_EQ(target.convert("TARGETS", next), bookkeeping + "UTF8_STRING STRING ");
        EXPECT_EQ(target.convert("UTF8_STRING", next), "the user's own words");
        EXPECT_EQ(target.convert("STRING", next), "the user's own words");
        // What the keys of a paste given up on ask for is refused however late it comes.
        if (row.stamp == Stamp::keys) {
            EXPECT_EQ(target.convert("UTF8_STRING", keys.back()), std::nullopt);
        }
    }
}

// The record of a paste given up on outlives the owner that made it: whichever of our inserters
// serves the clipboard when the late request comes refuses it (the next paste of another service or
// process, the same one once another program has held the clipboard), and serves what comes next.
TEST(X11Clipboard, APasteGivenUpOnIsRefusedWhoeverOfOursServesTheClipboardWhenItAsks) {
    test::TestDesktop desktop;
    SORVANO_REQUIRE_DESKTOP(desktop);
    SORVANO_REQUIRE_PROGRAM("xclip");
    const ClipboardContents users{{{"UTF8_STRING", "UTF8_STRING", 8, "the user's own words"}}};
    enum class Next {
        anotherInserter,       // another service or process pastes next, once the first has gone
        afterAnotherProgram,   // the user copies elsewhere, then the same inserter pastes again
    };
    enum class Stamp { keys, later, none };
    for (const Next next : {Next::anotherInserter, Next::afterAnotherProgram}) {
        for (const Stamp stamp : {Stamp::keys, Stamp::later, Stamp::none}) {
            SCOPED_TRACE(std::string(next == Next::anotherInserter ? "another inserter" : "after another program") +
                         (stamp == Stamp::keys ? ", stamped with the keys' time"
                          : stamp == Stamp::later ? ", stamped later" : ", with no time"));
            auto first = std::make_unique<X11Clipboard>(desktop.display());
            ClipboardRequestor target(desktop.display());
            ASSERT_TRUE(first->writeText("dictated words"));
            const Time keys = target.now();
            EXPECT_FALSE(first->waitUntilFetched(target.window(), std::chrono::milliseconds(0)));
            first->abandonPaste(target.window());
            ASSERT_TRUE(first->write(users));
            std::unique_ptr<X11Clipboard> second;
            if (next == Next::anotherInserter) {
                second = std::make_unique<X11Clipboard>(desktop.display());
                ASSERT_TRUE(second->writeText("next dictation"));
                first.reset();
            } else {
                ClipboardRequestor(desktop.display()).takeClipboard();
                ASSERT_TRUE(first->writeText("next dictation"));
            }
            const Time late = stamp == Stamp::keys ? keys : stamp == Stamp::later ? target.now() : CurrentTime;
            // Shown no targets, or refused outright as asked before the clipboard was taken.
            const auto targets = target.convert("TARGETS", late);
            EXPECT_TRUE(!targets || *targets == bookkeeping) << *targets;
            EXPECT_EQ(target.convert("UTF8_STRING", late), std::nullopt);
            // Meanwhile the dictation's own paste, or another program, is served.
            EXPECT_EQ(test::clipboardData(desktop.display()), "next dictation");
            const Time then = stamp == Stamp::none ? CurrentTime : target.now();
            EXPECT_EQ(target.convert("UTF8_STRING", then), "next dictation");
        }
    }
}

// A paste given up on ends with the window it went to: an application that comes later, whose
// windows have the ids the closed one's had (the server gives ids out again), is served at once.
TEST(X11Clipboard, AWindowThatClosedTakesItsGivenUpPastesWithIt) {
    test::TestDesktop desktop;
    SORVANO_REQUIRE_DESKTOP(desktop);
    const ClipboardContents users{{{"UTF8_STRING", "UTF8_STRING", 8, "the user's own words"}}};
    X11Clipboard clipboard(desktop.display());
    Window closed = None;
    {
        ClipboardRequestor target(desktop.display());
        closed = target.window();
        ASSERT_TRUE(clipboard.writeText("dictated words"));
        EXPECT_FALSE(clipboard.waitUntilFetched(target.window(), std::chrono::milliseconds(0)));
        clipboard.abandonPaste(target.window());
        // Given back before the window closes: the keeper's connection takes no id the window's had.
        ASSERT_TRUE(clipboard.write(users));
    }
    ClipboardRequestor next(desktop.display());
    EXPECT_EQ(next.window(), closed) << "the server gave the new window another id";
    EXPECT_EQ(next.convert("UTF8_STRING", next.now()), "the user's own words");
}

// An application that answers pings and read the paste keys, and showed that it caught up with them
// without asking: a browser does so from its main process while its page's process still holds the
// keys, and asks once the page has handled them, however late, for each paste in turn. Until the
// user's hand has pressed a key (on the server's keyboard, or played through XTest by another
// program), each of its requests was made by the keys given up on, and gets nothing of the user's
// copy, which the keeper serves; after that, one paste gets nothing as well for each paste given up on
// none of whose requests came before the hand (nothing tells the user's paste from a late one), its
// list of targets and its format alike, and the next gets the copy.
TEST(X11Clipboard, AnApplicationThatShowedThePasteKeysHandledGetsTheCopyOnlyAfterTheUsersHand) {
    test::TestDesktop desktop;
    SORVANO_REQUIRE_DESKTOP(desktop);
    const ClipboardContents users{{{"UTF8_STRING", "UTF8_STRING", 8, "the user's own words"}}};
    using Source = test::UserKeyboard::Source;
    struct Row {
        const char* label;
        /// Given up on before the application had shown that it handled the keys.
        bool givenUpBeforeItCaughtUp;
        /// Pastes given up on in turn, the user's copy given back after each.
        int pastesGivenUp;
        /// Pastes it asks for (a while apart) before the user's hand comes.
        int asksBeforeTheHand;
        Source hand;
    };
    const std::vector<Row> rows{
        {"asked late twice, then the user's paste", false, 1, 2, Source::serverKeyboard},
        {"given up on while it may still ask, asked late twice, then the user's paste", true, 1, 2,
         Source::programThroughXTest},
        {"the user's paste first", false, 1, 0, Source::programThroughXTest},
        {"given up on while it may still ask, the user's paste first", true, 1, 0, Source::serverKeyboard},
        {"two given up on, both asked late after the user's hand", false, 2, 0, Source::serverKeyboard},
        {"two given up on, one asked late before the user's hand", false, 2, 1, Source::programThroughXTest},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        X11Clipboard clipboard(desktop.display());
        ClipboardRequestor target(desktop.display());
        target.answerPings();
        for (int paste = 1; paste <= row.pastesGivenUp; ++paste) {
            ASSERT_TRUE(clipboard.writeText("dictated words " + std::to_string(paste)));
            EXPECT_FALSE(clipboard.waitUntilFetched(target.window(), std::chrono::milliseconds(0)));
            // The ping after the keys, and the one that follows it up.
            ASSERT_TRUE(target.answeredAPing());
            if (!row.givenUpBeforeItCaughtUp) ASSERT_TRUE(target.answeredAPing());
            clipboard.abandonPaste(target.window());
            ASSERT_TRUE(clipboard.write(users));
        }
        const auto refusedPaste = [&](int paste) {
            const Time time = target.now();
            EXPECT_EQ(target.convert("TARGETS", time), bookkeeping) << paste;
            EXPECT_EQ(target.convert("UTF8_STRING", time), std::nullopt) << paste;
        };
        for (int late = 0; late < row.asksBeforeTheHand; ++late) refusedPaste(late);
        usersHand(desktop.display(), row.hand);
        for (int late = row.asksBeforeTheHand; late < row.pastesGivenUp; ++late) refusedPaste(late);
        const Time next = target.now();
        EXPECT_EQ(target.convert("TARGETS", next), bookkeeping + "UTF8_STRING ");
        EXPECT_EQ(target.convert("UTF8_STRING", next), "the user's own words");
    }
}

// The application catches up with the keys of a paste given up on as the clipboard is taken for the
// next paste (it answers the ping sent then, and the one that follows it up), and stands still again
// before that paste's own keys: given up on too, that paste's late request gets nothing, and the
// application's next request gets the next dictation's text. The user's copy, given back in its place,
// goes to it only after one paste more has got nothing once the user's hand has come: the pings'
// word that the first paste's keys were handled is not taken for it (a browser's page may still
// make their request).
TEST(X11Clipboard, APasteGivenUpOnAfterTheApplicationCaughtUpWithAnEarlierOneIsRefusedLateOnce) {
    test::TestDesktop desktop;
    SORVANO_REQUIRE_DESKTOP(desktop);
    const ClipboardContents users{{{"UTF8_STRING", "UTF8_STRING", 8, "the user's own words"}}};
    for (const bool usersCopy : {false, true}) {
        SCOPED_TRACE(usersCopy ? "the user's copy given back" : "the next dictation pasted");
        X11Clipboard clipboard(desktop.display());
        ClipboardRequestor target(desktop.display());
        target.answerPings();
        ASSERT_TRUE(clipboard.writeText("dictated words 1"));
        EXPECT_FALSE(clipboard.waitUntilFetched(target.window(), std::chrono::milliseconds(0)));
        clipboard.abandonPaste(target.window());
        ASSERT_TRUE(clipboard.writeText("dictated words 2"));
        // The ping after the first paste's keys, the one sent as the clipboard was taken, and the one
        // that follows them up a moment later.
        for (int ping = 0; ping < 3; ++ping) ASSERT_TRUE(target.answeredAPing());
        EXPECT_FALSE(clipboard.waitUntilFetched(target.window(), std::chrono::milliseconds(0)));
        clipboard.abandonPaste(target.window());
        ASSERT_TRUE(usersCopy ? clipboard.write(users) : clipboard.writeText("next dictation"));
        const Time late = target.now();
        EXPECT_EQ(target.convert("TARGETS", late), bookkeeping);
        EXPECT_EQ(target.convert("UTF8_STRING", late), std::nullopt);
        if (usersCopy) {
            usersHand(desktop.display());
            const Time first = target.now();
            EXPECT_EQ(target.convert("TARGETS", first), bookkeeping);
            EXPECT_EQ(target.convert("UTF8_STRING", first), std::nullopt);
        }
        const Time next = target.now();
        const auto targets = target.convert("TARGETS", next);
        EXPECT_TRUE(targets && targets->starts_with(bookkeeping + "UTF8_STRING ")) << targets.value_or("refused");
        EXPECT_EQ(target.convert("UTF8_STRING", next), usersCopy ? "the user's own words" : "next dictation");
    }
}

// The program that pasted ends before the application it pasted into has asked for the paste: the
// keeper gives the user's copy back, and the request the paste keys make, late, gets nothing (it was
// made for the dictation, not for the copy), while the application's next paste gets the copy.
TEST(X11Clipboard, APasteAskedForOnceItsProgramHasGoneGetsNothing) {
    test::TestDesktop desktop;
    SORVANO_REQUIRE_DESKTOP(desktop);
    const ClipboardContents users{{{"UTF8_STRING", "UTF8_STRING", 8, "the user's own words"}}};
    test::disownSelection(desktop.display());
    ClipboardRequestor target(desktop.display());
    Time keys = CurrentTime;
    {
        X11Clipboard paste(desktop.display());
        paste.keepUntilGivenBack(users);
        ASSERT_TRUE(paste.writeText("dictated words"));
        keys = target.now();
    }
    ASSERT_TRUE(test::pumpUntil([&] { return test::clipboardData(desktop.display()) == "the user's own words"; }));
    EXPECT_EQ(target.convert("UTF8_STRING", keys), std::nullopt) << "the paste keys' request";
    EXPECT_EQ(target.convert("UTF8_STRING", target.now()), "the user's own words");
}

// A requestor that stops taking the increments of a large format, or whose window goes, has given the
// transfer up: it ends, and with it the copy of the data it held, whether another large transfer
// starts or not.
TEST(X11Clipboard, ALargeTransferEndsOnceItsRequestorStopsReadingOrItsWindowGoes) {
    test::TestDesktop desktop;
    SORVANO_REQUIRE_DESKTOP(desktop);
    X11Clipboard clipboard(desktop.display());
    ASSERT_TRUE(clipboard.writeText(test::longText(300'000)));
    for (const bool windowGoes : {true, false}) {
        SCOPED_TRACE(windowGoes ? "its window goes" : "it stops reading");
        ClipboardRequestor requestor(desktop.display());
        ASSERT_TRUE(requestor.takesTheFirstIncrementOf("UTF8_STRING"));
        EXPECT_EQ(clipboard.transfersUnderWay(), 1u);
        if (windowGoes) {
            requestor.closeWindow();
            EXPECT_EQ(clipboard.transfersUnderWay(), 0u);
        } else {
            EXPECT_TRUE(test::pumpUntil([&] { return clipboard.transfersUnderWay() == 0; }));
        }
    }
}

/// A call made on a thread of its own, and left to run, with what it holds, should it never end: a
/// call that hangs fails its test instead of holding it until the suite's time limit.
template <typename Result>
class DetachedCall {
public:
    template <typename Call>
    explicit DetachedCall(Call call) {
        auto task = std::make_shared<std::packaged_task<Result()>>(std::move(call));
        result_ = task->get_future();
        std::thread([task] { (*task)(); }).detach();
    }
    /// Its result once it has ended; none when it has not, after a while with nothing getting on.
    std::optional<Result> ended() {
        const auto ready = [&] { return result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
        if (!test::waitWhileProgressing(ready, test::Progress())) return std::nullopt;
        return result_.get();
    }

private:
    std::future<Result> result_;
};

template <typename Call>
auto endedWith(Call call) {
    return DetachedCall<decltype(call())>(std::move(call)).ended();
}

// The server ending (a logout) under a read that waits for the owner's answer ends the read at once,
// and the reads asked for meanwhile, and everything asked afterwards fails at once: the process goes
// on, and whoever waits on the clipboard learns it has gone.
TEST(X11Clipboard, EveryCallEndsOnceItsServerHasGone) {
    test::XTestServer server;
    SORVANO_REQUIRE_X(server);
    // Waited for as long as the test runs: only the server's end ends the read, and the waits below.
    const auto clipboard = std::make_shared<X11Clipboard>(server.display(), std::chrono::hours(1));
    std::optional<ClipboardRequestor> owner(std::in_place, server.display());
    owner->takeClipboard();
    using Read = std::optional<ClipboardContents>;
    const std::optional<Read> endedReadingNothing(std::in_place);
    DetachedCall<Read> first([clipboard] { return clipboard->read(); });
    ASSERT_TRUE(owner->askedForTheClipboard());
    DetachedCall<Read> meanwhile([clipboard] { return clipboard->read(); });
    // The owner's connection goes before the server does.
    owner.reset();
    server.stop();
    EXPECT_EQ(first.ended(), endedReadingNothing) << "the read under way";
    ASSERT_EQ(meanwhile.ended(), endedReadingNothing) << "the read asked for meanwhile";

    // Each in turn: one that hangs holds up those after it.
    ASSERT_EQ(endedWith([=] { return clipboard->read(); }), endedReadingNothing);
    ASSERT_EQ(endedWith([=] { return clipboard->writeText("dictated words"); }), false);
    ASSERT_EQ(endedWith([=] { return clipboard->write({{{"UTF8_STRING", "UTF8_STRING", 8, "the user's own words"}}}); }),
              false);
    ASSERT_EQ(endedWith([=] { return clipboard->holdsLastWrite(); }), false);
    ASSERT_EQ(endedWith([=] { return clipboard->waitUntilFetched(1, std::chrono::hours(1)); }), false);
    ASSERT_EQ(endedWith([=] { return (clipboard->abandonPaste(1), true); }), true);
    ASSERT_EQ(endedWith([=] { return clipboard->waitForLateRequests(); }), false);
    ASSERT_EQ(endedWith([=] { return clipboard->handOverToManager(std::chrono::hours(1)); }), false);
    ASSERT_EQ(endedWith([=] { return (clipboard->waitUntilTaken(), true); }), true);
    ASSERT_EQ(endedWith([=] { return (clipboard->finishTransfers(), true); }), true);
}

}  // namespace
}  // namespace sorvano
