#pragma once
// The central dictation controller: owns the pipeline and its engine, answers the hot key, carries each
// final result to the focused window, mirrors what happens into AppState and follows the settings.
// Lives on the GUI thread; pipeline builds, model loads and post-processing run on threads of their
// own and come back through the main-thread executor. The GUI thread never waits for them.

#include <QObject>
#include <QPointer>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Context/DictationContextReading.hpp"
#include "Coordinator/AppState.hpp"
#include "Coordinator/CoordinatorRules.hpp"
#include "Coordinator/DictationSession.hpp"
#include "Coordinator/LatencySeries.hpp"
#include "Coordinator/OverlayPresenting.hpp"
#include "Coordinator/PipelineSetupCoordinator.hpp"
#include "Corrections/CorrectionDetecting.hpp"
#include "Desktop/FrontmostAppDetecting.hpp"
#include "Desktop/Hotkeys/HotkeyManaging.hpp"
#include "Desktop/Insertion/TextInjecting.hpp"
#include "Models/ModelPathResolver.hpp"
#include "Observability/ObservabilityReporting.hpp"
#include "Pipeline/DictationPipeline.hpp"
#include "PostProcessing/AppProfileManager.hpp"
#include "PostProcessing/CustomVocabularyStore.hpp"
#include "PostProcessing/TextPostProcessor.hpp"
#include "Services/PermissionManager.hpp"
#include "Services/SoundEffectPlayer.hpp"
#include "Shared/Environment.hpp"
#include "Shared/MainThreadExecutor.hpp"
#include "Shared/UserDefaults.hpp"
#include "SusurraEngine/SusurraEngine.hpp"

namespace sorvano {

class ModelManaging;
class ObservabilityStoring;
class SettingsManager;
class TelemetryUploader;
class TranscriptionHistoryStore;

/// How a set-up makes its parts; tests give the deterministic engine or a scripted microphone.
struct PipelineFactories {
    struct SusurraParts {
        std::shared_ptr<ASRTranscribing> engine;
        std::shared_ptr<SusurraTextTranscribing> textEngine;
        /// Loads the model; throws on failure. Runs off the GUI thread.
        std::function<void()> load;
    };
    std::function<std::shared_ptr<AudioCaptureService>(int64_t chunkSize)> captureService;
    std::function<std::unique_ptr<VADScoring>(const std::string& modelPath)> vadScorer;
    std::function<std::shared_ptr<ASRTranscribing>(const ModelPaths& paths)> parakeetEngine;
    std::function<SusurraParts(const std::string& variant, const std::string& folder)> susurraEngine;

    /// PulseAudio capture, the ONNX scorer, ParakeetEngine and SusurraEngine. A test's means in
    /// `environment`: SORVANO_TEST_RECOGNITION_GATE names a file until whose existence every Whisper
    /// recognition waits inside whisper.cpp, within its time limit (SusurraEngineOptions::recognitionGate).
    static PipelineFactories standard(std::shared_ptr<MainThreadExecutor> mainExecutor,
                                      const EnvironmentMap& environment = {});
};

class AppCoordinator final : public QObject {
    Q_OBJECT

public:
    /// Debug log lines go through the logger's own switch.
    struct DebugLog {
        static bool isEnabled();
        static void setEnabled(bool enabled);
        static void log(const std::string& message);
    };

    using RecordingStartError = std::runtime_error;

