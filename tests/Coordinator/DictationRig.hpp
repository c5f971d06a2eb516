#pragma once
// Dictation as the application wires it, on a private desktop: the coordinator over a settings file,
// a models folder and a history folder of its own, the X11 hot key, frontmost-window detection and
// text insertion, capture from a private sound server, the real Silero scorer and the generated
// Parakeet models (their scripted decoder says "the quick brown fox jumps over the lazy dog" for every
// burst). Only the overlay is a recorder. The caller owns the desktop, the accessibility bus and the
// sound server, and starts the bus and the sound server where this process's own clients look
// (servingThisProcess) before building the rig. On request, the AI formatter runs as a child
// interpreter that takes a second to answer, and one recognition is held until the test lets it go,
// so that a step of the test certainly comes while that burst is being recognised.

#include <QSignalSpy>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "Coordinator/AppCoordinator.hpp"
#include "CoordinatorFakes.hpp"
#include "DeterministicTestEngine.hpp"
#include "Desktop/FrontmostAppDetector.hpp"
#include "Desktop/Hotkeys/HotkeyManager.hpp"
#include "Desktop/Insertion/TextInjectionService.hpp"
#include "Desktop/Insertion/X11Keyboard.hpp"
#include "History/TranscriptionHistoryStore.hpp"
#include "Models/ModelManager.hpp"
#include "Settings/QSettingsUserDefaults.hpp"
#include "Settings/SettingsManager.hpp"
#include "Support/QtMainThreadExecutor.hpp"
#include "TestSupport.hpp"

namespace sorvano::test {

/// Writes the generated Parakeet models under `models`, with the file names the catalogue lists
/// (the encoder's weights file stays empty: the generated encoder carries its weights inline).
inline bool installScriptedParakeet(const fs::path& models, const fs::path& scratch) {
    const std::string command =
        systemPython() + " " + (fixturesDir() / "make_onnx_models.py").string() + " " + scratch.string();
    if (runCommand(command) != 0) return false;
    const fs::path folder = models / "parakeet-tdt-0.6b";
    fs::create_directories(folder);
    std::error_code error;
    fs::copy_file(scratch / "encoder.onnx", folder / "encoder-model.onnx", error);
    if (!error) fs::copy_file(scratch / "script_s1.onnx", folder / "decoder_joint-model.onnx", error);
    if (!error) fs::copy_file(scratch / "vocabulary.txt", folder / "vocab.txt", error);
    std::ofstream(folder / "encoder-model.onnx.data").flush();
    return !error;
}

/// Counts the recognitions begun, and holds the recognition of one burst (the n-th, counted from 1)
/// before it begins, until letGo().
class RecognitionHold {
public:
    /// Holds none: only counts.
    RecognitionHold() = default;
    explicit RecognitionHold(size_t burst) : burst_(burst) {}

