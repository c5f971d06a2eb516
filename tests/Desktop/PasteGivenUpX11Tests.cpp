// A paste given up on (reported as not inserted) lands nothing when its window reaches the paste keys
// late, and leaves nothing behind: afterwards the user's own paste, and the next dictation's, get what
// they should at once, whatever the toolkit of the window.

#include <QClipboard>
#include <QGuiApplication>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "Desktop/Insertion/GivenUpPastes.hpp"
#include "Desktop/X11Connection.hpp"
#include "DesktopFakes.hpp"
#include "DesktopTestEnvironment.hpp"
#include "Spawn.hpp"
#include "TestDesktop.hpp"

// Xlib after Qt.
#include <X11/keysym.h>

#include "ClipboardManager.hpp"
#include "InjectionRig.hpp"
#include "TypingTargets.hpp"
#include "UserKeyboard.hpp"
#include "tests/Shell/XWindows.hpp"

namespace sorvano {
namespace {

using test::pumpUntil;

/// A window of one of the toolkits a paste may go to, as the tests below need it.
struct PasteWindow {
    pid_t pid = -1;
    std::function<std::string()> text;
    /// Makes the window take text again after it ignored the paste keys.
    std::function<void(test::UserKeyboard&)> takeText;
    /// How far the window has got with its pastes, where it goes on with other keys while a paste
    /// waits for its answer: how many Tk has handled to their end (it takes no other paste meanwhile);
    /// how many late requests xterm has made and been refused in every format it asks for, as the
    /// primary selection's owner counted them (the clipboard's owner, another client, learns from
    /// them how xterm stamps its requests).
    std::function<int()> pastesHandled;
    /// Returns once the answers to the pastes counted so far are on their way to the window, ahead of
    /// any key pressed after; none where the window counts them itself.
    std::function<void()> answersSent;
};

enum class Toolkit { qt, gtk, tk, xterm };

const char* name(Toolkit toolkit) {
    switch (toolkit) {
    case Toolkit::qt: return "Qt";
    case Toolkit::gtk: return "GTK";
    case Toolkit::tk: return "Tk";
    case Toolkit::xterm: return "xterm";
    }
    return "";
}

/// The keys of the user's own paste in the window: what the toolkit binds it to (xterm pastes the
/// primary selection on Shift+Insert, and, as the test's xterm is told, the clipboard on Ctrl+Shift+V).
PasteKeys usersPasteKeys(Toolkit toolkit) {
    return toolkit == Toolkit::xterm ? PasteKeys::shiftInsert : PasteKeys::ctrlV;
}

void usersPaste(test::UserKeyboard& user, PasteKeys keys) {
    const std::vector<KeySym> modifiers = keys == PasteKeys::shiftInsert ? std::vector<KeySym>{XK_Shift_L}
                                          : keys == PasteKeys::ctrlShiftV
                                              ? std::vector<KeySym>{XK_Control_L, XK_Shift_L}
                                              : std::vector<KeySym>{XK_Control_L};
    for (const KeySym modifier : modifiers) user.press(modifier);
    user.tap(keys == PasteKeys::shiftInsert ? XK_Insert : XK_v);
    for (const KeySym modifier : modifiers) user.release(modifier);
}

class PasteGivenUpX11 : public TextInjectionX11 {
protected:
    /// Opens a window of the toolkit, focused; with `ignoresPasteKeys` its focused widget takes no
    /// paste (a read-only field, a button in front) until `takeText`.
    std::optional<PasteWindow> open(Toolkit toolkit, bool ignoresPasteKeys = false) {
        const std::vector<std::string> buttonFirst =
            ignoresPasteKeys ? std::vector<std::string>{"--button-first"} : std::vector<std::string>{};
        const auto tab = [](test::UserKeyboard& user) { user.tap(XK_Tab); };
        switch (toolkit) {
        case Toolkit::qt: {
            auto& window = qt_ = openField();
            if (ignoresPasteKeys && !window->setReadOnly(true)) return std::nullopt;
            return PasteWindow{window->pid(), [&window] { return window->text().text; },
                               [&window](test::UserKeyboard&) { EXPECT_TRUE(window->setReadOnly(false)); }};
        }
        case Toolkit::gtk: {
            auto& field = gtk_ = std::make_unique<test::GtkField>(desktop.display(), buttonFirst);
            if (!field->ready()) return std::nullopt;
            return PasteWindow{field->pid(), [&field] { return field->text(); }, tab};
        }
        case Toolkit::tk: {
            auto& field = tk_ = std::make_unique<test::TkField>(desktop.display(), buttonFirst);
            if (!field->ready()) return std::nullopt;
            return PasteWindow{field->pid(), [&field] { return field->text(); }, tab,
                               [&field] { return field->pastesHandled(); }};
        }
        case Toolkit::xterm: {
            auto& field = xterm_ = std::make_unique<test::XtermField>(desktop.display());
            if (!field->ready()) return std::nullopt;
            // It asks for the primary selection on its paste keys. Its owner answers requests in turn:
            // once it has answered one of ours, its answer to the window's last request is sent.
            return PasteWindow{field->pid(), [&field] { return field->text(); }, {},
                               [this] { return lateRequestsRefused("PRIMARY", test::XtermField::pasteFormats); },
                               [this] { EXPECT_TRUE(test::clipboardData(desktop.display(), {}, "primary")); }};
        }
        }
        return std::nullopt;
    }
    /// Pastes "dictated words" while the window stands still, so that the paste is given up on: by the
    /// command-line tool, or by the application's service, which gives the user's clipboard back when
    /// `delays` run (at once with `giveBack`). With `wakeAtOnce` the window goes on the moment the paste
    /// is reported as not inserted (otherwise the caller wakes it).
    std::shared_ptr<TextInjectionService> pasteWhileStopped(pid_t window, bool tool, test::ManualDelays& delays,
                                                            bool giveBack = true, bool wakeAtOnce = false) {
        const auto injector = service(std::make_shared<FailingAfter>(keyboard, 0), delays.executor());
        ::kill(window, SIGSTOP);
        if (tool) {
            const std::string toolPath = test::toolPath("sorvano-desktop").string();
            // A shell passes on what the tool says, and wakes the window the moment it says not inserted.
            const std::vector<std::string> argv =
                wakeAtOnce ? std::vector<std::string>{"sh", "-c",
                                                      "\"$0\" paste 'dictated words' | while IFS= read -r said; do "
                                                      "case \"$said\" in 'not inserted'*) kill -CONT \"$1\";; esac; "
                                                      "printf '%s\\n' \"$said\"; done",
                                                      toolPath, std::to_string(window)}
                           : std::vector<std::string>{toolPath, "paste", "dictated words"};
            const std::string said = test::runServing(argv).output;
            EXPECT_NE(said.find("not inserted"), std::string::npos) << said;
        } else {
            EXPECT_FALSE(injector->inject("dictated words"));
        }
        if (wakeAtOnce) ::kill(window, SIGCONT);
        if (!tool && giveBack) delays.runAll();
        return injector;
    }
    /// The record of pastes given up on in `selection`, as it stands on the display.
    GivenUpPasteRecords givenUpPastes(const char* selection) {
        Display* display = x11::openDisplay(desktop.display());
        if (!display) return {};
        auto records = GivenUpPastes(display, XInternAtom(display, selection, False)).read();
        x11::closeDisplay(display);
        return records;
    }
    /// How many late requests of pastes given up on the selection's owners have refused in every one
    /// of `formats` (asked for with one time), as every inserter on the display reads the record.
    int lateRequestsRefused(const char* selection, std::span<const char* const> formats) {
        Display* display = x11::openDisplay(desktop.display());
        if (!display) return 0;
        std::set<Atom> asked;
        for (const char* format : formats) asked.insert(XInternAtom(display, format, False));
        x11::closeDisplay(display);
        int refused = 0;
        for (const auto& [client, paste] : givenUpPastes(selection))
            for (const auto& [time, targets] : paste.lateRequests)
                refused += std::includes(targets.begin(), targets.end(), asked.begin(), asked.end());
        return refused;
    }
    ~PasteGivenUpX11() override {
        if (!user_ || !user_->display()) return;
        XAutoRepeatOn(user_->display());
        XSync(user_->display(), False);
    }
    /// The user's keyboard, pressed through the X server's own device. Its keys do not repeat while
    /// the test runs: a busy machine may let the server's repeat delay pass between a tap's press and
    /// its release, and a repeated Ctrl+V pastes again.
    test::UserKeyboard& user() {
        if (!user_) {
            user_ = std::make_unique<test::UserKeyboard>(desktop.display());
            if (user_->display()) {
                XAutoRepeatOff(user_->display());
                XSync(user_->display(), False);
            }
        }
        return *user_;
    }
    /// Until the window shows the text, for as long as it works (a woken window catches up first) and
    /// its process runs.
    bool textIs(const PasteWindow& window, const std::string& expected) {
        pumpUntil([&] { return window.text() == expected || test::endedWith(window.pid); },
                  test::Progress().process(window.pid));
        return window.text() == expected;
    }
    /// What the window shows, for a failure: its text, and how its process ended, where it has.
    std::string shown(const PasteWindow& window) {
        const auto ended = test::endedWith(window.pid);
        if (!ended) return window.text();
        return window.text() + "\n(the window's process ended with status " + std::to_string(*ended) + ")";
    }
    /// Closes the windows the last `open` made.
    void close() {
        qt_.reset();
        gtk_.reset();
        tk_.reset();
        xterm_.reset();
    }

