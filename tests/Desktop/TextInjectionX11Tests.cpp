// Typing and pasting into real X clients: the project's test window under openbox, and xterm.

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <sys/wait.h>

#include "Desktop/FrontmostAppDetector.hpp"
#include "Desktop/Hotkeys/HotkeyManager.hpp"
#include "Desktop/KeyboardGrab.hpp"
#include "Settings/KeyCodeTable.hpp"
#include "Desktop/Insertion/X11Clipboard.hpp"
#include "Desktop/Insertion/TextInjectionService.hpp"
#include "Desktop/Insertion/TypingRuns.hpp"
#include "Desktop/Insertion/KeyPassage.hpp"
#include "Desktop/Insertion/X11Keyboard.hpp"
#include "DesktopFakes.hpp"
#include "DesktopTestEnvironment.hpp"
#include "Shared/Logger.hpp"
#include "Spawn.hpp"
#include "TestDesktop.hpp"

// Xlib after Qt.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/keysym.h>
#include <nlohmann/json.hpp>

#include "ClipboardManager.hpp"
#include "Desktop/X11Properties.hpp"
#include "InjectionRig.hpp"
#include "TypingTargets.hpp"
#include "UserKeyboard.hpp"

namespace sorvano {
namespace {

using test::focusIsIn;
using test::GtkField;
using test::pumpUntil;
using test::TestDesktop;
using test::TestWindow;
using O = TestWindow::Options;

bool capsLocked(Display* display) {
    XkbStateRec state{};
    XkbGetState(display, XkbUseCoreKbd, &state);
    return (state.locked_mods & LockMask) != 0;
}

TEST_F(TextInjectionX11, TypesEveryKindOfText) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    SORVANO_REQUIRE_PROGRAM("xdotool");
    auto window = openField();
    Display* display = XOpenDisplay(desktop.display().c_str());
    ASSERT_NE(display, nullptr);
    const auto injector = service();
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
    struct Case {
        const char* label;
        std::string text;
        std::string expected;
        std::string held;  // a key the user holds while the text is typed
        bool capsLock = false;
    };
    const std::vector<Case> cases{
        {"line break", "ab\ncd", "ab\ncd", "", false},
        {"tabs", "a\tb\tc", "a\tb\tc", "", false},
        {"carriage return and line feed", "ab\r\ncd", "ab\ncd", "", false},
        {"45 characters", std::string(45, 'q'), std::string(45, 'q'), "", false},
        {"letters, digits, signs", "Hello, World! (1+2=3) ~#@", "Hello, World! (1+2=3) ~#@", "", false},
        {"accents", "café naïve façade", "café naïve façade", "", false},
        {"sharp s and euro", "Straße 5 €", "Straße 5 €", "", false},
        {"CJK", "漢字とかな", "漢字とかな", "", false},
        {"emoji with joiners and flags", family + " 🇩🇪🇫🇷 👍🏽", family + " 🇩🇪🇫🇷 👍🏽", "", false},
        {"with Shift held", "abc XYZ", "abc XYZ", "shift", false},
        {"with Control held", "save", "save", "ctrl", false},
        {"with Caps Lock on", "abc XYZ", "abc XYZ", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(window->setText(""));
        if (!c.held.empty()) {
            ASSERT_EQ(test::runCommand("DISPLAY=" + desktop.display() + " xdotool keydown " + c.held), 0);
        }
        if (c.capsLock) {
            XkbLockModifiers(display, XkbUseCoreKbd, LockMask, LockMask);
            XSync(display, False);
        }
        pauses.clear();
        injector->resetSession();
        EXPECT_TRUE(injector->inject(c.text));
        // A held modifier would be applied to typed keys by toolkits that read the keyboard's state:
        // the text is pasted past it.
        EXPECT_EQ(injector->lastUsedMethod(),
                  c.held.empty() ? InjectionMethod::cgEventTyping : InjectionMethod::clipboard);
        EXPECT_TRUE(window->waitForText(c.expected)) << window->text().text;
        if (!c.held.empty()) {
            ASSERT_EQ(test::runCommand("DISPLAY=" + desktop.display() + " xdotool keyup " + c.held), 0);
        }
        if (c.capsLock) {
            EXPECT_TRUE(capsLocked(display)) << "Caps Lock is the user's: it is on again after typing";
            XkbLockModifiers(display, XkbUseCoreKbd, LockMask, 0);
            XSync(display, False);
        }
        if (c.text.size() == 45) {
            EXPECT_EQ(std::count(pauses.begin(), pauses.end(), X11Keyboard::runPause), 3) << "runs of 20, 20 and 5";
        }
    }
    XCloseDisplay(display);
}

TEST_F(TextInjectionX11, TypesIntoXterm) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    SORVANO_REQUIRE_PROGRAM("xterm");
    const auto file = dir / "typed.txt";
    const pid_t xterm = test::spawnProcess(
        {"xterm", "-e", "sh", "-c", "stty -icanon -echo; exec cat > '" + file.string() + "'"},
        {{"DISPLAY", desktop.display()}, {"LC_ALL", "C.UTF-8"}}, dir / "xterm.log");
    ASSERT_GT(xterm, 0);
    // This xterm in front, not one an earlier test closed.
    ASSERT_TRUE(pumpUntil([&] {
        const auto app = detector->currentFrontmostApp();
        return app && app->isTerminal && app->processIdentifier == xterm && focusIsIn(desktop.display(), xterm);
    }, test::Progress().process(xterm)));
    const auto injector = service();
    const std::string text = "echo ünï €5 漢字 🇩🇪 É Ñ GRÜN chunk1 chunk2\n";
    // The default hot key held down as the result is typed.
    test::UserKeyboard user(desktop.display());
    ASSERT_TRUE(user.available());
    user.press(XK_Shift_L);
    user.press(XK_Caps_Lock);
    EXPECT_TRUE(injector->inject(text));
    user.releaseAll();
    user.setCapsLock(false);
    std::string content;
    EXPECT_TRUE(pumpUntil([&] {
        std::ifstream in(file, std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        content = all.str();
        return content == text;
    }, test::Progress().process(xterm).file(file))) << content;
    test::stopProcess(xterm);
}

TEST_F(TextInjectionX11, PasteGivesBackEveryKindOfClipboard) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    SORVANO_REQUIRE_PROGRAM("xclip");
    auto window = openField();
    // Typing fails at once, so everything is pasted.
    const auto injector = service(std::make_shared<FailingAfter>(keyboard, 0));
    const auto png = dir / "pixel.png";
    {
        // A 1x1 PNG.
        static const unsigned char bytes[] = {
            0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
            0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00,
            0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05,
            0x00, 0x01, 0xff, 0x89, 0x99, 0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42,
            0x60, 0x82};
        std::ofstream(png, std::ios::binary).write(reinterpret_cast<const char*>(bytes), sizeof bytes);
    }
    std::ifstream pngIn(png, std::ios::binary);
    const std::string pngBytes((std::istreambuf_iterator<char>(pngIn)), std::istreambuf_iterator<char>());
    const auto uris = dir / "uris.txt";
    std::ofstream(uris) << "file:///home/user/report.pdf\r\nfile:///home/user/photo.jpg\r\n";
    const auto plain = dir / "plain.txt";
    std::ofstream(plain) << "the user's own words";