    struct Dependencies {
        std::shared_ptr<AppState> appState;
        std::shared_ptr<SettingsManager> settingsManager;
        std::shared_ptr<ModelManaging> modelManager;
        std::shared_ptr<TranscriptionHistoryStore> historyStore;
        std::shared_ptr<HotkeyManaging> hotkeyManager;
        std::shared_ptr<TextInjecting> textInjectionService;
        std::shared_ptr<OverlayPresenting> overlayPresenter;
        std::shared_ptr<FrontmostAppDetecting> frontmostAppDetector;
        std::shared_ptr<DictationContextReading> contextReader;
        std::shared_ptr<CorrectionDetecting> correctionDetector;
        std::shared_ptr<TextPostProcessing> textPostProcessor;
        std::shared_ptr<ObservabilityReporting> observability;
        std::shared_ptr<ObservabilityStoring> observabilityStore;
        std::shared_ptr<PermissionManager> permissionManager;
        double sessionTimeoutSeconds = 30;
        /// How long the end waits for the pipeline to close once it stopped it (tests shorten it).
        std::chrono::milliseconds pipelineCloseLimit = coordinator::pipelineCloseLimit;
        EnvironmentMap runtimeEnvironment;
        std::shared_ptr<UserDefaults> runtimeUserDefaults;
        // Platform pieces the coordinator uses; each has a standard value.
        std::shared_ptr<MainThreadExecutor> mainExecutor;
        std::optional<PipelineFactories> factories;
        std::shared_ptr<ModelPathResolver> pathResolver;
        std::shared_ptr<SoundEffectPlayer> soundEffectPlayer;
        const Clock* clock = nullptr;
    };

    explicit AppCoordinator(Dependencies dependencies, QObject* parent = nullptr);
    ~AppCoordinator() override;

    void start();
    /// Ends a recording as a release would, lets the dictation in flight (recognition of every
    /// recording, post-processing, insertion, history) finish while the event loop turns, for at most
    /// the drain limit from the moment the end began, then stops everything: what is still not
    /// recognised is dropped and named in the log, texts recognised but still being formatted or
    /// inserted go into the history untyped, and no recognition runs once this returns. Returns at
    /// once when nothing is in flight. A stopped recognition that has not ended within the close limit
    /// still computes: this then does not return, the process ends (see closePipeline).
    void shutdown();
    /// The same end for a process that is being ended under the application because its display has
    /// gone (the X server ended, as at a logout), called from where it ends: the dictation in flight is
    /// finished without turning the event loop, which would end the process at once, and nothing is
    /// typed; the history still gets every text. Also when a shutdown was under way.
    void finishAfterLosingTheDisplay();
    /// How long the end waits for the dictation in flight (coordinator::shutdownDrainLimit).
    std::chrono::milliseconds shutdownDrainLimit() const { return shutdownDrainLimit_; }
    void initializePipelineIfNeeded();

    // Recording control.
    void startRecording();
    void stopRecording();
    void handlePipelineStateChange(PipelineState state);
    void handlePartialUpdate(const StreamingUpdate& update);

    // Final results: may be called from any thread.
    void handleFinalResult(const TranscriptionResult& result);

    // Pipeline set-up.
    void setupPermissions();
    void setupPipeline();
    void reconfigurePipeline(const std::string& reason);
    bool shouldApplyPipelineSetup(uint64_t generation, const std::string& modelId) const;
    void invalidatePipelineSetup();

    // Settings reactions.
    void subscribeToSettingsChanges();
    void setStreamingEnabled(bool value);
    void setPostProcessingEnabled(bool value);
    void setAIFormattingEnabled(bool value);
    void setFormattingMode(TextFormattingMode mode);
    void handleDictationModeChange(DictationMode mode);
    void handleSelectedModelChange(const std::string& modelId);
    /// Gives the post-processor the AI formatter of the chosen formatter model (none: the environment's
    /// choice), built off the GUI thread; a newer choice made meanwhile wins.
    void handleFormatterModelChange(const std::optional<std::string>& modelId);

    // Runtime fallback.
    bool handleParakeetRuntimeIncompatibility(const std::exception& error, const std::string& activeModelId);
    bool isParakeetRuntimeIncompatibility(const std::exception& error, const std::optional<std::string>& modelId) const;
    std::optional<std::string> bestInstalledSusurraFallbackModelId(const std::optional<std::string>& excluding) const;