    /// The user's words for a copy of their own: new ones each time, so that a wait for them ends once
    /// their copier serves them, never on an earlier paste's child still serving the words it gave back.
    std::string usersWords() { return "the user's own words " + std::to_string(++copies_); }
    /// The user's own copy in the clipboard and in the primary selection (xterm pastes the latter),
    /// held by another program until the object goes.
    struct UsersCopy {
        std::string words;
        pid_t clipboard = -1, primary = -1;
        ~UsersCopy() {
            test::stopProcess(clipboard);
            test::stopProcess(primary);
        }
    };
    std::unique_ptr<UsersCopy> copyUsersWords() {
        auto copy = std::make_unique<UsersCopy>();
        copy->words = usersWords();
        copy->clipboard = ownClipboard(dir, desktop.display(), copy->words);
        copy->primary = ownPrimary(dir, desktop.display(), copy->words);
        EXPECT_TRUE(clipboardTextIs(copy->words));
        EXPECT_TRUE(pumpUntil([&] {
            return QGuiApplication::clipboard()->text(QClipboard::Selection).toStdString() == copy->words;
        }));
        return copy;
    }
    /// What the window and our servers of the selections show of their progress with the window's late
    /// requests: the window's processor time, the keepers' (which wait on events alone, and handle each
    /// with a few milliseconds of work), and the records of pastes given up on, which change as a late
    /// request is counted or an answer heard. The window waits for each answer while a keeper works,
    /// which a busy machine may take a while over.
    test::Progress lateRequestsProgress(pid_t window) {
        return test::Progress()
            .process(window)
            .of([this] {
                std::chrono::milliseconds worked{0};
                for (const char* selection : {"PRIMARY", "CLIPBOARD"})
                    for (const pid_t keeper : test::keepersOf(desktop.display(), selection))
                        worked += test::processorTime(keeper);
                return static_cast<uint64_t>(worked.count());
            })
            .of([this] {
                return std::hash<std::string>{}(encodeGivenUpPastes(givenUpPastes("PRIMARY")) +
                                                 encodeGivenUpPastes(givenUpPastes("CLIPBOARD")));
            });
    }
    /// The records of pastes given up on, for a failure's message.
    std::string givenUpOn() {
        return "given up on in the primary selection: " + encodeGivenUpPastes(givenUpPastes("PRIMARY")) +
               "\nand in the clipboard: " + encodeGivenUpPastes(givenUpPastes("CLIPBOARD"));
    }
    /// Whether a window that answers pings may still make a late request of a paste given up on, in
    /// either selection, as every inserter on the display reads the records: until it has handled the
    /// keys, as its answers show.
    bool lateRequestsAwaited() {
        for (const char* selection : {"PRIMARY", "CLIPBOARD"})
            for (const auto& [client, paste] : givenUpPastes(selection))
                if (paste.latePastes > 0 && paste.pinged != None && !keysHandled(paste)) return true;
        return false;
    }
    /// Pastes given up on in the selection the keys paste from that no paste has been refused in the
    /// place of, as every inserter on the display reads the record.
    int unclaimedPastes(PasteKeys keys) {
        int unclaimed = 0;
        for (const auto& [client, paste] : givenUpPastes(keys == PasteKeys::shiftInsert ? "PRIMARY" : "CLIPBOARD"))
            unclaimed += paste.unclaimedPastes;
        return unclaimed;
    }
    /// The user types a letter, which the woken window reaches only after the paste keys it had
    /// missed, then pastes (`aMomentLater`: once the window's late requests have come, or never will):
    /// the window holds the letter and the user's words, nothing else.
    void userTypesThenPastes(const PasteWindow& window, PasteKeys keys, const std::string& words,
                             bool aMomentLater = false, int latePastes = 1) {
        user().tap(XK_x);
        ASSERT_TRUE(textIs(window, "x")) << shown(window);
        // A window that types on while a paste waits would take no paste of the user's meanwhile.
        if (window.pastesHandled) {
            ASSERT_TRUE(
                pumpUntil([&] { return window.pastesHandled() >= latePastes; }, lateRequestsProgress(window.pid)))
                << shown(window) << "\n" << givenUpOn();
            if (window.answersSent) window.answersSent();
        }
        if (aMomentLater) {
            ASSERT_TRUE(pumpUntil([&] { return !lateRequestsAwaited(); }, lateRequestsProgress(window.pid)))
                << shown(window) << "\n" << givenUpOn();
            // A window that asked once for two pastes given up on leaves one unclaimed: a browser's page
            // would still ask for it, and nothing tells the user's paste from that request, which gets
            // nothing in its place.
            for (int owed = unclaimedPastes(keys); owed > 0; --owed) {
                usersPaste(user(), keys);
                ASSERT_TRUE(pumpUntil([&] { return unclaimedPastes(keys) < owed; }, lateRequestsProgress(window.pid)))
                    << shown(window) << "\n" << givenUpOn();
            }
        }
        usersPaste(user(), keys);
        EXPECT_TRUE(textIs(window, "x" + words)) << shown(window);
    }

private:
    int copies_ = 0;
    std::unique_ptr<test::UserKeyboard> user_;
    std::unique_ptr<test::TestWindow> qt_;
    std::unique_ptr<test::GtkField> gtk_;
    std::unique_ptr<test::TkField> tk_;
    std::unique_ptr<test::XtermField> xterm_;
};

// A window that stands still past the fetch limit reaches the paste keys later and asks for the
// paste then. The paste was reported as not inserted, so that late request gets nothing: neither the
// words the user was told did not go in, nor the user's own clipboard given back meanwhile. The next
// paste into the window is served as ever.
TEST_F(PasteGivenUpX11, APasteGivenUpOnLandsNothingWhenTheWindowAsksForItLate) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    SORVANO_REQUIRE_PROGRAM("xclip");
    struct Row {
        const char* label;
        /// The user's clipboard; none when nobody owns it.
        std::optional<std::string> users;
        /// It is given back before the window asks; otherwise the window asks while the paste's
        /// text is still on the clipboard.
        bool givenBackFirst = true;
        /// Pasted by the command-line tool, whose child serves the clipboard it gave back.
        bool tool = false;
    };
    const std::vector<Row> rows{
        {"the user's text given back before the window asks", "the user's own words", true, false},
        {"the window asks before the user's text is given back", "the user's own words", false, false},
        {"an empty clipboard given back before the window asks", std::nullopt, true, false},
        {"the paste tool", "the user's own words", true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        if (row.tool && !test::toolBuilt("sorvano-desktop")) GTEST_SKIP() << "sorvano-desktop is not built";
        auto window = openField();
        ASSERT_TRUE(window->setText("typed before"));
        pid_t copier = -1;
        if (row.users) {
            copier = ownClipboard(dir, desktop.display(), *row.users);
            ASSERT_TRUE(clipboardTextIs(*row.users));
        } else {
            test::disownSelection(desktop.display());
            ASSERT_TRUE(pumpUntil([&] { return !test::clipboardData(desktop.display()); }));
        }
        test::ManualDelays delays;
        const auto injector = pasteWhileStopped(window->pid(), row.tool, delays, row.givenBackFirst);
        if (row.givenBackFirst) {
            EXPECT_TRUE(pumpUntil([&] { return test::clipboardData(desktop.display()) == row.users; }));
        }
        ::kill(window->pid(), SIGCONT);
        // The window asks for the paste while it handles the key, before it reads the key's release.
        ASSERT_TRUE(window->waitForKey("release", "v")) << window->failure();
        EXPECT_EQ(window->text().text, "typed before");
        delays.runAll();
        EXPECT_TRUE(pumpUntil([&] { return test::clipboardData(desktop.display()) == row.users; }));
        if (!row.tool) {
            // The paste given up opened no session: the next text brings its own space, as the first
            // of a session does.
            EXPECT_TRUE(injector->inject(" next words")) << injector->lastReport().problem;
            EXPECT_TRUE(pumpUntilText(*window, "typed before next words")) << window->text().text;
        }
        if (copier > 0) test::stopProcess(copier);
    }
}

// The window stands still while the paste waits for it, so the paste is given up on, and reaches the
// paste keys once the user's clipboard is back: that late request gets nothing. Some toolkits keep
// what a request was shown until the clipboard changes hands; the user's own paste, right after,
// must still get their clipboard.
TEST_F(PasteGivenUpX11, AfterALatePasteGotNothingTheUsersOwnPasteGetsTheirClipboardAtOnce) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    SORVANO_REQUIRE_PROGRAM("xclip");
    ASSERT_TRUE(user().available()) << "the X server's own keyboard device";
    struct Row {
        Toolkit toolkit;
        /// Pasted by the command-line tool, whose child serves the clipboard it gave back.
        bool tool = false;
        /// The keys the user pastes with, where not the toolkit's usual ones.
        std::optional<PasteKeys> keys = std::nullopt;
    };
    // xterm is given the paste in both selections and asks for the primary one late; the user may
    // paste either.
    const std::vector<Row> rows{{Toolkit::qt},    {Toolkit::qt, true},    {Toolkit::gtk},
                                {Toolkit::tk},    {Toolkit::xterm},       {Toolkit::xterm, true, PasteKeys::ctrlShiftV}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(name(row.toolkit)) + (row.tool ? ", the paste tool" : "") +
                     (row.keys ? ", the user pasting the clipboard" : ""));
        if (row.tool && !test::toolBuilt("sorvano-desktop")) GTEST_SKIP() << "sorvano-desktop is not built";
        if (row.toolkit == Toolkit::xterm && !test::onPath("xterm")) continue;
        const auto window = open(row.toolkit);
        ASSERT_TRUE(window) << name(row.toolkit) << " window did not start";
        const auto users = copyUsersWords();
        test::ManualDelays delays;
        const auto injector = pasteWhileStopped(window->pid, row.tool, delays);
        EXPECT_TRUE(pumpUntil([&] { return test::clipboardData(desktop.display()) == users->words; }));
        ::kill(window->pid, SIGCONT);
        userTypesThenPastes(*window, row.keys.value_or(usersPasteKeys(row.toolkit)), users->words);
        close();
    }
}

