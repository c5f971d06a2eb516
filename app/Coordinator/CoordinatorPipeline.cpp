// Building the pipeline for the selected model, its callbacks, and the runtime engine fallback.
#include <QString>
#include <iostream>
#include <thread>

#include "ASR/ParakeetEngine.hpp"
#include "Coordinator/AppCoordinator.hpp"
#include "Coordinator/CoordinatorState.hpp"
#include "Models/ModelCatalogue.hpp"
#include "Models/ModelManager.hpp"
#include "Settings/SettingsManager.hpp"
#include "Shared/Logger.hpp"
#include "SusurraEngine/SusurraEngine.hpp"
#include "SusurraEngine/SusurraStreamingProvider.hpp"
#include "VAD/OnnxVADScorer.hpp"

namespace sorvano {

PipelineFactories PipelineFactories::standard(std::shared_ptr<MainThreadExecutor> mainExecutor,
                                               const EnvironmentMap& environment) {
    PipelineFactories f;
    // Each factory call builds a new capture service with the given chunk size, bound to the GUI
    // thread's executor for its reports.
    f.captureService = [mainExecutor](int64_t chunkSize) {
        return std::make_shared<AudioCaptureService>(chunkSize, mainExecutor);
    };
    // The factories name what they create: a tool that puts other parts in their place says nothing
    // of these.
    f.vadScorer = [](const std::string& path) -> std::unique_ptr<VADScoring> {
        Log::info("Sorvano", "Creating VAD scorer from: " + path);
        auto scorer = std::make_unique<OnnxVADScorer>(path);
        Log::info("Sorvano", "VAD scorer created OK");
        return scorer;
    };
    f.parakeetEngine = [](const ModelPaths& paths) -> std::shared_ptr<ASRTranscribing> {
        Log::info("Sorvano", "Creating ParakeetEngine...");
        auto engine = std::make_shared<ParakeetEngine>(paths.encoderPath, paths.decoderPath, paths.vocabularyPath);
        Log::info("Sorvano", "ParakeetEngine created OK");
        return engine;
    };
    SusurraEngineOptions susurraOptions;
    // A variable that is set but empty counts as unset and keeps the default recognitionGate; the
    // environment is read once here, and the options are captured by value so every engine built
    // later gets the same gate.
    if (const auto gate = environmentValue(environment, "SORVANO_TEST_RECOGNITION_GATE"); gate && !gate->empty())
        susurraOptions.recognitionGate = *gate;
    f.susurraEngine = [susurraOptions](const std::string& variant, const std::string& folder) {
        auto engine = std::make_shared<SusurraEngine>(variant, folder, susurraOptions);
        // The one engine object fills both engine members, and loading is wrapped in a callback,
        // so the model files are read only when that callback runs.
        return SusurraParts{engine, engine, [engine] { engine->loadModels(); }};
    };
    return f;
}

// Copies the permission manager's current answers into AppState; nothing here asks the user for
// permission.
void AppCoordinator::setupPermissions() {
    appState_->setHasMicrophonePermission(permissionManager_->checkMicrophonePermission());
    appState_->setHasAccessibilityPermission(permissionManager_->checkAccessibilityPermission());
}

// A setup result is applied only if the coordinator has started, the setup coordinator still
// reports the generation as current, and the selected model is still the one being set up.
// Example: generation 3 is loading model A when the user picks model B; setupPipeline begins a new
// generation, so generation 3's result is dropped when it arrives.
bool AppCoordinator::shouldApplyPipelineSetup(uint64_t generation, const std::string& modelId) const {
    return hasStarted_ && pipelineSetupCoordinator_->isCurrent(generation) && selectedModelId() == modelId;
}

// Clears the in-progress flag and invalidates the setup coordinator, which
// shouldApplyPipelineSetup consults through isCurrent when results of loads already running
// arrive.
void AppCoordinator::invalidatePipelineSetup() {
    isPipelineSetupInProgress_ = false;
    pipelineSetupCoordinator_->invalidate();
}

// Takes a snapshot on the GUI thread so a background load works with fixed values. Without a
// settings manager, only streamingEnabled comes from AppState and the rest keep PipelineSettings'
// defaults.
AppCoordinator::PipelineSettings AppCoordinator::capturePipelineSettings() const {
    PipelineSettings s;
    s.streamingEnabled = appState_->streamingEnabled();
    if (!settingsManager_) return s;
    s.chunkSize = coordinator::clampedChunkSize(settingsManager_->streamingChunkSize());
    s.vadThreshold = coordinator::clampedVADThreshold(settingsManager_->vadSensitivity());
    // Milliseconds become seconds, for example 640 ms becomes 0.64.
    s.chunkDurationSec = double(settingsManager_->streamingChunkDurationMs()) / 1000;
    s.leftContextSec = double(settingsManager_->streamingLeftContextMs()) / 1000;
    s.rightLookaheadSec = double(settingsManager_->streamingRightLookaheadMs()) / 1000;
    s.maxUpdateHz = double(settingsManager_->streamingMaxUpdateHz());
    s.susurraUpdateIntervalMs = settingsManager_->susurraUpdateIntervalMs();
    return s;
}

void AppCoordinator::setupPipeline() {
    isPipelineSetupInProgress_ = true;
    // Each call takes a fresh generation, which makes results of every earlier call stale.
    const uint64_t generation = pipelineSetupCoordinator_->beginNextGeneration();
    const std::string modelId = selectedModelId();
    bool susurra = false;
    // A model id missing from the catalogue leaves susurra false and goes down the Parakeet path.
    for (const auto& entry : catalogue()) {
        if (entry.id != modelId) continue;
        susurra = entry.isSusurra;
        break;
    }
    if (susurra) {
        setupSusurraPipeline(modelId, generation);
    } else {
        setupParakeetPipeline(modelId, generation);
    }
}

void AppCoordinator::reportSetupFailure(uint64_t generation, const std::string& modelId, const std::exception& error,
                                        const char* location, const char* stage, const char* engine,
                                        const std::string& message) {
    // A stale failure is dropped entirely: it is neither sent to observability nor shown to the
    // user.
    if (!shouldApplyPipelineSetup(generation, modelId)) return;
    if (observability_)
        observability_->captureError(
            error, {{"location", location}, {"stage", stage}, {"engine", engine}, {"modelId", modelId}}, false);
    // Setup ends here even though the pipeline may stay absent.
    isPipelineSetupInProgress_ = false;
    // A failed rebuild keeps the pipeline that runs; a first one that failed leaves none.
    if (!pipeline_) appState_->setSpeechModelUsable(false);
    appState_->setErrorMessage(message);
}

namespace {

/// Keeps a thrown error alive for a report step posted to the GUI thread.
struct Failure {
    // Kept so the report can rethrow the original exception and pass its real type to
    // observability.
    std::exception_ptr error;
    // A copy of what(), so background logging does not need the exception object.
    std::string description;
};

// Runs the work and returns nullopt on success, or the captured exception and its text. Only
// exceptions derived from std::exception are caught; anything else propagates out of attempt.
template <typename Work>
std::optional<Failure> attempt(Work&& work) {
    try {
        work();
        return std::nullopt;
    } catch (const std::exception& error) {
        return Failure{std::current_exception(), error.what()};
    }
}

// Turns a stored exception back into a const std::exception& that is valid for the duration of the
// callback; a stored object not derived from std::exception is not caught here and propagates.
void rethrowInto(const std::exception_ptr& error, const std::function<void(const std::exception&)>& use) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        use(e);
    }
}

}  // namespace

