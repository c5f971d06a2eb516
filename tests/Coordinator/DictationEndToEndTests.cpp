// Dictation from the hot key to the focused window, with everything real but the model weights: a
// private X server with openbox and the test window, a private session with the accessibility bus, a
// private sound server whose microphone records read speech played into it, the Silero scorer and the
// generated Parakeet models, post-processing, XTest typing and the history file. xdotool presses the
// hot key like a keyboard.

#include <gtest/gtest.h>

#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cstdlib>
#include <future>

#include "AccessibilityBus.hpp"
#include "DictationRig.hpp"
#include "PausedSpeech.hpp"
#include "Pipeline/DictationPipeline.hpp"
#include "PulseTestServer.hpp"
#include "Services/MicrophoneDeviceMonitor.hpp"
#include "Settings/KeyCodeTable.hpp"
#include "TestDesktop.hpp"

namespace sorvano {
namespace {

using namespace test;

// Before the Qt test main starts: this program's X server runs openbox, and Qt draws on it.
const bool desktopEnvironment = [] {
    ::setenv("SORVANO_TEST_WINDOW_MANAGER", "1", 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    return true;
}();

constexpr int waitLimitMs = 60000;

bool saysTheSentence(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text.find("the quick brown fox jumps over the lazy dog") != std::string::npos;
}

/// The seconds of audio the deterministic engine says it heard ("2.40 s of audio (38400 samples)").
double heardSeconds(const std::string& text) { return std::atof(text.c_str()); }

class DictationEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        speech = std::make_unique<TempDir>();
        spans = makePausedSpeech(*speech / "paused.wav", 1.5);
    }
    static void TearDownTestSuite() { speech.reset(); }

    void SetUp() override {
        if (!desktop.available() || !sound.available()) return;
        bus = std::make_unique<AccessibilityBus>(servingThisProcess, desktop.display());
        if (!bus->available()) return;
        TestWindow::Options options = TestWindow::Options().withTitle("Notes").withAppId("org.example.Notes");
        options.environment = bus->environment();
        window = desktop.openWindow(options);
    }

    bool xdotool(const std::string& arguments) {
        return runCommand("DISPLAY=" + desktop.display() + " xdotool " + arguments) == 0;
    }