// A window that catches up the moment its paste is given up on asks while the paste's text is still
// held, before the user's contents are given back. An xterm is given the text in both selections, and
// asks for the primary one: its late request gets nothing there either, and the user's own paste, once
// the contents are back, gets the user's words.
TEST_F(PasteGivenUpX11, AWindowThatCatchesUpAsItsPasteIsGivenUpOnGetsNothing) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    SORVANO_REQUIRE_PROGRAM("xclip");
    if (!test::onPath("xterm")) GTEST_SKIP() << "xterm is needed for this test";
    ASSERT_TRUE(user().available()) << "the X server's own keyboard device";
    for (const bool tool : {false, true}) {
        SCOPED_TRACE(tool ? "the paste tool, the window woken as it says not inserted"
                          : "the service, the user's contents given back once the window has asked");
        if (tool && !test::toolBuilt("sorvano-desktop")) GTEST_SKIP() << "sorvano-desktop is not built";
        const auto window = open(Toolkit::xterm);
        ASSERT_TRUE(window) << "xterm window did not start";
        const auto users = copyUsersWords();
        test::ManualDelays delays;
        const auto injector = pasteWhileStopped(window->pid, tool, delays, false, true);
        if (!tool) {
            // The service holds the paste's text until the window has asked for it.
            EXPECT_TRUE(pumpUntil([&] { return window->pastesHandled() >= 1; }));
            delays.runAll();
        }
        EXPECT_TRUE(pumpUntil([&] { return test::clipboardData(desktop.display()) == users->words; }));
        userTypesThenPastes(*window, PasteKeys::shiftInsert, users->words);
        close();
    }
}