    struct Case {
        const char* label;
        std::string type;
        test::fs::path file;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"text", "UTF8_STRING", plain, "the user's own words"},
        {"image", "image/png", png, pngBytes},
        {"file list", "text/uri-list", uris, "file:///home/user/report.pdf\r\nfile:///home/user/photo.jpg\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(window->setText(""));
        const pid_t owner = test::spawnProcess(
            {"xclip", "-quiet", "-selection", "clipboard", "-t", c.type, "-i", c.file.string()},
            {{"DISPLAY", desktop.display()}}, dir / "xclip.log");
        ASSERT_GT(owner, 0);
        const QString format = QString::fromStdString(c.type == "UTF8_STRING" ? "text/plain" : c.type);
        ASSERT_TRUE(pumpUntil([&] {
            const QMimeData* data = QGuiApplication::clipboard()->mimeData();
            return !QGuiApplication::clipboard()->ownsClipboard() && data && data->hasFormat(format);
        }));
        injector->resetSession();
        EXPECT_TRUE(injector->inject("dictated words"));
        EXPECT_TRUE(pumpUntilText(*window, "dictated words")) << window->text().text;
        EXPECT_EQ(injector->lastUsedMethod(), InjectionMethod::clipboard);
        // Once restored, other clients read the user's data back from us.
        ASSERT_TRUE(pumpUntil([&] {
            const QMimeData* data = QGuiApplication::clipboard()->mimeData();
            return data && data->data(format).toStdString() == c.expected;
        })) << QGuiApplication::clipboard()->mimeData()->formats().join(",").toStdString();
        EXPECT_EQ(test::runServing({"xclip", "-o", "-selection", "clipboard", "-t", c.type}).output, c.expected);
        test::stopProcess(owner);
    }
}

// A copy made in one of this program's own windows (the history's "Copy", a report, text selected in a
// field) is held by Qt, which answers for it on the GUI thread, the thread that pastes. The paste goes
// in all the same; the copy comes back in every format Qt served it in, and stays once the service has
// gone (the keeper holds it).
TEST_F(TextInjectionX11, ACopyMadeInThisProgramDoesNotStopThePasteAndComesBackWhole) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    SORVANO_REQUIRE_PROGRAM("xclip");
    SORVANO_REQUIRE_PROGRAM("xterm");
    struct Case {
        const char* label;
        bool intoXterm;  // which pastes the primary selection, taken as well
        std::vector<std::pair<QString, QByteArray>> copied;
    };
    const std::vector<Case> cases{
        {"a history entry, into a field", false, {{"text/plain", "the entry the user copied, café"}}},
        {"a text beside its HTML, into xterm", true,
         {{"text/plain", "a report"}, {"text/html", "<p>a <b>report</b></p>"}}},
        // As long as an issue report: over 64 KiB, served in increments.
        {"a long text, into a field", false, {{"text/plain", QByteArray::fromStdString(test::longText(100'000))}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::unique_ptr<test::TestWindow> window;
        std::unique_ptr<test::XtermField> xterm;
        if (c.intoXterm) {
            xterm = std::make_unique<test::XtermField>(desktop.display());
            ASSERT_TRUE(xterm->ready()) << xterm->log();
        } else {
            window = openField();
        }
        auto* copy = new QMimeData;
        for (const auto& [format, bytes] : c.copied) copy->setData(format, bytes);
        QGuiApplication::clipboard()->setMimeData(copy, QClipboard::Clipboard);
        QGuiApplication::clipboard()->setText("selected in our window", QClipboard::Selection);
        std::vector<std::string> taken{"clipboard"};
        if (c.intoXterm) taken.push_back("primary");
        std::map<std::string, std::map<std::string, std::string>> copies;
        for (const auto& selection : taken) copies[selection] = test::servedFormats(desktop.display(), selection);
        ASSERT_EQ(copies["clipboard"]["text/plain"], c.copied.front().second.toStdString());

        auto injector = service(std::make_shared<FailingAfter>(keyboard, 0));
        EXPECT_TRUE(injector->inject("dictated words")) << injector->lastReport().problem;
        if (xterm)
            EXPECT_TRUE(xterm->waitForText("dictated words")) << xterm->text();
        else
            EXPECT_TRUE(pumpUntilText(*window, "dictated words")) << window->text().text;
        for (const auto& selection : taken) {
            EXPECT_TRUE(pumpUntil([&] { return test::servedFormats(desktop.display(), selection) == copies[selection]; }))
                << selection;
        }
        // Given back by the keeper, which serves it once the service has gone.
        injector.reset();
        EXPECT_FALSE(QGuiApplication::clipboard()->ownsClipboard());
        for (const auto& selection : taken)
            EXPECT_EQ(test::servedFormats(desktop.display(), selection), copies[selection]) << selection;
    }
}

TEST_F(TextInjectionX11, BurstOfPastesRestoresOnceAndKeepsANewOwner) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    SORVANO_REQUIRE_PROGRAM("xclip");
    auto window = openField();
    test::ManualDelays delays;
    const auto injector = service(std::make_shared<FailingAfter>(keyboard, 0), delays.executor());
    const pid_t first = ownClipboard(dir, desktop.display(), "saved first");
    ASSERT_TRUE(clipboardTextIs("saved first"));

    ASSERT_TRUE(injector->inject("one"));
    ASSERT_TRUE(injector->inject("two"));  // before the first one's restore
    EXPECT_TRUE(pumpUntilText(*window, "one two")) << window->text().text;
    delays.runAll();
    EXPECT_TRUE(clipboardTextIs("saved first"));
    EXPECT_EQ(test::runServing({"xclip", "-o", "-selection", "clipboard"}).output, "saved first");
    test::stopProcess(first);

    // Another application copies between the paste and its restore: its copy stays.
    ASSERT_TRUE(window->setText(""));
    injector->resetSession();
    ASSERT_TRUE(injector->inject("three"));
    EXPECT_TRUE(pumpUntilText(*window, "three")) << window->text().text;
    const pid_t theirs = ownClipboard(dir, desktop.display(), "copied meanwhile");
    ASSERT_TRUE(clipboardTextIs("copied meanwhile"));
    delays.runAll();
    EXPECT_EQ(test::runServing({"xclip", "-o", "-selection", "clipboard"}).output, "copied meanwhile");
    test::stopProcess(theirs);
}

TEST_F(TextInjectionX11, AClipboardOwnerThatDoesNotAnswerKeepsItsClipboardAndNothingIsPasted) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    auto window = openField();
    // An owner that never reads its events: it answers no request.
    Display* silent = XOpenDisplay(desktop.display().c_str());
    ASSERT_NE(silent, nullptr);
    const Window owner = XCreateSimpleWindow(silent, DefaultRootWindow(silent), 0, 0, 1, 1, 0, 0, 0);
    const Atom clipboard = XInternAtom(silent, "CLIPBOARD", False);
    XSetSelectionOwner(silent, clipboard, owner, CurrentTime);
    XSync(silent, False);
    ASSERT_EQ(XGetSelectionOwner(silent, clipboard), owner);

    TextInjectionCollaborators collaborators;
    collaborators.keyboard = std::make_shared<FailingAfter>(keyboard, 0);
    collaborators.clipboard = std::make_shared<X11Clipboard>(desktop.display(), std::chrono::milliseconds(300));
    const auto injector = TextInjectionService::create(detector, collaborators);
    ScopedLogCapture log;
    EXPECT_FALSE(injector->inject("dictated words"));
    QTest::qWait(0);
    EXPECT_EQ(window->text().text, "");
    EXPECT_EQ(XGetSelectionOwner(silent, clipboard), owner) << "the clipboard was never taken from its owner";
    EXPECT_FALSE(log.contains("Clipboard restored"));
    XCloseDisplay(silent);
}

TEST_F(TextInjectionX11, AnInsertionAskedForDuringAPasteWaitsForItsEnd) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    auto window = openField();
    // Both pastes are taken, however long a busy machine keeps the window from fetching them.
    const auto injector = service(std::make_shared<FailingAfter>(keyboard, 0), {}, std::chrono::minutes(2));
    // The next result's insertion is already posted to this thread when the first paste starts.
    std::optional<bool> second;
    QTimer::singleShot(0, [&] { second = injector->inject("two"); });
    EXPECT_TRUE(injector->inject("one"));
    EXPECT_FALSE(second.has_value()) << "it ran inside the first paste";
    ASSERT_TRUE(pumpUntil([&] { return second.has_value(); }));
    EXPECT_TRUE(*second);
    EXPECT_TRUE(pumpUntilText(*window, "one two")) << window->text().text;
}

TEST_F(TextInjectionX11, TheToolKeepsServingTheClipboardItGaveBack) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    SORVANO_REQUIRE_PROGRAM("xclip");
    if (!test::toolBuilt("sorvano-desktop")) GTEST_SKIP() << "sorvano-desktop is not built";
    auto window = openField();
    const pid_t owner = ownClipboard(dir, desktop.display(), "the user's own words");
    ASSERT_TRUE(clipboardTextIs("the user's own words"));
    const std::string said =
        test::runServing({test::toolPath("sorvano-desktop").string(), "paste", "pasted words"}).output;
    EXPECT_NE(said.find("inserted (pasted)"), std::string::npos) << said;
    EXPECT_TRUE(pumpUntilText(*window, "pasted words")) << window->text().text;
    test::stopProcess(owner);
    // The command has returned; its clipboard is still there for the next paste.
    EXPECT_EQ(test::runServing({"xclip", "-o", "-selection", "clipboard"}).output, "the user's own words");
    // Until someone copies something else.
    const pid_t next = ownClipboard(dir, desktop.display(), "copied later");
    EXPECT_TRUE(clipboardTextIs("copied later"));
    test::stopProcess(next);
}

/// The marks that ask clipboard managers to keep a text out of their history, with the values that
/// do: KDE's and CopyQ's.
const std::vector<std::pair<std::string, std::string>> transientMarks{
    {"x-kde-passwordManagerHint", "secret"},
    {"application/x-copyq-hidden", "1"},
};

// A clipboard manager fetches every clipboard into its history, and takes a clipboard nobody owns
// with the last text it fetched. The paste's text is marked as one to keep out of histories (for
// the managers that honour it); the user's clipboard comes back as it was, unmarked, and an empty
// one stays empty.
TEST_F(TextInjectionX11, WithAClipboardManagerThePasteIsMarkedTransientAndTheUsersClipboardComesBack) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    SORVANO_REQUIRE_PROGRAM("parcellite");
    SORVANO_REQUIRE_PROGRAM("xclip");
    auto window = openField();
    struct Row {
        const char* label;
        std::optional<std::string> users;
        /// The program it was copied in still runs; otherwise the manager keeps it.
        bool copierRuns = false;
    };
    const std::vector<Row> rows{
        {"text copied in a program that still runs", "copied words", true},
        {"text the manager keeps for a program that quit", "kept words", false},
        {"nothing, and nothing in the manager's history", std::nullopt, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        if (!row.users) {
            // What the rows before gave back outlives them: gone before the manager can fetch it.
            test::disownSelection(desktop.display());
            ASSERT_TRUE(pumpUntil([&] { return !test::clipboardData(desktop.display()); }));
        }
        test::ClipboardManager manager(desktop.display());
        ASSERT_TRUE(manager.ready()) << manager.log();
        pid_t copier = -1;
        if (row.users && row.copierRuns) {
            copier = ownClipboard(dir, desktop.display(), *row.users);
            ASSERT_TRUE(pumpUntil([&] { return manager.recorded(*row.users); })) << manager.log();
        } else if (row.users) {
            ASSERT_TRUE(manager.keepCopied(*row.users)) << manager.log();
        }
        ASSERT_TRUE(window->setText(""));
        test::ManualDelays delays;
        const auto injector = service(std::make_shared<FailingAfter>(keyboard, 0), delays.executor());
        EXPECT_TRUE(injector->inject("dictated words")) << injector->lastReport().problem;
        EXPECT_TRUE(pumpUntilText(*window, "dictated words")) << window->text().text;
        for (const auto& [target, value] : transientMarks)
            EXPECT_EQ(test::clipboardData(desktop.display(), target), value) << target;
        // This manager keeps what is marked too: it has the paste's text as the last it fetched.
        ASSERT_TRUE(pumpUntil([&] { return manager.recorded("dictated words"); })) << manager.log();

        delays.runAll();
        std::optional<std::string> targets;
        ASSERT_TRUE(pumpUntil([&] {
            targets = test::clipboardData(desktop.display(), "TARGETS");
            return targets.has_value();
        })) << "nobody answers for the clipboard";
        for (const auto& mark : transientMarks)
            EXPECT_EQ(targets->find(mark.first), std::string::npos) << *targets;
        EXPECT_EQ(test::clipboardData(desktop.display()), row.users) << *targets;
        if (copier > 0) test::stopProcess(copier);
    }
}

// CopyQ fetches every clipboard into its history but the ones marked hidden. The paste's text stays
// out of it, whether the window took the paste or not (reported as not inserted), and the user's
// clipboard comes back.
TEST_F(TextInjectionX11, AClipboardManagerThatHonoursTheMarkKeepsThePastedTextOutOfItsHistory) {
    using Manager = test::ClipboardManager;
    SORVANO_REQUIRE_DESKTOP(desktop);
    SORVANO_REQUIRE_PROGRAM("copyq");
    SORVANO_REQUIRE_PROGRAM("xclip");
    for (const bool windowTakesIt : {true, false}) {
        SCOPED_TRACE(windowTakesIt ? "a paste the window takes" : "a paste the window does not take");
        auto window = openField();
        Manager manager(desktop.display(), Manager::Kind::copyq);
        ASSERT_TRUE(manager.ready()) << manager.log();
        const pid_t copier = ownClipboard(dir, desktop.display(), "copied words");
        ASSERT_TRUE(pumpUntil([&] { return manager.recorded("copied words"); })) << manager.log();
        const size_t leftOut = manager.leftOut();
        test::ManualDelays delays;
        const auto injector = service(std::make_shared<FailingAfter>(keyboard, 0), delays.executor());
        // A window that stands still until the paste has given up on it.
        if (!windowTakesIt) ::kill(window->pid(), SIGSTOP);
        EXPECT_EQ(injector->inject("dictated words"), windowTakesIt) << injector->lastReport().problem;
        if (windowTakesIt) EXPECT_TRUE(pumpUntilText(*window, "dictated words")) << window->text().text;
        else ::kill(window->pid(), SIGCONT);
        // The manager has made up its mind about the paste's clipboard, which stays until given back.
        ASSERT_TRUE(pumpUntil([&] { return manager.leftOut() > leftOut || manager.recorded("dictated words"); }))
            << manager.log();
        EXPECT_FALSE(manager.recorded("dictated words"));
        delays.runAll();
        EXPECT_TRUE(pumpUntil([&] { return test::clipboardData(desktop.display()) == "copied words"; }));
        test::stopProcess(copier);
    }
}

// The manager's fetch of the paste is not the window's: a paste the window does not take is not
// reported as inserted.
TEST_F(TextInjectionX11, APasteTheWindowDoesNotTakeIsNotReportedAsInsertedThoughAClipboardManagerFetchedIt) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    SORVANO_REQUIRE_PROGRAM("parcellite");
    SORVANO_REQUIRE_PROGRAM("xclip");
    test::ClipboardManager manager(desktop.display());
    ASSERT_TRUE(manager.keepCopied("the user's own words")) << manager.log();
    auto window = openField();
    const auto injector = service(std::make_shared<FailingAfter>(keyboard, 0));
    // The window stands still until the paste has given up on it.
    ::kill(window->pid(), SIGSTOP);
    const bool inserted = injector->inject("dictated words");
    ::kill(window->pid(), SIGCONT);
    EXPECT_TRUE(manager.recorded("dictated words")) << "the manager fetched the paste";
    EXPECT_FALSE(inserted);
    EXPECT_EQ(injector->lastReport().arrivedCharacters, 0u);
    EXPECT_TRUE(pumpUntil([&] { return test::clipboardData(desktop.display()) == "the user's own words"; }));
}