    // For the shell and for tests.
    const std::shared_ptr<AppState>& appState() const { return appState_; }
    const std::shared_ptr<PermissionManager>& permissionManager() const { return permissionManager_; }
    const std::shared_ptr<CustomVocabularyStore>& vocabularyStore() const { return vocabularyStore_; }
    const std::shared_ptr<AppProfileManager>& appProfileManager() const { return appProfileManager_; }
    const std::shared_ptr<DictationPipeline>& pipeline() const { return pipeline_; }
    std::optional<std::string> activePipelineModelId() const { return activePipelineModelId_; }
    bool hasStarted() const { return hasStarted_; }
    bool isRecordingActive() const { return isRecordingActive_; }
    /// Final results delivered and not yet applied, skipped or dropped.
    size_t resultsInFlight() const;
    bool isPipelineSetupInProgress() const { return isPipelineSetupInProgress_; }
    bool pendingStartAfterPipelineSetup() const { return pendingStartAfterPipelineSetup_; }
    const DictationSession& dictationSession() const { return dictationSession_; }
    double stopStallWarnMs() const { return stopStallWarnMs_; }
    double sessionTimeoutSeconds() const { return sessionTimeoutSeconds_; }
    LatencySeries stopCallSeries() const;
    bool hasTelemetryUploader() const { return telemetryUploader_ != nullptr; }
    uint64_t pipelineSetupGeneration() const { return pipelineSetupCoordinator_->generation(); }

signals:
    /// After a pipeline was made the active one (tests and tools wait for it).
    void pipelineActivated(const QString& modelId);
    /// After a final result was applied, skipped or dropped: how many results are still in flight.
    void finalResultFinished();
    /// After the post-processor took the AI formatter of a newly chosen formatter model (empty: none).
    void aiFormatterChanged(const QString& formatterModelId);

private:
    struct ResultState;
    struct PipelineSettings;
    struct ErrorContextCopy;

    bool areSelectedModelFilesAvailable() const;
    std::string selectedModelId() const;
    void setupHotkey();
    void setupTelemetryUploader();
    void deferredStart();
    void beginRecording();
    void resumeRequestedStart();
    /// Recording, asked for, or still being recognised.
    bool isDictationUnderWay() const;
    /// Stops a recording (or a start still waiting) the way the key's release would.
    void endRecordingAsReleased();
    /// Keeps what the press being answered took the focus since, unless an earlier press of the
    /// dictation in flight did.
    void takeUpFocusTaken();
    void applyPendingReconfigurationWhenIdle();
    /// What every end does first, once: no key starts anything, the recording under way ends as its
    /// release would, and the deadline of the wait is set.
    void beginTheEnd();
    /// How the GUI thread's work is done while the end waits: by the event loop, or only the work
    /// posted to it (the display gone, the event loop would end the process).
    enum class EndPump { eventLoop, postedWorkOnly };
    /// Runs the GUI thread's work until the pipeline is idle and every result it delivered went through
    /// the road, or the end's deadline passes; false on the deadline.
    bool finishDictationInFlight(EndPump pump);
    /// Closes the pipeline (dropping what is not recognised, stopping a recognition that runs), keeps
    /// the texts still on the road in the history, and lets go of the pipeline and of its engine. When
    /// a stopped recognition has not ended within the close limit, ends the process instead
    /// (endWhileStillComputing).
    void closePipeline();
    /// The texts recognised but not applied yet go into the history as the end gives up waiting.
    void keepWhatIsStillOnTheRoad();
    /// The last resort of an end under a recognition that still computes: the exit handlers and static
    /// destructors would tear the engine's state down under it and crash the process. The history is
    /// written (what the disk refuses is named in the log) and the process ends at once, with status 0,
    /// or 1 when the history could not be written.
    [[noreturn]] void endWhileStillComputing();
    void recordingStartFailed(const std::exception& error);
    /// The microphone stopped on its own during the pipeline's latest run, which the pipeline has ended.
    void recordingLost(const std::exception& error);
    /// The hot key forgets a press it still holds: its release, or the next toggle, starts afresh.
    void rearmHotkey();
    void requestReconfiguration(const std::string& reason);
    PipelineSettings capturePipelineSettings() const;
    void setupParakeetPipeline(const std::string& modelId, uint64_t generation);
    void setupSusurraPipeline(const std::string& modelId, uint64_t generation);
    void reportSetupFailure(uint64_t generation, const std::string& modelId, const std::exception& error,
                            const char* location, const char* stage, const char* engine, const std::string& message);
    void configurePipelineCallbacks(std::shared_ptr<DictationPipeline> pipeline,
                                    std::shared_ptr<AudioCaptureService> captureService, const std::string& modelId);
    void handleRuntimeError(std::exception_ptr error);
    void captureRuntimeError(const std::exception& error);
    void updateErrorContext();
    void recordStopCallLatency(double ms);
    void recordStopToIdleIfPending();
    void post(std::function<void()> work);
    void breadcrumb(Breadcrumb::Category category, Breadcrumb::Level level, const std::string& message,
                    const std::optional<ObservabilityTags>& data = std::nullopt) const;
    std::vector<coordinator::ModelListing> catalogue() const;
    std::optional<std::string> formatterHubModelId(const std::optional<std::string>& formatterModelId) const;

