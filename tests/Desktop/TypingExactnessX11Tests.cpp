// What arrives in real X clients (xterm, a GTK3 field, the project's test window) is exactly what the
// injection service records as inserted: texts with many characters the keyboard layout has no key
// for, texts whose target is still working through its queue when the insertion returns, texts
// pasted while a clipboard manager fetches every clipboard, and texts inserted while the user holds
// the hot key.

#include <QTest>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sys/wait.h>

#include "Desktop/FrontmostAppDetector.hpp"
#include "Desktop/Hotkeys/HotkeyManager.hpp"
#include "Desktop/Insertion/TextInjectionService.hpp"
#include "Desktop/Insertion/TypingRuns.hpp"
#include "Desktop/Insertion/KeyPassage.hpp"
#include "Desktop/Insertion/X11Keyboard.hpp"
#include "DesktopTestEnvironment.hpp"
#include "Settings/KeyCodeTable.hpp"
#include "TestDesktop.hpp"

// Xlib after Qt.
#include <X11/keysym.h>

#include "ClipboardManager.hpp"
#include "InjectionRig.hpp"
#include "TypingTargets.hpp"
#include "UserKeyboard.hpp"

namespace sorvano {
namespace {

using test::pumpUntil;

const std::string russian = "Съешь же ещё этих мягких французских булок, да выпей чаю.";

/// 3,002 characters of Latin, accented, Greek, Cyrillic, CJK and emoji, 13 of them outside the layout.
const std::string mixed = [] {
    std::string text;
    for (int i = 0; characterCount(text) < 3002; ++i)
        text += "Straße café αΩ Привет" + std::to_string(i) + " 漢字 😀 ";
    std::string exact;
    size_t count = 0;
    for (const auto& cluster : graphemeClusters(text))
        if (count++ < 3002) exact += cluster;
    return exact;
}();

/// 90 different ideographs: more than any keyboard has spare keys for.
const std::string manyDistinct = [] {
    std::string text;
    for (char32_t c = 0x4e00; c < 0x4e00 + 90 * 3; c += 3) {
        const auto codePoint = static_cast<uint32_t>(c);
        text += static_cast<char>(0xe0 | (codePoint >> 12));
        text += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3f));
        text += static_cast<char>(0x80 | (codePoint & 0x3f));
    }
    return text;
}();

/// The first `count` characters of the phrases, numbered, repeated.
std::string numbered(const std::string& phrase, size_t count) {
    std::string text;
    for (int i = 0; characterCount(text) < count; ++i) text += phrase + std::to_string(i) + " ";
    std::string exact;
    size_t taken = 0;
    for (const auto& cluster : graphemeClusters(text))
        if (taken++ < count) exact += cluster;
    return exact;
}

/// 2,102 characters of a dictation in several languages: accented capitals and Cyrillic among
/// Latin, 13 characters outside the layout.
const std::string severalScripts = numbered("ÉTÉ Ärger Ñandú Straße ёлка жюри", 2102);

/// 30 characters that neither the layout nor `severalScripts` has: with those of `severalScripts`
/// they are more than the spare keys hold at once.
const std::string otherLetters = numbered("αβγδεζηθικλμνξοπρστυφχψω ŁłŽžČč", 300);

/// A window of another toolkit, as the table's rows see it.
struct Target {
    std::function<std::string()> text;
    std::function<bool(const std::string&)> waitForText;
};

class TypingExactness : public ::testing::Test {
protected:
    std::shared_ptr<TextInjectionService> service(std::shared_ptr<KeyboardPosting> keyboard) {
        TextInjectionCollaborators collaborators;
        collaborators.keyboard = std::move(keyboard);
        // A window still working through thousands of keys fetches a paste only once it reaches it,
        // which on a busy machine takes minutes: the paste waits for that, as the rows assert.
        collaborators.fetchLimit = std::chrono::minutes(10);
        readPatiently(collaborators, desktop.display());
        return TextInjectionService::create(std::make_shared<FrontmostAppDetector>(desktop.display()), collaborators);
    }

    test::TestDesktop desktop;
};