std::string fileContent(const test::fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

TEST_F(TextInjectionX11, TerminalsGetThePasteTheyTake) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    SORVANO_REQUIRE_PROGRAM("xterm");
    SORVANO_REQUIRE_PROGRAM("xclip");
    struct Case {
        const char* label;
        std::vector<std::string> xtermOptions;
        bool tool;  // pasted by the command-line tool instead of a service of this process
    };
    // A terminal that binds Ctrl+Shift+V to the clipboard, as modern terminals do; under another
    // application id than xterm's, so it is not taken for one.
    const std::vector<std::string> modern{
        "-class", "kitty", "-xrm", "*VT100.translations: #override Ctrl Shift <Key>V: insert-selection(CLIPBOARD)\\n"};
    const std::vector<Case> cases{
        {"stock xterm", {}, false},
        {"stock xterm, the paste tool", {}, true},
        // Told to paste the clipboard where it pastes the primary selection.
        {"xterm that selects to the clipboard", {"-xrm", "*selectToClipboard: true"}, false},
        {"a terminal with Ctrl+Shift+V", modern, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.tool && !test::toolBuilt("sorvano-desktop")) GTEST_SKIP() << "sorvano-desktop is not built";
        const pid_t copied = ownClipboard(dir, desktop.display(), "copied words");
        const pid_t selected = ownPrimary(dir, desktop.display(), "selected words");
        ASSERT_TRUE(clipboardTextIs("copied words"));
        ASSERT_TRUE(pumpUntil([] { return QGuiApplication::clipboard()->text(QClipboard::Selection) == "selected words"; }));
        const auto file = dir / (std::string("pasted-") + (c.tool ? "tool" : "service") +
                                 std::to_string(c.xtermOptions.size()) + ".txt");
        // Raw: every byte the terminal sends reaches the file, a stray control character included.
        std::vector<std::string> argv{"xterm"};
        argv.insert(argv.end(), c.xtermOptions.begin(), c.xtermOptions.end());
        argv.insert(argv.end(), {"-e", "sh", "-c", "stty raw -echo; exec cat > '" + file.string() + "'"});
        const pid_t xterm = test::spawnProcess(argv, {{"DISPLAY", desktop.display()}, {"LC_ALL", "C.UTF-8"}},
                                               dir / "xterm.log");
        ASSERT_GT(xterm, 0);
        // This xterm in front, not one an earlier test closed.
        ASSERT_TRUE(pumpUntil([&] {
            const auto app = detector->currentFrontmostApp();
            return app && app->isTerminal && app->processIdentifier == xterm && focusIsIn(desktop.display(), xterm);
        }, test::Progress().process(xterm)));
        std::shared_ptr<TextInjectionService> injector;  // kept until it has given the selections back
        if (c.tool) {
            const std::string said =
                test::runServing({test::toolPath("sorvano-desktop").string(), "paste", "ls -l"}).output;
            EXPECT_NE(said.find("inserted (pasted)"), std::string::npos) << said;
        } else {
            injector = service(std::make_shared<FailingAfter>(keyboard, 0));
            EXPECT_TRUE(injector->inject("ls -l")) << injector->lastReport().problem;
        }
        std::string content;
        EXPECT_TRUE(pumpUntil([&] { return (content = fileContent(file)) == "ls -l"; },
                              test::Progress().process(xterm).file(file)))
            << content;
        // The user's clipboard and selection are theirs again.
        EXPECT_TRUE(pumpUntil([&] {
            return test::runServing({"xclip", "-o", "-selection", "primary"}).output == "selected words" &&
                   test::runServing({"xclip", "-o", "-selection", "clipboard"}).output == "copied words";
        }));
        test::stopProcess(xterm);
        test::stopProcess(selected);
        test::stopProcess(copied);
    }
}

