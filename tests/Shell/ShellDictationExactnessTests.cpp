// What the user says through the tray application arrives exactly as the history records it, in a
// window of every toolkit, with the default hot key and a registered one, held or toggled, played on
// the X server's own keyboard or by a program through XTest (a remote desktop's server, a keyboard
// shared between machines). The application types a moment after the hot key's release, while the
// user may still be letting go of the rest of it, or while they still hold its key once a pause in the
// speech has closed a burst: the command-line tool's typing tests have nothing held.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "PostProcessing/CustomVocabularyStore.hpp"
#include "ShellProgramRig.hpp"

#include "../Desktop/ClipboardManager.hpp"

namespace sorvano {
namespace {

class ShellDictationArrivesExactly : public ShellDictationBase {
public:
    /// How the user plays a hot key: the keys held, in order, and the one whose release ends a
    /// push-to-talk recording; the rest of them the user lets go of only once the text is in. Or,
    /// `restFirst`, the rest first, and that key only once the application types what it recognised
    /// while the key was held.
    struct Chord {
        const char* name;  // of its test
        const char* label;
        HotKey key;
        std::vector<KeySym> held;
        KeySym endsIt;
        test::UserKeyboard::Source source;
        bool restFirst;
    };
    using Source = test::UserKeyboard::Source;
    static inline const Chord shiftCapsLockHeld{"ShiftCapsLockHeld", "Shift + Caps Lock", shiftCapsLock,
                                                {XK_Shift_L, XK_Caps_Lock}, XK_Shift_L, Source::serverKeyboard, false};
    static inline const Chord controlAltDHeld{"ControlAltDHeld", "Control + Alt + D", controlAltD,
                                              {XK_Control_L, XK_Alt_L, XK_d}, XK_d, Source::serverKeyboard, false};
    static inline const Chord controlAltDFromAProgram{
        "ControlAltDFromAProgram", "Control + Alt + D played through XTest, its modifiers let go first", controlAltD,
        {XK_Control_L, XK_Alt_L, XK_d}, XK_d, Source::programThroughXTest, true};

protected:
    void SetUp() override {
        ShellDictationBase::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The stand-in model says one word a few times over; the personal dictionary makes of each a
        // text of capitals, shifted symbols, digits and the registered hot key's own letter.
        useWhisperModel("--decoder looping --text-ctx 16");
        if (HasFatalFailure()) return;
        sayAs("dd kk Dad did: Done (d) OK Kit #42!");
    }

    /// The personal dictionary's entry for the stand-in model's word, for the next launch.
    void sayAs(const std::string& text) {
        QSettingsUserDefaults settings = storedSettings();
        CustomVocabularyStore dictionary(settings, CustomVocabularyStore::defaultKey);
        ASSERT_FALSE(dictionary.upsertCorrection("w1000", text, false).has_value());
    }

    /// The history's texts, the newest first.
    std::vector<std::string> historyTexts() const {
        std::vector<std::string> texts;
        const auto document =
            nlohmann::json::parse(readWholeFile(dir / "data/Sorvano/history.json").value_or(""), nullptr, false);
        const nlohmann::json* entries = document.is_array() ? &document : nullptr;
        if (document.is_object() && document.contains("entries")) entries = &document["entries"];
        if (!entries || !entries->is_array()) return texts;
        for (const auto& entry : *entries)
            if (entry.is_object() && entry.contains("text") && entry["text"].is_string())
                texts.push_back(entry["text"].get<std::string>());
        return texts;
    }

    /// A window the user dictates into, with the focus once ready.
    struct Target {
        std::function<std::string()> text;
        std::function<test::Progress()> progress;
        std::shared_ptr<void> window;
    };
    struct Toolkit {
        const char* name;
        std::function<std::optional<Target>()> open;
    };
    template <typename Field>
    static std::optional<Target> scripted(std::shared_ptr<Field> field) {
        if (!field->ready()) return std::nullopt;
        return Target{[field] { return field->text(); }, [field] { return field->progress(); }, field};
    }
    std::vector<Toolkit> toolkits() {
        return {
            {"GTK", [&] { return scripted(std::make_shared<test::GtkField>(x.display())); }},
            {"Qt 5", [&] { return scripted(std::make_shared<test::Qt5Field>(x.display())); }},
            {"Qt 6",
             [&]() -> std::optional<Target> {
                 std::shared_ptr<test::TestWindow> window = notesWindow();
                 if (!window->waitReady()) return std::nullopt;
                 return Target{[window] { return window->text().text; }, [window] { return window->progress(); },
                               window};
             }},
            {"xterm", [&] { return scripted(std::make_shared<test::XtermField>(x.display())); }},
        };
    }

    /// How many insertions the application has begun to type.
    size_t typingsBegun() const {
        const std::string text = test::fileTail(log, 1 << 20);
        size_t count = 0;
        for (size_t at = text.find("via XTest typing"); at != std::string::npos; at = text.find("via XTest typing", at + 1))
            ++count;
        return count;
    }