    struct Prepared;
    Prepared prepareFinalResult(const std::optional<FrontmostAppInfo>& app);
    /// applyFinalResult, unless the end has kept result `id` in the history already.
    bool applyUnlessKept(uint64_t id, const TranscriptionResult& result, const std::optional<FrontmostAppInfo>& app,
                         const Prepared& prepared, const TextPostProcessingResult& processed, bool appendOnly);
    /// Applies the post-processed result; true when it must be post-processed again on its own and appended.
    bool applyFinalResult(const TranscriptionResult& result, const std::optional<FrontmostAppInfo>& app,
                          const Prepared& prepared, const TextPostProcessingResult& processed, bool appendOnly);
    std::optional<bool> fieldStillHoldsSessionText(const std::optional<FrontmostAppInfo>& app);
    /// The field focused now, read over the accessibility bus; none where it cannot be read.
    std::optional<DictationContext> fieldNow(const std::optional<FrontmostAppInfo>& app);
    /// The field the result's text went into, the one its preparation read, as it is now, whatever has
    /// the focus (a menu that opened as the text went in); none where it cannot be read.
    std::optional<DictationContext> fieldTheTextWentInto(const std::optional<FrontmostAppInfo>& app);
    /// fieldTheTextWentInto once it `shows` what is looked for, read again until then for up to
    /// fieldShownWaitLimit: the last field read then. A read that finds no field ends the wait with
    /// none where `unreadEnds`, else is made again.
    std::optional<DictationContext> fieldOnceItShows(const std::optional<FrontmostAppInfo>& app,
                                                     const std::function<bool(const DictationContext&)>& shows,
                                                     bool unreadEnds);
    /// fieldTheTextWentInto once what it shows before the caret differs from what the read before the
    /// insertion showed, read again until then for up to fieldShownWaitLimit: a busy application (a
    /// browser's page, a paste the window fetched) shows the text a while after it took its keys.
    std::optional<DictationContext> fieldOnceTheInsertionShows(const std::optional<FrontmostAppInfo>& app);
    /// What to tell the user of a text not inserted whole, the insertion's own words being `why`.
    std::string notInsertedWhole(const std::string& why, const std::optional<FrontmostAppInfo>& app);
    /// Once the end has begun: why a dictation still in flight is not typed, if it is not.
    std::optional<std::string> insertionRefusedOnTheWayOut() const;
    /// Whether a press of the dictation in flight took the focus from the window and ended an input
    /// method's composition there: its text would land beside what the end left.
    bool compositionEndedByTheHotKey() const;

