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

namespace sorvano {
namespace {

class ShellDictationArrivesExactly : public ShellDictationBase {
protected:
    void SetUp() override {
        ShellDictationBase::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The stand-in model says one word a few times over; the personal dictionary makes of each a
        // text of capitals, shifted symbols, digits and the registered hot key's own letter.
        useWhisperModel("--decoder looping --text-ctx 16");
        if (HasFatalFailure()) return;
        QSettingsUserDefaults settings = storedSettings();
        CustomVocabularyStore dictionary(settings, CustomVocabularyStore::defaultKey);
        ASSERT_FALSE(dictionary.upsertCorrection("w1000", "dd kk Dad did: Done (d) OK Kit #42!", false).has_value());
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

    /// How the user plays a hot key: the keys held, in order, and the one whose release ends a
    /// push-to-talk recording; the rest of them the user lets go of only once the text is in. Or,
    /// `restFirst`, the rest first, and that key only once the application types what it recognised
    /// while the key was held.
    struct Chord {
        const char* label;
        HotKey key;
        std::vector<KeySym> held;
        KeySym endsIt;
        test::UserKeyboard::Source source;
        bool restFirst;
    };
    using Source = test::UserKeyboard::Source;
    static inline const Chord shiftCapsLockHeld{"Shift + Caps Lock", shiftCapsLock, {XK_Shift_L, XK_Caps_Lock},
                                                XK_Shift_L, Source::serverKeyboard, false};
    static inline const Chord controlAltDHeld{"Control + Alt + D", controlAltD, {XK_Control_L, XK_Alt_L, XK_d}, XK_d,
                                              Source::serverKeyboard, false};
    static inline const Chord controlAltDFromAProgram{
        "Control + Alt + D played through XTest, its modifiers let go first", controlAltD,
        {XK_Control_L, XK_Alt_L, XK_d}, XK_d, Source::programThroughXTest, true};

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
};

TEST_F(ShellDictationArrivesExactly, EveryToolkitGetsWhatTheHistoryRecords) {
    test::UserKeyboard own(x.display());
    ASSERT_TRUE(own.available()) << "the X server's own keyboard device";
    test::UserKeyboard program(x.display(), Source::programThroughXTest);
    for (const Chord& chord : {shiftCapsLockHeld, controlAltDHeld, controlAltDFromAProgram}) {
        test::UserKeyboard& user = chord.source == Source::serverKeyboard ? own : program;
        for (const DictationMode mode : {DictationMode::pushToTalk, DictationMode::toggle}) {
            if (chord.restFirst && mode == DictationMode::toggle) continue;
            storeHotKey(chord.key, mode);
            const pid_t app = launch();
            ASSERT_GT(app, 0);
            ASSERT_TRUE(eventually([&] { return dockedTrayIcon().has_value(); })) << logTail();
            for (const Toolkit& toolkit : toolkits()) {
                SCOPED_TRACE(std::string(chord.label) + (mode == DictationMode::toggle ? " toggled" : " held") +
                             ", into " + toolkit.name);
                const auto target = toolkit.open();
                ASSERT_TRUE(target) << toolkit.name << " window did not start";
                const auto said = dictate(user, chord, mode);
                ASSERT_TRUE(said) << logTail();
                ASSERT_NE(said->find("Dad did"), std::string::npos) << *said;
                std::string arrived;
                test::waitWhileProgressing([&] { return (arrived = target->text()) == *said; },
                                           target->progress().with(programsProgress()));
                EXPECT_EQ(arrived, *said) << logTail();
            }
            EXPECT_EQ(endWith(app, SIGTERM), 0) << logTail();
        }
    }
}

}  // namespace
}  // namespace sorvano