void AppCoordinator::setupParakeetPipeline(const std::string& modelId, uint64_t generation) {
    // A request that is already stale does nothing, not even resolve paths.
    if (!shouldApplyPipelineSetup(generation, modelId)) return;
    ModelPaths paths;
    try {
        // Path resolution runs synchronously on the GUI thread; only the engine build runs on the
        // load task.
        paths = pathResolver_->resolve(modelId);
    } catch (const std::exception& error) {
        std::cout << "[Sorvano] Model resolution failed: " << error.what() << std::endl;
        auto failure = std::current_exception();
        const std::string message = error.what();
        // The report is posted rather than made directly, so a resolution failure reaches the user
        // on a later turn of the GUI loop, like a failure from the background load.
        post([this, failure, generation, modelId, message] {
            rethrowInto(failure, [&](const std::exception& e) {
                reportSetupFailure(generation, modelId, e, "AppCoordinator.setupParakeetPipeline", "modelResolution",
                                   "parakeet", message);
            });
        });
        return;
    }
    Log::info("Sorvano", "Resolved models:");
    Log::info("Sorvano", "  model id:   " + modelId);
    Log::info("Sorvano", "  encoder:    " + paths.encoderPath);
    Log::info("Sorvano", "  decoder:    " + paths.decoderPath);
    Log::info("Sorvano", "  vocabulary: " + paths.vocabularyPath);
    Log::info("Sorvano", "  vad:        " + paths.vadModelPath);

    // Everything the load task needs is copied into locals first, so the task reads no coordinator
    // members; self turns null if the coordinator is destroyed, and each posted step checks it.
    const PipelineSettings settings = capturePipelineSettings();
    auto setups = pipelineSetupCoordinator_;
    auto models = std::dynamic_pointer_cast<ModelManager>(modelManager_);
    auto factories = factories_;
    auto executor = mainExecutor_;
    QPointer<AppCoordinator> self(this);
    setups->runLoad([=] {
        // A load that went stale before it started skips all the work.
        if (!setups->isCurrent(generation)) return;
        std::shared_ptr<AudioCaptureService> capture;
        std::shared_ptr<DictationPipeline> pipeline;
        const auto failure = attempt([&] {
            // models is null when modelManager_ is not a ModelManager, and then the decoder
            // compatibility step is skipped.
            if (models) models->ensureParakeetDecoderCompatibility(modelId);
            capture = factories.captureService(settings.chunkSize);
            auto scorer = factories.vadScorer(paths.vadModelPath);
            auto vad = std::make_shared<VADProcessor>(std::move(scorer), settings.vadThreshold, 800, 32);
            auto segmenter = std::make_shared<SpeechSegmenter>(250, 300);
            auto engine = factories.parakeetEngine(paths);
            Log::info("Sorvano", std::string("Streaming mode: ") + (settings.streamingEnabled ? "enabled" : "disabled"));
            StreamingConfig config(settings.chunkDurationSec, settings.leftContextSec, settings.rightLookaheadSec, 16000,
                                   settings.maxUpdateHz, settings.streamingEnabled);
            // The Parakeet pipeline gets no streaming provider in the slot where the Susurra path
            // passes one.
            pipeline = DictationPipeline::create(capture, vad, segmenter, engine, nullptr, config, executor);
        });
        if (failure) {
            std::cout << "[Sorvano] Pipeline init failed: " << failure->description << std::endl;
            // The message is built on the GUI thread because it may consult modelManager_ through
            // self; the integrity lookup runs only if parakeetPipelineInitializationMessage calls
            // the lambda.
            executor->post([self, failure, generation, modelId] {
                if (!self) return;
                rethrowInto(failure->error, [&](const std::exception& e) {
                    const std::string message = coordinator::parakeetPipelineInitializationMessage(e, [&] {
                        return self->modelManager_ ? self->modelManager_->parakeetIntegrityIssue(modelId) : std::nullopt;
                    });
                    self->reportSetupFailure(generation, modelId, e, "AppCoordinator.setupParakeetPipeline",
                                             "pipelineInit", "parakeet", message);
                });
            });
            return;
        }
        // Staleness is checked again on the GUI thread, since the model may have changed during
        // the load; a stale pipeline is built but never installed.
        executor->post([self, pipeline, capture, generation, modelId] {
            if (!self || !self->shouldApplyPipelineSetup(generation, modelId)) return;
            // Clears any earlier setup error before the new pipeline takes over.
            self->appState_->setErrorMessage(std::nullopt);
            self->configurePipelineCallbacks(pipeline, capture, modelId);
        });
    });
}