TEST_F(TextInjectionX11, TheToolSaysThatNothingToInsertIsNoInsertion) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    if (!test::toolBuilt("sorvano-desktop")) GTEST_SKIP() << "sorvano-desktop is not built";
    auto window = openField();
    for (const char* arguments : {"type ''", "paste ''", "replace 3 ''"}) {
        SCOPED_TRACE(arguments);
        const auto run = test::runTool("sorvano-desktop", arguments);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(run.out, "not inserted: nothing to insert\n") << run.err;
    }
    EXPECT_EQ(window->text().text, "");
}

TEST_F(TextInjectionX11, TwoToolsTypingAtOnceNeverInterleave) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    if (!test::toolBuilt("sorvano-desktop")) GTEST_SKIP() << "sorvano-desktop is not built";
    auto window = openField();
    std::string a, b;
    for (int i = 0; i < 40; ++i) {
        a += "aaaa" + std::to_string(i) + " ";
        b += "BBBB" + std::to_string(i) + " ";
    }
    // Several rounds: two programs started together rarely start their typing at the same moment.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(window->setText(""));
        const auto outA = dir / ("a-" + std::to_string(round)), outB = dir / ("b-" + std::to_string(round));
        const std::string tool = test::toolPath("sorvano-desktop").string();
        const pid_t first = test::spawnProcess({tool, "type", a}, {}, outA);
        const pid_t second = test::spawnProcess({tool, "type", b}, {}, outB);
        ASSERT_GT(first, 0);
        ASSERT_GT(second, 0);
        int statusA = 0, statusB = 0;
        bool doneA = false, doneB = false;
        ASSERT_TRUE(pumpUntil([&] {
            doneA = doneA || ::waitpid(first, &statusA, WNOHANG) == first;
            doneB = doneB || ::waitpid(second, &statusB, WNOHANG) == second;
            return doneA && doneB;
        }, test::Progress().process(first).process(second).with(window->progress())));
        const std::string saidA = fileContent(outA), saidB = fileContent(outB);
        const bool insertedA = saidA.find("inserted (typed)") != std::string::npos;
        const bool insertedB = saidB.find("inserted (typed)") != std::string::npos;
        ASSERT_TRUE(insertedA || insertedB) << saidA << saidB;
        // Whatever did not go in says why, and nothing of it arrived.
        for (const auto* said : {&saidA, &saidB}) {
            if (said->find("inserted (typed)") == std::string::npos) {
                EXPECT_NE(said->find("not inserted: another insertion"), std::string::npos) << *said;
            }
        }
        std::set<std::string> expected;
        if (insertedA && insertedB) expected = {a + b, b + a};
        else expected = {insertedA ? a : b};
        EXPECT_TRUE(pumpUntil([&] { return expected.count(window->text().text) > 0; }, window->progress()))
            << window->text().text << "\n" << saidA << saidB;
    }
}