// The user copies in another program while the window stands still: that program serves the window's
// late paste (out of Sorvano's reach). Its request went elsewhere, so none is left to come: the next
// paste into the window, once it has caught up, lands. Also where one of ours that served the user's
// copy lives on after the other program took it (a keeper slow to end on a busy machine, here an
// object of the test's own) and heard the window read the late keys a moment before the paste.
TEST_F(PasteGivenUpX11, AfterAnotherProgramServedTheLatePasteTheNextPasteLands) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    SORVANO_REQUIRE_PROGRAM("xclip");
    if (!test::toolBuilt("sorvano-desktop")) GTEST_SKIP() << "sorvano-desktop is not built";
    for (const bool heard : {false, true}) {
        SCOPED_TRACE(heard ? "one of ours heard the window read the late keys" : "none of ours heard it");
        auto window = openField();
        const auto users = copyUsersWords();
        test::ManualDelays delays;
        pasteWhileStopped(window->pid(), true, delays);
        std::optional<X11Clipboard> servedTheCopy;
        if (heard) {
            servedTheCopy.emplace(desktop.display(), std::chrono::milliseconds(2000), "CLIPBOARD",
                                  X11Clipboard::GiveBack::itself);
            ASSERT_TRUE(servedTheCopy->write({{{"UTF8_STRING", "UTF8_STRING", 8, users->words}}}));
        }
        const std::string copied = usersWords();
        const pid_t copier = ownClipboard(dir, desktop.display(), copied);
        ASSERT_TRUE(clipboardTextIs(copied));
        ::kill(window->pid(), SIGCONT);
        EXPECT_TRUE(pumpUntilText(*window, copied)) << window->text().text;
        // It has caught up: it answers a ping sent now.
        ASSERT_TRUE(test::answersPing(desktop.display(), window->windowId()));
        if (heard) {
            EXPECT_TRUE(pumpUntil([&] {
                const auto records = givenUpPastes("CLIPBOARD");
                return std::any_of(records.begin(), records.end(),
                                   [](const auto& entry) { return entry.second.answeredAt.has_value(); });
            })) << givenUpOn();
        }
        const auto said = test::runServing({test::toolPath("sorvano-desktop").string(), "paste", "next words"}).output;
        EXPECT_NE(said.find("inserted (pasted)"), std::string::npos)
            << said << givenUpOn();
        EXPECT_TRUE(pumpUntilText(*window, copied + "next words")) << window->text().text;
        test::stopProcess(copier);
        servedTheCopy.reset();
        window.reset();
    }
}