void AppCoordinator::setupSusurraPipeline(const std::string& modelId, uint64_t generation) {
    // Unlike the Parakeet path, capture and VAD are also created synchronously here; only the
    // model load and the pipeline creation run on the load task.
    if (!shouldApplyPipelineSetup(generation, modelId)) return;
    const char* location = "AppCoordinator.setupSusurraPipeline";
    SusurraModelPaths paths;
    try {
        paths = pathResolver_->resolveSusurra(modelId);
    } catch (const std::exception& error) {
        std::cout << "[Sorvano] Susurra model resolution failed: " << error.what() << std::endl;
        auto failure = std::current_exception();
        const std::string message = error.what();
        post([this, failure, generation, modelId, message, location] {
            rethrowInto(failure, [&](const std::exception& e) {
                reportSetupFailure(generation, modelId, e, location, "modelResolution", "susurra", message);
            });
        });
        return;
    }
    Log::info("Sorvano", "Susurra model folder: " + paths.modelFolder);
    Log::info("Sorvano", "VAD model: " + paths.vadModelPath);
    const PipelineSettings settings = capturePipelineSettings();
    std::shared_ptr<AudioCaptureService> capture;
    std::shared_ptr<VADProcessor> vad;
    try {
        capture = factories_.captureService(settings.chunkSize);
        vad = std::make_shared<VADProcessor>(factories_.vadScorer(paths.vadModelPath), settings.vadThreshold, 800, 32);
    } catch (const std::exception& error) {
        std::cout << "[Sorvano] Susurra pipeline init failed: " << error.what() << std::endl;
        auto failure = std::current_exception();
        // The prefix is added here, while a resolution failure shows the exception text alone.
        const std::string message = std::string("Failed to initialize pipeline: ") + error.what();
        post([this, failure, generation, modelId, message, location] {
            rethrowInto(failure, [&](const std::exception& e) {
                reportSetupFailure(generation, modelId, e, location, "pipelineInit", "susurra", message);
            });
        });
        return;
    }
    auto segmenter = std::make_shared<SpeechSegmenter>(250, 300);
    const std::string folder = paths.modelFolder;
    // With no model manager, the model id itself is used as the variant name.
    const std::string variant = modelManager_ ? susurraVariantName(modelId) : modelId;
    auto parts = factories_.susurraEngine(variant, folder);
    Log::info("Sorvano", "Loading Susurra model asynchronously...");
    // Posted so the loading notice appears only if this setup is still current when the GUI thread
    // gets to it.
    post([this, generation, modelId] {
        if (shouldApplyPipelineSetup(generation, modelId))
            appState_->setErrorMessage(std::string(coordinator::loadingSusurraModel));
    });

    // The task holds a copy of stop; copies share one stop state, so a stop requested through the
    // source handed to registerTask reaches the task.
    std::stop_source stop;
    auto setups = pipelineSetupCoordinator_;
    auto executor = mainExecutor_;
    QPointer<AppCoordinator> self(this);
    setups->runLoad([=] {
        const std::stop_token token = stop.get_token();
        // A stop that arrives before loading skips the load and clears this generation's task
        // entry.
        if (token.stop_requested()) {
            setups->clearTaskIfCurrent(generation);
            return;
        }
        const auto failure = attempt(parts.load);
        // The load itself is not interrupted; a stop that arrives during it is seen here, and the
        // loaded engine is dropped without a pipeline being built.
        if (token.stop_requested()) {
            setups->clearTaskIfCurrent(generation);
            return;
        }
        if (failure) {
            Log::error("Sorvano", "Susurra model load failed: " + failure->description);
            // On the GUI thread the failure is reported first, if the coordinator still exists,
            // and the task entry is cleared whether or not it does.
            executor->post([self, failure, generation, modelId, location, setups] {
                if (self) {
                    rethrowInto(failure->error, [&](const std::exception& e) {
                        self->reportSetupFailure(generation, modelId, e, location, "modelLoad", "susurra",
                                                 std::string("Failed to load Susurra model: ") + e.what());
                    });
                }
                setups->clearTaskIfCurrent(generation);
            });
            return;
        }
        // Clears the loading notice as soon as the model is loaded, before the pipeline exists.
        executor->post([self, generation, modelId] {
            if (self && self->shouldApplyPipelineSetup(generation, modelId)) self->appState_->setErrorMessage(std::nullopt);
        });
        auto provider = std::make_shared<SusurraStreamingProvider>(parts.textEngine, settings.susurraUpdateIntervalMs,
                                                                   16000, "com.sorvano.susurra.streaming");
        // Susurra uses fixed streaming values; of the chunk and context settings, only
        // streamingEnabled is taken from the snapshot.
        StreamingConfig config(0.32, 2.0, 0, 16000, 20, settings.streamingEnabled);
        auto pipeline = DictationPipeline::create(capture, vad, segmenter, parts.engine, provider, config, executor);
        // The engine becomes activeSusurraEngine_ only when the result is applied; the task entry
        // is cleared in both cases.
        executor->post([self, pipeline, capture, generation, modelId, engine = parts.engine, setups] {
            if (self && self->shouldApplyPipelineSetup(generation, modelId)) {
                self->activeSusurraEngine_ = engine;
                self->configurePipelineCallbacks(pipeline, capture, modelId);
            }
            setups->clearTaskIfCurrent(generation);
        });
    });
    // Registered after runLoad has queued the task; the shared stop state still lets a later stop
    // reach it.
    pipelineSetupCoordinator_->registerTask(stop, generation);
}

