#pragma once
// The `sorvano` program for real, as the user runs it: its own X server with a window manager and a
// tray, a private home, configuration, data and runtime folder; and for dictations the test sound
// server's microphone and the user's own keyboard.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "GeneratedModels.hpp"
#include "PausedSpeech.hpp"
#include "Progress.hpp"
#include "PulseTestServer.hpp"
#include "Settings/KeyCodeTable.hpp"
#include "Settings/QSettingsUserDefaults.hpp"
#include "Settings/SettingsKeys.hpp"
#include "Shared/Files.hpp"
#include "Spawn.hpp"
#include "TestDesktop.hpp"
#include "TestSupport.hpp"
#include "XTestServer.hpp"
#include "XWindows.hpp"

// Xlib after Qt.
#include <X11/keysym.h>

#include "../Desktop/TypingTargets.hpp"
#include "../Desktop/UserKeyboard.hpp"

namespace sorvano {
namespace {

class ShellProgram : public ::testing::Test {
protected:
    explicit ShellProgram(test::XTestServer::Options screen = {.windowManager = true, .tray = true}) : x(screen) {}
    void SetUp() override {
        if (!test::toolBuilt("sorvano")) GTEST_SKIP() << "sorvano is not built";
        SORVANO_REQUIRE_X(x);
        for (const char* folder : {"home", "config", "data", "runtime", "tmp"}) std::filesystem::create_directory(dir / folder);
        ::chmod((dir / "runtime").c_str(), 0700);
    }
    void TearDown() override {
        for (pid_t pid : started) test::stopProcess(pid);
    }

    /// The private folders, with what extraEnvironment says in place of the same variables.
    test::EnvironmentOverrides environment() const {
        test::EnvironmentOverrides overrides = extraEnvironment;
        const test::EnvironmentOverrides standard{{"DISPLAY", x.display()},
                {"WAYLAND_DISPLAY", ""},
                {"QT_QPA_PLATFORM", "xcb"},
                {"HOME", (dir / "home").string()},
                {"XDG_CONFIG_HOME", (dir / "config").string()},
                {"XDG_DATA_HOME", dataHome.empty() ? (dir / "data").string() : dataHome.string()},
                {"XDG_RUNTIME_DIR", (dir / "runtime").string()},
                // Instances also meet in the temporary folder: a private one keeps other tests' apart.
                {"TMPDIR", (dir / "tmp").string()},
                // The setup window's download goes to a closed port on this machine, never to the hub.
                {"HF_ENDPOINT", "http://127.0.0.1:9"}};
        for (const auto& entry : standard) {
            const bool replaced = std::any_of(overrides.begin(), overrides.end(),
                                              [&](const auto& extra) { return extra.first == entry.first; });
            if (!replaced) overrides.push_back(entry);
        }
        return overrides;
    }