TEST_F(TextInjectionX11, ReplacesThePreviousInsertion) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    auto window = openField();
    const auto injector = service();
    struct Case {
        const char* label;
        std::string before;
        int64_t oldLength;
        std::string replacement;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"a word", "say hello", 5, "Hello.", "say Hello."},
        {"an emoji counts as one character", "flag \U0001F1E9\U0001F1EA", 1, "DE", "flag DE"},
        {"a joined emoji too", "x\U0001F468\u200D\U0001F469\u200D\U0001F467", 1, "family", "xfamily"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(window->setText(c.before));
        EXPECT_TRUE(injector->replaceLastInjection(c.oldLength, c.replacement));
        EXPECT_TRUE(window->waitForText(c.expected)) << window->text().text;
    }
}

TEST_F(TextInjectionX11, TypingThatStopsAfterTwoRunsPastesOnlyTheRest) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    auto window = openField();
    const auto injector = service(std::make_shared<FailingAfter>(keyboard, 40));
    std::string text;
    for (int i = 0; i < 5; ++i) text += "abcdefghij";  // 50 characters: two runs typed, the rest pasted
    EXPECT_TRUE(injector->inject(text));
    EXPECT_TRUE(pumpUntilText(*window, text)) << window->text().text;
    EXPECT_EQ(injector->lastUsedMethod(), InjectionMethod::clipboard);
}

/// What the user's keyboard does while a text is typed, and when.
struct UserAction {
    const char* label;
    std::string text;
    /// Before the insertion starts.
    std::function<void(test::UserKeyboard&)> before;
    /// When a run of keys has gone out (1 for the first), between runs.
    std::function<void(test::UserKeyboard&, int run)> betweenRuns;
    /// When typing waits for a held key.
    std::function<void(test::UserKeyboard&)> whileWaiting;
    /// How the end of the text went in: typed, or pasted past the modifiers the user held.
    InjectionMethod method = InjectionMethod::cgEventTyping;
    /// The Caps Lock lock once the user let go of everything: what their own presses made of it.
    bool capsLockAfter = false;
    /// What the user's own keys put in the window before our text.
    std::string typedByTheUser;
};

std::string letters(size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += static_cast<char>('a' + i % 26);
    return text;
}