// A window that answers its pings at once but reaches the paste keys a while later (its thread held
// after it has read its events, as a busy machine may hold it for longer than a second): its late
// request gets nothing still, and the user's own paste, once the window has caught up, gets their
// clipboard.
TEST_F(PasteGivenUpX11, AWindowThatReachesThePasteKeysLongAfterAnsweringItsPingsGetsNothing) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    SORVANO_REQUIRE_PROGRAM("xclip");
    if (!test::toolBuilt("sorvano-desktop")) GTEST_SKIP() << "sorvano-desktop is not built";
    ASSERT_TRUE(user().available()) << "the X server's own keyboard device";
    const auto window = openField();
    ASSERT_TRUE(window->stallNextKey(2 * X11Clipboard::lateRequestGrace));
    const auto users = copyUsersWords();
    test::ManualDelays delays;
    pasteWhileStopped(window->pid(), true, delays);
    EXPECT_TRUE(pumpUntil([&] { return test::clipboardData(desktop.display()) == users->words; }));
    ::kill(window->pid(), SIGCONT);
    userTypesThenPastes({window->pid(), [&window] { return window->text().text; }}, PasteKeys::ctrlV, users->words);
}

/// What comes after a paste given up on, before its window wakes.
enum class Next {
    /// Another process pastes into the same window, and is given up on too.
    anotherProcessSameWindow,
    /// Another process pastes into another window, where it is taken.
    anotherProcessAnotherWindow,
    /// Another service of the same process (the tool's keyboard, a new one for each insertion) pastes
    /// into another window.
    anotherServiceAnotherWindow,
    /// Nothing, for longer than a minute.
    overAMinute,
};

