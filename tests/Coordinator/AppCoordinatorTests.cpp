#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <future>

#include "CoordinatorFakes.hpp"
#include "Coordinator/AppCoordinator.hpp"
#include "DeterministicTestEngine.hpp"
#include "EnergyVADScorer.hpp"
#include "History/TranscriptionHistoryStore.hpp"
#include "Models/ModelPathResolver.hpp"
#include "ASR/OnnxRuntimeError.hpp"
#include "ScriptedAudioSource.hpp"
#include "Settings/KeyCodeTable.hpp"
#include "Settings/SettingsManager.hpp"
#include "Support/QtMainThreadExecutor.hpp"
#include "TestSupport.hpp"
#include "WaitableExecutor.hpp"

namespace sorvano {
namespace {

using test::Journal;

/// Whisper stand-in: recognises like the deterministic engine once its load was let through.
class GatedSusurraEngine final : public ASRTranscribing, public SusurraTextTranscribing {
public:
    TranscriptionResult transcribe(const SampleArray& audio) override { return engine_.transcribe(audio); }
    TextResult transcribeToText(const SampleArray& audio) override { return {engine_.transcribe(audio).text, 1}; }
    std::promise<void> loadMayFinish;
    std::shared_future<void> gate = loadMayFinish.get_future().share();

private:
    DeterministicTestEngine engine_;
};

void touch(const std::filesystem::path& file) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "x";
}

class CoordinatorTest : public ::testing::Test {
protected:
    CoordinatorTest() {
        for (const auto* list : {&ModelPathResolver::encoderCandidates(), &ModelPathResolver::decoderCandidates(),
                                 &ModelPathResolver::vocabularyCandidates(), &ModelPathResolver::vadCandidates()})
            touch(models / list->front());
        touch(models / "Models" / "susurra-small" / "ggml-small.bin");
    }

    void make(ModelIdSet installed = {}, bool withHistory = true) {
        settings = std::make_shared<SettingsManager>(defaults, EnvironmentMap{});
        modelManager = std::make_shared<test::FakeModels>(std::move(installed));
        if (withHistory) history = std::make_shared<TranscriptionHistoryStore>(historyPath.value_or(historyDir.path()));
        AppCoordinator::Dependencies d;
        d.appState = state;
        d.settingsManager = settings;
        d.modelManager = modelManager;
        d.historyStore = history;
        d.hotkeyManager = hotkeys;
        d.textInjectionService = field;
        d.overlayPresenter = overlay;
        d.frontmostAppDetector = std::make_shared<FixedFrontmostApp>(FrontmostAppInfo{"org.example.Editor", "Editor"});
        d.contextReader = field;
        d.correctionDetector = corrections;
        d.textPostProcessor = processor;
        d.permissionManager = permissions ? permissions
                                          : std::make_shared<PermissionManager>(
                                                [] { return MicrophoneAuthorizationStatus::authorized; }, [](auto) {},
                                                [] {}, [] { return true; }, [] {}, std::make_shared<QtMainThreadExecutor>());
        d.runtimeUserDefaults = defaults;
        d.pathResolver = std::make_shared<ModelPathResolver>(ModelSearchPlaces{models.path(), models / "Models", {}});
        d.mainExecutor = mainExecutor;
        PipelineFactories f;
        // An abandoned build may release its capture service after the test has ended: the source keeps
        // its script alive itself.
        f.captureService = [mic = mic](int64_t chunk) {
            return std::make_shared<AudioCaptureService>(chunk, std::make_shared<QtMainThreadExecutor>(),
                                                         std::make_unique<test::ScriptedAudioSource>(mic));
        };
        f.vadScorer = [](const std::string&) { return std::make_unique<EnergyVADScorer>(); };
        f.parakeetEngine = [gate = parakeetGate](const ModelPaths&) {
            if (gate) gate->wait();
            return std::make_shared<DeterministicTestEngine>();
        };
        f.susurraEngine = [this](const std::string&, const std::string&) {
            auto engine = std::make_shared<GatedSusurraEngine>();
            susurraEngines.push_back(engine);
            return PipelineFactories::SusurraParts{engine, engine, [engine] { engine->gate.wait(); }};
        };
        d.factories = f;
        coordinator = std::make_unique<AppCoordinator>(std::move(d));
    }

    void startAndWaitForPipeline() {
        QSignalSpy activated(coordinator.get(), &AppCoordinator::pipelineActivated);
        coordinator->start();
        ASSERT_TRUE(activated.wait(20000)) << state->errorMessage().value_or("no message");
    }

