// A dictation pasted into a window where the user writes through an input method: while the input
// method holds a composition the user has not finished (inline, as Anthy shows it and fcitx5 without
// its own windows, or with its candidates in a window of its own), nothing is pasted, and the
// composition stays as it was for the user to commit; where it holds none, the text goes in, whatever
// else the input method shows (ibus's panel of its engine's properties, fcitx5's predictions of the
// next word). Inserted by the insertion service the application runs, made before the user's window as
// the application's is, each framework on the test's display.

#include <QTest>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Desktop/InputMethods/FcitxCompositions.hpp"
#include "Desktop/Hotkeys/HotkeyManager.hpp"
#include "Desktop/InputMethods/IbusCompositions.hpp"
#include "Desktop/InputMethods/InputMethods.hpp"
#include "DesktopTestEnvironment.hpp"
#include "Settings/KeyCodeTable.hpp"
#include "TestDesktop.hpp"

// Xlib after Qt.
#include "DesktopFakes.hpp"
#include "InjectionRig.hpp"
#include "InputMethodFrameworks.hpp"
#include "TypingTargets.hpp"
#include "UserKeyboard.hpp"

namespace sorvano {
namespace {

using test::pumpUntil;

enum class Framework { ibus, ibusShowingProperties, fcitx5, fcitx5WithoutItsWindows, fcitx5Predicting };
/// A GTK field, which tells what is composed in it, or an xterm, which shows nothing of it: it types
/// through ibus's XIM server, and ibus's panel shows the composition in its window.
enum class UsersWindow { gtk, xterm };

struct CompositionRow {
    const char* label;
    Framework framework;
    UsersWindow window;
    /// The ibus engine, or fcitx5's input method, the window types through.
    std::string inputMethod;
    /// The user's keys in the window, each tapped; a modifier is held for the key after it.
    std::vector<KeySym> keys;
    /// What is then composed and not committed; empty for nothing.
    std::string composed;
    /// What the field holds of the user's keys once that composition is committed (by Return).
    std::string committed;
    /// A GTK field shows the composition; otherwise only the input method's window does.
    bool shownInField = true;
    /// Keys the user types and commits before `keys`, until the field holds what they committed and
    /// no window of the input method's shows: the field was told last that nothing is composed.
    std::vector<KeySym> committedFirst{};
};

const std::string dictated = "Hello there.";

/// The framework of a row, started anew only where the row needs another.
class Frameworks {
public:
    explicit Frameworks(std::string display) : display_(std::move(display)) {}
    const test::InputMethodFramework* start(Framework framework) {
        if (framework == running_ && current()) return current();
        ibus_.reset();
        fcitx_.reset();
        running_ = framework;
        if (framework == Framework::fcitx5 || framework == Framework::fcitx5WithoutItsWindows ||
            framework == Framework::fcitx5Predicting) {
            test::Fcitx5::Options options;
            options.ownWindows = framework != Framework::fcitx5WithoutItsWindows;
            options.predictions = framework == Framework::fcitx5Predicting;
            fcitx_ = std::make_unique<test::Fcitx5>(display_, options);
        } else {
            ibus_ = std::make_unique<test::IbusDaemon>(display_, framework == Framework::ibus
                                                                     ? test::IbusDaemon::Panel::gtk
                                                                     : test::IbusDaemon::Panel::gtkWithProperties);
        }
        return current();
    }
    const test::InputMethodFramework* current() const {
        return ibus_ ? static_cast<const test::InputMethodFramework*>(ibus_.get()) : fcitx_.get();
    }
    test::IbusDaemon* ibus() const { return ibus_.get(); }
    test::Fcitx5* fcitx() const { return fcitx_.get(); }

private:
    std::string display_;
    Framework running_ = Framework::ibus;
    std::unique_ptr<test::IbusDaemon> ibus_;
    std::unique_ptr<test::Fcitx5> fcitx_;
};

class InsertionBesideCompositions : public TextInjectionX11 {};

TEST_F(InsertionBesideCompositions, KeepsTheUsersCompositionAndOnlyThen) {
    SORVANO_REQUIRE_DESKTOP(desktop);
    SORVANO_REQUIRE_PARTS(test::IbusDaemon::missing());
    SORVANO_REQUIRE_PARTS(test::Fcitx5::missing());
    SORVANO_REQUIRE_PARTS(test::missingPart({{"/usr/share/ibus/component/anthy.xml", "ibus-anthy"},
                                             {"/usr/share/ibus/component/pinyin.xml", "ibus-pinyin"}}));
    using XK = std::vector<KeySym>;
    const std::vector<CompositionRow> rows{
        // Anthy shows its composition in the field and no window of candidates.
        {"ibus's Anthy in Hiragana, composing inline", Framework::ibus, UsersWindow::gtk, "anthy",
         XK{XK_n, XK_i, XK_h, XK_o, XK_n, XK_g, XK_o}, "にほんご", "にほんご"},
        {"ibus's Anthy, nothing composed", Framework::ibus, UsersWindow::gtk, "anthy", {}, "", ""},
        // Pinyin converts as it goes: the field shows the first candidate, the panel's window the rest.
        {"ibus's Pinyin, composing with its candidates shown", Framework::ibus, UsersWindow::gtk, "pinyin",
         XK{XK_n, XK_i, XK_h, XK_a, XK_o}, "你好", "nihao"},
        {"ibus's Pinyin through its XIM server, composing in the panel's window", Framework::ibus, UsersWindow::xterm,
         "pinyin", XK{XK_n, XK_i, XK_h, XK_a, XK_o}, "你好", "nihao"},
        {"ibus's Pinyin beside the panel of its properties, nothing composed", Framework::ibusShowingProperties,
         UsersWindow::gtk, "pinyin", {}, "", ""},
        {"fcitx5's Pinyin, composing with its candidates shown", Framework::fcitx5, UsersWindow::gtk, "pinyin",
         XK{XK_n, XK_i, XK_h, XK_a, XK_o}, "ni hao", "nihao"},
        {"fcitx5's Pinyin, nothing composed", Framework::fcitx5, UsersWindow::gtk, "pinyin", {}, "", ""},
        // Ctrl+Alt+P switches fcitx5 to showing the composition in its window alone, and it no longer
        // tells the field of it: the field was told last of the end of the composition it committed.
        {"fcitx5's Pinyin switched to composing in its window", Framework::fcitx5, UsersWindow::gtk, "pinyin",
         XK{XK_Control_L, XK_Alt_L, XK_p, XK_n, XK_i, XK_h, XK_a, XK_o}, "ni hao", "nnihao", false,
         XK{XK_n, XK_Return}},
        {"fcitx5's Pinyin without its windows, composing inline", Framework::fcitx5WithoutItsWindows,
         UsersWindow::gtk, "pinyin", XK{XK_n, XK_i, XK_h, XK_a, XK_o}, "ni hao", "nihao"},
        // Space commits the first candidate; the window then shows what may follow it.
        {"fcitx5's Pinyin predicting the next word, nothing composed", Framework::fcitx5Predicting,
         UsersWindow::gtk, "pinyin", XK{XK_n, XK_i, XK_h, XK_a, XK_o, XK_space}, "", "你好"},
    };
    test::UserKeyboard user(desktop.display());
    ASSERT_TRUE(user.available()) << "the X server's own keyboard device";
    Frameworks frameworks(desktop.display());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const test::InputMethodFramework* framework = frameworks.start(row.framework);
        ASSERT_TRUE(framework->available()) << framework->unavailableReason();
        EnvironmentMap environment{{"DISPLAY", desktop.display()}};
        for (const auto& [key, value] : framework->environment()) environment[key] = value;
        const auto probe = std::make_shared<InputMethods>(desktop.display(), environment);
        TextInjectionCollaborators collaborators;
        test::ManualDelays restores;
        collaborators.delayedExecutor = restores.executor();
        readPatiently(collaborators, desktop.display());
        collaborators.inputMethods = probe;
        collaborators.keyboard = keyboard;
        const auto service = TextInjectionService::create(detector, collaborators);
        // Its first question waits until the probe follows the input method, as the application's does
        // from its start, before the user's window.
        probe->keyTaker();

        auto* ibus = frameworks.ibus();
        const std::string contextBefore = ibus ? ibus->focusedContext() : "";
        std::optional<test::GtkField> gtk;
        std::optional<test::XtermField> xterm;
        if (row.window == UsersWindow::gtk) gtk.emplace(desktop.display(), std::vector<std::string>{},
                                                        framework->windowEnvironment());
        else xterm.emplace(desktop.display(), framework->windowEnvironment());
        const auto log = [&] { return gtk ? gtk->log() : xterm->log(); };
        const auto waitForText = [&](const std::string& text) {
            return gtk ? gtk->waitForText(text) : xterm->waitForText(text);
        };
        const auto windowShown = [&] {
            return ibus ? ibus->panelWindowShown() : frameworks.fcitx()->windowShown();
        };
        const auto composition = [&]() -> std::string {
            if (gtk && row.shownInField) return gtk->composition();
            return windowShown() ? row.composed : "";
        };
        ASSERT_TRUE(gtk ? gtk->ready() : xterm->ready()) << log();
        if (ibus) {
            // Chosen once the field's own input context has the focus, the engine is that context's
            // when the daemon says it is in use (its process starts with its first use, and may not be
            // up by the first asking).
            ASSERT_TRUE(pumpUntil(
                [&] {
                    const std::string now = ibus->focusedContext();
                    return !now.empty() && now != contextBefore && ibus->useEngine(row.inputMethod);
                },
                60000))
                << ibus->log();
            if (row.framework == Framework::ibusShowingProperties) {
                ASSERT_TRUE(pumpUntil([&] { return ibus->panelWindowShown(); }, 60000)) << ibus->log();
            }
        } else {
            auto* fcitx = frameworks.fcitx();
            ASSERT_TRUE(pumpUntil([&] { return fcitx->use(row.inputMethod) && fcitx->activate() && fcitx->state() == 2; },
                                  60000))
                << fcitx->log();
        }
        const auto type = [&](const std::vector<KeySym>& keys) {
            std::vector<KeySym> held;
            for (const KeySym key : keys) {
                if (IsModifierKey(key)) {
                    user.press(key);
                    held.push_back(key);
                    continue;
                }
                user.tap(key);
                for (auto modifier = held.rbegin(); modifier != held.rend(); ++modifier) user.release(*modifier);
                held.clear();
            }
        };
        type(row.committedFirst);
        if (!row.committedFirst.empty()) {
            ASSERT_TRUE(pumpUntil([&] { return !gtk->text().empty() && gtk->composition().empty() && !windowShown(); },
                                  60000))
                << log();
        }
        type(row.keys);
        ASSERT_TRUE(pumpUntil([&] { return composition() == row.composed; }, 60000)) << log();
        if (row.composed.empty() && !row.keys.empty()) {
            ASSERT_TRUE(waitForText(row.committed)) << log();
        }
        if (row.framework == Framework::fcitx5Predicting) {
            ASSERT_TRUE(pumpUntil(windowShown, 60000)) << log();
        }

        const bool inserted = service->inject(dictated);
        restores.runAll();
        if (row.composed.empty()) {
            EXPECT_TRUE(inserted) << service->lastReport().problem;
            EXPECT_TRUE(waitForText(row.committed + dictated)) << log();
            continue;
        }
        EXPECT_FALSE(inserted);
        EXPECT_EQ(service->lastReport().problem,
                  "an input method shows an unfinished composition in the window the text was meant for");
        EXPECT_EQ(composition(), row.composed) << log();
        // Committed, the composition stands alone: nothing went in front of it.
        user.tap(XK_Return);
        EXPECT_TRUE(waitForText(row.committed)) << log();
    }
}

// A registered hot key's grab takes the focus from the window as its press fires, and the input method
// ends what was composed there: ibus's Anthy and Pinyin drop it, fcitx5's Pinyin commits its letters in
// place of the characters they were to become, and a Korean input method commits the syllable as it
// shows it. Only where what the user composed was dropped or replaced did the hot key lose it.
TEST(CompositionsEndedByAHotKey, OnlyWhatWasDroppedOrReplacedIsLost) {
    test::TestDesktop desktop;
    SORVANO_REQUIRE_DESKTOP(desktop);
    SORVANO_REQUIRE_PARTS(test::IbusDaemon::missing());
    SORVANO_REQUIRE_PARTS(test::Fcitx5::missing());
    SORVANO_REQUIRE_PARTS(test::missingPart({{"/usr/share/ibus/component/anthy.xml", "ibus-anthy"},
                                             {"/usr/share/ibus/component/pinyin.xml", "ibus-pinyin"},
                                             {"/usr/share/ibus/component/hangul.xml", "ibus-hangul"},
                                             {"/usr/share/fcitx5/addon/hangul.conf", "fcitx5-hangul"}}));
    using XK = std::vector<KeySym>;
    const XK nihao{XK_n, XK_i, XK_h, XK_a, XK_o}, han{XK_g, XK_k, XK_s};
    const struct {
        const char* label;
        Framework framework;
        std::string inputMethod;
        std::vector<KeySym> keys;
        std::string composed;
        /// What the field holds once the hot key's grab has ended the composition.
        std::string left;
        bool lost;
    } rows[] = {
        {"ibus's Anthy drops it", Framework::ibus, "anthy", XK{XK_n, XK_i, XK_h, XK_o, XK_n, XK_g, XK_o}, "にほんご", "",
         true},
        {"ibus's Pinyin drops it", Framework::ibus, "pinyin", nihao, "你好", "", true},
        {"ibus's Hangul commits the syllable", Framework::ibus, "hangul", han, "한", "한", false},
        {"fcitx5's Pinyin commits its letters", Framework::fcitx5, "pinyin", nihao, "ni hao", "ni hao", true},
        {"fcitx5's Hangul commits the syllable", Framework::fcitx5, "hangul", han, "한", "한", false},
    };
    test::UserKeyboard user(desktop.display());
    ASSERT_TRUE(user.available()) << "the X server's own keyboard device";
    HotkeyManager hotKey(desktop.display());
    std::optional<std::chrono::steady_clock::time_point> focusTaken;
    hotKey.onFocusTaken = [&](std::chrono::steady_clock::time_point since) { focusTaken = since; };
    // A key alone, which the input method does not see before the grab takes the focus (fcitx5's
    // Hangul commits its syllable as Control or Alt goes down, ahead of the rest of such a hot key).
    constexpr uint32_t keyCodeF5 = 96;
    hotKey.registerHotkey(keyCodeF5, 0);
    Frameworks frameworks(desktop.display());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const test::InputMethodFramework* framework = frameworks.start(row.framework);
        ASSERT_TRUE(framework->available()) << framework->unavailableReason();
        // The framework's own follower, which tells what it does not know, from before the user's
        // window, as the application follows it from its start.
        auto* ibus = frameworks.ibus();
        std::string address = ibus ? ibus->address() : "";
        for (const auto& [key, value] : framework->environment())
            if (!ibus && key == "DBUS_SESSION_BUS_ADDRESS") address = value;
        Compositions follower(ibus ? ibusTeller() : fcitxTeller());
        const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(5); };
        follower.follow(address, soon());
        const std::string contextBefore = ibus ? ibus->focusedContext() : "";
        test::GtkField field(desktop.display(), {}, framework->windowEnvironment());
        ASSERT_TRUE(field.ready()) << field.log();
        ASSERT_TRUE(pumpUntil(
            [&] {
                if (!ibus) {
                    auto* fcitx = frameworks.fcitx();
                    return fcitx->use(row.inputMethod) && fcitx->activate() && fcitx->state() == 2;
                }
                const std::string now = ibus->focusedContext();
                return !now.empty() && now != contextBefore && ibus->useEngine(row.inputMethod);
            },
            60000))
            << framework->log();
        for (const KeySym key : row.keys) user.tap(key);
        ASSERT_TRUE(pumpUntil([&] { return field.composition() == row.composed; }, 60000)) << field.log();
        ASSERT_TRUE(pumpUntil([&] { return follower.focusedHolds(soon()) == true; }, 60000))
            << "the follower knows of the composition";