void AppCoordinator::reconfigurePipeline(const std::string& reason) {
    invalidatePipelineSetup();
    isPipelineSetupInProgress_ = false;
    // A press that is still waiting for a pipeline gets the new one.
    if (!startRequested_) pendingStartAfterPipelineSetup_ = false;
    if (pipeline_) {
        // The old pipeline is stopped before it is released, so it does not keep capturing while
        // its replacement loads.
        pipeline_->stop();
        pipeline_.reset();
    }
    activePipelineModelId_.reset();
    activeSusurraEngine_.reset();
    updateErrorContext();
    // Replacing the context object destroys the old one, which turns null the QPointer held by the
    // old capture service's level callback, so late level reports from the old capture are
    // ignored.
    pipelineConnections_ = std::make_unique<QObject>();
    appState_->setIsStreamingActive(false);
    appState_->setErrorMessage(std::nullopt);
    overlayPresenter_->hide();
    Log::info("Sorvano", "Reconfiguring pipeline: " + reason);
    // The settings subscriptions stay: making them anew would register the hot key again, which
    // forgets a key being held.
    setupPipeline();
}

void AppCoordinator::requestReconfiguration(const std::string& reason) {
    // Several settings written in one turn (a preset, an import) rebuild the pipeline once, and a
    // rebuild asked for during a dictation waits until that dictation is delivered.
    const bool alreadyQueued = pendingReconfigurationReason_.has_value();
    // Example: "chunk size" and then "vad" in one turn queue one call with the reason "chunk size;
    // vad".
    pendingReconfigurationReason_ = alreadyQueued ? *pendingReconfigurationReason_ + "; " + reason : reason;
    if (alreadyQueued) return;
    // Queued, so it runs after the current event-loop turn, once every setting written in that
    // turn is in place.
    QMetaObject::invokeMethod(this, [this] { applyPendingReconfigurationWhenIdle(); }, Qt::QueuedConnection);
}