const char* name(Next next) {
    switch (next) {
    case Next::anotherProcessSameWindow: return "another process's paste into the same window";
    case Next::anotherProcessAnotherWindow: return "another process's paste into another window";
    case Next::anotherServiceAnotherWindow: return "another service's paste into another window";
    case Next::overAMinute: return "over a minute";
    }
    return "";
}

class PasteGivenUpLater : public PasteGivenUpX11 {
protected:
    /// A paste by the command-line tool is given up on while the window stands still, then `next`
    /// comes; the window, woken, reaches the paste keys: nothing lands from them, and the user's own
    /// paste gets the user's clipboard.
    void givenUpThen(Toolkit toolkit, Next next) {
        SCOPED_TRACE(std::string(name(toolkit)) + ", then " + name(next));
        if (!test::toolBuilt("sorvano-desktop")) GTEST_SKIP() << "sorvano-desktop is not built";
        if (toolkit == Toolkit::xterm && !test::onPath("xterm")) return;
        const auto window = open(toolkit);
        ASSERT_TRUE(window) << name(toolkit) << " window did not start";
        const auto users = copyUsersWords();
        test::ManualDelays delays;
        pasteWhileStopped(window->pid, true, delays);
        // Another service keeps serving the user's clipboard it gave back, as the tool's child does.
        std::shared_ptr<TextInjectionService> otherInjector;
        const std::string tool = test::toolPath("sorvano-desktop").string();
        if (next == Next::anotherProcessSameWindow) {
            const auto said = test::runServing({tool, "paste", "other words"}).output;
            EXPECT_NE(said.find("not inserted"), std::string::npos) << said;
        } else if (next == Next::overAMinute) {
            // The window stands still longer than any limit a refusal could have had.
            std::this_thread::sleep_for(std::chrono::seconds(61));
        } else {
            auto other = openField();
            if (next == Next::anotherProcessAnotherWindow) {
                const auto said = test::runServing({tool, "paste", "other words"}).output;
                EXPECT_NE(said.find("inserted (pasted)"), std::string::npos) << said;
            } else {
                test::ManualDelays otherDelays;
                otherInjector = service(std::make_shared<FailingAfter>(keyboard, 0), otherDelays.executor());
                EXPECT_TRUE(otherInjector->inject("other words")) << otherInjector->lastReport().problem;
                otherDelays.runAll();
            }
            EXPECT_TRUE(pumpUntilText(*other, "other words")) << other->text().text;
            other.reset();
        }
        EXPECT_TRUE(pumpUntil([&] { return test::clipboardData(desktop.display()) == users->words; }));
        ::kill(window->pid, SIGCONT);
        // The focus comes back to the window once it takes it again.
        if (next == Next::anotherProcessAnotherWindow || next == Next::anotherServiceAnotherWindow) {
            EXPECT_TRUE(pumpUntil([&] { return test::focusIsIn(desktop.display(), window->pid); },
                                  test::Progress().process(window->pid)));
        }
        // A window that takes the keys of two pastes at once may ask once for both (Qt shows both the
        // empty list it was shown for the first): until its answers show it has handled the keys, its
        // next request may still be the second's.
        const bool twoPastes = next == Next::anotherProcessSameWindow;
        userTypesThenPastes(*window, usersPasteKeys(toolkit), users->words, twoPastes, twoPastes ? 2 : 1);
        close();
    }
};

