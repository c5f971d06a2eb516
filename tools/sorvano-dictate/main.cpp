// sorvano-dictate: dictation without the tray application. Registers the hot key (Shift + Caps Lock,
// held while speaking), records from the default microphone, types each recognised burst into the
// focused window, and prints what happens, one line per event:
//
//   ready <model id>               the pipeline is set up; the hot key works from now on
//   state <pipeline state>         idle, capturing, speechDetected, transcribing
//   message <text>                 what the application would show (permissions, failures)
//   result <text>                  a burst as it was inserted (or would have been)
//   history <JSON entry>           the history entry the burst became
//
// It runs on the default settings and leaves the user's settings alone; entries go to the user's
// history, as dictation in the application does. Ends on SIGINT or SIGTERM, writing the history first;
// when that fails it says why and what is lost (how many entries, from when), and exits with status 1.
// The dictation in flight is finished or dropped as the application's end does (AppCoordinator::shutdown).
// Piped into a program that ends early (`| head -1`), it goes on: what it prints then is lost.

#include <QApplication>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

#include "Coordinator/AppCoordinator.hpp"
#include "DeterministicTestEngine.hpp"
#include "Desktop/FrontmostAppDetector.hpp"
#include "Desktop/Hotkeys/HotkeyManager.hpp"
#include "Desktop/Insertion/TextInjectionService.hpp"
#include "EnergyVADScorer.hpp"
#include "History/TranscriptionHistoryStore.hpp"
#include "Models/ModelCatalogue.hpp"
#include "Models/ModelManager.hpp"
#include "RunFolder.hpp"
#include "Shared/BrokenPipes.hpp"
#include "SusurraEngine/ComputeThreads.hpp"
#include "Settings/SettingsManager.hpp"
#include "Support/QtMainThreadExecutor.hpp"
#include "ToolOptions.hpp"

namespace fs = std::filesystem;
using namespace sorvano;

namespace {

constexpr const char* kTool = "sorvano-dictate";

void printUsage() {
    std::fprintf(stderr,
                 "usage: sorvano-dictate [--engine test|parakeet|susurra] [--models DIR]\n"
                 "Hold Shift + Caps Lock and speak: each burst is typed into the focused window.\n"
                 "  --engine parakeet  the Parakeet model (the default)\n"
                 "  --engine susurra   the first Whisper model installed in the models folder\n"
                 "  --engine test      the deterministic engine and an energy-based speech detector; needs\n"
                 "                     no model files. Each burst types the audio it heard (\"2.40 s of\n"
                 "                     audio (38400 samples)\"), or with streaming on, the chunks heard\n"
                 "                     (\"chunk1 chunk2 chunk3\")\n"
                 "  --models DIR       the models folder, one subfolder per model (default: the\n"
                 "                     application's own, or SORVANO_MODELS_DIR)\n");
}

/// Prints the overlay's moves instead of drawing them.
class PrintingOverlay final : public OverlayPresenting {
public:
    void showStreaming() override { line("overlay recording"); }
    void showProcessing() override { line("overlay processing"); }
    void showFinal() override {}
    void updateAudioLevel(float) override {}
    void dismiss() override { line("overlay dismissed"); }
    void hide() override {}

private:
    static void line(const char* text) { std::cout << text << std::endl; }
};

int signalPipe[2] = {-1, -1};
void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

/// A models folder whose Parakeet files are empty stand-ins, for the test engine.
void writeStandInModels(const fs::path& folder) {
    fs::create_directories(folder / kDefaultParakeetModelId);
    for (const auto& model : defaultModelRegistry())
        if (model.id == kDefaultParakeetModelId)
            for (const auto& file : model.fileInfos) std::ofstream(folder / model.id / file.filename).flush();
    std::ofstream(folder / kDefaultParakeetModelId / "silero_vad.onnx").flush();
}

}  // namespace