    /// Starts playing the speech into the microphone; finish() waits for its end.
    std::future<int> startSpeaking() {
        return std::async(std::launch::async, [this] { return sound.play(*speech / "paused.wav"); });
    }
    /// Waits for the playback while the event loop keeps turning.
    void finish(std::future<int>& playing) {
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return playing.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 120000));
        ASSERT_EQ(playing.get(), 0) << "paplay failed";
    }
    void speak() {
        auto playing = startSpeaking();
        ASSERT_NO_FATAL_FAILURE(finish(playing));
    }

    /// Plays the hot-key steps and waits until the microphone records.
    void pressHotkey(DictationRig& rig, const std::vector<std::string>& steps) {
        for (const auto& step : steps) ASSERT_TRUE(xdotool(step)) << step;
        ASSERT_TRUE(QTest::qWaitFor([&] { return rig.coordinator->isRecordingActive(); }, waitLimitMs)) << rig.failure();
        ASSERT_TRUE(QTest::qWaitFor([&] { return sound.clientsRecording(1); }, waitLimitMs)) << "the microphone records";
    }

    /// Starts the rig, then holds Shift + Caps Lock until the microphone records.
    void startHoldingTheHotkey(DictationRig& rig) {
        ASSERT_TRUE(rig.ready()) << "tests/fixtures/make_onnx_models.py failed";
        ASSERT_TRUE(rig.start()) << rig.failure();
        ASSERT_EQ(spans.size(), 3u);
        ASSERT_NO_FATAL_FAILURE(pressHotkey(rig, shiftCapsLock));
    }

    /// Whether the overlay was dismissed last and the pipeline is idle, within the wait limit.
    static bool dismissedAndIdle(DictationRig& rig) {
        return QTest::qWaitFor(
            [&] {
                return !rig.overlayCalls.empty() && rig.overlayCalls.back() == "overlay.dismiss" &&
                       rig.state->pipelineState() == PipelineState::idle;
            },
            waitLimitMs);
    }

    bool historyHolds(DictationRig& rig, size_t entries) {
        return QTest::qWaitFor([&] { return rig.history->entries().size() >= entries; }, waitLimitMs);
    }

    /// Checks that every burst landed once: one history entry each, in the file too, and the window
    /// holding their texts in the history's order, each appended after the earlier ones with nothing
    /// taken away; the microphone and the recording are off. Returns the texts, oldest first.
    std::vector<std::string> expectEveryBurstOnce(DictationRig& rig, size_t bursts) {
        std::vector<std::string> texts;
        [&] {
            EXPECT_FALSE(rig.coordinator->isRecordingActive());
            EXPECT_TRUE(QTest::qWaitFor([&] { return sound.clientsRecording(0); }, waitLimitMs)) << "the microphone is off";
            auto entries = rig.history->entries();
            std::reverse(entries.begin(), entries.end());
            ASSERT_EQ(entries.size(), bursts) << "one entry per burst";
            std::string expected;
            for (const auto& entry : entries) {
                EXPECT_EQ(entry.appBundleIdentifier, "org.example.Notes");
                EXPECT_GT(entry.durationSeconds, 0) << "the time its recognition took";
                texts.push_back(entry.text);
                expected += (expected.empty() ? "" : " ") + entry.text;
            }
            EXPECT_TRUE(QTest::qWaitFor([&] { return window->text().text == expected; }, waitLimitMs))
                << "window: " << window->text().text << "\nexpected: " << expected;
            const auto states = window->textHistory();
            for (size_t i = 1; i < states.size(); ++i)
                EXPECT_EQ(states[i].text.rfind(states[i - 1].text, 0), 0u)
                    << "\"" << states[i - 1].text << "\" became \"" << states[i].text << "\"";

            rig.history->flushPendingSave();
            TranscriptionHistoryStore stored(rig.historyFolder());
            EXPECT_EQ(stored.entries().size(), bursts) << "the history file holds the same entries";
        }();
        return texts;
    }

    /// Presses the hot key, speaks, lets go, and checks what reached the window, the history and the
    /// overlay. Returns the history's texts, oldest first.
    std::vector<std::string> dictate(DictationRig& rig, const std::vector<std::string>& press,
                                     const std::vector<std::string>& release) {
        [&] {
            ASSERT_TRUE(rig.ready()) << "tests/fixtures/make_onnx_models.py failed";
            ASSERT_TRUE(rig.start()) << rig.failure();
            ASSERT_EQ(spans.size(), 3u);
            ASSERT_NO_FATAL_FAILURE(pressHotkey(rig, press));
            ASSERT_NO_FATAL_FAILURE(speak());
            // Every phrase is followed by a pause long enough to end its burst while the key is down.
            ASSERT_TRUE(historyHolds(rig, spans.size())) << rig.history->entries().size() << " entries; " << rig.failure();
            for (const auto& step : release) ASSERT_TRUE(xdotool(step)) << step;
            ASSERT_TRUE(QTest::qWaitFor([&] { return !rig.overlayCalls.empty() && rig.overlayCalls.back() == "overlay.dismiss"; },
                                        waitLimitMs));
            EXPECT_EQ(rig.overlayCalls, (Journal{"overlay.showStreaming", "overlay.showProcessing", "overlay.dismiss"}));
        }();
        if (::testing::Test::HasFatalFailure()) return {};
        return expectEveryBurstOnce(rig, spans.size());
    }

    static inline std::unique_ptr<TempDir> speech;
    static inline std::vector<SpeechSpan> spans;
    static inline const std::vector<std::string> shiftCapsLock{"keydown shift", "key Caps_Lock"};
    // The program's own desktop, and the sound server and session the application's parts find by
    // themselves (the microphone, its watch, the accessibility reader): this process's own places.
    TestDesktop desktop;
    PulseTestServer sound{servingThisProcess};
    std::unique_ptr<AccessibilityBus> bus;
    std::unique_ptr<TestWindow> window;
};