void AppCoordinator::applyPendingReconfigurationWhenIdle() {
    // Before start, the reason stays queued for a later call.
    if (!pendingReconfigurationReason_ || !hasStarted_) return;
    // Dropping a busy pipeline would lose the recording or the recognition it is running; the
    // pipeline's return to idle comes back here.
    if (isDictationUnderWay()) return;
    const std::string joined = *pendingReconfigurationReason_;
    // Reset before reconfiguring, so a request made during the rebuild queues a fresh call instead
    // of appending to a reason that is about to be erased.
    pendingReconfigurationReason_.reset();
    reconfigurePipeline(joined);
}

void AppCoordinator::updateErrorContext() {
    // captureRuntimeError reads this context from pipeline callbacks that call it directly,
    // outside the posted GUI step, so both sides take the lock.
    std::lock_guard lock(errorContext_->lock);
    errorContext_->pipelineState = std::string(describe(appState_->pipelineState()));
    errorContext_->streamingEnabled = appState_->streamingEnabled();
    errorContext_->activeModelId =
        activePipelineModelId_ ? *activePipelineModelId_ : (settingsManager_ ? settingsManager_->selectedModelId() : "unknown");
}

void AppCoordinator::captureRuntimeError(const std::exception& error) {
    if (!observability_) return;
    ObservabilityTags context;
    {
        // Only copying the tags happens under the lock; the capture call runs after it is
        // released.
        std::lock_guard lock(errorContext_->lock);
        context = {{"pipelineState", errorContext_->pipelineState},
                   {"streamingEnabled", errorContext_->streamingEnabled ? "true" : "false"},
                   {"activeModelId", errorContext_->activeModelId}};
    }
    observability_->captureError(error, context, false);
}