    /// One dictation into the focused window: the history's new entry, once it is there.
    std::optional<std::string> dictate(test::UserKeyboard& user, const Chord& chord, DictationMode mode) {
        const size_t entries = historyTexts().size();
        const size_t typings = typingsBegun();
        const auto press = [&] {
            for (const KeySym key : chord.held) user.press(key);
        };
        press();
        if (mode == DictationMode::toggle) user.releaseAll();
        if (!eventually([&] { return recording(); })) return std::nullopt;
        if (pulse.play(phrase) != 0) return std::nullopt;
        if (mode == DictationMode::toggle) {
            press();
            user.releaseAll();
        } else if (chord.restFirst) {
            for (const KeySym key : chord.held)
                if (key != chord.endsIt) user.release(key);
            // The pause after the phrase closes its burst, which is typed while the key is held.
            if (!eventually([&] { return typingsBegun() > typings; })) return std::nullopt;
            user.release(chord.endsIt);
        } else {
            user.release(chord.endsIt);
        }
        const bool added = eventually([&] { return historyTexts().size() > entries; });
        user.releaseAll();
        if (!added) return std::nullopt;
        return historyTexts().front();
    }

    /// Starts the application with `chord` as its hot key in `mode`, and dictates once into a new
    /// window of each toolkit (xterm, whose fonts lack most scripts, with `intoXterm` only): what
    /// arrives there is the history's new entry, which holds `holds`. `afterEach` checks what else a
    /// dictation leaves.
    void dictateIntoEachToolkit(test::UserKeyboard& user, const Chord& chord, DictationMode mode,
                                const std::string& holds, bool intoXterm,
                                const std::function<void()>& afterEach = [] {}) {
        storeHotKey(chord.key, mode);
        const pid_t app = launch();
        ASSERT_GT(app, 0);
        ASSERT_TRUE(eventually([&] { return dockedTrayIcon().has_value(); })) << logTail();
        for (const Toolkit& toolkit : toolkits()) {
            if (!intoXterm && std::string(toolkit.name) == "xterm") continue;
            SCOPED_TRACE(std::string(chord.label) + (mode == DictationMode::toggle ? " toggled" : " held") +
                         ", into " + toolkit.name);
            const auto target = toolkit.open();
            ASSERT_TRUE(target) << toolkit.name << " window did not start";
            const auto said = dictate(user, chord, mode);
            ASSERT_TRUE(said) << logTail();
            ASSERT_NE(said->find(holds), std::string::npos) << *said;
            std::string arrived;
            test::waitWhileProgressing([&] { return (arrived = target->text()) == *said; },
                                       target->progress().with(programsProgress()));
            EXPECT_EQ(arrived, *said) << logTail();
            afterEach();
        }
        EXPECT_EQ(endWith(app, SIGTERM), 0) << logTail();
    }
};

// A test for each way of playing the hot key, which launches the application once for each mode:
// all of them in one test took most of a test's time on a busy machine.
using PlayedAs = ::testing::WithParamInterface<const ShellDictationArrivesExactly::Chord*>;
class EveryToolkit : public ShellDictationArrivesExactly, public PlayedAs {};
class EveryScript : public ShellDictationArrivesExactly, public PlayedAs {};
std::string chordName(const ::testing::TestParamInfo<const ShellDictationArrivesExactly::Chord*>& info) {
    return info.param->name;
}

TEST_P(EveryToolkit, GetsWhatTheHistoryRecords) {
    const Chord& chord = *GetParam();
    test::UserKeyboard user(x.display(), chord.source);
    ASSERT_TRUE(user.available()) << "the X server's own keyboard device and XTest";
    for (const DictationMode mode : {DictationMode::pushToTalk, DictationMode::toggle}) {
        if (chord.restFirst && mode == DictationMode::toggle) continue;
        dictateIntoEachToolkit(user, chord, mode, "Dad did", true);
        if (HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(ShellDictationArrivesExactly, EveryToolkit,
                         ::testing::Values(&ShellDictationArrivesExactly::shiftCapsLockHeld,
                                           &ShellDictationArrivesExactly::controlAltDHeld,
                                           &ShellDictationArrivesExactly::controlAltDFromAProgram),
                         chordName);

// Text of every script, beside a clipboard manager that fetches each new clipboard: typed on spare
// keycodes when nothing is held, pasted past the rest of a held hot key. The user's own copy, which the
// manager keeps, is their clipboard again after each paste.
TEST_P(EveryScript, ArrivesBesideAClipboardManager) {
    SORVANO_REQUIRE_PROGRAM("parcellite");
    SORVANO_REQUIRE_PROGRAM("xclip");
    test::UserKeyboard user(x.display());
    ASSERT_TRUE(user.available()) << "the X server's own keyboard device";
    sayAs("Привет, Γειά σου, 你好 🎉 Dad");
    test::ClipboardManager manager(x.display());
    ASSERT_TRUE(manager.ready()) << manager.log();
    ASSERT_TRUE(manager.keepCopied("the user's copy")) << manager.log();
    for (const DictationMode mode : {DictationMode::pushToTalk, DictationMode::toggle}) {
        dictateIntoEachToolkit(user, *GetParam(), mode, "你好 🎉", false, [&] {
            std::optional<std::string> clipboard;
            eventually([&] { return (clipboard = test::clipboardData(x.display())) == "the user's copy"; });
            EXPECT_EQ(clipboard, "the user's copy") << logTail();
        });
        if (HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(ShellDictationArrivesExactly, EveryScript,
                         ::testing::Values(&ShellDictationArrivesExactly::shiftCapsLockHeld,
                                           &ShellDictationArrivesExactly::controlAltDHeld),
                         chordName);

}  // namespace
}  // namespace sorvano