TEST_F(TypingExactness, EveryTargetHoldsExactlyTheTextRecordedAsInserted) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    SORVANO_REQUIRE_PROGRAM("xterm");
    struct Row {
        const char* label;
        std::vector<std::string> insertions;
        /// One keyboard for every insertion, as the application has; otherwise a keyboard per insertion
        /// that goes as soon as its insertion returns, as the command-line tool's does.
        bool oneKeyboard = false;
    };
    const std::vector<Row> rows{
        {"the Russian sentence three times", {russian, russian, russian}, false},
        {"3,002 mixed characters", {mixed}, false},
        {"more distinct characters than spare keys", {manyDistinct}, false},
        {"one keyboard: the mixed text, then other characters", {mixed, russian, manyDistinct, russian}, true},
    };
    for (const char* kind : {"xterm", "GTK field"}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.label) + " into " + kind);
            std::unique_ptr<test::XtermField> xterm;
            std::unique_ptr<test::GtkField> gtk;
            Target target;
            if (std::string(kind) == "xterm") {
                xterm = std::make_unique<test::XtermField>(desktop.display());
                ASSERT_TRUE(xterm->ready()) << xterm->log();
                target = {[&] { return xterm->text(); },
                          [&](const std::string& text) { return xterm->waitForText(text); }};
            } else {
                gtk = std::make_unique<test::GtkField>(desktop.display());
                ASSERT_TRUE(gtk->ready()) << gtk->log();
                target = {[&] { return gtk->text(); },
                          [&](const std::string& text) { return gtk->waitForText(text); }};
            }
            auto shared = std::make_shared<X11Keyboard>(desktop.display());
            std::string recorded;
            for (const auto& text : row.insertions) {
                auto keyboard = row.oneKeyboard ? shared : std::make_shared<X11Keyboard>(desktop.display());
                auto injector = service(keyboard);
                EXPECT_TRUE(injector->inject(text));
                const auto& report = injector->lastReport();
                EXPECT_EQ(report.arrivedCharacters, report.totalCharacters) << report.problem;
                if (report.arrivedCharacters == report.totalCharacters) recorded += text;
                // The command-line tool's keyboard goes here, with the target still at work on the text.
                injector.reset();
                keyboard.reset();
            }
            EXPECT_TRUE(target.waitForText(recorded)) << "arrived: " << target.text();
        }
    }
}

// A clipboard manager fetches every clipboard as it appears, the paste's text too, long before a
// window still working through a long typed text reaches the paste. Only the window's own fetch
// is the paste: the text is given back to the user afterwards, and the keys the typed text went out
// on are redefined only then.
TEST_F(TypingExactness, APasteRightAfterATypedTextArrivesWhileAClipboardManagerFetchesEveryClipboard) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    SORVANO_REQUIRE_PROGRAM("parcellite");
    SORVANO_REQUIRE_PROGRAM("xclip");
    if (!test::toolBuilt("sorvano-desktop")) GTEST_SKIP() << "sorvano-desktop is not built";
    test::ClipboardManager manager(desktop.display());
    ASSERT_TRUE(manager.keepCopied("the user's own words")) << manager.log();
    test::GtkField field(desktop.display());
    ASSERT_TRUE(field.ready()) << field.log();
    const std::string tool = test::toolPath("sorvano-desktop").string();
    const std::string pasted = "and the paste: Été, ёлка.";

    // The field stands still from before the text is typed until the manager has fetched the paste:
    // as far behind as a window gets under load.
    ::kill(field.pid(), SIGSTOP);
    const auto typed = test::runServing({tool, "type", severalScripts}, {}, std::chrono::minutes(2));
    EXPECT_NE(typed.output.find("inserted (typed)"), std::string::npos) << typed.output;
    test::TempDir dir;
    const pid_t paster = test::spawnProcess({tool, "paste", pasted}, {}, dir / "paste.out");
    const bool fetched = pumpUntil([&] { return manager.recorded(pasted); });
    ::kill(field.pid(), SIGCONT);
    ASSERT_TRUE(fetched) << manager.log();
    // The paste waits for the field, which works through the typed text first.
    ASSERT_TRUE(pumpUntil([&] { return ::waitpid(paster, nullptr, WNOHANG) == paster; },
                          field.progress().process(paster), std::chrono::minutes(2)));
    std::ifstream out(dir / "paste.out");
    const std::string said((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    if (said.find("inserted (pasted)") != std::string::npos) {
        EXPECT_TRUE(field.waitForText(severalScripts + pasted)) << "arrived: " << field.text();
    } else {
        // The field reached the paste later than the tool waits for it, and the tool says so: its
        // late request gets nothing, neither the paste nor the user's clipboard given back. A field
        // asks for a paste and goes on with its keys until the answer comes: the second mark is typed
        // once the first has arrived, after the answer to the paste's request.
        EXPECT_NE(said.find("not inserted"), std::string::npos) << said;
        std::string marks;
        for (const char* mark : {"|", "#"}) {
            marks += mark;
            EXPECT_NE(test::runServing({tool, "type", mark}).output.find("inserted (typed)"), std::string::npos);
            EXPECT_TRUE(field.waitForText(severalScripts + marks)) << "arrived: " << field.text();
        }
    }
    EXPECT_TRUE(pumpUntil([&] { return test::clipboardData(desktop.display()) == "the user's own words"; }));
}

// The application's road: a burst that needs more characters than the spare keys leave room for is
// pasted, into a window still at work on the text typed before it, and the next burst needs keys
// that text went out on.
TEST_F(TypingExactness, ABurstPastedWhileAClipboardManagerRunsLeavesTheTextsAroundItWhole) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    SORVANO_REQUIRE_PROGRAM("parcellite");
    SORVANO_REQUIRE_PROGRAM("xclip");
    test::ClipboardManager manager(desktop.display());
    ASSERT_TRUE(manager.keepCopied("the user's own words")) << manager.log();
    test::GtkField field(desktop.display());
    ASSERT_TRUE(field.ready()) << field.log();
    const auto injector = service(std::make_shared<X11Keyboard>(desktop.display()));
    std::string recorded;
    for (const auto* text : {&severalScripts, &manyDistinct, &otherLetters}) {
        injector->resetSession();
        EXPECT_TRUE(injector->inject(*text)) << injector->lastReport().problem;
        EXPECT_EQ(injector->lastUsedMethod(),
                  text == &manyDistinct ? InjectionMethod::clipboard : InjectionMethod::cgEventTyping);
        recorded += *text;
    }
    EXPECT_TRUE(field.waitForText(recorded)) << "arrived: " << field.text();
    EXPECT_TRUE(pumpUntil([&] { return test::clipboardData(desktop.display()) == "the user's own words"; }));
}