TEST_F(TextInjectionX11, TheUsersKeysNeverChangeWhatArrives) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    auto window = openField();
    // The default hot key's other half, and a custom one that keeps the keyboard grabbed while held.
    HotkeyManager hotkeys(desktop.display());
    bool recording = false;
    hotkeys.onRecordingToggle = [&](bool value) { recording = value; };
    const auto press = [](std::vector<KeySym> keys) {
        return [keys](test::UserKeyboard& user) {
            for (const KeySym key : keys) user.press(key);
        };
    };
    const auto releaseAll = [](test::UserKeyboard& user) { user.releaseAll(); };
    // Held as on a desktop, where its D would repeat unless the manager turns that off.
    const auto holdHotKey = [&](test::UserKeyboard& user) {
        for (const KeySym key : {XK_Control_L, XK_Alt_L, XK_d}) user.pressRepeating(key);
        ASSERT_TRUE(pumpUntil([&] { return recording; })) << "the hot-key manager has the press";
    };
    constexpr auto typed = InjectionMethod::cgEventTyping;
    constexpr auto pasted = InjectionMethod::clipboard;
    const std::vector<UserAction> rows{
        {"Shift and Caps Lock held together", "chunk1 chunk2", press({XK_Shift_L, XK_Caps_Lock}), {}, {}, pasted, true,
         ""},
        {"Control and Alt held", "save the file", press({XK_Control_L, XK_Alt_L}), {}, {}, pasted, false, ""},
        {"Shift held, let go while typing waits", "Typed Once It Is Up", press({XK_Shift_L}), {}, releaseAll, typed,
         false, ""},
        {"Shift pressed after the first run", letters(70), {},
         [](test::UserKeyboard& user, int run) { if (run == 1) user.press(XK_Shift_L); }, {}, pasted, false, ""},
        {"Caps Lock pressed after the first run", letters(70), {},
         [](test::UserKeyboard& user, int run) { if (run == 1) user.tap(XK_Caps_Lock); }, {}, typed, true, ""},
        {"Caps Lock on from the start", "Mixed Case 42", [](test::UserKeyboard& user) { user.setCapsLock(true); }, {},
         {}, typed, true, ""},
        {"the hot key Control + Alt + D held: its key holds nothing up, its modifiers are pasted past",
         "typed while it is held, d and all", holdHotKey, {}, {}, pasted, false, ""},
        {"a letter held, let go while typing waits", "typed after the release", press({XK_x}), {}, releaseAll, typed,
         false, "x"},
        {"a letter held, let go while typing waits for a text that has it", "x marks the spot", press({XK_x}), {},
         releaseAll, typed, false, "x"},
        {"the hot key Control + Alt + D held, its modifiers let go first: its key holds typing up until it is let go",
         "dd kk Dad did: Done (d)",
         [&](test::UserKeyboard& user) {
             holdHotKey(user);
             user.release(XK_Control_L);
             user.release(XK_Alt_L);
         },
         {}, releaseAll, typed, false, ""},
    };
    hotkeys.registerHotkey(2 /* D */, kModifierControl | kModifierOption);
    // The user's keys come from their own keyboard, or from a program that plays them through XTest
    // (a remote desktop's server, a keyboard shared between machines, an on-screen keyboard).
    using Source = test::UserKeyboard::Source;
    for (const auto& [source, keyboard] : std::vector<std::pair<Source, std::string>>{
             {Source::serverKeyboard, "the X server's own keyboard device"},
             {Source::programThroughXTest, "a program playing the user's keys through XTest"}}) {
        test::UserKeyboard user(desktop.display(), source);
        ASSERT_TRUE(user.available()) << keyboard;
        for (const auto& row : rows) {
            SCOPED_TRACE(row.label + (", from " + keyboard));
            ASSERT_TRUE(window->setText(""));
            user.setCapsLock(false);
            int runs = 0;
            bool waited = false;
            onPause = [&](std::chrono::microseconds pause) {
                if (pause == X11Keyboard::runPause && row.betweenRuns) row.betweenRuns(user, ++runs);
                if (pause == X11Keyboard::heldKeyPoll && !waited) {
                    waited = true;
                    if (row.whileWaiting) row.whileWaiting(user);
                }
            };
            if (row.before) row.before(user);
            const auto injector = service();
            EXPECT_TRUE(injector->inject(row.text)) << injector->lastReport().problem;
            onPause = nullptr;
            user.releaseAll();
            EXPECT_TRUE(window->waitForText(row.typedByTheUser + row.text)) << window->text().text;
            EXPECT_EQ(injector->lastUsedMethod(), row.method);
            if (row.whileWaiting) EXPECT_TRUE(waited) << "typing waited for the key the user held";
            EXPECT_TRUE(user.keysHeldByPrograms().empty()) << "no key left down";
            EXPECT_EQ(user.modifiers() & ~LockMask, 0u) << "no modifier left in effect";
            EXPECT_EQ(user.capsLocked(), row.capsLockAfter);
            // A key let go of while typing waited for it ends a push-to-talk recording all the same.
            EXPECT_TRUE(pumpUntil([&] { return !recording; })) << "the hot-key manager had the hot key's release";
        }
        user.setCapsLock(false);
    }
    hotkeys.unregister();
}

TEST_F(TextInjectionX11, ALetterHeldThroughoutStopsTypingWithNothingSent) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    test::UserKeyboard user(desktop.display());
    ASSERT_TRUE(user.available());
    auto window = openField();
    // The user's own typing in the window: our keys would land in among theirs.
    user.press(XK_x);
    skipHeldKeyWaits = true;
    const auto injector = service();
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(injector->inject("never typed into their typing"));
    EXPECT_EQ(injector->lastReport().arrivedCharacters, 0u);
    EXPECT_EQ(injector->lastReport().problem, "keys the user held or pressed kept typing from going on");
    // It gave up once it had waited as long as it waits for a held key: the pauses it skipped and the
    // time its looks took.
    EXPECT_GE(std::count(pauses.begin(), pauses.end(), X11Keyboard::heldKeyPoll), 1);
    EXPECT_GE(skipped + (std::chrono::steady_clock::now() - began), heldKeyWaitLimit);
    // And the limit ended it, not something far later: the pauses alone, which a busy machine does not
    // stretch, come to at most one past the limit (a second's room here).
    EXPECT_LT(skipped, heldKeyWaitLimit + std::chrono::seconds(1));
    user.releaseAll();
    // Repeats of the x may still be on their way. Shift types nothing and never repeats: once the
    // window has a tap of it, which the server sent after the release, it has every x.
    user.tap(XK_Shift_L);
    ASSERT_TRUE(window->waitForKey("release", "Shift_L"));
    const std::string theirs = window->text().text;
    EXPECT_EQ(theirs.find('x'), 0u) << theirs;
    EXPECT_EQ(theirs.find_first_not_of('x'), std::string::npos) << "only their own key arrived: " << theirs;
    // Typing goes on normally once the key is up.
    injector->resetSession();
    EXPECT_TRUE(injector->inject("after"));
    EXPECT_TRUE(window->waitForText(theirs + "after")) << window->text().text;
}