#define REQUIRE_DICTATION_DESKTOP()                                                               \
    do {                                                                                          \
        SORVANO_REQUIRE_DESKTOP(desktop);                                                         \
        SORVANO_REQUIRE_PROGRAM("xdotool");                                                       \
        if (!sound.available()) GTEST_SKIP() << sound.unavailableReason();                        \
        SORVANO_REQUIRE_ACCESSIBILITY_BUS(*bus);                                                  \
        ASSERT_TRUE(window && window->waitReady()) << (window ? window->failure() : "no window"); \
    } while (0)

TEST_F(DictationEndToEnd, HoldingShiftCapsLockTypesEachSpokenPhraseIntoTheWindow) {
    REQUIRE_DICTATION_DESKTOP();
    DictationRig rig(desktop.display(), {});
    const auto texts = dictate(rig, {"keydown shift", "key Caps_Lock"}, {"keyup shift"});
    ASSERT_EQ(texts.size(), 3u);
    for (const auto& text : texts) EXPECT_TRUE(saysTheSentence(text)) << text;
}

TEST_F(DictationEndToEnd, ARegisteredKeyInToggleModeStartsAndStopsDictation) {
    REQUIRE_DICTATION_DESKTOP();
    DictationRig::Options options;
    options.deterministicEngine = true;
    options.mode = DictationMode::toggle;
    options.hotkeyKeyCode = 96;  // F5
    DictationRig rig(desktop.display(), options);
    const auto texts = dictate(rig, {"key F5"}, {"key F5"});
    ASSERT_EQ(texts.size(), 3u);
    for (const auto& text : texts) EXPECT_NE(text.find("samples"), std::string::npos) << text;
}

// The user lets go and presses again while the last burst is still with a formatter that takes a
// second: that burst lands before the ones of the next dictation, and none of them is lost or doubled.
TEST_F(DictationEndToEnd, TheNextPressWhileTheLastBurstIsStillFormattedLosesNothing) {
    REQUIRE_DICTATION_DESKTOP();
    DictationRig::Options options;
    options.deterministicEngine = true;  // its texts tell the phrases apart
    options.slowFormatter = true;
    DictationRig rig(desktop.display(), options);
    ASSERT_NO_FATAL_FAILURE(startHoldingTheHotkey(rig));
    auto playing = startSpeaking();
    // The third phrase's pause ends its burst while the key is down; its formatting has just begun.
    // (The session's first burst, punctuated by the engine, goes to no formatter in clean mode.)
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.slowFormatterRequests().size() >= spans.size() - 1; }, waitLimitMs))
        << rig.slowFormatterRequests().size() << " bursts formatted; " << rig.failure();
    ASSERT_TRUE(xdotool("keyup shift"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !rig.coordinator->isRecordingActive(); }, waitLimitMs));
    ASSERT_NO_FATAL_FAILURE(pressHotkey(rig, shiftCapsLock));
    ASSERT_NO_FATAL_FAILURE(finish(playing));
    ASSERT_NO_FATAL_FAILURE(speak());
    ASSERT_TRUE(historyHolds(rig, 2 * spans.size())) << rig.history->entries().size() << " entries; " << rig.failure();
    ASSERT_TRUE(xdotool("keyup shift"));
    ASSERT_TRUE(dismissedAndIdle(rig));

    const auto texts = expectEveryBurstOnce(rig, 2 * spans.size());
    ASSERT_EQ(texts.size(), 2 * spans.size());
    // Each burst after the session's first went to the formatter once, in the order it landed.
    std::vector<double> formatted, landed;
    for (const auto& text : rig.slowFormatterRequests()) formatted.push_back(heardSeconds(text));
    for (size_t i = 1; i < texts.size(); ++i) landed.push_back(heardSeconds(texts[i]));
    EXPECT_EQ(formatted, landed);
    // In spoken order: each dictation's phrases are the middle-length, the longest, then the shortest.
    for (size_t first : {size_t(0), spans.size()}) {
        EXPECT_GT(heardSeconds(texts[first + 1]), heardSeconds(texts[first])) << texts[first + 1];
        EXPECT_GT(heardSeconds(texts[first]), heardSeconds(texts[first + 2])) << texts[first];
    }
}

// Quit comes while the last burst is being recognised, after the release or with the key still down:
// the application waits for that burst, types it and saves it before it ends, and leaves the
// microphone off.
class QuitWhileRecognising : public DictationEndToEnd, public ::testing::WithParamInterface<bool> {};