void AppCoordinator::configurePipelineCallbacks(std::shared_ptr<DictationPipeline> pipeline,
                                                std::shared_ptr<AudioCaptureService> captureService,
                                                const std::string& modelId) {
    QPointer<AppCoordinator> self(this);
    auto observability = observability_;
    pipeline->onStateChange = [self, observability](PipelineState state) {
        if (observability)
            observability->addBreadcrumb(Breadcrumb::Category::pipeline, Breadcrumb::Level::info,
                                         "Pipeline state changed", ObservabilityTags{{"state", std::string(describe(state))}});
        // State changes are handled on the GUI thread, and the breadcrumb is recorded at once.
        if (self) self->post([self, state] { self->handlePipelineStateChange(state); });
    };
    pipeline->onFinalResult = [self](const TranscriptionResult& result) {
        // Final and partial results are handed over directly here, without a post.
        if (self) self->handleFinalResult(result);
    };
    pipeline->onPartialResult = [self](const StreamingUpdate& update) {
        if (self) self->handlePartialUpdate(update);
    };
    pipeline->onError = [self](std::exception_ptr error) {
        if (!self) return;
        // The error is recorded with its context at once; handling the message and any model
        // switch waits for the GUI thread.
        rethrowInto(error, [&](const std::exception& e) { self->captureRuntimeError(e); });
        self->post([self, error] { self->handleRuntimeError(error); });
    };
    // The raw pointer identifies this pipeline, so capture failures from one that has since been
    // replaced are ignored.
    pipeline->onCaptureStartFailure = [self, started = pipeline.get()](std::exception_ptr error) {
        if (!self || self->pipeline_.get() != started) return;
        rethrowInto(error, [&](const std::exception& e) {
            self->recordingStartFailed(e);
            self->overlayPresenter_->dismiss();
        });
    };
    pipeline->onCaptureLost = [self, started = pipeline.get()](std::exception_ptr error) {
        if (!self || self->pipeline_.get() != started) return;
        rethrowInto(error, [&](const std::exception& e) {
            self->captureRuntimeError(e);
            self->recordingLost(e);
        });
    };
    pipeline->onStreamingFallback = [self, observability] {
        if (observability)
            observability->addBreadcrumb(Breadcrumb::Category::pipeline, Breadcrumb::Level::warning,
                                         "Streaming fallback triggered");
        if (!self) return;
        self->post([self] {
            // After the fallback the pipeline no longer streams, so the streaming status and
            // overlay are cleared and the user is told why.
            self->appState_->setIsStreamingActive(false);
            self->overlayPresenter_->hide();
            self->appState_->setErrorMessage(std::string(coordinator::streamingGaveUp));
        });
    };
    pipeline->onSpanComplete = [observability](const std::string& name, double ms, const ObservabilityTags& tags) {
        if (observability) observability->captureSpan(name, ms, tags, SpanStatus::ok, std::nullopt);
    };
    if (captureService) {
        // The capture service reports its level through the main-thread executor.
        auto overlay = overlayPresenter_;
        auto state = appState_;
        QObject* context = pipelineConnections_.get();
        QPointer<QObject> alive(context);
        captureService->onAudioLevelChange = [alive, state, overlay](float level) {
            if (!alive) return;
            state->setAudioLevel(level);
            overlay->updateAudioLevel(level);
        };
    }
    // The new pipeline replaces any previous one; the old one is released once nothing else holds
    // it.
    pipeline_ = std::move(pipeline);
    // Restores the status text if an earlier failure had left no usable model.
    appState_->setSpeechModelUsable(true);
    activePipelineModelId_ = modelId;
    isPipelineSetupInProgress_ = false;
    updateErrorContext();
    // The flag is set only when the post-processor is a TextPostProcessor.
    if (auto processor = std::dynamic_pointer_cast<TextPostProcessor>(textPostProcessor_))
        processor->setSourceHasPunctuation(true);
    breadcrumb(Breadcrumb::Category::model, Breadcrumb::Level::info, "Pipeline initialized",
               ObservabilityTags{{"modelId", modelId}});
    emit pipelineActivated(QString::fromStdString(modelId));
    // A hot-key press that came while setup was under way is resumed on a later turn of the GUI
    // loop.
    if (pendingStartAfterPipelineSetup_) {
        pendingStartAfterPipelineSetup_ = false;
        post([this] { resumeRequestedStart(); });
    }
}