// A burst inserted at a pause in a push-to-talk recording, while the user still holds the hot key: its
// modifiers cannot come up before the recording ends, so the text is pasted past them at once, never
// after a wait for them (on the GUI thread, which the panel and the overlay share). Modifiers that are
// no held hot key's, the rest of one let go key first, are waited for.
TEST_F(TextInjectionX11, ABurstWhileTheHotKeyIsHeldIsPastedWithoutWaitingForItsModifiers) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    auto window = openField();
    test::UserKeyboard user(desktop.display());
    ASSERT_TRUE(user.available()) << "the X server's own keyboard device";
    HotkeyManager hotkeys(desktop.display());
    bool recording = false;
    hotkeys.onRecordingToggle = [&](bool value) { recording = value; };
    struct Row {
        const char* label;
        uint32_t keyCode;
        uint64_t modifiers;
        std::vector<KeySym> held;
        std::vector<KeySym> tapped;
        /// Let go of once the recording is on: what is left is no held hot key.
        std::vector<KeySym> letGo;
        bool waits;
    };
    const std::vector<Row> rows{
        {"Shift + Caps Lock, Shift held on", 0, 0, {XK_Shift_L}, {XK_Caps_Lock}, {}, false},
        {"Control + Alt + D held on", 2, kModifierControl | kModifierOption, {XK_Control_L, XK_Alt_L, XK_d}, {}, {},
         false},
        {"Control + Alt left after D is let go", 2, kModifierControl | kModifierOption, {XK_Control_L, XK_Alt_L, XK_d},
         {}, {XK_d}, true},
    };
    std::string expected;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        hotkeys.mode = HotkeyMode::pushToTalk;
        hotkeys.registerHotkey(row.keyCode, row.modifiers);
        for (const KeySym key : row.held) user.pressRepeating(key);
        for (const KeySym key : row.tapped) user.tap(key);
        ASSERT_TRUE(pumpUntil([&] { return recording; })) << "the hot-key manager has the press";
        for (const KeySym key : row.letGo) user.release(key);
        if (!row.letGo.empty()) ASSERT_TRUE(pumpUntil([&] { return !recording; }));
        pauses.clear();
        const auto injector = service();
        const std::string burst = "Burst, with a D and a d";
        EXPECT_TRUE(injector->inject(burst)) << injector->lastReport().problem;
        EXPECT_EQ(injector->lastUsedMethod(), InjectionMethod::clipboard);
        expected += burst;
        EXPECT_TRUE(window->waitForText(expected)) << window->text().text;
        EXPECT_EQ(std::count(pauses.begin(), pauses.end(), X11Keyboard::heldKeyPoll) > 0, row.waits);
        user.releaseAll();
        EXPECT_TRUE(pumpUntil([&] { return !recording; }));
        hotkeys.unregister();
        user.setCapsLock(false);
    }
}

// A dictation whose recognition ends while this program's own popup (its panel, its tray's menu) is
// open: the keys would go to the popup, so nothing is typed or pasted, and the reason names the popup
// as ours rather than another program's.
TEST_F(TextInjectionX11, NothingGoesToThisProgramsOwnPopupAndTheReasonSaysItIsOurs) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    auto window = openField();
    Display* probe = XOpenDisplay(desktop.display().c_str());
    ASSERT_TRUE(probe);
    const Window probeWindow = x11::createUnmappedWindow(probe);
    QWidget popup(nullptr, Qt::Popup);
    popup.resize(200, 100);
    popup.show();
    EXPECT_TRUE(pumpUntil([&] { return x11::keyboardGrabbedByAnother(probe, probeWindow); }))
        << "the popup takes the keyboard as it opens";
    for (const bool pasted : {false, true}) {
        SCOPED_TRACE(pasted ? "pasted" : "typed");
        const auto injector = service(pasted ? std::make_shared<PasteOnlyKeyboard>(keyboard) : nullptr);
        EXPECT_FALSE(injector->inject("never typed"));
        EXPECT_EQ(injector->lastReport().problem, "Sorvano's own panel or menu is open and has the keyboard");
    }
    popup.close();
    EXPECT_TRUE(pumpUntil([&] { return !x11::keyboardGrabbedByAnother(probe, probeWindow); }));
    XCloseDisplay(probe);
    EXPECT_EQ(window->text().text, "");
}

TEST_F(TextInjectionX11, TypingNeverFollowsTheFocusIntoAnotherWindow) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    SORVANO_REQUIRE_PROGRAM("xdotool");
    const std::string text = letters(200);
    struct Row {
        const char* label;
        bool closeTarget;
    };
    for (const Row row : {Row{"focus moved to another window", false}, Row{"the target window closed", true}}) {
        SCOPED_TRACE(row.label);
        auto other = desktop.openWindow(O().withTitle("Other").withAppId("org.example.Other"));
        ASSERT_TRUE(other->waitReady()) << other->failure();
        auto target = openField();
        int runs = 0;
        onPause = [&](std::chrono::microseconds pause) {
            if (pause != X11Keyboard::runPause || ++runs != 2) return;
            if (row.closeTarget) {
                target.reset();
                // Once the window manager has let it go, the server has destroyed it.
                pumpUntil([&] {
                    const auto app = detector->currentFrontmostApp();
                    return !app || app->bundleIdentifier != "org.example.Field";
                });
                return;
            }
            test::runCommand("DISPLAY=" + desktop.display() + " xdotool windowactivate --sync " +
                             std::to_string(other->windowId()));
        };
        const auto injector = service();
        EXPECT_FALSE(injector->inject(text));
        onPause = nullptr;
        EXPECT_EQ(injector->lastReport().arrivedCharacters, 40u) << "two runs of 20";
        EXPECT_EQ(injector->lastReport().problem, "the focus left the window the text was meant for");
        if (target) {
            EXPECT_TRUE(target->waitForText(text.substr(0, 40))) << target->text().text;
        }
        EXPECT_EQ(other->text().text, "") << "nothing typed into the other window";
    }
    // With no window in front nothing is typed and nothing is reported as inserted. A closed window
    // names no application as soon as its process is gone, while its frame may stay under the pointer
    // until the window manager lets it go.
    const auto injector = service();
    Display* display = XOpenDisplay(desktop.display().c_str());
    ASSERT_NE(display, nullptr);
    ASSERT_TRUE(pumpUntil([&] {
        return !detector->currentFrontmostApp() &&
               x11::cardinalListProperty(display, DefaultRootWindow(display),
                                         x11::atom(display, "_NET_CLIENT_LIST"), XA_WINDOW).empty();
    }));
    XCloseDisplay(display);
    EXPECT_FALSE(injector->inject("nowhere"));
    EXPECT_EQ(injector->lastReport().problem, "no window has the keyboard focus");
}