TEST_F(TypingExactness, AHeldHotKeyNeverHoldsTypingUp) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    test::UserKeyboard user(desktop.display());
    ASSERT_TRUE(user.available()) << "the X server's own keyboard device";
    auto window = desktop.openWindow(test::TestWindow::Options().withTitle("Field").withAppId("org.example.Field"));
    ASSERT_TRUE(window->waitReady()) << window->failure();
    HotkeyManager hotkeys(desktop.display());
    std::vector<bool> calls;
    hotkeys.onRecordingToggle = [&](bool recording) { calls.push_back(recording); };
    hotkeys.registerHotkey(2 /* D */, kModifierControl | kModifierOption);
    const auto injector = service(std::make_shared<X11Keyboard>(desktop.display()));

    // Push-to-talk: the hot key stays down over a sentence, a pause, and well beyond, held as on a
    // desktop, where its D would repeat unless the manager turns that off.
    const auto pressed = std::chrono::steady_clock::now();
    for (const KeySym key : {XK_Control_L, XK_Alt_L, XK_d}) user.pressRepeating(key);
    ASSERT_TRUE(pumpUntil([&] { return calls == std::vector<bool>{true}; }));
    const uint64_t seen = hotkeys.keyEventsSeen();
    // The sentence is spoken before its first burst is typed, with no key pressed meanwhile: past the
    // server's repeat delay (660 ms), after which a held key repeats until another key is pressed.
    QTest::qWait(2000);
    const std::string first = "Привет, the first burst, with a d in it";
    EXPECT_TRUE(injector->inject(first)) << injector->lastReport().problem;
    EXPECT_TRUE(window->waitForText(first)) << window->text().text;
    // Longer than typing would ever wait for a key the user holds in the window itself.
    const auto heldFor = heldKeyWaitLimit + std::chrono::seconds(2);
    const auto left = heldFor - (std::chrono::steady_clock::now() - pressed);
    if (left > std::chrono::milliseconds(0)) QTest::qWait(static_cast<int>(left / std::chrono::milliseconds(1)));
    const std::string second = "and the burst the pause closed";
    EXPECT_TRUE(injector->inject(second)) << injector->lastReport().problem;
    EXPECT_TRUE(window->waitForText(first + " " + second)) << window->text().text;
    EXPECT_EQ(calls, std::vector<bool>{true}) << "recording goes on while the key is held";
    // A repeat would make the keyboard the hot-key manager's again, with whatever is typed then.
    EXPECT_EQ(hotkeys.keyEventsSeen(), seen) << "the held key does not repeat";
    user.releaseAll();
    EXPECT_TRUE(pumpUntil([&] { return calls == std::vector<bool>({true, false}); }));
    // Sent after the releases, a tap of Shift (which types nothing) reaches the window after them.
    user.tap(XK_Shift_L);
    ASSERT_TRUE(window->waitForKey("release", "Shift_L"));
    EXPECT_EQ(window->text().text, first + " " + second) << "nothing of the held keys reached the window";
    EXPECT_TRUE(user.keysHeldByPrograms().empty());
    EXPECT_EQ(user.modifiers() & ~LockMask, 0u);
    hotkeys.unregister();
}

}  // namespace
}  // namespace sorvano
