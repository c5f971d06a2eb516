#include "Coordinator/AppCoordinator.hpp"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "Context/DictationContextReader.hpp"
#include "Corrections/CorrectionDetectionService.hpp"
#include "Diagnostics/TelemetryURLSession.hpp"
#include "Diagnostics/TelemetryUploader.hpp"
#include "History/TranscriptionHistoryStore.hpp"
#include "Models/ModelManaging.hpp"
#include "PostProcessing/FormatterFactory.hpp"
#include "PostProcessing/StoredDocument.hpp"
#include "Settings/RuntimeSettings.hpp"
#include "Settings/SettingsManager.hpp"
#include "Shared/Logger.hpp"
#include "Shared/StringFormat.hpp"
#include "Support/QtMainThreadExecutor.hpp"
#include "Coordinator/CoordinatorState.hpp"

namespace sorvano {

using coordinator::defaultModelId;

bool AppCoordinator::DebugLog::isEnabled() { return Log::debugEnabled(); }
void AppCoordinator::DebugLog::setEnabled(bool enabled) { Log::setDebugEnabled(enabled); }
void AppCoordinator::DebugLog::log(const std::string& message) { Log::debug(message); }

namespace {

std::shared_ptr<MainThreadExecutor> guiExecutor() {
    return std::shared_ptr<MainThreadExecutor>(&QtMainThreadExecutor::shared(), [](MainThreadExecutor*) {});
}

/// Runs the work posted to the application object, the executor's, and none of the windows'.
void runPostedWork() { QCoreApplication::sendPostedEvents(QCoreApplication::instance(), QEvent::MetaCall); }

}  // namespace

AppCoordinator::AppCoordinator(Dependencies d, QObject* parent)
    : QObject(parent),
      appState_(std::move(d.appState)),
      permissionManager_(d.permissionManager ? std::move(d.permissionManager) : std::make_shared<PermissionManager>()),
      settingsManager_(std::move(d.settingsManager)),
      modelManager_(std::move(d.modelManager)),
      historyStore_(std::move(d.historyStore)),
      hotkeyManager_(std::move(d.hotkeyManager)),
      textInjectionService_(std::move(d.textInjectionService)),
      overlayPresenter_(std::move(d.overlayPresenter)),
      frontmostAppDetector_(std::move(d.frontmostAppDetector)),
      observability_(std::move(d.observability)),
      observabilityStore_(std::move(d.observabilityStore)),
      runtimeEnvironment_(std::move(d.runtimeEnvironment)),
      runtimeUserDefaults_(d.runtimeUserDefaults ? std::move(d.runtimeUserDefaults)
                                                 : std::make_shared<InMemoryUserDefaults>()),
      mainExecutor_(d.mainExecutor ? std::move(d.mainExecutor) : guiExecutor()),
      factories_(d.factories ? std::move(*d.factories)
                             : PipelineFactories::standard(mainExecutor_, runtimeEnvironment_)),
      pathResolver_(d.pathResolver ? std::move(d.pathResolver) : std::make_shared<ModelPathResolver>()),
      clock_(d.clock ? *d.clock : SystemClock::shared()),
      dictationSession_(clock_),
      cancellables_(std::make_unique<QObject>()),
      pipelineConnections_(std::make_unique<QObject>()),
      sessionTimeoutSeconds_(d.sessionTimeoutSeconds >= 0 ? d.sessionTimeoutSeconds : 0),
      stopStallWarnMs_(coordinator::stopStallWarnMs(runtimeEnvironment_)),
      shutdownDrainLimit_(coordinator::shutdownDrainLimit(runtimeEnvironment_)),
      pipelineCloseLimit_(d.pipelineCloseLimit),
      results_(std::make_shared<ResultState>()),
      pipelineSetupCoordinator_(std::make_shared<PipelineSetupCoordinator>()),
      errorContext_(std::make_unique<ErrorContextCopy>()) {
    if (d.contextReader) {
        contextReader_ = std::move(d.contextReader);
    } else {
        contextReader_ = std::make_shared<DictationContextReader>(frontmostAppDetector_);
    }

    if (settingsManager_) {
        DebugLog::setEnabled(settingsManager_->debugLoggingEnabled());
        appState_->setStreamingEnabled(settingsManager_->streamingEnabled());
        appState_->setPostProcessingEnabled(settingsManager_->postProcessingEnabled());
        appState_->setAiFormattingEnabled(settingsManager_->aiFormattingEnabled());
        appState_->setSelectedFormattingMode(settingsManager_->selectedFormattingMode());
    } else {
        DebugLog::setEnabled(false);
        appState_->setStreamingEnabled(StreamingRuntimeSettings::resolveEnabled(runtimeEnvironment_, *runtimeUserDefaults_));
        appState_->setPostProcessingEnabled(
            PostProcessingRuntimeSettings::resolvePostProcessingEnabled(runtimeEnvironment_, *runtimeUserDefaults_));
        appState_->setAiFormattingEnabled(
            PostProcessingRuntimeSettings::resolveAIFormattingEnabled(runtimeEnvironment_, *runtimeUserDefaults_));
        appState_->setSelectedFormattingMode(
            PostProcessingRuntimeSettings::resolveDefaultMode(runtimeEnvironment_, *runtimeUserDefaults_));
    }

    if (d.textPostProcessor) {
        textPostProcessor_ = std::move(d.textPostProcessor);
    } else {
        appProfileManager_ = sharedStore<AppProfileManager>(*runtimeUserDefaults_, "sorvano.appProfiles");
        vocabularyStore_ = sharedStore<CustomVocabularyStore>(*runtimeUserDefaults_, "sorvano.customVocabulary");
        if (settingsManager_) aiFormatterModelId_ = settingsManager_->selectedFormatterModelId();
        auto formatter = buildAIFormatter(formatterHubModelId(aiFormatterModelId_), runtimeEnvironment_);
        textPostProcessor_ = std::make_shared<TextPostProcessor>(
            VoiceCommandProcessor(VoiceCommandProcessor::Strictness::automatic()), vocabularyStore_, appProfileManager_,
            formatter, appState_->postProcessingEnabled(), appState_->aiFormattingEnabled(),
            appState_->selectedFormattingMode(), settingsManager_ ? settingsManager_->voiceCommandsEnabled() : true,
            *runtimeUserDefaults_);
    }

    if (d.correctionDetector) {
        correctionDetector_ = std::move(d.correctionDetector);
    } else if (coordinator::isRunningUnitTests(runtimeEnvironment_)) {
        correctionDetector_ = std::make_shared<NoOpCorrectionDetector>();
    } else {
        std::weak_ptr<SettingsManager> settings = settingsManager_;
        auto environment = runtimeEnvironment_;
        auto defaults = runtimeUserDefaults_;
        correctionDetector_ = std::make_shared<CorrectionDetectionService>(
            vocabularyStore_, *runtimeUserDefaults_, 5.0, [settings, environment, defaults]() -> int64_t {
                if (auto s = settings.lock()) return s->correctionAutoLearnThreshold();
                return CorrectionLearningRuntimeSettings::resolveThreshold(environment, *defaults);
            });
    }

    if (d.soundEffectPlayer) {
        soundEffectPlayer_ = std::move(d.soundEffectPlayer);
    } else if (settingsManager_) {
        std::weak_ptr<SettingsManager> settings = settingsManager_;
        soundEffectPlayer_ = std::make_shared<SoundEffectPlayer>([settings] {
            auto s = settings.lock();
            return s && s->soundEffectsEnabled();
        });
    }
    updateErrorContext();
}

AppCoordinator::~AppCoordinator() = default;

void AppCoordinator::post(std::function<void()> work) {
    QPointer<AppCoordinator> self(this);
    mainExecutor_->post([self, work = std::move(work)] {
        if (self) work();
    });
}

void AppCoordinator::breadcrumb(Breadcrumb::Category category, Breadcrumb::Level level, const std::string& message,
                                const std::optional<ObservabilityTags>& data) const {
    if (observability_) observability_->addBreadcrumb(category, level, message, data);
}

std::string AppCoordinator::selectedModelId() const {
    return settingsManager_ ? settingsManager_->selectedModelId() : std::string(defaultModelId);
}

std::vector<coordinator::ModelListing> AppCoordinator::catalogue() const {
    std::vector<coordinator::ModelListing> list;
    if (!modelManager_) return list;
    for (const auto& model : modelManager_->availableModels())
        list.push_back({model.id, model.name, model.engineType == ASREngineType::susurra,
                        model.engineType == ASREngineType::parakeet});
    return list;
}

std::optional<std::string> AppCoordinator::formatterHubModelId(
    const std::optional<std::string>& formatterModelId) const {
    if (!formatterModelId || !modelManager_) return std::nullopt;
    return modelManager_->formatterHuggingFaceId(*formatterModelId);
}

void AppCoordinator::start() {
    hasStarted_ = true;
    breadcrumb(Breadcrumb::Category::system, Breadcrumb::Level::info, "App coordinator started");
    setupPermissions();
    if (areSelectedModelFilesAvailable()) {
        appState_->setModelsAvailable(true);
        setupPipeline();
    } else {
        appState_->setSpeechModelUsable(false);
    }
    setupHotkey();
    setupTelemetryUploader();
    subscribeToSettingsChanges();
}

bool AppCoordinator::areSelectedModelFilesAvailable() const {
    const std::string modelId = selectedModelId();
    if (modelManager_) {
        for (const auto& model : modelManager_->availableModels()) {
            if (model.id != modelId) continue;
            if (model.engineType == ASREngineType::susurra) return modelManager_->installedModelIds().count(modelId) > 0;
            break;
        }
    }
    if (modelId == defaultModelId) return modelManager_ && modelManager_->areDefaultModelFilesAvailable();
    if (!modelManager_ || modelManager_->installedModelIds().count(modelId) == 0) return false;
    try {
        pathResolver_->resolve(modelId);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void AppCoordinator::initializePipelineIfNeeded() {
    if (pipeline_ || !hasStarted_ || isPipelineSetupInProgress_) return;
    appState_->setModelsAvailable(areSelectedModelFilesAvailable());
    appState_->setSpeechModelUsable(appState_->modelsAvailable());
    if (appState_->modelsAvailable()) setupPipeline();
}

void AppCoordinator::setupHotkey() {
    QPointer<AppCoordinator> self(this);
    hotkeyManager_->onRegistrationIssue = [self](const std::string& message) {
        if (!self) return;
        self->post([self, message] { self->appState_->setErrorMessage(message); });
    };
    hotkeyManager_->onFocusTaken = [self](std::chrono::steady_clock::time_point since) {
        if (self) self->pressTookFocusSince_ = since;
    };
    hotkeyManager_->onRecordingToggle = [self](bool start) {
        if (!self) return;
        if (start) {
            self->startRecording();
        } else {
            self->stopRecording();
        }
    };
    const bool custom = settingsManager_ &&
                        (settingsManager_->hotkeyKeyCode() != 0 || settingsManager_->hotkeyModifiers() != 0);
    if (custom) {
        if (settingsManager_->hotkeyKeyCode() == 57 && !permissionManager_->checkAccessibilityPermission())
            appState_->setErrorMessage(std::string(coordinator::capsLockNeedsAccessibility));
        hotkeyManager_->registerHotkey(settingsManager_->hotkeyKeyCode(), settingsManager_->hotkeyModifiers());
        return;
    }
    if (!permissionManager_->checkAccessibilityPermission())
        appState_->setErrorMessage(std::string(coordinator::capsLockNeedsAccessibility));
    hotkeyManager_->registerDefault();
}

void AppCoordinator::setupTelemetryUploader() {
    if (!observabilityStore_ || !settingsManager_) return;
    const std::string endpoint = settingsManager_->telemetryEndpointURL();
    if (endpoint.empty() || endpoint.find("://") == std::string::npos) return;
    if (telemetryUploader_) telemetryUploader_->stop();
    std::weak_ptr<SettingsManager> settings = settingsManager_;
    telemetryUploader_ = std::make_unique<TelemetryUploader>(
        observabilityStore_, HttpTelemetrySession::shared(), endpoint,
        [settings] {
            auto s = settings.lock();
            return s && s->telemetryEnabled();
        },
        runtimeUserDefaults_);
    telemetryUploader_->start();
}

void AppCoordinator::beginTheEnd() {
    if (endDeadline_) return;
    endDeadline_ = std::chrono::steady_clock::now() + shutdownDrainLimit_;
    hasStarted_ = false;
    invalidatePipelineSetup();
    isPipelineSetupInProgress_ = false;
    pendingStartAfterPipelineSetup_ = false;
    pendingReconfigurationReason_.reset();
    breadcrumb(Breadcrumb::Category::system, Breadcrumb::Level::info, "App coordinator shutdown");
    // What is still in flight goes only where the user was as the end began: another window may come
    // to the front while it finishes (another instance's, started as this one ends).
    if (!displayLost_) {
        userAppAsTheEndBegan_ = frontmostAppDetector_ ? frontmostAppDetector_->currentFrontmostApp() : std::nullopt;
        userWindowAsTheEndBegan_ = frontmostAppDetector_ ? frontmostAppDetector_->frontmostWindow() : std::nullopt;
        // No key can start anything from here on.
        hotkeyManager_->unregister();
    }
    // A recording under way ends as its release would.
    endRecordingAsReleased();
}

void AppCoordinator::shutdown() {
    beginTheEnd();
    if (telemetryUploader_) {
        telemetryUploader_->stop();
        telemetryUploader_.reset();
    }
    if (!finishDictationInFlight(EndPump::eventLoop))
        Log::warning("AppCoordinator", "Shutting down with a dictation still in flight");
    closePipeline();
    overlayPresenter_->hide();
    cancellables_ = std::make_unique<QObject>();
    pipelineConnections_ = std::make_unique<QObject>();
    // A load still under way ends first (its result is dropped): the exit would pull the inference
    // libraries' state from under it.
    pipelineSetupCoordinator_->waitForLoads();
}

void AppCoordinator::finishAfterLosingTheDisplay() {
    displayLost_ = true;
    beginTheEnd();
    if (!finishDictationInFlight(EndPump::postedWorkOnly))
        Log::warning("AppCoordinator", "Ending without the display with a dictation still in flight");
    closePipeline();
    pipelineSetupCoordinator_->waitForLoads();
}

void AppCoordinator::closePipeline() {
    bool closed = true;
    if (pipeline_) {
        pipeline_->stop();
        // Past the wait only what is not recognised yet is left: it goes, and the recognition that runs
        // is stopped, so that nothing computes while the process exits.
        closed = pipeline_->close(pipelineCloseLimit_);
        if (!closed)
            Log::warning("AppCoordinator",
                         "The pipeline did not close in time: a stopped recognition or the sound server is not answering");
        // A recognition that ended as the wait ran out has posted its text: taken in, it is kept with the rest.
        runPostedWork();
        pipeline_.reset();
    }
    keepWhatIsStillOnTheRoad();
    if (!closed) endWhileStillComputing();
    activeSusurraEngine_.reset();
}

void AppCoordinator::endWhileStillComputing() {
    Log::error("AppCoordinator", "A stopped recognition still computes: the process ends now, without the teardown "
                                 "that would pull the recogniser's state from under it");
    const bool saved = !historyStore_ || !saveHistoryBeforeTheEnd(*historyStore_);
    std::fflush(nullptr);
    std::_Exit(saved ? 0 : 1);
}

bool AppCoordinator::finishDictationInFlight(EndPump pump) {
    // The pipeline posts its results before it reports idle: seen idle before the queue is taken in,
    // everything it delivered is in that queue and reaches the road now. Seen busy, a result may still
    // come in behind the queue, and only the marker below shows it has arrived.
    const bool pipelineDone = !isDictationUnderWay();
    // Without the display only the coordinator's own work runs, which its executor posts to the
    // application object: the windows' (the overlay's among them) would use the display, whose loss a
    // library answers by ending the process.
    if (pump == EndPump::eventLoop) {
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    } else {
        runPostedWork();
    }
    if (pipelineDone && results_->idle()) return true;  // an idle quit does not wait at all
    const auto deadline = *endDeadline_;
    Log::info("AppCoordinator",
              formatString("Finishing the dictation in flight before the end (for %.0f s at the most)",
                           std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count()));
    // Once the pipeline is idle it has posted all its results; a marker posted behind them shows they
    // have all reached the road, and then the road has to empty. An end kept from within an insertion
    // has that insertion beneath it, and the road behind it: neither moves before the end returns, and
    // what is on it is kept as it is.
    std::shared_ptr<bool> resultsQueued;
    auto finished = [&] {
        if (isDictationUnderWay()) return false;
        if (!resultsQueued) {
            resultsQueued = std::make_shared<bool>(false);
            mainExecutor_->post([marker = resultsQueued] { *marker = true; });
        }
        return *resultsQueued && (results_->idle() || results_->applyingBeneath());
    };
    constexpr auto interval = std::chrono::milliseconds(5);
    if (pump == EndPump::postedWorkOnly) {
        while (!finished() && std::chrono::steady_clock::now() < deadline) {
            runPostedWork();
            std::this_thread::sleep_for(interval);
        }
        return finished();
    }
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(interval);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (finished() || std::chrono::steady_clock::now() >= deadline) loop.quit();
    });
    poll.start();
    // The user's input waits: nothing they do now may start another dictation.
    if (!finished()) loop.exec(QEventLoop::ExcludeUserInputEvents);
    return finished();
}

LatencySeries AppCoordinator::stopCallSeries() const {
    std::lock_guard lock(uxTimingLock_);
    return stopCallSeries_;
}

}  // namespace sorvano