    /// Runs on the recognition thread before each recognition.
    void enter() {
        std::unique_lock lock(mutex_);
        if (++started_ != burst_) return;
        holding_ = true;
        changed_.wait(lock, [this] { return letGo_; });
        holding_ = false;
    }
    bool holding() {
        std::lock_guard lock(mutex_);
        return holding_;
    }
    /// How many recognitions have begun: one a burst, begun as the pause after it closes it.
    size_t begun() {
        std::lock_guard lock(mutex_);
        return started_;
    }
    void letGo() {
        {
            std::lock_guard lock(mutex_);
            letGo_ = true;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t burst_ = 0;
    size_t started_ = 0;
    bool holding_ = false;
    bool letGo_ = false;
};

class HeldRecognition final : public ASRTranscribing {
public:
    HeldRecognition(std::shared_ptr<ASRTranscribing> engine, std::shared_ptr<RecognitionHold> hold)
        : engine_(std::move(engine)), hold_(std::move(hold)) {}
    TranscriptionResult transcribe(const SampleArray& audio) override {
        hold_->enter();
        return engine_->transcribe(audio);
    }

private:
    std::shared_ptr<ASRTranscribing> engine_;
    std::shared_ptr<RecognitionHold> hold_;
};

/// Counts the frames of sound the voice-activity detector scores: how far into the recording the
/// pipeline has listened, however far behind the sound played the capture hands it over.
class CountedScoring final : public VADScoring {
public:
    CountedScoring(std::unique_ptr<VADScoring> scorer, std::shared_ptr<std::atomic<uint64_t>> frames)
        : scorer_(std::move(scorer)), frames_(std::move(frames)) {}
    float speechProbability(const SampleArray& chunk) override {
        ++*frames_;
        return scorer_->speechProbability(chunk);
    }
    void reset() override { scorer_->reset(); }
    std::optional<std::string> lastFailure() const override { return scorer_->lastFailure(); }

private:
    std::unique_ptr<VADScoring> scorer_;
    std::shared_ptr<std::atomic<uint64_t>> frames_;
};

class DictationRig {
public:
    struct Options {
        /// The deterministic engine in place of the Parakeet models (it says how much audio it heard).
        bool deterministicEngine = false;
        DictationMode mode = DictationMode::pushToTalk;
        uint32_t hotkeyKeyCode = 0;  // 0 and no modifiers: Shift + Caps Lock
        uint64_t hotkeyModifiers = 0;
        /// Insert through the clipboard only.
        bool paste = false;
        /// AI formatting in clean mode through the formatter's child interpreter: the stand-in
        /// tests/fixtures/mlx_stub_python.sh with its model "slow", which answers with the text it was
        /// given a second later and adds that text to slowFormatterRequests() as the call begins.
        bool slowFormatter = false;
        std::shared_ptr<RecognitionHold> hold;
        /// Counts the frames of sound scored for speech (see CountedScoring).
        std::shared_ptr<std::atomic<uint64_t>> framesHeard;
    };

    DictationRig(const std::string& display, Options options) {
        ready_ = installScriptedParakeet(dir_ / "Models", dir_ / "generated");
        defaults = std::make_shared<QSettingsUserDefaults>(dir_ / "Sorvano.conf");
        settings = std::make_shared<SettingsManager>(defaults, EnvironmentMap{});
        // Cues would be played into the sink the microphone records.
        settings->setSoundEffectsEnabled(false);
        // One recognition per burst: the scripted decoder then says its sentence once per burst.
        settings->setStreamingEnabled(false);
        settings->setDictationMode(options.mode);
        settings->setHotkey(options.hotkeyKeyCode, options.hotkeyModifiers);
        EnvironmentMap environment;
        if (options.slowFormatter) {
            const fs::path python = dir_ / "formatter" / "python";
            fs::create_directories(python.parent_path());
            fs::copy_file(fixturesDir() / "mlx_stub_python.sh", python);
            fs::permissions(python, fs::perms::owner_all);
            environment = {{"SORVANO_AI_BACKEND", "mlx"}, {"SORVANO_MLX_MODEL", "slow"},
                           {"SORVANO_MLX_PYTHON", python.string()}};
            settings->setPostProcessingEnabled(true);
            settings->setAiFormattingEnabled(true);
            settings->setSelectedFormattingMode(TextFormattingMode::clean);
        }

        ModelManagerOptions modelOptions;
        modelOptions.modelsDirectory = dir_ / "Models";
        modelOptions.environment = {};
        modelOptions.bundleDirectory = bundle();
        models = std::make_shared<ModelManager>(modelOptions, QtMainThreadExecutor::shared());
        history = std::make_shared<TranscriptionHistoryStore>(historyFolder());
        hotkeys = std::make_shared<HotkeyManager>(display);
        auto detector = std::make_shared<FrontmostAppDetector>(display);

        AppCoordinator::Dependencies d;
        d.appState = state;
        d.settingsManager = settings;
        d.modelManager = models;
        d.historyStore = history;
        d.hotkeyManager = hotkeys;
        TextInjectionCollaborators insertion;
        if (options.paste)
            insertion.keyboard = std::make_shared<PasteOnlyKeyboard>(std::make_shared<X11Keyboard>(display));
        d.textInjectionService = TextInjectionService::create(detector, insertion);
        d.overlayPresenter = overlay;
        d.frontmostAppDetector = detector;
        d.runtimeUserDefaults = defaults;
        d.runtimeEnvironment = environment;
        d.pathResolver = std::make_shared<ModelPathResolver>(ModelSearchPlaces{std::nullopt, dir_ / "Models", bundle()});
        PipelineFactories factories = PipelineFactories::standard(std::make_shared<QtMainThreadExecutor>());
        if (options.deterministicEngine)
            factories.parakeetEngine = [](const ModelPaths&) { return std::make_shared<DeterministicTestEngine>(); };
        if (options.hold)
            factories.parakeetEngine = [engine = factories.parakeetEngine, hold = options.hold](const ModelPaths& paths) {
                return std::make_shared<HeldRecognition>(engine(paths), hold);
            };
        if (options.framesHeard)
            factories.vadScorer = [scorer = factories.vadScorer, frames = options.framesHeard](const std::string& path) {
                return std::make_unique<CountedScoring>(scorer(path), frames);
            };
        hold_ = options.hold;
        d.factories = factories;
        coordinator = std::make_unique<AppCoordinator>(std::move(d));
    }

    ~DictationRig() {
        if (hold_) hold_->letGo();  // a test that failed midway must not leave a recognition held
        if (coordinator && coordinator->hasStarted()) coordinator->shutdown();
    }

    /// Whether the models could be generated.
    bool ready() const { return ready_; }

    /// Starts the coordinator and waits until its pipeline is set up.
    bool start() {
        QSignalSpy activated(coordinator.get(), &AppCoordinator::pipelineActivated);
        coordinator->start();
        return activated.count() > 0 || activated.wait(60000);
    }

    /// What the application does on Quit: ends the dictation in flight, then saves the history.
    void quit() {
        coordinator->shutdown();
        history->flushPendingSave();
    }

    fs::path historyFolder() const { return dir_ / "History"; }
    /// The texts the slow formatter was asked to format, oldest first.
    std::vector<std::string> slowFormatterRequests() const {
        std::vector<std::string> texts;
        std::ifstream file(dir_ / "formatter" / "formatting");
        for (std::string line; std::getline(file, line);) texts.push_back(line);
        return texts;
    }
    std::string failure() const { return state->errorMessage().value_or("no message"); }

    Journal overlayCalls;
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
    std::shared_ptr<QSettingsUserDefaults> defaults;
    std::shared_ptr<SettingsManager> settings;
    std::shared_ptr<ModelManager> models;
    std::shared_ptr<TranscriptionHistoryStore> history;
    std::shared_ptr<HotkeyManager> hotkeys;
    std::shared_ptr<FakeOverlay> overlay = std::make_shared<FakeOverlay>(overlayCalls);
    std::unique_ptr<AppCoordinator> coordinator;

private:
    /// The bundled resources of the build tree: the Silero model.
    static fs::path bundle() { return buildDir() / "share" / "sorvano"; }

    TempDir dir_;
    bool ready_ = false;
    std::shared_ptr<RecognitionHold> hold_;
};

}  // namespace sorvano::test
