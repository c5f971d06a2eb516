// Dictation from the hot key to the focused window, with everything real but the model weights: a
// private X server with openbox and the test window, a private session with the accessibility bus, a
// private sound server whose microphone records read speech played into it, the Silero scorer and the
// generated Parakeet models, post-processing, XTest typing and the history file. xdotool presses the
// hot key like a keyboard.

#include <gtest/gtest.h>

#include <QTest>
#include <algorithm>
#include <cstdlib>
#include <future>

#include "AccessibilityBus.hpp"
#include "DictationRig.hpp"
#include "PausedSpeech.hpp"
#include "PulseTestServer.hpp"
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

class DictationEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        speech = std::make_unique<TempDir>();
        spans = makePausedSpeech(*speech / "paused.wav", 1.5);
    }
    static void TearDownTestSuite() { speech.reset(); }

    void SetUp() override {
        if (!desktop.available() || !sound.available()) return;
        desktop.useForThisProcess();
        sound.useForThisProcess();
        bus = std::make_unique<AccessibilityBus>(desktop.display());
        if (!bus->available()) return;
        bus->useForThisProcess();
        TestWindow::Options options = TestWindow::Options().withTitle("Notes").withAppId("org.example.Notes");
        options.environment = bus->environment();
        window = desktop.openWindow(options);
    }

    bool xdotool(const std::string& arguments) {
        return runCommand("DISPLAY=" + desktop.display() + " xdotool " + arguments) == 0;
    }

    /// Plays the speech into the microphone while the event loop keeps turning.
    void speak() {
        auto playing = std::async(std::launch::async, [this] { return sound.play(*speech / "paused.wav"); });
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return playing.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 120000));
        ASSERT_EQ(playing.get(), 0) << "paplay failed";
    }

    /// Presses the hot key, speaks, lets go, and checks what reached the window, the history and the
    /// overlay. Returns the history's texts, oldest first.
    std::vector<std::string> dictate(DictationRig& rig, const std::vector<std::string>& press,
                                     const std::vector<std::string>& release) {
        std::vector<std::string> texts;
        [&] {
            ASSERT_TRUE(rig.ready()) << "tests/fixtures/make_onnx_models.py failed";
            ASSERT_TRUE(rig.start()) << rig.failure();
            ASSERT_EQ(spans.size(), 3u);
            for (const auto& step : press) ASSERT_TRUE(xdotool(step)) << step;
            ASSERT_TRUE(QTest::qWaitFor([&] { return rig.state->pipelineState() != PipelineState::idle; }, waitLimitMs))
                << rig.failure();
            ASSERT_TRUE(rig.coordinator->isRecordingActive());
            speak();
            // Every phrase is followed by a pause long enough to end its burst while the key is down.
            ASSERT_TRUE(QTest::qWaitFor([&] { return rig.history->entries().size() >= spans.size(); }, waitLimitMs))
                << rig.history->entries().size() << " entries; " << rig.failure();
            for (const auto& step : release) ASSERT_TRUE(xdotool(step)) << step;
            ASSERT_TRUE(QTest::qWaitFor([&] { return !rig.overlayCalls.empty() && rig.overlayCalls.back() == "overlay.dismiss"; },
                                        waitLimitMs));
            EXPECT_FALSE(rig.coordinator->isRecordingActive());
            EXPECT_EQ(rig.overlayCalls, (Journal{"overlay.showStreaming", "overlay.showProcessing", "overlay.dismiss"}));

            auto entries = rig.history->entries();
            std::reverse(entries.begin(), entries.end());
            ASSERT_EQ(entries.size(), spans.size()) << "one entry per burst";
            std::string expected;
            for (const auto& entry : entries) {
                EXPECT_EQ(entry.appBundleIdentifier, "org.example.Notes");
                EXPECT_GT(entry.durationSeconds, 0) << "the time its recognition took";
                texts.push_back(entry.text);
                expected += (expected.empty() ? "" : " ") + entry.text;
            }
            // Each burst is appended after the earlier ones; nothing the window held is ever taken away.
            EXPECT_TRUE(QTest::qWaitFor([&] { return window->text().text == expected; }, waitLimitMs))
                << "window: " << window->text().text << "\nexpected: " << expected;
            const auto states = window->textHistory();
            for (size_t i = 1; i < states.size(); ++i)
                EXPECT_EQ(states[i].text.rfind(states[i - 1].text, 0), 0u)
                    << "\"" << states[i - 1].text << "\" became \"" << states[i].text << "\"";

            // The history file holds the same entries.
            rig.history->flushPendingSave();
            TranscriptionHistoryStore stored(rig.historyFolder());
            EXPECT_EQ(stored.entries().size(), spans.size());
        }();
        return texts;
    }

    static inline std::unique_ptr<TempDir> speech;
    static inline std::vector<SpeechSpan> spans;
    TestDesktop desktop;
    PulseTestServer sound;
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
    for (const auto& text : texts) {
        std::string lower = text;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        EXPECT_NE(lower.find("the quick brown fox jumps over the lazy dog"), std::string::npos) << text;
    }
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

}  // namespace
}  // namespace sorvano