// What a paste given up on leaves behind must outlive the program that made it: the window's late
// request gets nothing, whoever of ours serves the clipboard by then.
TEST_F(PasteGivenUpLater, LandsNothingWhateverPasteComesBeforeTheWindowWakes) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    SORVANO_REQUIRE_PROGRAM("xclip");
    ASSERT_TRUE(user().available()) << "the X server's own keyboard device";
    for (const Toolkit toolkit : {Toolkit::qt, Toolkit::gtk, Toolkit::tk, Toolkit::xterm})
        givenUpThen(toolkit, Next::anotherProcessSameWindow);
    for (const Toolkit toolkit : {Toolkit::qt, Toolkit::gtk, Toolkit::xterm})
        givenUpThen(toolkit, Next::anotherProcessAnotherWindow);
    givenUpThen(Toolkit::qt, Next::anotherServiceAnotherWindow);
}

// A suite for each toolkit, so that their minutes run beside each other and the other suites.
class PasteGivenUpOverAMinuteQt : public PasteGivenUpLater {};
class PasteGivenUpOverAMinuteGtk : public PasteGivenUpLater {};
class PasteGivenUpOverAMinuteTk : public PasteGivenUpLater {};
class PasteGivenUpOverAMinuteXterm : public PasteGivenUpLater {};