int main(int argc, char** argv) {
    restartWithSleepingComputeThreads(argv);
    // Before any thread: the output piped into a program that has ended (`| head -1`) must not end the
    // tool before it has saved the history.
    surviveBrokenPipes();
    const ToolOptions options =
        ToolOptions::parseCommandLine(argc, argv, kTool, {}, {"engine", "models"}, 0, printUsage);
    const std::string engine = options.value("engine", "parakeet");
    if (engine != "test" && engine != "parakeet" && engine != "susurra")
        ToolOptions::usageFailure(kTool, "unknown engine: " + engine, printUsage);

    QApplication app(argc, argv);
    auto executor = std::make_shared<QtMainThreadExecutor>();
    const EnvironmentMap environment = processEnvironment();
    // What runs killed outright (SIGKILL) could not remove.
    removeFoldersOfEndedRuns(kTool);

    ModelManagerOptions modelOptions;
    modelOptions.environment = environment;
    ModelSearchPlaces places = ModelSearchPlaces::fromEnvironment(environment);
    std::optional<RunFolder> standIns;
    if (engine == "test") {
        try {
            standIns.emplace(kTool);
            writeStandInModels(standIns->path());
        } catch (const std::exception& error) {
            std::cerr << kTool << ": no folder for the stand-in models: " << error.what() << std::endl;
            return 1;
        }
        modelOptions.modelsDirectory = standIns->path();
        modelOptions.environment.erase("SORVANO_MODELS_DIR");
        places.environmentFolder.reset();
        places.modelsDirectory = standIns->path();
    } else if (auto folder = options.value("models")) {
        modelOptions.modelsDirectory = *folder;
        places.modelsDirectory = *folder;
    }
    auto models = std::make_shared<ModelManager>(modelOptions, QtMainThreadExecutor::shared());
    models->refreshInstalledModels();

    auto settings = std::make_shared<SettingsManager>(std::make_shared<InMemoryUserDefaults>(), environment);
    std::string modelId(kDefaultParakeetModelId);
    if (engine == "susurra") {
        modelId.clear();
        for (const auto& model : models->availableModels())
            if (model.engineType == ASREngineType::susurra && models->isModelInstalled(model.id)) {
                modelId = model.id;
                break;
            }
        if (modelId.empty()) {
            std::cerr << kTool << ": no Whisper model in " << models->modelsDirectory().string() << std::endl;
            return 1;
        }
    }
    settings->setSelectedModelId(modelId);

    auto history = std::make_shared<TranscriptionHistoryStore>();
    auto detector = std::make_shared<FrontmostAppDetector>();
    auto state = std::make_shared<AppState>();
    AppCoordinator::Dependencies d;
    d.appState = state;
    d.settingsManager = settings;
    d.modelManager = models;
    d.historyStore = history;
    d.hotkeyManager = std::make_shared<HotkeyManager>();
    d.textInjectionService = TextInjectionService::create(detector);
    d.overlayPresenter = std::make_shared<PrintingOverlay>();
    d.frontmostAppDetector = detector;
    d.runtimeEnvironment = environment;
    d.mainExecutor = executor;
    d.pathResolver = std::make_shared<ModelPathResolver>(places);
    PipelineFactories factories = PipelineFactories::standard(executor, environment);
    if (engine == "test") {
        factories.vadScorer = [](const std::string&) { return std::make_unique<EnergyVADScorer>(); };
        factories.parakeetEngine = [](const ModelPaths&) { return std::make_shared<DeterministicTestEngine>(); };
    }
    d.factories = factories;
    AppCoordinator coordinator(std::move(d));

    // The test engine stands in the Parakeet model's place: the line names what really listens.
    QObject::connect(&coordinator, &AppCoordinator::pipelineActivated, [&engine](const QString& id) {
        std::cout << "ready " << (engine == "test" ? engine : id.toStdString()) << std::endl;
    });
    QObject::connect(state.get(), &AppState::pipelineStateChanged,
                     [](PipelineState value) { std::cout << "state " << describe(value) << std::endl; });
    QObject::connect(state.get(), &AppState::errorMessageChanged, [](const std::optional<std::string>& message) {
        if (message) std::cout << "message " << *message << std::endl;
    });
    // A burst equal to the one before announces no change of the last transcription; the history
    // entry below still says it arrived.
    QObject::connect(state.get(), &AppState::lastTranscriptionChanged,
                     [](const std::string& text) { std::cout << "result " << text << std::endl; });
    auto printed = std::make_shared<std::set<std::string>>();
    for (const auto& entry : history->entries()) printed->insert(entry.id);
    QObject::connect(history.get(), &TranscriptionHistoryStore::entriesChanged,
                     [printed](const std::vector<TranscriptionEntry>& entries) {
                         for (auto it = entries.rbegin(); it != entries.rend(); ++it)
                             if (printed->insert(it->id).second)
                                 std::cout << "history " << toJSON(*it).dump() << std::endl;
                     });

    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return 1;
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    QSocketNotifier stop(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&stop, &QSocketNotifier::activated, &app, &QApplication::quit);

    coordinator.start();
    if (!state->modelsAvailable())
        std::cout << "message The model files of " << modelId << " are not in "
                  << models->modelsDirectory().string() << std::endl;
    app.exec();
    coordinator.shutdown();
    if (auto failure = history->finishSaving()) {
        std::cerr << kTool << ": the history could not be saved: " << *failure;
        if (const auto lost = history->unsavedChanges()) std::cerr << "; lost: " << *lost;
        std::cerr << std::endl;
        return 1;
    }
    return 0;
}