        focusTaken.reset();
        user.tap(XK_F5);
        ASSERT_TRUE(pumpUntil([&] { return focusTaken && field.composition().empty() && field.text() == row.left; },
                              60000))
            << "focus taken: " << focusTaken.has_value() << ", composed \"" << field.composition() << "\", text \""
            << field.text() << "\"";
        // The follower has seen the focus leave once it no longer knows of the composition, and knows
        // the context the focus came back to once it can tell what became of that context's.
        std::optional<bool> lost;
        ASSERT_TRUE(pumpUntil(
            [&] {
                if (follower.focusedHolds(soon()) == true) return false;
                lost = follower.focusedLostSince(*focusTaken, soon());
                return lost.has_value();
            },
            60000));
        EXPECT_EQ(*lost, row.lost);
    }
}

// Any program of the user's may join ibus's bus and send what the daemon sends there: an input
// context's signal telling of a composition, calls to the panel focusing it on a context and showing
// one. Only the daemon's are believed: neither makes the focused field hold a composition, while the
// user's own composing in it does.
TEST(CompositionsToldOnIbussBus, OnlyTheDaemonsAreBelieved) {
    test::TestDesktop desktop;
    SORVANO_REQUIRE_DESKTOP(desktop);
    SORVANO_REQUIRE_PARTS(test::IbusDaemon::missing());
    SORVANO_REQUIRE_PARTS(test::missingPart({{"/usr/share/ibus/component/anthy.xml", "ibus-anthy"}}));
    test::IbusDaemon ibus(desktop.display(), test::IbusDaemon::Panel::gtk);
    ASSERT_TRUE(ibus.available()) << ibus.unavailableReason();
    EnvironmentMap environment{{"DISPLAY", desktop.display()}};
    for (const auto& [key, value] : ibus.environment()) environment[key] = value;
    InputMethods probe(desktop.display(), environment);
    // Its first question waits until the probe follows ibus, before the user's window.
    probe.keyTaker();
    const std::string contextBefore = ibus.focusedContext();
    test::GtkField field(desktop.display(), {}, ibus.windowEnvironment());
    ASSERT_TRUE(field.ready()) << field.log();
    std::string context;
    ASSERT_TRUE(pumpUntil(
        [&] {
            context = ibus.focusedContext();
            return !context.empty() && context != contextBefore && ibus.useEngine("anthy");
        },
        60000))
        << ibus.log();
    EXPECT_FALSE(probe.compositionHeld());
    for (const char* kind : {"signal", "panel"}) {
        SCOPED_TRACE(kind);
        // Once it has ended, the daemon has passed on all it sent, ahead of the probe's next question.
        const auto sent = test::runServing(
            {test::systemPython(), (test::fixturesDir() / "ibus_stranger.py").string(), ibus.address(), context, kind},
            ibus.environment(), std::chrono::minutes(1));
        ASSERT_EQ(sent.status, 0) << sent.output;
        EXPECT_FALSE(probe.compositionHeld());
    }
    test::UserKeyboard user(desktop.display());
    ASSERT_TRUE(user.available()) << "the X server's own keyboard device";
    for (const KeySym key : {XK_n, XK_i, XK_h, XK_o, XK_n, XK_g, XK_o}) user.tap(key);
    ASSERT_TRUE(pumpUntil([&] { return field.composition() == "にほんご"; }, 60000)) << field.log();
    EXPECT_TRUE(pumpUntil([&] { return probe.compositionHeld(); }, 60000));
}

}  // namespace
}  // namespace sorvano