    // Collaborators.
    std::shared_ptr<AppState> appState_;
    std::shared_ptr<PermissionManager> permissionManager_;
    std::shared_ptr<CustomVocabularyStore> vocabularyStore_;
    std::shared_ptr<AppProfileManager> appProfileManager_;
    std::shared_ptr<SettingsManager> settingsManager_;
    std::shared_ptr<ModelManaging> modelManager_;
    std::shared_ptr<TranscriptionHistoryStore> historyStore_;
    std::shared_ptr<DictationPipeline> pipeline_;
    std::shared_ptr<HotkeyManaging> hotkeyManager_;
    std::shared_ptr<TextInjecting> textInjectionService_;
    std::shared_ptr<OverlayPresenting> overlayPresenter_;
    std::shared_ptr<FrontmostAppDetecting> frontmostAppDetector_;
    std::shared_ptr<DictationContextReading> contextReader_;
    std::shared_ptr<CorrectionDetecting> correctionDetector_;
    std::shared_ptr<TextPostProcessing> textPostProcessor_;
    std::shared_ptr<ObservabilityReporting> observability_;
    std::shared_ptr<ObservabilityStoring> observabilityStore_;
    std::shared_ptr<SoundEffectPlayer> soundEffectPlayer_;
    std::unique_ptr<TelemetryUploader> telemetryUploader_;
    EnvironmentMap runtimeEnvironment_;
    std::shared_ptr<UserDefaults> runtimeUserDefaults_;
    std::shared_ptr<MainThreadExecutor> mainExecutor_;
    PipelineFactories factories_;
    std::shared_ptr<ModelPathResolver> pathResolver_;
    const Clock& clock_;

    // Recording and set-up state, GUI thread only.
    bool hasStarted_ = false;
    /// Set as the end begins: the application the user was in then (none when nothing was in front),
    /// and its window where the detector can tell it.
    std::optional<std::optional<FrontmostAppInfo>> userAppAsTheEndBegan_;
    std::optional<uint64_t> userWindowAsTheEndBegan_;
    /// When the end stops waiting for the dictation in flight; set as the end begins.
    std::optional<std::chrono::steady_clock::time_point> endDeadline_;
    /// The display has gone: nothing can be typed any more.
    bool displayLost_ = false;
    bool isRecordingActive_ = false;
    bool isRequestingMicrophonePermission_ = false;
    bool pendingStartOnIdle_ = false;
    /// From a press until its release: every start still waiting anywhere checks it.
    bool startRequested_ = false;
    /// The press being answered took the focus from the window for a moment (a registered key's grab)
    /// after this moment; its start or stop takes it up.
    std::optional<std::chrono::steady_clock::time_point> pressTookFocusSince_;
    /// The first such press of the dictation in flight: an input method's composition the focus's
    /// leaving ended after it keeps the dictation's text out of the window, where it would land beside
    /// what the end left.
    std::optional<std::chrono::steady_clock::time_point> focusTakenSince_;
    DictationSession dictationSession_;
    std::optional<std::string> activePipelineModelId_;
    std::shared_ptr<ASRTranscribing> activeSusurraEngine_;
    /// Every settings connection hangs on this object; deleting it ends them all.
    std::unique_ptr<QObject> cancellables_;
    /// The active pipeline's audio-level feed; a rebuild ends it, the settings connections stay.
    std::unique_ptr<QObject> pipelineConnections_;
    bool isPipelineSetupInProgress_ = false;
    bool pendingStartAfterPipelineSetup_ = false;
    /// A press found no pipeline and its deferred start step is queued.
    bool deferredStartQueued_ = false;
    std::optional<std::string> pendingReconfigurationReason_;
    /// The formatter model whose formatter the post-processor has or is being given.
    std::optional<std::string> aiFormatterModelId_;
    uint64_t aiFormatterGeneration_ = 0;
    double sessionTimeoutSeconds_;
    double stopStallWarnMs_;
    std::chrono::milliseconds shutdownDrainLimit_;
    std::chrono::milliseconds pipelineCloseLimit_;

    // Shared with result tasks and pipeline builds, which may outlive a turn of the event loop.
    std::shared_ptr<ResultState> results_;
    std::shared_ptr<PipelineSetupCoordinator> pipelineSetupCoordinator_;
    std::unique_ptr<ErrorContextCopy> errorContext_;

    mutable std::mutex uxTimingLock_;
    std::optional<uint64_t> pendingStopToIdleStartNs_;
    LatencySeries stopCallSeries_;
    LatencySeries stopToIdleSeries_;
};

}  // namespace sorvano