// A window closed while the window manager is slow to let it go leaves its frame on the screen with
// nothing inside, and the focus falls to what lies under the pointer: that frame. Keys go nowhere
// there, so nothing is typed and nothing is reported as inserted.
TEST_F(TextInjectionX11, AFrameLeftByAClosedWindowIsNoPlaceToType) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    const pid_t manager = desktop.windowManager();
    ASSERT_GT(manager, 0);
    auto window = openField();
    Display* display = XOpenDisplay(desktop.display().c_str());
    ASSERT_NE(display, nullptr);
    const Window root = DefaultRootWindow(display);
    const auto underPointer = [&](int* x = nullptr, int* y = nullptr) {
        Window rootReturn = None, child = None;
        int rootX = 0, rootY = 0, windowX = 0, windowY = 0;
        unsigned int mask = 0;
        XQueryPointer(display, root, &rootReturn, &child, &rootX, &rootY, &windowX, &windowY, &mask);
        if (x) *x = rootX;
        if (y) *y = rootY;
        return child;
    };
    int x = 0, y = 0;
    underPointer(&x, &y);
    XWarpPointer(display, None, window->windowId(), 0, 0, 0, 0, 20, 20);
    XSync(display, False);
    // The window manager stands still, where it has the server to itself for none of its work: the
    // frame stays while its window is gone.
    auto still = std::make_unique<test::HeldAtItsWait>(manager);
    ASSERT_TRUE(still->held()) << still->failure();
    ::kill(window->pid(), SIGKILL);
    const bool gone = pumpUntil([&] { return !focusIsIn(desktop.display(), window->pid()); });
    const Window frame = underPointer();
    const auto injector = service();
    const bool inserted = injector->inject("into nowhere");
    still.reset();
    XWarpPointer(display, None, root, 0, 0, 0, 0, x, y);
    XCloseDisplay(display);
    ASSERT_TRUE(gone);
    ASSERT_NE(frame, static_cast<Window>(None)) << "the frame is under the pointer";
    EXPECT_FALSE(inserted);
    EXPECT_EQ(injector->lastReport().arrivedCharacters, 0u);
    EXPECT_EQ(injector->lastReport().problem, "no window has the keyboard focus");
}

TEST_F(TextInjectionX11, UpperCaseAccentedLettersArriveAsTheyAre) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    test::UserKeyboard user(desktop.display());
    ASSERT_TRUE(user.available());
    const std::string text = "É Ñ Å Ø Æ Ç GRÜN é ñ";
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "while the user holds Shift and Caps Lock" : "on a keyboard left alone");
        const auto hold = [&] {
            if (!held) return;
            user.press(XK_Shift_L);
            user.press(XK_Caps_Lock);
        };
        const auto letGo = [&] {
            user.releaseAll();
            EXPECT_EQ(user.capsLocked(), held) << "the user's own press turned it on";
            user.setCapsLock(false);
        };
        {
            SCOPED_TRACE("Qt field");
            auto window = openField();
            hold();
            EXPECT_TRUE(service()->inject(text));
            letGo();
            EXPECT_TRUE(window->waitForText(text)) << window->text().text;
        }
        {
            SCOPED_TRACE("GTK field");
            GtkField field(desktop.display());
            ASSERT_TRUE(field.ready()) << field.log();
            hold();
            EXPECT_TRUE(service()->inject(text));
            letGo();
            EXPECT_TRUE(field.waitForText(text)) << field.log();
        }
    }
}

TEST(TextInjectionWithoutDisplay, InjectReportsThatNothingArrived) {
    auto keyboard = std::make_shared<X11Keyboard>(":99999");
    EXPECT_FALSE(keyboard->available());
    TextInjectionCollaborators collaborators;
    collaborators.keyboard = keyboard;
    const auto injector = TextInjectionService::create(std::make_shared<FixedFrontmostApp>(), collaborators);
    EXPECT_FALSE(injector->inject("lost words"));
    EXPECT_FALSE(injector->replaceLastInjection(3, "new"));
}

TEST(QtProgramsWithoutADisplay, SayWhyAndExitWithOne) {
    struct Case {
        const char* tool;
        const char* arguments;
        const char* environment;  // how the display is missing
        int status;
        const char* says;  // on standard error, or on standard output for help
    };
    const char* unset = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM ";
    const char* unreachable = "env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY=:65000 ";
    const std::vector<Case> cases{
        {"sorvano-desktop", "--help", unset, 0, "usage: sorvano-desktop"},
        {"sorvano-desktop", "context", unset, 1, "no X display (DISPLAY is not set)"},
        {"sorvano-desktop", "type words", unreachable, 1, "cannot open the X display :65000"},
        {"sorvano-desktop", "frontmost", unset, 1, "no X display"},
        {"sorvano-desktop", "hotkey-probe", unreachable, 1, "cannot open the X display"},
        {"sorvano-desktop", "unknown-verb", unset, 2, "usage: sorvano-desktop"},
        {"sorvano", "", unreachable, 1, "cannot open the X display :65000"},
        {"sorvano", "--show", unset, 1, "no X display"},
        {"sorvano-gallery", "--list", unreachable, 0, ""},  // renders off screen unless told otherwise
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.arguments + " with " + c.environment);
        if (!test::toolBuilt(c.tool)) GTEST_SKIP() << c.tool << " is not built";
        const auto run = test::runTool(c.tool, c.arguments, c.environment);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE((c.status == 0 ? run.out : run.err).find(c.says), std::string::npos) << run.out << run.err;
    }
    if (test::toolBuilt("sorvano-gallery")) {
        const auto run = test::runTool("sorvano-gallery", "--list", "env -u DISPLAY QT_QPA_PLATFORM=xcb ");
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find("sorvano-gallery: no X display"), std::string::npos) << run.err;
    }
}

}  // namespace
}  // namespace sorvano