void AppCoordinator::handleRuntimeError(std::exception_ptr error) {
    // The model id is the active pipeline's, else the selected one, else the default id.
    const std::string modelId = activePipelineModelId_ ? *activePipelineModelId_
                                : settingsManager_ ? settingsManager_->selectedModelId()
                                                     : std::string(coordinator::defaultModelId);
    rethrowInto(error, [&](const std::exception& e) {
        // A Parakeet runtime mismatch is handled as a model problem and replaces the generic error
        // message.
        if (handleParakeetRuntimeIncompatibility(e, modelId)) return;
        appState_->setErrorMessage(coordinator::errorDescription(e));
    });
}

bool AppCoordinator::isParakeetRuntimeIncompatibility(const std::exception& error,
                                                      const std::optional<std::string>& modelId) const {
    const std::string id = modelId ? *modelId : selectedModelId();
    for (const auto& entry : catalogue())
        if (entry.id == id && !entry.isParakeet) return false;
    return coordinator::isParakeetRuntimeMismatch(coordinator::onnxErrorDetail(error));
}

bool AppCoordinator::handleParakeetRuntimeIncompatibility(const std::exception& error, const std::string& activeModelId) {
    if (!isParakeetRuntimeIncompatibility(error, activeModelId)) return false;
    // If the failing model is no longer selected, only a message is shown and the selection is
    // left alone.
    if (!settingsManager_ || settingsManager_->selectedModelId() != activeModelId) {
        appState_->setErrorMessage(std::string(coordinator::switchingAfterRuntimeFailure));
        return true;
    }
    // The failing model is excluded, so it is never picked as its own fallback.
    const auto fallback = bestInstalledSusurraFallbackModelId(activeModelId);
    if (!fallback) {
        appState_->setErrorMessage(std::string(coordinator::noFallbackModel));
        return true;
    }
    // Falls back to the id when the catalogue has no entry for the fallback model.
    std::string displayName = *fallback;
    for (const auto& entry : catalogue())
        if (entry.id == *fallback) {
            displayName = entry.name;
            break;
        }
    breadcrumb(Breadcrumb::Category::model, Breadcrumb::Level::warning,
               "Auto-switched model after Parakeet runtime incompatibility",
               ObservabilityTags{{"fromModelId", activeModelId}, {"toModelId", *fallback}});
    // The fallback replaces the user's saved selection, not just the running pipeline.
    settingsManager_->setSelectedModelId(*fallback);
    appState_->setErrorMessage(coordinator::switchedModelMessage(displayName));
    return true;
}

std::optional<std::string> AppCoordinator::bestInstalledSusurraFallbackModelId(
    const std::optional<std::string>& excluding) const {
    // Without a model manager, no model counts as installed and there is no fallback.
    if (!modelManager_) return std::nullopt;
    auto models = modelManager_;
    return coordinator::bestInstalledSusurraFallbackModelId(
        catalogue(), [models](const std::string& id) { return models->isModelInstalled(id); }, excluding);
}

}  // namespace sorvano