    pid_t launch(const std::vector<std::string>& arguments = {}) {
        std::vector<std::string> argv{test::toolPath("sorvano").string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        pid_t pid = test::spawnProcess(argv, environment(), log);
        if (pid > 0) started.push_back(pid);
        return pid;
    }

    /// What the programs the test started show of their progress: their log and their processor time
    /// (a sanitizer build loading its models on a busy machine shows nothing else for a long while),
    /// and the desktop's helpers, which frame, focus and dock their windows.
    test::Progress programsProgress() const {
        test::Progress progress = x.progress();
        progress.file(log);
        for (pid_t pid : started) progress.process(pid);
        return progress;
    }

    /// Polls `condition` until it holds, for as long as the programs get on (see Progress.hpp).
    bool eventually(const std::function<bool()>& condition, const test::Pause& pause = {}) const {
        return test::waitWhileProgressing(condition, programsProgress(), {}, pause);
    }

    /// Runs a second `sorvano` to its end and returns its exit status.
    int runToEnd(const std::vector<std::string>& arguments) {
        pid_t pid = launch(arguments);
        int status = test::waitForExit(pid);
        std::erase(started, pid);
        return status;
    }

    /// Whether a launch handed its request over and ended (with status 0); one that stays running
    /// instead is left to TearDown.
    bool handsOverAndEnds(const std::vector<std::string>& arguments) {
        pid_t pid = launch(arguments);
        int status = -1;
        if (!eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) return false;
        std::erase(started, pid);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    /// Sends `signal` and returns the exit status.
    int endWith(pid_t pid, int signal) {
        ::kill(pid, signal);
        int status = test::waitForExit(pid);
        std::erase(started, pid);
        return status;
    }

    /// The settings file the next launch reads.
    QSettingsUserDefaults storedSettings() const {
        return QSettingsUserDefaults(QSettingsUserDefaults::defaultFilePath(
            {{"HOME", (dir / "home").string()}, {"XDG_CONFIG_HOME", (dir / "config").string()}}));
    }

    /// Setup finished and the generated Parakeet models (their decoder speaks a fixed sentence) in
    /// place: the program starts to its tray icon alone.
    void setUpOnAnEarlierRun() {
        const auto models = dir / "models";
        std::filesystem::create_directory(models);
        std::filesystem::copy_file(test::model("encoder.onnx"), models / "encoder.onnx");
        std::filesystem::copy_file(test::model("script_s1.onnx"), models / "decoder.onnx");
        std::filesystem::copy_file(test::model("vocabulary.txt"), models / "vocabulary.txt");
        extraEnvironment.push_back({"SORVANO_MODELS_DIR", models.string()});
        storedSettings().set(SettingsKeys::hasCompletedOnboarding, true);
    }

    /// Runs the program with the environment guard preloaded: a change of its environment while a
    /// second thread runs ends it, saying "environment guard:" in its log.
    void preloadTheEnvironmentGuard() {
        const auto guard = test::buildDir() / "lib" / "libsorvano-test-environment-guard.so";
        ASSERT_TRUE(std::filesystem::exists(guard)) << guard;
        extraEnvironment.push_back({"LD_PRELOAD", guard.string()});
    }

    /// The pipeline's models are loaded (the last line of their load).
    bool speechModelsLoaded() const { return logTail().find("Streaming mode:") != std::string::npos; }

    std::optional<test::WindowInfo> dockedTrayIcon() const { return test::dockedTrayIcon(x.display()); }

    std::vector<test::WindowInfo> visibleWindowsNamed(const std::string& name) const {
        std::vector<test::WindowInfo> found;
        for (const auto& window : test::listWindows(x.display())) {
            if (window.viewable && window.name == name && window.className == "Sorvano") found.push_back(window);
        }
        return found;
    }

    bool socketReady() const { return std::filesystem::exists(dir / "runtime/sorvano.socket"); }

    std::string logTail(size_t bytes = 2000) const { return test::fileTail(log, bytes); }

    test::XTestServer x;
    test::TempDir dir;
    std::filesystem::path log = dir / "sorvano.log";
    std::filesystem::path dataHome;
    test::EnvironmentOverrides extraEnvironment;
    std::vector<pid_t> started;
};

// A dictation in the running program: the generated Parakeet models (their decoder speaks a fixed
// sentence) unless a test chooses a Whisper model, a phrase played into the test sound server's
// microphone while the hot key is held, the text typed into the focused window.
class ShellDictationBase : public ShellProgram {
protected:
    void SetUp() override {
        ShellProgram::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        SORVANO_REQUIRE_PROGRAM("xdotool");
        SORVANO_REQUIRE_PROGRAM("espeak-ng");
        if (!pulse.available()) GTEST_SKIP() << pulse.unavailableReason();
        // No setup window comes to take the focus from the test window.
        setUpOnAnEarlierRun();
        extraEnvironment.push_back({"PULSE_SERVER", pulse.serverAddress()});

        // One phrase, cut short after its end so that only the key's release ends the recording.
        const auto spans = test::makePausedSpeech(dir / "paused.wav", 1.0);
        ASSERT_FALSE(spans.empty());
        ASSERT_EQ(test::runCommand("sox '" + (dir / "paused.wav").string() + "' '" + phrase.string() + "' trim 0 " +
                                   std::to_string(spans.front().end + 0.2)),
                  0);
    }

    int xdotool(const std::string& arguments) const {
        return test::runCommand("DISPLAY=" + x.display() + " xdotool " + arguments);
    }

    bool overlayShown() const {
        for (const auto& window : test::listWindows(x.display())) {
            if (window.viewable && window.name == "Sorvano overlay") return true;
        }
        return false;
    }

    /// Whether the recording has begun: the overlay shows as the press starts it (once the models have
    /// loaded, if they had not yet), and the microphone opens behind it, on the sound server's answers.
    /// Only what is played from then on is heard.
    bool recording() const { return overlayShown() && pulse.clientsRecording(1); }

    /// Holds Shift + Caps Lock while the phrase is spoken into the microphone, then lets go.
    void dictatePhrase() {
        // The last recording's microphone is off: the one that opens next is this recording's.
        ASSERT_TRUE(eventually([&] { return pulse.clientsRecording(0); })) << logTail();
        ASSERT_EQ(xdotool("keydown shift key Caps_Lock"), 0);
        ASSERT_TRUE(eventually([&] { return recording(); })) << logTail();
        ASSERT_EQ(pulse.play(phrase), 0);
        ASSERT_EQ(xdotool("keyup shift"), 0);
    }

    /// Chooses the tray menu's last item, Quit Sorvano, as the user does.
    void quitFromTheTray(test::UserKeyboard& user) {
        const auto icon = dockedTrayIcon();
        ASSERT_TRUE(icon.has_value());
        ASSERT_EQ(xdotool("mousemove --window " + std::to_string(icon->id) + " 4 4 click 3"), 0);
        ASSERT_TRUE(eventually([&] { return !visibleWindowsNamed("Sorvano menu").empty(); })) << logTail();
        user.tap(XK_Up);
        user.tap(XK_Return);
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

    /// How many times `file` says `line`.
    static size_t count(const std::filesystem::path& file, const std::string& line) {
        const std::string text = test::fileTail(file, 1 << 20);
        size_t found = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++found;
        return found;
    }

    /// Toggles a recording on with the user's own keys (Control + Alt + D, stored in toggle mode) and
    /// speaks the phrase into it; the recording goes on.
    void toggleOnAndSpeak(test::UserKeyboard& user);

    /// A hot key as the settings store it and as the user plays it.
    struct HotKey {
        const char* label;
        uint32_t keyCode;  // 0 with no modifiers: Shift + Caps Lock
        uint64_t modifiers;
        std::vector<KeySym> press;  // held in this order
        std::vector<KeySym> tap;    // pressed and released while those are held
    };
    static inline const HotKey shiftCapsLock{"Shift + Caps Lock", 0, 0, {XK_Shift_L}, {XK_Caps_Lock}};
    static inline const HotKey controlAltD{"a registered key, Control + Alt + D", 2, kModifierControl | kModifierOption,
                                           {XK_Control_L, XK_Alt_L, XK_d}, {}};

    /// The window the user dictates into, with the focus once ready.
    std::unique_ptr<test::TestWindow> notesWindow() {
        return std::make_unique<test::TestWindow>(x.display(), test::TestWindow::Options().withTitle("Notes"),
                                                  dir.path(), x.progress());
    }
    /// Starts the program and waits for its tray icon, which comes once the hot key is registered;
    /// 0 when it did not come.
    pid_t launchAndDock() {
        const pid_t app = launch();
        return app > 0 && eventually([&] { return dockedTrayIcon().has_value(); }) ? app : 0;
    }

    /// A Whisper model of random weights in place of the Parakeet models (each recognition runs the
    /// encoder over a whole window), made by the fixture script with `arguments`.
    void useWhisperModel(const std::string& arguments) {
        ASSERT_TRUE(makeWhisperModel(dir / "ggml-generated.bin", "--dims tiny " + arguments));
        useWhisperModelFile(dir / "ggml-generated.bin");
    }
    /// Makes a Whisper model of random weights with the fixture script's `arguments`.
    static bool makeWhisperModel(const std::filesystem::path& file, const std::string& arguments) {
        return test::runCommand(test::systemPython() + " '" + (test::fixturesDir() / "make_whisper_ggml.py").string() +
                                "' '" + file.string() + "' " + arguments) == 0;
    }
    /// `file` as the selected Whisper model, in place of the Parakeet models or the Whisper model chosen
    /// before.
    void useWhisperModelFile(const std::filesystem::path& file) {
        const auto folder = dir / "data/Sorvano/Models/susurra-base";
        std::filesystem::create_directories(folder);
        std::filesystem::remove(folder / "ggml-base.bin");  // a model chosen before
        std::error_code linked;
        std::filesystem::create_hard_link(file, folder / "ggml-base.bin", linked);
        if (linked) std::filesystem::copy_file(file, folder / "ggml-base.bin");
        QSettingsUserDefaults settings = storedSettings();
        settings.set(SettingsKeys::selectedModelId, std::string("susurra-base"));
        settings.set("sorvano.streaming.enabled", false);
        extraEnvironment.push_back({"GGML_NO_BACKTRACE", "1"});
    }

    /// The hot key and mode the next launch takes.
    void storeHotKey(const HotKey& key, DictationMode mode = DictationMode::pushToTalk) {
        QSettingsUserDefaults settings = storedSettings();
        settings.set(SettingsKeys::hotkeyKeyCode, int64_t{key.keyCode});
        settings.set(SettingsKeys::hotkeyModifiers, static_cast<int64_t>(key.modifiers));
        settings.set(SettingsKeys::dictationMode, std::string(rawValue(mode)));
    }
    /// Presses the hot key, leaving held what the user holds.
    static void pressHotKey(test::UserKeyboard& user, const HotKey& key) {
        for (const KeySym sym : key.press) user.press(sym);
        for (const KeySym sym : key.tap) user.tap(sym);
    }

    test::PulseTestServer pulse;
    std::filesystem::path phrase = dir / "phrase.wav";
};

inline void ShellDictationBase::toggleOnAndSpeak(test::UserKeyboard& user) {
    pressHotKey(user, controlAltD);
    user.releaseAll();
    ASSERT_TRUE(eventually([&] { return recording(); })) << logTail();
    ASSERT_EQ(pulse.play(phrase), 0);
}

}  // namespace
}  // namespace sorvano
