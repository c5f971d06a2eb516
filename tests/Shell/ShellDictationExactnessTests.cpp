// What the user says through the tray application arrives exactly as the history records it, in a
// window of every toolkit, with the default hot key and a registered one, held or toggled, played on
// the X server's own keyboard or by a program through XTest (a remote desktop's server, a keyboard
// shared between machines). The application types a moment after the hot key's release, while the
// user may still be letting go of the rest of it, or while they still hold its key once a pause in the
// speech has closed a burst: the command-line tool's typing tests have nothing held. The hot key is
// held as on a desktop, where its keys repeat as the layout says: a repeat of the held key would
// activate the application's grab again and take what is typed meanwhile.

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <thread>

#include "AccessibilityBus.hpp"
#include "AccessibleWalk.hpp"
#include "PostProcessing/CustomVocabularyStore.hpp"
#include "Shell/AppDelegate.hpp"
#include "ShellProgramRig.hpp"

#include "../Desktop/ClipboardManager.hpp"
#include "../Desktop/FirefoxField.hpp"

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

    /// What the log says each time a recording opens the microphone.
    static constexpr const char* microphoneOpened = "recording from PulseAudio source";

    /// Waits until the log has a line that `line` matches: `found` is then its match, in the log as read.
    bool eventuallyLogged(const std::regex& line, std::smatch& found) {
        return eventually([&] {
            logRead = test::fileTail(log, 1 << 20);
            return std::regex_search(logRead, found, line);
        });
    }
    std::string logRead;

    /// The first label of the application's panel whose text `told` finds, once the panel shows one, read
    /// as a screen reader reads it (over the test's bus, which this process's clients find); empty where
    /// none came, with `panel` what it showed, read aloud.
    std::string panelMessage(pid_t app, const std::regex& told, std::string& panel) {
        atspi_init();
        std::vector<test::ReadElement> tree;
        std::string message;
        eventually([&] {
            tree = test::accessibleTree(app);
            const auto found = std::find_if(tree.begin(), tree.end(), [&](const test::ReadElement& e) {
                return e.role == "label" && std::regex_search(e.name, told);
            });
            if (found != tree.end()) message = found->name;
            return !message.empty();
        });
        panel = test::readAloud(tree);
        return message;
    }

    /// How many insertions the application has begun to type.
    size_t typingsBegun() const { return count(log, "via XTest typing"); }

    /// What one dictation gave: the history's new entry, or the step at which nothing more came.
    struct Said {
        std::optional<std::string> text;
        std::string missing;
        explicit operator bool() const { return text.has_value(); }
        const std::string& operator*() const { return *text; }
        const std::string* operator->() const { return &*text; }
    };

    /// One dictation into the focused window: the history's new entry, once it is there.
    Said dictate(test::UserKeyboard& user, const Chord& chord, DictationMode mode) {
        const size_t entries = historyTexts().size();
        const size_t typings = typingsBegun();
        const auto press = [&] {
            for (const KeySym key : chord.held) user.pressRepeating(key);
        };
        const auto nothing = [&](const char* step) {
            user.releaseAll();
            return Said{std::nullopt, step};
        };
        press();
        if (mode == DictationMode::toggle) user.releaseAll();
        if (!eventually([&] { return recording(); }))
            return nothing(overlayShown() ? "the microphone did not open" : "no recording began (no overlay)");
        if (pulse.play(phrase) != 0) return nothing("the phrase could not be played");
        if (mode == DictationMode::toggle) {
            press();
            user.releaseAll();
        } else if (chord.restFirst) {
            for (const KeySym key : chord.held)
                if (key != chord.endsIt) user.release(key);
            // The pause after the phrase closes its burst, which is typed while the key is held.
            if (!eventually([&] { return typingsBegun() > typings; }))
                return nothing("the burst was not typed while the key was held");
            user.release(chord.endsIt);
        } else {
            user.release(chord.endsIt);
        }
        const bool added = eventually([&] { return historyTexts().size() > entries; });
        user.releaseAll();
        if (!added) return nothing("the history got no entry");
        return Said{historyTexts().front(), {}};
    }

    /// Starts the application with Shift + Caps Lock as its hot key in `mode`, reading the fields over
    /// `bus`.
    pid_t launchReadingFieldsOver(const test::AccessibilityBus& bus, DictationMode mode = DictationMode::pushToTalk) {
        // The program reads a field over the accessibility bus that its session bus names.
        extraEnvironment.push_back({"DBUS_SESSION_BUS_ADDRESS", bus.sessionAddress()});
        storeHotKey(shiftCapsLock, mode);
        return launchAndDock();
    }

    /// A GTK field on the accessibility bus, which shows what is before its caret, with the focus once
    /// its application is on the bus; none, the failure noted, when it did not come. `arguments` go to
    /// its script.
    std::shared_ptr<test::GtkField> gtkFieldOn(test::AccessibilityBus& bus,
                                               const std::vector<std::string>& arguments = {}) {
        test::EnvironmentOverrides onTheBus = bus.environment();
        onTheBus.push_back({"NO_AT_BRIDGE", "0"});
        auto field = std::make_shared<test::GtkField>(x.display(), arguments, onTheBus);
        if (field->ready() && bus.waitForApplication(field->pid())) return field;
        ADD_FAILURE() << "the GTK field did not come on the accessibility bus\n" << field->log();
        return nullptr;
    }

    /// Waits while the field and the programs make progress until it holds `expected`; `holds` is then
    /// what it holds.
    void expectToHold(test::ScriptedField& field, std::string& holds, const std::string& expected) {
        test::waitWhileProgressing([&] { return (holds = field.text()) == expected; },
                                   field.progress().with(programsProgress()));
        EXPECT_EQ(holds, expected) << logTail();
    }

    /// Dictates once, with Shift + Caps Lock held, into `field`, which holds `holds`: it then holds that
    /// and, right after it, the history's new entry, which says `says`. `wentOn`: whether the dictation
    /// went on in the session of the one before, as it does unless the machine is so busy that it
    /// comes later than the session's 30 seconds.
    void dictateOn(test::UserKeyboard& user, test::ScriptedField& field, std::string& holds, const std::string& says,
                   bool& wentOn) {
        SCOPED_TRACE("into the field holding \"" + holds + "\"");
        const size_t appended = count(log, "Appending to the session");
        const auto said = dictate(user, shiftCapsLockHeld, DictationMode::pushToTalk);
        ASSERT_TRUE(said) << said.missing << "\n" << logTail(8000);
        ASSERT_NE(said->find(says), std::string::npos) << *said;
        wentOn = count(log, "Appending to the session") > appended;
        SCOPED_TRACE(wentOn ? "within the session" : "in a session of its own");
        expectToHold(field, holds, holds + *said);
    }

    /// Starts the application with `chord` as its hot key in `mode`, and dictates once into a new
    /// window of each toolkit (xterm, whose fonts lack most scripts, with `intoXterm` only): what
    /// arrives there is the history's new entry, which holds `holds`. `afterEach` checks what else a
    /// dictation leaves.
    void dictateIntoEachToolkit(test::UserKeyboard& user, const Chord& chord, DictationMode mode,
                                const std::string& holds, bool intoXterm,
                                const std::function<void()>& afterEach = [] {}) {
        storeHotKey(chord.key, mode);
        // The hot key's presses and releases in the log, should a dictation not come.
        storedSettings().set(SettingsKeys::debugLoggingEnabled, true);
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
            ASSERT_TRUE(said) << said.missing << "\n" << logTail(8000);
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

// Dictations chained with a registered hot key: the user lets go of D, keeps Control and Alt down, and
// presses D again for the next phrase while the first is still on its way into the window. That press
// is the hot key's, never the window's, and stops nothing: both phrases land, in order. A test for
// each moment D comes back: as soon as the first text is on its way, while it waits for the held
// modifiers, and once it goes out through the clipboard.
struct ChainMoment {
    const char* name;  // of its test
    const char* label;
    const char* logLine;
};
class ChainedDictations : public ShellDictationArrivesExactly, public ::testing::WithParamInterface<ChainMoment> {};

TEST_P(ChainedDictations, WithTheModifiersHeldLandInOrder) {
    test::UserKeyboard user(x.display());
    ASSERT_TRUE(user.available()) << "the X server's own keyboard device";
    storeHotKey(controlAltD);
    const pid_t app = launch();
    ASSERT_GT(app, 0);
    ASSERT_TRUE(eventually([&] { return dockedTrayIcon().has_value(); })) << logTail();
    const ChainMoment& moment = GetParam();
    const auto recordingAgain = [&](size_t recordingsBefore) {
        return eventually([&] { return count(log, microphoneOpened) > recordingsBefore && pulse.clientsRecording(1); });
    };
    using Clock = std::chrono::steady_clock;
    for (const Toolkit& toolkit : toolkits()) {
        if (std::string(toolkit.name) != "GTK" && std::string(toolkit.name) != "Qt 5") continue;
        SCOPED_TRACE(std::string(moment.label) + ", into " + toolkit.name);
        const auto target = toolkit.open();
        ASSERT_TRUE(target) << toolkit.name << " window did not start";
        const size_t entries = historyTexts().size();
        ASSERT_TRUE(eventually([&] { return pulse.clientsRecording(0); })) << logTail();
        size_t recordings = count(log, microphoneOpened);
        for (const KeySym key : {XK_Control_L, XK_Alt_L, XK_d}) user.pressRepeating(key);
        ASSERT_TRUE(recordingAgain(recordings)) << logTail();
        ASSERT_EQ(pulse.play(phrase), 0);
        // The coordinator goes on with the session from the first text's insertion, which ends after
        // its log line and before its history entry, to its decision on the second, which comes after
        // D's release and before the second entry. The test's own times around those two bound the
        // session's time.
        const size_t lines = count(log, moment.logLine);
        recordings = count(log, microphoneOpened);
        Clock::time_point firstNotInserted = Clock::now(), firstInserted{};
        bool firstSaved = false;
        const auto lookForTheFirstEntry = [&] {
            if (firstSaved || historyTexts().size() <= entries) return;
            firstSaved = true;
            firstInserted = Clock::now();
        };
        user.release(XK_d);
        ASSERT_TRUE(eventually([&] {
            lookForTheFirstEntry();
            if (count(log, moment.logLine) > lines) return true;
            firstNotInserted = Clock::now();
            return false;
        })) << logTail();
        user.pressRepeating(XK_d);
        ASSERT_TRUE(eventually([&] {
            lookForTheFirstEntry();
            return count(log, microphoneOpened) > recordings && pulse.clientsRecording(1);
        })) << logTail();
        ASSERT_EQ(pulse.play(phrase), 0);
        lookForTheFirstEntry();
        const Clock::time_point secondReleased = Clock::now();
        user.release(XK_d);
        const bool added = eventually([&] {
            lookForTheFirstEntry();
            return historyTexts().size() >= entries + 2;
        });
        const Clock::time_point secondDecided = Clock::now();
        user.releaseAll();
        ASSERT_TRUE(added) << logTail();
        const auto texts = historyTexts();
        // The second goes on from the first with a space while the session lasts; it starts anew only
        // where its recognition came so late (a busy machine) that the session's time may have passed.
        const std::chrono::duration<double> session(AppDelegate::kSessionTimeoutSeconds);
        const bool surelyOver = firstSaved && secondReleased - firstInserted >= session;
        const bool perhapsOver = secondDecided - firstNotInserted >= session;
        const std::string goesOn = texts[1] + " " + texts[0], anew = texts[1] + texts[0];
        const auto accepted = [&](const std::string& text) {
            return (text == goesOn && !surelyOver) || (text == anew && perhapsOver);
        };
        std::string arrived;
        test::waitWhileProgressing([&] { return accepted(arrived = target->text()); },
                                   target->progress().with(programsProgress()));
        EXPECT_TRUE(accepted(arrived))
            << arrived << "\n the session " << (surelyOver ? "surely over" : perhapsOver ? "perhaps over" : "still on")
            << " for the second text\n" << logTail();
    }
    EXPECT_EQ(endWith(app, SIGTERM), 0) << logTail();
}

INSTANTIATE_TEST_SUITE_P(ShellDictationArrivesExactly, ChainedDictations,
                         ::testing::Values(ChainMoment{"AsTheFirstTextBegins", "D back as the first text begins",
                                                       "via XTest typing"},
                                           ChainMoment{"AsTheFirstTextIsPasted", "D back as the first text is pasted",
                                                       "via clipboard paste"}),
                         [](const ::testing::TestParamInfo<ChainMoment>& info) { return std::string(info.param.name); });

// Two programs that name themselves nowhere (PyQt 6 ones made with `QApplication([])`: no WM_CLASS)
// are known by their executable, whose name they share. The user dictates into the first, then at once
// into the second: that dictation starts a session of its own and goes in as said, not after the
// first one's text with the space that a session into a field nobody reads puts between its texts.
TEST_F(ShellDictationArrivesExactly, TwoProgramsKnownByOneExecutableHaveSessionsOfTheirOwn) {
    test::UserKeyboard user(x.display());
    ASSERT_TRUE(user.available()) << "the X server's own keyboard device";
    storeHotKey(shiftCapsLock);
    const pid_t app = launchAndDock();
    ASSERT_GT(app, 0) << logTail();
    std::vector<std::unique_ptr<test::QtCompletionField>> programs;
    for (const char* which : {"the first", "the second"}) {
        SCOPED_TRACE(std::string("into ") + which + " program");
        programs.push_back(std::make_unique<test::QtCompletionField>(x.display(), 6, "", "",
                                                                     std::vector<std::string>{"--unnamed"}));
        test::QtCompletionField& field = *programs.back();
        ASSERT_TRUE(field.ready()) << field.log();
        const auto said = dictate(user, shiftCapsLockHeld, DictationMode::pushToTalk);
        ASSERT_TRUE(said) << said.missing << "\n" << logTail(8000);
        std::string arrived;
        test::waitWhileProgressing([&] { return (arrived = field.text()) == *said; },
                                   field.progress().with(programsProgress()));
        EXPECT_EQ(arrived, *said) << logTail();
    }
    EXPECT_EQ(endWith(app, SIGTERM), 0) << logTail();
}

// The user thinks for longer than the dictation session lasts, then dictates on into the same GTK
// field, and into a Qt 5 field dictated into before: each new session's text is parted from the word
// before the caret by a space, which the history leaves out, while into an empty field it goes from
// the start. Both fields are on the accessibility bus, which shows what is before their caret.
TEST_F(ShellDictationArrivesExactly, ANewSessionIsSpacedFromTheWordBeforeTheCaret) {
    test::AccessibilityBus bus(x.display());
    SORVANO_REQUIRE_ACCESSIBILITY_BUS(bus);
    test::UserKeyboard user(x.display());
    ASSERT_TRUE(user.available()) << "the X server's own keyboard device";
    sayAs("dd kk Dad did: Done (d) OK Kit");
    const pid_t app = launchReadingFieldsOver(bus);
    ASSERT_GT(app, 0) << logTail();

    struct Field {
        const char* name;
        std::shared_ptr<test::ScriptedField> window;
        std::string holds;
    };
    const auto dictateInto = [&](Field& field) {
        SCOPED_TRACE(std::string("into the ") + field.name + " field holding \"" + field.holds + "\"");
        const auto said = dictate(user, shiftCapsLockHeld, DictationMode::pushToTalk);
        ASSERT_TRUE(said) << said.missing << "\n" << logTail(8000);
        ASSERT_NE(said->find("OK Kit"), std::string::npos) << *said;
        EXPECT_NE(said->front(), ' ') << "the history keeps the text as said";
        expectToHold(*field.window, field.holds, field.holds.empty() ? *said : field.holds + " " + *said);
    };

    test::EnvironmentOverrides qtOnTheBus = bus.environment();
    qtOnTheBus.push_back({"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"});
    const auto qtWindow = std::make_shared<test::Qt5Field>(x.display(), qtOnTheBus);
    ASSERT_TRUE(qtWindow->ready()) << qtWindow->log();
    ASSERT_TRUE(bus.waitForApplication(qtWindow->pid())) << qtWindow->log();
    Field qt{"Qt 5", qtWindow, ""};
    ASSERT_NO_FATAL_FAILURE(dictateInto(qt));
    const auto gtkWindow = gtkFieldOn(bus);
    ASSERT_TRUE(gtkWindow);
    Field gtk{"GTK", gtkWindow, ""};
    ASSERT_NO_FATAL_FAILURE(dictateInto(gtk));

    // The user thinks: the session's time runs from its last insertion, which came before its entry.
    std::this_thread::sleep_for(std::chrono::duration<double>(AppDelegate::kSessionTimeoutSeconds));
    ASSERT_NO_FATAL_FAILURE(dictateInto(gtk));
    ASSERT_EQ(xdotool("search --onlyvisible --name '^Qt 5 field$' windowactivate --sync"), 0);
    ASSERT_TRUE(eventually([&] { return test::focusIsIn(x.display(), qtWindow->pid()); }));
    ASSERT_NO_FATAL_FAILURE(dictateInto(qt));
    EXPECT_EQ(endWith(app, SIGTERM), 0) << logTail();
}

// Chinese dictated into a GTK field on the accessibility bus, twice in a row and again once the user
// has thought for longer than the dictation session lasts. Chinese parts its words with no spaces, so
// each text follows the one before without a space: where it goes on in the session of the one before,
// and where it starts a session of its own after the ideographic full stop before the caret. Here the
// recogniser itself says Chinese.
TEST_F(ShellDictationArrivesExactly, ChineseDictationsFollowOneAnotherWithoutASpace) {
    const auto chinese = dir / "ggml-chinese.bin";
    ASSERT_TRUE(makeWhisperModel(chinese, "--dims tiny --decoder looping --text-ctx 16 --word 你好。"));
    useWhisperModelFile(chinese);
    test::AccessibilityBus bus(x.display());
    SORVANO_REQUIRE_ACCESSIBILITY_BUS(bus);
    test::UserKeyboard user(x.display());
    ASSERT_TRUE(user.available()) << "the X server's own keyboard device";
    const pid_t app = launchReadingFieldsOver(bus);
    ASSERT_GT(app, 0) << logTail();
    const auto field = gtkFieldOn(bus);
    ASSERT_TRUE(field);

    std::string holds;
    bool wentOn = false;
    const auto dictateOnAs = [&](const std::string& when) {
        SCOPED_TRACE(when);
        dictateOn(user, *field, holds, "你好。", wentOn);
    };
    ASSERT_NO_FATAL_FAILURE(dictateOnAs("first"));
    // Within the session's 30 seconds, unless the machine is so busy that the second dictation takes
    // longer: it then starts a session of its own, which takes no space either.
    ASSERT_NO_FATAL_FAILURE(dictateOnAs("right after the first"));
    std::this_thread::sleep_for(std::chrono::duration<double>(AppDelegate::kSessionTimeoutSeconds));
    ASSERT_NO_FATAL_FAILURE(dictateOnAs(std::string("after the session's time, the second having ") +
                                        (wentOn ? "gone on in the first's session" : "started its own")));
    EXPECT_EQ(endWith(app, SIGTERM), 0) << logTail();
}

// Between the dictations of one session the user types into the GTK field on the accessibility bus:
// kana, then a space. Each dictation goes after what they typed as a new session's text goes after
// the word before the caret: right after the kana, which is written without spaces, and after their
// space with no second one.
TEST_F(ShellDictationArrivesExactly, TheNextDictationOfASessionGoesAfterWhatTheUserTyped) {
    test::AccessibilityBus bus(x.display());
    SORVANO_REQUIRE_ACCESSIBILITY_BUS(bus);
    // The user's keyboard has a key for ね.
    const KeySym ne = 0x100306D;
    ASSERT_TRUE(x.giveKeyOfItsOwn(ne));
    test::UserKeyboard user(x.display());
    ASSERT_TRUE(user.available()) << "the X server's own keyboard device";
    sayAs("dd kk Dad did: Done (d) OK Kit");
    const pid_t app = launchReadingFieldsOver(bus);
    ASSERT_GT(app, 0) << logTail();
    const auto field = gtkFieldOn(bus);
    ASSERT_TRUE(field);

    std::string holds;
    bool wentOn = false;
    ASSERT_NO_FATAL_FAILURE(dictateOn(user, *field, holds, "OK Kit", wentOn));
    for (const KeySym typed : {ne, KeySym(XK_space)}) {
        SCOPED_TRACE(typed == ne ? "after the user's kana" : "after the user's space");
        user.tap(typed);
        ASSERT_NO_FATAL_FAILURE(expectToHold(*field, holds, holds + (typed == ne ? "ね" : " ")));
        ASSERT_NO_FATAL_FAILURE(dictateOn(user, *field, holds, "OK Kit", wentOn));
    }
    EXPECT_EQ(endWith(app, SIGTERM), 0) << logTail();
}

// A short text dictated into an empty GTK field on the accessibility bus whose application holds the
// keys it reads, as a busy one does, until the test hands them to the field: every read of the field
// shows it empty until then, the next dictation's as well. That dictation goes on in the session all
// the same, parted from the first text by a space: a field never seen showing the session's text is
// not one the user emptied. The hot key is toggled, so that no key of it is held as the texts are
// typed (a held one has them pasted, which the window takes at once, with every key before).
TEST_F(ShellDictationArrivesExactly, TheSessionsNextDictationIntoAFieldNotShowingItsTextYetIsSpacedFromIt) {
    test::AccessibilityBus bus(x.display());
    SORVANO_REQUIRE_ACCESSIBILITY_BUS(bus);
    test::UserKeyboard user(x.display());
    ASSERT_TRUE(user.available()) << "the X server's own keyboard device";
    sayAs("Hi.");  // a text of one typing run: nothing waits for the window to show it
    const pid_t app = launchReadingFieldsOver(bus, DictationMode::toggle);
    ASSERT_GT(app, 0) << logTail();
    const auto field = gtkFieldOn(bus, {"--hold-keys"});
    ASSERT_TRUE(field);
    const size_t appended = count(log, "Appending to the session");
    std::vector<std::string> said;
    for (const char* which : {"the first", "the second"}) {
        SCOPED_TRACE(which);
        const auto text = dictate(user, shiftCapsLockHeld, DictationMode::toggle);
        ASSERT_TRUE(text) << text.missing << "\n" << logTail(8000);
        said.push_back(*text);
    }
    SCOPED_TRACE(field->text().empty() ? "the window holding the keys of both" : "a text pasted, the window taking it");
    // Within the first's session, unless the machine is so busy that the second came later than the
    // session's 30 seconds: a session of its own into a field read empty goes in as it is.
    const bool wentOn = count(log, "Appending to the session") > appended;
    ASSERT_EQ(::kill(field->pid(), SIGUSR2), 0);
    std::string holds;
    expectToHold(*field, holds, said[0] + (wentOn ? " " : "") + said[1]);
    EXPECT_EQ(endWith(app, SIGTERM), 0) << logTail();
}

// Dictated into a Qt field whose completion list is open (the user typed "new "), or opens as the text
// goes in: the list holds the keyboard but passes every key on to the field. The hot key records as it
// does without the list (the default key's Caps Lock left as it was), and the text lands whole after
// what the user typed. Each window is another application's, so that no dictation goes on from the
// last one's text with a space.
// Firefox as its users run it: on the accessibility bus, which the setup switches on. The application
// follows the desktop from before the browser starts, as it does from the user's login.
class ShellDictationIntoFirefox : public ShellDictationArrivesExactly {
protected:
    void SetUp() override {
        ShellDictationArrivesExactly::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        SORVANO_REQUIRE_PROGRAM("firefox-esr");
        bus = readsThePanel ? std::make_unique<test::AccessibilityBus>(test::servingThisProcess, x.display())
                            : std::make_unique<test::AccessibilityBus>(x.display());
        SORVANO_REQUIRE_ACCESSIBILITY_BUS(*bus);
        user = std::make_unique<test::UserKeyboard>(x.display());
        ASSERT_TRUE(user->available()) << "the X server's own keyboard device";
        sayAs("dd kk Dad did: Done (d) OK Kit");
    }

    /// Dictates once into `firefox`'s field, which then holds `before` and, right after it, the history's
    /// new entry; `holds` is then what it holds.
    void dictateInto(test::FirefoxField& firefox, const std::string& before, std::string& holds) {
        const auto said = dictate(*user, shiftCapsLockHeld, DictationMode::pushToTalk);
        ASSERT_TRUE(said) << said.missing << "\n" << logTail(8000);
        test::waitWhileProgressing([&] { return (holds = firefox.text()) == before + *said; },
                                   firefox.progress().with(programsProgress()));
        ASSERT_EQ(holds, before + *said) << logTail();
    }

    /// This process reads the application's panel over the bus, as a screen reader does.
    bool readsThePanel = false;
    std::unique_ptr<test::AccessibilityBus> bus;
    std::unique_ptr<test::UserKeyboard> user;
    pid_t app = 0;
};

// With a long page in another tab, each dictation starts a session of its own (the first is the
// application's first; the second comes once the user has thought for longer than a session lasts),
// so each is parted from the word before the caret by a space read from the field; both land whole,
// the long tab costing the checks before and during typing and the read of the field nothing.
TEST_F(ShellDictationIntoFirefox, LandsWholeAndSpacedBesideALongTab) {
    app = launchReadingFieldsOver(*bus);
    ASSERT_GT(app, 0) << logTail();
    test::FirefoxField firefox(x.display(), test::FirefoxField::Options{.text = "Before", .bus = bus.get(), .longTabs = 1});
    ASSERT_TRUE(firefox.ready()) << firefox.failure();
    std::string holds = "Before";
    for (const bool afterAPause : {false, true}) {
        SCOPED_TRACE(afterAPause ? "the second, after a pause" : "the first");
        if (afterAPause) std::this_thread::sleep_for(std::chrono::duration<double>(AppDelegate::kSessionTimeoutSeconds));
        ASSERT_NO_FATAL_FAILURE(dictateInto(firefox, holds + " ", holds));
    }
    EXPECT_EQ(endWith(app, SIGTERM), 0) << logTail();
}

// A session's next dictation goes into a field that holds nothing before the caret with nothing before
// it: into the field the user emptied (Ctrl+A, BackSpace), and into the empty field of a window the
// user opened in the browser, which, as it settles, tells its field's text but not yet where its caret
// is.
TEST_F(ShellDictationIntoFirefox, TheSessionsNextDictationIntoAnEmptyFieldTakesNoSpace) {
    app = launchReadingFieldsOver(*bus);
    ASSERT_GT(app, 0) << logTail();
    test::FirefoxField firefox(x.display(), test::FirefoxField::Options{.text = "", .bus = bus.get()});
    ASSERT_TRUE(firefox.ready()) << firefox.failure();
    std::string holds;
    // Each within the first's session (the log tells), unless the machine is so busy that it comes later
    // than the session's 30 seconds: it then starts a session of its own, which goes in as it is too.
    const auto dictateIntoTheEmptyField = [&](const std::string& when) {
        SCOPED_TRACE(when);
        dictateInto(firefox, "", holds);
    };
    ASSERT_NO_FATAL_FAILURE(dictateIntoTheEmptyField("the first"));
    user->press(XK_Control_L);
    user->tap(XK_a);
    user->release(XK_Control_L);
    user->tap(XK_BackSpace);
    ASSERT_TRUE(firefox.waitForText("")) << firefox.text();
    ASSERT_NO_FATAL_FAILURE(dictateIntoTheEmptyField("into the field the user emptied"));
    ASSERT_TRUE(firefox.openWindowWithEmptyField()) << firefox.failure();
    ASSERT_NO_FATAL_FAILURE(dictateIntoTheEmptyField("into the field of a new window"));
    EXPECT_EQ(endWith(app, SIGTERM), 0) << logTail();
}

// The application started beside a browser that has held a long page a while with nobody listening on
// the bus (installed, or started again, in the middle of the user's day): it does not have the browser
// announce its focus, which would have it take in all it holds for the bus at once, but asks the
// browser's window where the focus is. Once the browser has taken in what the application asked of it
// as it started (the text of its pages, a few seconds' work), the text lands whole, parted from the word
// before the caret by a space read from the field.
TEST_F(ShellDictationIntoFirefox, LandsWholeAndSpacedWhereTheApplicationStartsBesideIt) {
    test::AccessibilityBus& bus = *this->bus;
    test::UserKeyboard& user = *this->user;
    test::FirefoxField firefox(
        x.display(), test::FirefoxField::Options{.text = "Before", .bus = &bus, .longTabs = 1, .unasked = true});
    ASSERT_TRUE(firefox.ready()) << firefox.failure();
    const auto idle = test::processorTime(firefox.pid());
    app = launchReadingFieldsOver(bus);
    ASSERT_GT(app, 0) << logTail();
    // The browser, idle before, takes in what the application asks of it as it starts, then idles again.
    ASSERT_TRUE(test::waitWhileProgressing(
        [&] { return test::processorTime(firefox.pid()) - idle >= std::chrono::milliseconds(300); },
        firefox.progress().with(programsProgress())));
    ASSERT_TRUE(test::waitUntilQuiet(firefox.progress(), std::chrono::seconds(3)));
    const auto said = dictate(user, shiftCapsLockHeld, DictationMode::pushToTalk);
    ASSERT_TRUE(said) << said.missing << "\n" << logTail(8000);
    const std::string expected = "Before " + *said;
    std::string arrived;
    test::waitWhileProgressing([&] { return (arrived = firefox.text()) == expected; },
                               firefox.progress().with(programsProgress()));
    EXPECT_EQ(arrived, expected) << logTail();
    EXPECT_EQ(endWith(app, SIGTERM), 0) << logTail();
}

// Two texts of one hold into the browser's empty field, beside a long tab: a pause closes the first's
// burst, and the few words after it are recognised while the first text is still going in, so the
// second is prepared as soon as the first is in, when the browser may not show it yet. The second
// goes on in the first's session all the same, parted from it by one space.
TEST_F(ShellDictationIntoFirefox, TwoTextsOfOneHoldArePartedByASpace) {
    sayAs("Hello there.");
    // The phrase, a pause that closes its burst, and the phrase's first words, short to recognise.
    const auto paused = dir / "paused phrase.wav", words = dir / "first words.wav", twice = dir / "phrase twice.wav";
    ASSERT_EQ(test::runCommand("sox '" + phrase.string() + "' '" + paused.string() + "' pad 0 0.8"), 0);
    ASSERT_EQ(test::runCommand("sox '" + phrase.string() + "' '" + words.string() + "' trim 0.6 0.7"), 0);
    ASSERT_EQ(test::runCommand("sox '" + paused.string() + "' '" + words.string() + "' '" + twice.string() + "'"), 0);
    phrase = twice;
    app = launchReadingFieldsOver(*bus);
    ASSERT_GT(app, 0) << logTail();
    test::FirefoxField firefox(x.display(), test::FirefoxField::Options{.text = "", .bus = bus.get(), .longTabs = 1});
    ASSERT_TRUE(firefox.ready()) << firefox.failure();
    const size_t entries = historyTexts().size();
    for (const KeySym key : shiftCapsLockHeld.held) user->pressRepeating(key);
    ASSERT_TRUE(eventually([&] { return recording(); })) << logTail();
    ASSERT_EQ(pulse.play(phrase), 0);
    user->release(shiftCapsLockHeld.endsIt);
    const bool added = eventually([&] { return historyTexts().size() >= entries + 2; });
    user->releaseAll();
    ASSERT_TRUE(added) << logTail(8000);
    const auto texts = historyTexts();
    const std::string expected = texts[1] + " " + texts[0];
    std::string holds;
    test::waitWhileProgressing([&] { return (holds = firefox.text()) == expected; },
                               firefox.progress().with(programsProgress()));
    EXPECT_EQ(holds, expected) << logTail(8000);
    EXPECT_EQ(endWith(app, SIGTERM), 0) << logTail();
}

// A long dictation into a Firefox text area while the user clicks with their own mouse (through the X
// server, from outside the browser) once the first words have arrived: on the page's drop-down list,
// which the click opens and focuses, or on the text area with the right button, which opens the
// browser's context menu. No key of the rest goes to the list or the menu: the list keeps its choice
// and gets no key, the field holds the start of the text exactly, and the user is told how much went
// in, which is what the field gained; the history keeps the whole text.
class FirefoxClickedWhileTyped : public ShellDictationIntoFirefox {
protected:
    FirefoxClickedWhileTyped() { readsThePanel = true; }

    void dictateWhileTheUserClicks(test::FirefoxField::Spot spot) {
        // Letters that begin the list's choices come all through the text; spaces and letters would run
        // the context menu's items.
        sayAs("please keep these notes and send every page to the editor as soon as it is ready.");
        // The panel, which tells the user how much went in, is read as a screen reader reads it.
        extraEnvironment.push_back({"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"});
        // Toggled: held, the hot key's Shift would have the text pasted.
        app = launchReadingFieldsOver(*bus, DictationMode::toggle);
        ASSERT_GT(app, 0) << logTail();
        const std::vector<std::string> choices{"(none)", "apples", "eggs", "notes", "pears", "salt", "tea"};
        const std::string before = "Shopping: ";
        test::FirefoxField firefox(x.display(),
                                   test::FirefoxField::Options{.text = before, .bus = bus.get(), .choices = choices});
        ASSERT_TRUE(firefox.ready()) << firefox.failure();
        const test::FirefoxField::Choice unchanged{choices.front(), 0};
        ASSERT_EQ(firefox.choice(), unchanged);

        const auto click = firefox.clickOnceFieldShows(before.size() + 30, spot);
        const auto said = dictate(*user, shiftCapsLockHeld, DictationMode::toggle);
        ASSERT_TRUE(said) << said.missing << "\n" << logTail(8000);
        const std::regex ended(R"(XTest typing (succeeded|stopped after (\d+) of (\d+) chars: (.*)))");
        std::smatch typing;
        ASSERT_TRUE(eventuallyLogged(ended, typing)) << logTail();
        ASSERT_TRUE(click->made()) << "the field never showed the first words: " << firefox.text();
        // The click came while the text was typed.
        ASSERT_LT(click->fieldAsMade().size(), before.size() + said->size()) << click->fieldAsMade();
        EXPECT_NE(typing[1], "succeeded") << "the field holds " << firefox.text();
        const size_t sent = typing[2].matched ? std::stoul(typing[2]) : said->size();

        // What the field holds comes to rest: the start of the text, as far as the keys sent.
        const std::string expected = before + said->substr(0, sent);
        std::string holds;
        test::waitWhileProgressing([&] { return (holds = firefox.text()) == expected; },
                                   firefox.progress().with(programsProgress()));
        EXPECT_EQ(holds, expected) << logTail();
        EXPECT_EQ(firefox.choice(), unchanged) << "the list's choice and the keys it got";

        // The panel tells the user how many characters went in.
        ASSERT_EQ(runToEnd({"--show-panel"}), 0);
        // How much went in, as the field the text went into shows it, or that nothing did.
        const std::regex told(R"(Only (\d+) of the \d+ characters|The text was not inserted)");
        std::string panel;
        const std::string message = panelMessage(app, told, panel);
        ASSERT_FALSE(message.empty()) << "no message in the panel\n" << panel << logTail();
        std::smatch counts;
        ASSERT_TRUE(std::regex_search(message, counts, told));
        const size_t gained = holds.size() >= before.size() ? holds.size() - before.size() : 0;
        const size_t toldIn = counts[1].matched ? std::stoul(counts[1]) : 0;
        EXPECT_EQ(toldIn, gained) << message;
        EXPECT_EQ(endWith(app, SIGTERM), 0) << logTail();
    }
};

TEST_F(FirefoxClickedWhileTyped, TheListAClickOpensGetsNoKey) {
    dictateWhileTheUserClicks(test::FirefoxField::Spot::choices);
}

TEST_F(FirefoxClickedWhileTyped, TheContextMenuARightClickOpensGetsNoKey) {
    dictateWhileTheUserClicks(test::FirefoxField::Spot::field);
}

class QtCompletionLists : public ShellDictationArrivesExactly, public PlayedAs {};

TEST_P(QtCompletionLists, PassTheDictationToTheirField) {
    test::UserKeyboard user(x.display());
    ASSERT_TRUE(user.available()) << "the X server's own keyboard device";
    sayAs("new york city weather today");
    int windows = 0;
    const Chord& chord = *GetParam();
    for (const DictationMode mode : {DictationMode::pushToTalk, DictationMode::toggle}) {
        storeHotKey(chord.key, mode);
        const pid_t app = launch();
        ASSERT_GT(app, 0);
        ASSERT_TRUE(eventually([&] { return dockedTrayIcon().has_value(); })) << logTail();
        for (const int qt : {5, 6}) {
            for (const bool listOpen : {true, false}) {
                SCOPED_TRACE(std::string(chord.label) + (mode == DictationMode::toggle ? " toggled" : " held") +
                             ", into Qt " + std::to_string(qt) +
                             (listOpen ? ", the list open" : ", the list opening as the text goes in"));
                test::QtCompletionField field(x.display(), qt, {}, "Search" + std::to_string(++windows));
                ASSERT_TRUE(field.ready()) << field.log();
                std::string typed;
                if (listOpen) {
                    typed = "new ";
                    for (const char c : typed) user.tap(c == ' ' ? XK_space : static_cast<KeySym>(c));
                    ASSERT_TRUE(field.waitForPopup("list", true, 1)) << field.log();
                    ASSERT_TRUE(eventually([&] { return test::keyboardGrabbed(x.display()); }));
                }
                const auto said = dictate(user, chord, mode);
                ASSERT_TRUE(said) << said.missing << "\n" << logTail(8000);
                std::string arrived;
                test::waitWhileProgressing([&] { return (arrived = field.text()) == typed + *said; },
                                           field.progress().with(programsProgress()));
                EXPECT_EQ(arrived, typed + *said) << logTail();
                // Held, the rest of the hot key is still down as the text goes in, pasted whole.
                if (listOpen || mode == DictationMode::toggle)
                    EXPECT_GE(field.said("(list shown)"), 1) << field.log();
                EXPECT_FALSE(user.capsLocked());
            }
        }
        EXPECT_EQ(endWith(app, SIGTERM), 0) << logTail();
    }
}

// A long dictation into a window that clicks its own menu open as the first words arrive (once the
// 30th character has come to it), as a user who clicks while a dictation types: the menu runs nothing,
// the rest is not typed, and the application tells the user how much arrived, which is what the field
// holds, read from the field the text went into though the menu has the window's focus by then. The
// reader here, libatspi, reads the panel over the test's bus, which this process's clients find.
class MenuClickedOpenWhileTyped : public ShellDictationArrivesExactly {
protected:
    void dictateWhileTheWindowClicks(const std::function<std::unique_ptr<test::ScriptedField>()>& open,
                                     size_t arriveAtLeast) {
        bus = std::make_unique<test::AccessibilityBus>(test::servingThisProcess, x.display());
        SORVANO_REQUIRE_ACCESSIBILITY_BUS(*bus);
        extraEnvironment.push_back({"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"});
        test::UserKeyboard user(x.display());
        ASSERT_TRUE(user.available()) << "the X server's own keyboard device";
        // Spaces run a menu's item under the pointer, letters its access keys. Toggled: held, the hot
        // key's Shift would have the text pasted.
        sayAs("please keep these notes and send every page to the editor");
        const pid_t app = launchReadingFieldsOver(*bus, DictationMode::toggle);
        ASSERT_GT(app, 0) << logTail();
        const auto window = open();
        ASSERT_TRUE(window->ready()) << window->log();
        ASSERT_TRUE(bus->waitForApplication(window->pid())) << window->log();

        const auto said = dictate(user, shiftCapsLockHeld, DictationMode::toggle);
        ASSERT_TRUE(said) << said.missing << "\n" << logTail(8000);
        const std::string why = "the user clicked while the text was typed";
        const std::regex stopped(R"(typing stopped after (\d+) of (\d+) chars: )" + why);
        std::smatch counts;
        ASSERT_TRUE(eventuallyLogged(stopped, counts)) << logTail();
        const size_t sent = std::stoul(counts[1]);
        EXPECT_GE(sent, arriveAtLeast);
        EXPECT_LT(sent, said->size());
        EXPECT_EQ(std::stoul(counts[2]), said->size());

        EXPECT_EQ(runToEnd({"--show-panel"}), 0);
        std::string panel;
        const std::regex told(R"(^Only (\d+) of the (\d+) characters of the text were inserted: )" + why +
                              R"(\. The whole text is kept in the history\.$)");
        const std::string message = panelMessage(app, told, panel);
        ASSERT_FALSE(message.empty()) << "no count in the panel\n" << panel << logTail();
        std::smatch toldCounts;
        ASSERT_TRUE(std::regex_search(message, toldCounts, told));
        const size_t arrived = std::stoul(toldCounts[1]);
        EXPECT_EQ(std::stoul(toldCounts[2]), said->size());
        EXPECT_LE(arrived, sent);
        // What the user is told is what the field holds, however late the window showed it.
        EXPECT_TRUE(window->waitForText(draft + said->substr(0, arrived))) << window->log() << logTail();
        EXPECT_GE(window->said("(menu shown)"), 1) << window->log();
        EXPECT_TRUE(window->saidStartingWith("(activated").empty()) << window->log();
        EXPECT_EQ(endWith(app, SIGTERM), 0) << logTail();
    }

    const std::string draft = "my draft ";
    const std::string openAfter = "--open-after=30";
    std::unique_ptr<test::AccessibilityBus> bus;
};

// A GTK 3 menu button's popover: GTK takes the click after the keys it read before it, so the run the
// click came in arrives whole, and every key sent.
TEST_F(MenuClickedOpenWhileTyped, AGtkPopoverGetsNoneOfItsKeys) {
    dictateWhileTheWindowClicks([&] {
        return std::make_unique<test::GtkMenuWindow>(x.display(), std::vector<std::string>{draft, "--popover", openAfter},
                                                     bus->environment());
    }, 40);
}

// A Qt 6 field's context menu: Qt reads keys, and answers pings among them, before its field takes them
// in, and may hand the click on ahead of keys it has read, which its menu then gets: the field shows the
// runs before the click's.
TEST_F(MenuClickedOpenWhileTyped, AQtContextMenuGetsNoneOfItsKeys) {
    dictateWhileTheWindowClicks([&] {
        auto environment = bus->environment();
        environment.emplace_back("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
        return std::make_unique<test::QtCompletionField>(x.display(), 6, draft, "", std::vector{openAfter},
                                                         environment);
    }, 20);
}

INSTANTIATE_TEST_SUITE_P(ShellDictationArrivesExactly, QtCompletionLists,
                         ::testing::Values(&ShellDictationArrivesExactly::shiftCapsLockHeld,
                                           &ShellDictationArrivesExactly::controlAltDHeld),
                         chordName);

// The Qt field's context menu opened during a recording, and holding the keyboard as it ends: the menu
// runs nothing, and the text is kept in the history, not inserted. Qt 5 names its menus, which get no
// key; Qt 6 names no context menu, which gets the paste keys alone, and takes no paste. The user's
// clipboard is theirs again either way.
TEST_F(ShellDictationArrivesExactly, QtMenusOpenedDuringARecordingRunNothing) {
    test::UserKeyboard user(x.display());
    ASSERT_TRUE(user.available()) << "the X server's own keyboard device";
    SORVANO_REQUIRE_PROGRAM("xclip");
    sayAs("pasta 12");
    // Shift and Caps Lock leave a Qt menu open, where Alt closes it.
    storeHotKey(shiftCapsLock, DictationMode::toggle);
    const pid_t app = launch();
    ASSERT_GT(app, 0);
    ASSERT_TRUE(eventually([&] { return dockedTrayIcon().has_value(); })) << logTail();
    const pid_t copied = test::ownClipboard(dir, x.display(), "their clipboard");
    ASSERT_TRUE(eventually([&] { return test::clipboardData(x.display()) == "their clipboard"; }));
    for (const int qt : {5, 6}) {
        SCOPED_TRACE("Qt " + std::to_string(qt));
        test::QtCompletionField field(x.display(), qt, "my draft");
        ASSERT_TRUE(field.ready()) << field.log();
        const size_t entries = historyTexts().size();
        const std::string why = qt == 5 ? "a menu is open in the window the text was meant for"
                                        : "a popup open in the window the text was meant for took the paste keys, "
                                          "and nothing was pasted";
        const size_t failures = count(log, why);
        pressHotKey(user, shiftCapsLock);
        user.releaseAll();
        ASSERT_TRUE(eventually([&] { return recording(); })) << logTail();
        ASSERT_EQ(pulse.play(phrase), 0);
        user.tap(XK_Menu);
        ASSERT_TRUE(field.waitForPopup("menu", true, 1)) << field.log();
        ASSERT_TRUE(eventually([&] { return test::keyboardGrabbed(x.display()); }));
        pressHotKey(user, shiftCapsLock);
        user.releaseAll();
        ASSERT_TRUE(eventually([&] { return historyTexts().size() > entries; })) << logTail();
        EXPECT_TRUE(eventually([&] { return count(log, why) > failures; })) << logTail();
        EXPECT_TRUE(eventually([&] { return test::clipboardData(x.display()) == "their clipboard"; })) << logTail();
        user.tap(XK_Escape);
        ASSERT_TRUE(field.waitForPopup("menu", false, 1)) << field.log();
        // Qt hides the menu before it lets the keyboard go: a key in between would be lost.
        ASSERT_TRUE(eventually([&] { return !test::keyboardGrabbed(x.display()); })) << field.log();
        EXPECT_TRUE(field.saidStartingWith("(activated").empty()) << field.log();
        user.tap(XK_z);
        EXPECT_TRUE(field.waitForText("my draftz")) << field.log();
    }
    test::stopProcess(copied);
    EXPECT_EQ(endWith(app, SIGTERM), 0) << logTail();
}

}  // namespace
}  // namespace sorvano