    /// Delivers a final result as the pipeline does, on the GUI thread, and waits until it was applied or dropped.
    void deliver(const std::string& raw, int finishes = 1) {
        QSignalSpy finished(coordinator.get(), &AppCoordinator::finalResultFinished);
        coordinator->handleFinalResult(TranscriptionResult{raw, {}, true, 1500});
        while (finished.count() < finishes) ASSERT_TRUE(finished.wait(20000));
    }

    ~CoordinatorTest() override {
        if (coordinator && coordinator->hasStarted()) coordinator->shutdown();
        for (auto& e : susurraEngines) {
            try {
                e->loadMayFinish.set_value();
            } catch (const std::future_error&) {
            }
        }
        QCoreApplication::processEvents();
    }

    Journal journal;
    test::TempDir models;
    test::TempDir historyDir;
    std::optional<std::filesystem::path> historyPath;
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    std::shared_ptr<SettingsManager> settings;
    std::shared_ptr<test::FakeModels> modelManager;
    std::shared_ptr<TranscriptionHistoryStore> history;
    std::shared_ptr<test::FakeField> field = std::make_shared<test::FakeField>(journal);
    std::shared_ptr<test::FakeHotkeys> hotkeys = std::make_shared<test::FakeHotkeys>(journal);
    std::shared_ptr<test::FakeOverlay> overlay = std::make_shared<test::FakeOverlay>(journal);
    std::shared_ptr<test::FakeCorrections> corrections = std::make_shared<test::FakeCorrections>();
    std::shared_ptr<test::ScriptedPostProcessor> processor = std::make_shared<test::ScriptedPostProcessor>();
    std::shared_ptr<test::ScriptedAudioSource::Script> mic = std::make_shared<test::ScriptedAudioSource::Script>();
    std::vector<std::shared_ptr<GatedSusurraEngine>> susurraEngines;
    std::shared_ptr<PermissionManager> permissions;
    /// Set before make(): the coordinator's main thread is pumped by hand, and the Parakeet build waits.
    std::shared_ptr<MainThreadExecutor> mainExecutor;
    std::optional<std::shared_future<void>> parakeetGate;
    std::unique_ptr<AppCoordinator> coordinator;
};

TEST_F(CoordinatorTest, FinalResultActions) {
    using Answer = test::ScriptedPostProcessor::Answer;
    struct Case {
        const char* name;
        Answer second;
        std::optional<Answer> secondAlone;
        int64_t caretFromEnd;
        bool failSecond;
        std::string field;
        std::string sessionText;
        size_t corrections;
        bool insertionError;
    };
    const Case cases[] = {
        // The earlier dictation stays; the new burst goes after it.
        {"append", {"How are you?"}, std::nullopt, 0, false, "Hello there. How are you?", "Hello there. How are you?", 2,
         false},
        {"revision replaces", {"Hello there, how are you?", true}, std::nullopt, 0, false, "Hello there, how are you?",
         "Hello there, how are you?", 2, false},
        // The user moved the caret since the first insertion: nothing of theirs is replaced.
        {"revision after the caret moved", {"Hello there, how are you?", true}, Answer{"How are you?"}, 3, false,
         "Hello there. How are you?", "Hello there. How are you?", 2, false},
        {"skip", {"Um.", false, false}, std::nullopt, 0, false, "Hello there.", "Hello there.", 1, false},
        // A failed insertion is not recorded as inserted, so no later revision deletes the user's text.
        {"failed insertion", {"How are you?"}, std::nullopt, 0, true, "Hello there.", "Hello there.", 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        journal.clear();
        field = std::make_shared<test::FakeField>(journal);
        processor = std::make_shared<test::ScriptedPostProcessor>();
        corrections = std::make_shared<test::FakeCorrections>();
        state = std::make_shared<AppState>();
        test::TempDir freshHistory;
        processor->answers["one"] = {"Hello there."};
        processor->answers["two"] = c.second;
        if (c.secondAlone) processor->aloneAnswers["two"] = *c.secondAlone;
        historyPath = freshHistory.path();
        make();

        deliver("one");
        EXPECT_EQ(field->text, "Hello there.");
        field->caretFromEnd = c.caretFromEnd;
        field->failInsertions = c.failSecond;
        deliver("two");
        EXPECT_EQ(field->text, c.field);
        EXPECT_EQ(coordinator->dictationSession().injectedText, c.sessionText);
        EXPECT_EQ(corrections->scheduled.size(), c.corrections);
        EXPECT_EQ(history->entries().size(), 2u) << "every burst is kept in the history";
        EXPECT_EQ(state->errorMessage().has_value(), c.insertionError);
        EXPECT_EQ(state->postProcessingStatus(), "Post-processed in 43ms");
    }
}

TEST_F(CoordinatorTest, ARevisionRefusedWhileRecordingIsInsertedOnItsOwn) {
    processor->answers["one"] = {"We met on Monday."};
    // Shares no leading words with the earlier text, so the live rule refuses to replace it.
    processor->answers["two"] = {"Totally different revision of everything said", true};
    processor->aloneAnswers["two"] = {"Then we left."};
    make();
    startAndWaitForPipeline();
    deliver("one");
    hotkeys->press();  // the user is speaking again
    ASSERT_TRUE(coordinator->isRecordingActive());
    deliver("two");
    EXPECT_EQ(field->text, "We met on Monday. Then we left.");
    EXPECT_EQ(history->entries().size(), 2u);
    hotkeys->release();
}

TEST_F(CoordinatorTest, OnlyTheNewestResultIsApplied) {
    make();
    processor->hold("first");
    QSignalSpy finished(coordinator.get(), &AppCoordinator::finalResultFinished);
    coordinator->handleFinalResult(TranscriptionResult{"first", {}, true, 10});
    deliver("second");
    processor->release("first");
    ASSERT_TRUE(finished.wait(20000) || finished.count() >= 2);
    EXPECT_EQ(field->text, "second");
    ASSERT_EQ(history->entries().size(), 1u);
    EXPECT_EQ(history->entries().front().text, "second");
    EXPECT_DOUBLE_EQ(history->entries().front().durationSeconds, 1.5);
}

TEST_F(CoordinatorTest, AFailedStartLeavesNothingRecordingAndSaysWhy) {
    mic->failStart = true;
    make();
    startAndWaitForPipeline();
    hotkeys->press();
    EXPECT_FALSE(coordinator->isRecordingActive());
    EXPECT_FALSE(hotkeys->recording);
    QCoreApplication::processEvents();
    ASSERT_TRUE(state->errorMessage());
    EXPECT_EQ(state->errorMessage()->rfind("Failed to start recording: ", 0), 0u) << *state->errorMessage();
}

// A press finds no pipeline and queues its deferred start; the finished build's installation may be
// queued before it. The press must still start a recording, and a release in between must cancel it.
TEST_F(CoordinatorTest, APressWhileThePipelineIsBeingInstalledStartsOnceUnlessReleased) {
    for (const bool releasedBeforeInstall : {false, true}) {
        SCOPED_TRACE(releasedBeforeInstall ? "released" : "held");
        auto executor = std::make_shared<test::WaitableExecutor>();
        std::promise<void> buildMayFinish;
        mainExecutor = executor;
        parakeetGate = buildMayFinish.get_future().share();
        make();
        coordinator->start();
        executor->pump();
        const size_t before = executor->pending();
        buildMayFinish.set_value();
        executor->waitForPending(before + 1);  // the build's installation
        hotkeys->press();
        if (releasedBeforeInstall) hotkeys->release();
        executor->pump();
        ASSERT_NE(coordinator->pipeline(), nullptr);
        EXPECT_EQ(coordinator->isRecordingActive(), !releasedBeforeInstall);
        EXPECT_EQ(coordinator->pipeline()->state() != PipelineState::idle, !releasedBeforeInstall);
        EXPECT_FALSE(coordinator->pendingStartAfterPipelineSetup());
        if (!releasedBeforeInstall) {
            hotkeys->release();
            executor->pump();
        }
        coordinator->shutdown();
        executor->pump();
        coordinator.reset();
    }
}

TEST_F(CoordinatorTest, HotKeySetUpWarnsOnlyForCapsLockWithoutSyntheticInputAndRegistersAnyway) {
    struct Case {
        const char* name;
        uint32_t keyCode;
        uint64_t modifiers;
        bool warned;
    };
    const Case cases[] = {
        {"the default Shift + Caps Lock", 0, 0, true},
        {"Caps Lock with Control", kKeyCodeCapsLock, kModifierControl, true},
        {"F5", 96, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (coordinator && coordinator->hasStarted()) coordinator->shutdown();
        journal.clear();
        state = std::make_shared<AppState>();
        permissions = std::make_shared<PermissionManager>(
            [] { return MicrophoneAuthorizationStatus::authorized; }, [](auto) {}, [] {}, [] { return false; }, [] {},
            std::make_shared<QtMainThreadExecutor>());
        make();
        settings->setHotkey(c.keyCode, c.modifiers);
        coordinator->start();  // the set-up's own messages come later, through the event loop
        EXPECT_EQ(state->errorMessage().has_value(), c.warned) << state->errorMessage().value_or("");
        if (c.warned) {
            EXPECT_EQ(state->errorMessage(), std::string(coordinator::capsLockNeedsAccessibility));
        }
        const std::string registration =
            "hotkey.register:" + std::to_string(c.keyCode) + ":" + std::to_string(c.modifiers);
        EXPECT_NE(std::find(journal.begin(), journal.end(), registration), journal.end()) << "registered all the same";
    }
}

TEST_F(CoordinatorTest, PipelineSettingsRebuildOncePerTurnAndEqualValuesNothing) {
    make();
    startAndWaitForPipeline();
    // A rebuild moves the set-up generation twice: the old set-up is invalidated, the new one begins.
    const uint64_t before = coordinator->pipelineSetupGeneration();
    {
        QSignalSpy activated(coordinator.get(), &AppCoordinator::pipelineActivated);
        settings->setStreamingChunkDurationMs(480);
        ASSERT_TRUE(activated.wait(20000));
    }
    EXPECT_EQ(coordinator->pipelineSetupGeneration(), before + 2);

    settings->setStreamingChunkDurationMs(480);
    QCoreApplication::processEvents();
    EXPECT_EQ(coordinator->pipelineSetupGeneration(), before + 2);

    // A preset writes several values at once: one rebuild.
    {
        QSignalSpy activated(coordinator.get(), &AppCoordinator::pipelineActivated);
        settings->setStreamingChunkDurationMs(640);
        settings->setStreamingLeftContextMs(3000);
        settings->setStreamingMaxUpdateHz(10);
        settings->setStreamingChunkSize(1024);
        ASSERT_TRUE(activated.wait(20000));
    }
    EXPECT_EQ(coordinator->pipelineSetupGeneration(), before + 4);

    settings->setVadSensitivity(0.9);  // read by the next set-up only
    QCoreApplication::processEvents();
    EXPECT_EQ(coordinator->pipelineSetupGeneration(), before + 4);
}

TEST_F(CoordinatorTest, DictationModeAndOverlayReactions) {
    make();
    startAndWaitForPipeline();
    settings->setDictationMode(DictationMode::toggle);
    EXPECT_EQ(hotkeys->mode, HotkeyMode::toggle);
    settings->setDictationMode(DictationMode::autoVAD);
    EXPECT_EQ(hotkeys->mode, HotkeyMode::pushToTalk);
    EXPECT_EQ(state->errorMessage(), "Auto (VAD) mode is coming soon. Using Push to Talk for now.");

    journal.clear();
    settings->setOverlayPosition(OverlayPosition::bottom);
    EXPECT_EQ(journal, Journal{"overlay.invalidatePanel"});

    journal.clear();
    settings->setSelectedFormattingMode(TextFormattingMode::email);
    EXPECT_EQ(state->selectedFormattingMode(), TextFormattingMode::email);
    EXPECT_EQ(processor->modes.back(), TextFormattingMode::email);
    EXPECT_EQ(state->postProcessingStatus(), "Mode: Email");
}

TEST_F(CoordinatorTest, ShutdownStopsTheHotKeyBeforeTheOverlayAndDropsThePipeline) {
    make();
    startAndWaitForPipeline();
    const uint64_t generation = coordinator->pipelineSetupGeneration();
    journal.clear();
    coordinator->shutdown();
    EXPECT_FALSE(coordinator->hasStarted());
    EXPECT_EQ(coordinator->pipeline(), nullptr);
    EXPECT_GT(coordinator->pipelineSetupGeneration(), generation);
    EXPECT_EQ(journal, (Journal{"hotkey.unregister", "overlay.hide"}));
    // Settings no longer reach the coordinator.
    settings->setStreamingChunkDurationMs(960);
    QCoreApplication::processEvents();
    EXPECT_EQ(coordinator->pipeline(), nullptr);
}

TEST_F(CoordinatorTest, ShutdownDuringAWhisperLoadAppliesNothing) {
    defaults->set("sorvano.selectedModelId", std::string("susurra-small"));
    make({"susurra-small"});
    ASSERT_EQ(settings->selectedModelId(), "susurra-small");
    QSignalSpy activated(coordinator.get(), &AppCoordinator::pipelineActivated);
    coordinator->start();
    QCoreApplication::processEvents();
    ASSERT_EQ(susurraEngines.size(), 1u);
    EXPECT_EQ(state->errorMessage(), "Loading Susurra model...");
    coordinator->shutdown();
    susurraEngines.front()->loadMayFinish.set_value();
    // Whatever the load posts back finds a superseded generation.
    for (int i = 0; i < 50; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(activated.count(), 0);
    EXPECT_EQ(coordinator->pipeline(), nullptr);
}

TEST_F(CoordinatorTest, TwoPressesWhileMicrophoneAccessIsUndecidedAskOnceAndARefusalIsShown) {
    int requests = 0;
    std::function<void(bool)> answer;
    permissions = std::make_shared<PermissionManager>(
        [] { return MicrophoneAuthorizationStatus::notDetermined; },
        [&](std::function<void(bool)> completion) {
            ++requests;
            answer = completion;
        },
        [] {}, [] { return true; }, [] {}, std::make_shared<QtMainThreadExecutor>());
    make();
    startAndWaitForPipeline();
    hotkeys->press();
    hotkeys->release();
    hotkeys->press();
    EXPECT_EQ(requests, 1);
    answer(false);
    QCoreApplication::processEvents();
    EXPECT_FALSE(state->hasMicrophonePermission());
    EXPECT_EQ(state->errorMessage(), "Microphone permission is required. Enable a microphone in Settings > Sound.");
    EXPECT_FALSE(coordinator->isRecordingActive());
}

TEST_F(CoordinatorTest, ParakeetRuntimeMismatchSwitchesToAnInstalledWhisperModel) {
    make({"susurra-small"});
    startAndWaitForPipeline();
    const auto mismatch = OnnxRuntimeError::inferenceFailed(
        "Non-zero status code returned while running Add node. Name:'/layers.0/self_attn/Add_2' "
        "BroadcastIterator::Append axis == 1 || axis == largest was false.");
    EXPECT_FALSE(coordinator->handleParakeetRuntimeIncompatibility(OnnxRuntimeError::inferenceFailed("out of memory"),
                                                                   "parakeet-tdt-0.6b"));
    ASSERT_TRUE(coordinator->handleParakeetRuntimeIncompatibility(mismatch, "parakeet-tdt-0.6b"));
    EXPECT_EQ(settings->selectedModelId(), "susurra-small");
    EXPECT_EQ(state->errorMessage(), "Parakeet runtime failed on this device. Switched to Whisper Small.");
    // The rebuild follows on the next turn and loads the Whisper model.
    QCoreApplication::processEvents();
    ASSERT_EQ(susurraEngines.size(), 1u);
    QSignalSpy activated(coordinator.get(), &AppCoordinator::pipelineActivated);
    susurraEngines.front()->loadMayFinish.set_value();
    ASSERT_TRUE(activated.wait(20000));
    EXPECT_EQ(coordinator->activePipelineModelId(), "susurra-small");
    EXPECT_EQ(state->errorMessage(), std::nullopt);
    // A Whisper model is never taken for the Parakeet mismatch.
    EXPECT_FALSE(coordinator->isParakeetRuntimeIncompatibility(mismatch, std::string("susurra-small")));
}

TEST_F(CoordinatorTest, ConstructionReadsTheSessionTimeoutAndTheStallThreshold) {
    settings = std::make_shared<SettingsManager>(defaults, EnvironmentMap{});
    AppCoordinator::Dependencies d;
    d.appState = state;
    d.hotkeyManager = hotkeys;
    d.textInjectionService = field;
    d.overlayPresenter = overlay;
    d.frontmostAppDetector = std::make_shared<FixedFrontmostApp>();
    d.contextReader = field;
    d.correctionDetector = corrections;
    d.textPostProcessor = processor;
    d.permissionManager = std::make_shared<PermissionManager>([] { return MicrophoneAuthorizationStatus::authorized; },
                                                              [](auto) {}, [] {}, [] { return true; }, [] {});
    d.sessionTimeoutSeconds = -5;
    d.runtimeEnvironment = {{"SORVANO_UI_STOP_STALL_WARN_MS", "250"}};
    d.factories = PipelineFactories{};
    AppCoordinator c(std::move(d));
    EXPECT_EQ(c.sessionTimeoutSeconds(), 0);
    EXPECT_EQ(c.stopStallWarnMs(), 250);
}

}  // namespace
}  // namespace sorvano