TEST_P(QuitWhileRecognising, TypesAndKeepsTheLastBurst) {
    REQUIRE_DICTATION_DESKTOP();
    const bool releasedFirst = GetParam();
    DictationRig::Options options;
    options.hold = std::make_shared<RecognitionHold>(3);
    DictationRig rig(desktop.display(), options);
    ASSERT_TRUE(rig.ready()) << "tests/fixtures/make_onnx_models.py failed";
    ASSERT_TRUE(rig.start()) << rig.failure();
    ASSERT_EQ(spans.size(), 3u);

    ASSERT_NO_FATAL_FAILURE(pressHotkey(rig, {"keydown shift", "key Caps_Lock"}));
    ASSERT_NO_FATAL_FAILURE(speak());
    ASSERT_TRUE(QTest::qWaitFor([&] { return options.hold->holding(); }, waitLimitMs)) << rig.failure();
    ASSERT_TRUE(historyHolds(rig, 2));
    if (releasedFirst) {
        ASSERT_TRUE(xdotool("keyup shift"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !rig.coordinator->isRecordingActive(); }, waitLimitMs));
    }
    // The recognition goes on once Quit is under way.
    QTimer::singleShot(0, [hold = options.hold] { hold->letGo(); });
    rig.quit();
    if (!releasedFirst) {
        ASSERT_TRUE(xdotool("keyup shift"));
    }

    EXPECT_FALSE(rig.coordinator->hasStarted());
    const auto texts = expectEveryBurstOnce(rig, spans.size());
    for (const auto& text : texts) EXPECT_TRUE(saysTheSentence(text)) << text;
}

INSTANTIATE_TEST_SUITE_P(DictationEndToEnd, QuitWhileRecognising, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "AfterTheRelease" : "WithTheKeyDown"; });

// Quit comes while the last burst is being recognised, and meanwhile a window of ours (another
// instance's control window) comes to the front: the burst is kept in the history but typed nowhere,
// for only the window the user was in as the end began may take it.
TEST_F(DictationEndToEnd, QuitTypesTheLastBurstOnlyIntoTheWindowTheUserWasIn) {
    REQUIRE_DICTATION_DESKTOP();
    DictationRig::Options options;
    options.hold = std::make_shared<RecognitionHold>(3);
    DictationRig rig(desktop.display(), options);
    ASSERT_NO_FATAL_FAILURE(startHoldingTheHotkey(rig));
    ASSERT_NO_FATAL_FAILURE(speak());
    ASSERT_TRUE(QTest::qWaitFor([&] { return options.hold->holding(); }, waitLimitMs)) << rig.failure();
    ASSERT_TRUE(historyHolds(rig, 2));
    ASSERT_TRUE(xdotool("keyup shift"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !rig.coordinator->isRecordingActive(); }, waitLimitMs));
    const std::string typedBefore = window->text().text;

    std::unique_ptr<TestWindow> ours;
    bool oursReady = false;
    QTimer::singleShot(0, [&] {
        ours = desktop.openWindow(TestWindow::Options().withTitle("Sorvano").withWmClass("sorvano,Sorvano"));
        oursReady = ours->waitReady();
        options.hold->letGo();
    });
    rig.quit();
    ASSERT_TRUE(oursReady) << ours->failure();

    EXPECT_TRUE(historyHolds(rig, 3)) << "the last burst is kept";
    // Keys typed after the application's reach the window after them.
    ASSERT_TRUE(xdotool("type z"));
    EXPECT_TRUE(ours->waitForText("z"));
    EXPECT_EQ(ours->text().text, "z") << "nothing typed into a window of ours";
    EXPECT_EQ(window->text().text, typedBefore) << "nor into the window the user left";
}

// The sound server dies while the key is down, and comes back at once or only later. The recording
// ends as a release would: what was heard of the phrase under way is typed once, after the phrases
// before it, the overlay goes through processing to its dismissal and the panel says why. Once the
// server is back, the next press records as before.
class SoundServerLostWhileRecording : public DictationEndToEnd, public ::testing::WithParamInterface<bool> {};