#define SORVANO_OVER_A_MINUTE(Suite, toolkit)                                   \
    TEST_F(Suite, LandsNothingWhenTheWindowWakesAfterOverAMinute) {              \
        SORVANO_REQUIRE_DESKTOP(desktop);                                        \
        SORVANO_REQUIRE_PROGRAM("xclip");                                        \
        ASSERT_TRUE(user().available()) << "the X server's own keyboard device"; \
        givenUpThen(toolkit, Next::overAMinute);                                 \
    }
SORVANO_OVER_A_MINUTE(PasteGivenUpOverAMinuteQt, Toolkit::qt)
SORVANO_OVER_A_MINUTE(PasteGivenUpOverAMinuteGtk, Toolkit::gtk)
SORVANO_OVER_A_MINUTE(PasteGivenUpOverAMinuteTk, Toolkit::tk)
SORVANO_OVER_A_MINUTE(PasteGivenUpOverAMinuteXterm, Toolkit::xterm)

// When the focused widget ignores the paste keys (a button in front, a read-only field), no late
// request ever comes: nothing may be left waiting for one to fall on the next dictation's paste. The
// user's own paste cannot be told from a late request that has not come yet (a browser makes it after
// answering the pings that showed the keys handled): it gets nothing, once, and the next one the words.
TEST_F(PasteGivenUpX11, AWindowThatIgnoredThePasteKeysGetsTheNextDictationAndTheUsersSecondPaste) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    SORVANO_REQUIRE_PROGRAM("xclip");
    ASSERT_TRUE(user().available()) << "the X server's own keyboard device";
    struct Row {
        Toolkit toolkit;
        /// The user pastes next; otherwise the next dictation does.
        bool usersPaste;
    };
    const std::vector<Row> rows{{Toolkit::qt, true}, {Toolkit::qt, false}, {Toolkit::gtk, true}, {Toolkit::gtk, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(name(row.toolkit)) + (row.usersPaste ? ", the user pastes" : ", a dictation pastes"));
        const auto window = open(row.toolkit, true);
        ASSERT_TRUE(window) << name(row.toolkit) << " window did not start";
        const std::string users = usersWords();
        const pid_t copied = ownClipboard(dir, desktop.display(), users);
        ASSERT_TRUE(clipboardTextIs(users));
        test::ManualDelays delays;
        const auto injector = service(std::make_shared<FailingAfter>(keyboard, 0), delays.executor());
        EXPECT_FALSE(injector->inject("dictated words"));
        delays.runAll();
        EXPECT_TRUE(pumpUntil([&] { return test::clipboardData(desktop.display()) == users; }));
        window->takeText(user());
        if (row.usersPaste) {
            usersPaste(user(), usersPasteKeys(row.toolkit));
            EXPECT_TRUE(pumpUntil([&] {
                const auto records = givenUpPastes("CLIPBOARD");
                return !records.empty() && std::none_of(records.begin(), records.end(), [](const auto& entry) {
                    return entry.second.unclaimedPastes > 0;
                });
            }, test::Progress().process(window->pid))) << givenUpOn();
            usersPaste(user(), usersPasteKeys(row.toolkit));
            EXPECT_TRUE(textIs(*window, users)) << shown(*window);
        } else {
            injector->resetSession();
            EXPECT_TRUE(injector->inject("next words")) << injector->lastReport().problem;
            EXPECT_TRUE(textIs(*window, "next words")) << shown(*window);
            delays.runAll();
        }
        test::stopProcess(copied);
        close();
    }
}

}  // namespace
}  // namespace sorvano