TEST_P(SoundServerLostWhileRecording, EndsTheRecordingAsAReleaseWouldAndSaysWhy) {
    REQUIRE_DICTATION_DESKTOP();
    const bool backAtOnce = GetParam();
    DictationRig::Options options;
    options.deterministicEngine = true;  // its texts say how much audio each burst held
    options.hold = std::make_shared<RecognitionHold>();  // counts the bursts
    options.framesHeard = std::make_shared<std::atomic<uint64_t>>(0);
    DictationRig rig(desktop.display(), options);
    ASSERT_NO_FATAL_FAILURE(startHoldingTheHotkey(rig));
    auto playing = startSpeaking();
    // The first phrase's burst is closed, the pause after it heard (the detector still hears speech a
    // few frames past the close), and the second phrase is being heard. (Not once the first has
    // landed: its paste past the held key may take longer than the pause and the second phrase.)
    const auto inBurst = [&](size_t closed, PipelineState state) {
        return options.hold->begun() == closed && rig.state->pipelineState() == state;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return inBurst(1, PipelineState::capturing); }, waitLimitMs));
    uint64_t onset = 0;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            onset = *options.framesHeard;
            return inBurst(1, PipelineState::speechDetected);
        },
        waitLimitMs));
    // Into the phrase far enough for what was heard of it to make a burst of its own: heard by the
    // pipeline, which on a busy machine lags the sound played, and loses what it has not taken yet.
    const uint64_t intoThePhrase = 700 * 16 / DictationPipeline::vadFrameSamples;
    ASSERT_TRUE(QTest::qWaitFor([&] { return *options.framesHeard >= onset + intoThePhrase; }, waitLimitMs));
    rig.overlayCalls.clear();
    sound.kill();
    if (backAtOnce) {
        ASSERT_TRUE(sound.restart()) << sound.unavailableReason();
    }
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return playing.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, waitLimitMs));

    ASSERT_TRUE(QTest::qWaitFor([&] { return !rig.coordinator->isRecordingActive(); }, waitLimitMs))
        << "the recording still runs; " << rig.failure();
    ASSERT_TRUE(dismissedAndIdle(rig));
    EXPECT_EQ(rig.overlayCalls, (Journal{"overlay.showProcessing", "overlay.dismiss"}));
    EXPECT_NE(rig.failure().find("sound server"), std::string::npos) << rig.failure();
    ASSERT_TRUE(historyHolds(rig, 2)) << rig.history->entries().size() << " entries; " << rig.failure();
    auto texts = expectEveryBurstOnce(rig, 2);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_GT(heardSeconds(texts[1]), 0.25) << texts[1];

    // The key's release, which comes after the recording has ended, ends nothing more: it is taken
    // before the next press, and the overlay shows that press's recording only.
    rig.overlayCalls.clear();
    ASSERT_TRUE(xdotool("keyup shift"));
    if (!backAtOnce) {
        ASSERT_TRUE(sound.restart()) << sound.unavailableReason();
    }
    // Back for the application once its watch of the microphone has found the server again.
    ASSERT_TRUE(QTest::qWaitFor(
        [] { return MicrophoneDeviceMonitor::shared().presence() == MicrophoneDeviceMonitor::Presence::present; },
        waitLimitMs));
    rig.state->setErrorMessage(std::nullopt);
    ASSERT_NO_FATAL_FAILURE(pressHotkey(rig, shiftCapsLock));
    ASSERT_NO_FATAL_FAILURE(speak());
    ASSERT_TRUE(historyHolds(rig, 2 + spans.size())) << rig.history->entries().size() << " entries; " << rig.failure();
    ASSERT_TRUE(xdotool("keyup shift"));
    ASSERT_TRUE(dismissedAndIdle(rig));
    EXPECT_EQ(rig.overlayCalls, (Journal{"overlay.showStreaming", "overlay.showProcessing", "overlay.dismiss"}));
    EXPECT_FALSE(rig.state->errorMessage()) << rig.failure();
    texts = expectEveryBurstOnce(rig, 2 + spans.size());
}

INSTANTIATE_TEST_SUITE_P(DictationEndToEnd, SoundServerLostWhileRecording, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "BackAtOnce" : "BackLater"; });

}  // namespace
}  // namespace sorvano
