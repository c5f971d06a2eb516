// Starting and stopping recordings, following the pipeline back to idle, and the stop timings.
#include "Coordinator/AppCoordinator.hpp"

#include <utility>

#include "Coordinator/CoordinatorState.hpp"
#include "Settings/SettingsManager.hpp"
#include "Shared/Logger.hpp"
#include "Shared/StringFormat.hpp"

namespace sorvano {
namespace {

uint64_t monotonicNs(const Clock& clock) { return uint64_t(clock.monotonic() * 1e9); }

class PermissionDenied : public ReportableError {
public:
    PermissionDenied() : ReportableError("PermissionDeniedError", "microphone", "Microphone permission is required.") {}
};

class ModelFilesMissing : public ReportableError {
public:
    ModelFilesMissing()
        : ReportableError("RecordingStartError", "modelFilesMissing",
                          "Pipeline not initialized because selected model files are unavailable.") {}
};

}  // namespace

void AppCoordinator::startRecording() {
    // A dictation that begins with nothing in flight is kept only from what its own presses ended.
    if (!isDictationUnderWay() && results_->idle()) focusTakenSince_.reset();
    takeUpFocusTaken();
    startRequested_ = true;
    beginRecording();
}

void AppCoordinator::takeUpFocusTaken() {
    if (!focusTakenSince_) focusTakenSince_ = pressTookFocusSince_;
    pressTookFocusSince_.reset();
}

void AppCoordinator::resumeRequestedStart() {
    // A release since the press cancels the start, however it was queued; a start another path has
    // already made is not made twice.
    if (!startRequested_ || isRecordingActive_ || !hasStarted_) return;
    beginRecording();
}

void AppCoordinator::beginRecording() {
    if (!permissionManager_->checkMicrophonePermission()) {
        if (isRequestingMicrophonePermission_) return;
        isRequestingMicrophonePermission_ = true;
        QPointer<AppCoordinator> self(this);
        permissionManager_->requestMicrophonePermission([self](bool granted) {
            if (!self) return;
            self->isRequestingMicrophonePermission_ = false;
            // A server that answers just after the request gave up on it has the microphone: the
            // press still held records rather than being told that a permission is missing.
            const auto statusNow = self->permissionManager_->microphoneAuthorizationStatus();
            granted = granted || statusNow == MicrophoneAuthorizationStatus::authorized;
            self->appState_->setHasMicrophonePermission(granted);
            if (granted) {
                self->resumeRequestedStart();
                return;
            }
            if (self->observability_)
                self->observability_->captureError(
                    PermissionDenied(),
                    {{"location", "AppCoordinator.startRecording"}, {"microphoneAuthorized", "false"}}, false);
            // No answer at all leaves the status undecided: that is a silent sound server, not a
            // missing microphone, and the sound settings would not help.
            const bool unanswered = statusNow == MicrophoneAuthorizationStatus::notDetermined;
            self->appState_->setErrorMessage(
                std::string(unanswered ? coordinator::soundServerNotAnswering : coordinator::microphoneRefused));
        });
        return;
    }
    appState_->setHasMicrophonePermission(true);
    if (!pipeline_) {
        deferredStartQueued_ = true;
        post([this] { deferredStart(); });
        return;
    }
    isRecordingActive_ = true;
    breadcrumb(Breadcrumb::Category::audio, Breadcrumb::Level::info, "Recording started",
               ObservabilityTags{{"pipelineState", std::string(describe(pipeline_->state()))}});
    if (soundEffectPlayer_) soundEffectPlayer_->playRecordingStart();
    // Recognition left from the last recording does not hold the microphone: what is said now is
    // recorded now and recognised after it. Only a recording still under way makes this one wait.
    if (pipeline_->isCapturing()) {
        pendingStartOnIdle_ = true;
        overlayPresenter_->showStreaming();
        return;
    }
    try {
        pipeline_->start();
        pendingStartOnIdle_ = false;
        overlayPresenter_->showStreaming();
    } catch (const std::exception& error) {
        recordingStartFailed(error);
    }
}

void AppCoordinator::recordingStartFailed(const std::exception& error) {
    // Nothing is recording: the next press must start again, not be taken for a release.
    isRecordingActive_ = false;
    startRequested_ = false;
    rearmHotkey();
    const std::string message = coordinator::startFailedMessage(error);
    post([this, message] { appState_->setErrorMessage(message); });
}

void AppCoordinator::recordingLost(const std::exception& error) {
    // The pipeline has ended the run and recognises what it recorded; the recording ends here as the
    // key's release would end it, and the key, which may still be down, starts afresh next time.
    if (isRecordingActive_ && !pendingStartOnIdle_) {
        stopRecording();
        rearmHotkey();
    }
    appState_->setErrorMessage(coordinator::recordingLostMessage(error));
}

void AppCoordinator::rearmHotkey() {
    hotkeyManager_->unregister();
    setupHotkey();
}

void AppCoordinator::deferredStart() {
    // A stop since the press cancels it, and of several presses queued before this step one starts.
    if (!std::exchange(deferredStartQueued_, false)) return;
    // The pipeline may have been installed between the press and this step; its installation found
    // no start waiting, so the start is made now rather than lost.
    if (pipeline_) {
        resumeRequestedStart();
        return;
    }
    const std::string modelId = selectedModelId();
    if (areSelectedModelFilesAvailable()) {
        appState_->setModelsAvailable(true);
        pendingStartAfterPipelineSetup_ = true;
        if (!isPipelineSetupInProgress_) initializePipelineIfNeeded();
        breadcrumb(Breadcrumb::Category::pipeline, Breadcrumb::Level::warning,
                   "Recording requested before pipeline initialization completed",
                   ObservabilityTags{{"selectedModelId", modelId},
                                     {"pipelineSetupInProgress", isPipelineSetupInProgress_ ? "true" : "false"}});
        appState_->setErrorMessage(std::string(coordinator::initializingPipeline));
        return;
    }
    appState_->setModelsAvailable(false);
    appState_->setSpeechModelUsable(false);
    pendingStartAfterPipelineSetup_ = false;
    if (observability_)
        observability_->captureError(ModelFilesMissing(),
                                     {{"location", "AppCoordinator.startRecording"},
                                      {"selectedModelId", modelId},
                                      {"modelFilesAvailable", "false"},
                                      {"pipelineSetupInProgress", isPipelineSetupInProgress_ ? "true" : "false"},
                                      {"hasStarted", hasStarted_ ? "true" : "false"}},
                                     false);
    // The press is answered with the way to a model, not only that nothing could start.
    appState_->setErrorMessage(std::string(coordinator::selectedModelNotInstalled));
}

void AppCoordinator::stopRecording() {
    // A toggled recording's second press takes the focus too.
    takeUpFocusTaken();
    const uint64_t requestedNs = monotonicNs(clock_);
    if (soundEffectPlayer_) soundEffectPlayer_->playRecordingStop();
    // A recording that began ends with the pipeline's idle report, which is still to come even when
    // the pipeline ended the run itself. A press that never began one (it waits for microphone access,
    // or was refused it, or the microphone failed to open) leaves nothing to wait for, unless the
    // pipeline is still busy with an earlier recording.
    const bool awaitsPipeline = pipeline_ && (isRecordingActive_ || pipeline_->state() != PipelineState::idle);
    isRecordingActive_ = false;
    startRequested_ = false;
    deferredStartQueued_ = false;
    breadcrumb(Breadcrumb::Category::audio, Breadcrumb::Level::info, "Recording stopped");
    if (pendingStartOnIdle_) {
        pendingStartOnIdle_ = false;
        pendingStartAfterPipelineSetup_ = false;
        overlayPresenter_->dismiss();
        return;
    }
    if (awaitsPipeline) {
        {
            std::lock_guard lock(uxTimingLock_);
            pendingStopToIdleStartNs_ = requestedNs;
        }
        results_->setAwaiting(true);
        overlayPresenter_->showProcessing();
        const uint64_t before = monotonicNs(clock_);
        pipeline_->stop();
        const uint64_t after = monotonicNs(clock_);
        recordStopCallLatency(double(after - before) / 1e6);
    } else {
        if (!pipeline_) Log::info("AppCoordinator", "stopRecording() called with no pipeline, resetting state");
        results_->setAwaiting(false);
        pendingStartAfterPipelineSetup_ = false;
        overlayPresenter_->dismiss();
    }
    post([this] { appState_->setIsStreamingActive(false); });
}

void AppCoordinator::recordStopCallLatency(double ms) {
    double p95 = 0;
    size_t count = 0;
    {
        std::lock_guard lock(uxTimingLock_);
        stopCallSeries_.append(ms);
        p95 = stopCallSeries_.p95();
        count = stopCallSeries_.count();
    }
    Log::info("UX", formatString("stop_call_main_thread_ms=%.2f p95=%.2f samples=%d", ms, p95, int(count)));
    if (ms > stopStallWarnMs_)
        Log::warning("UX", formatString("stop_call_main_thread_ms exceeded threshold: %.2f > %.2f", ms, stopStallWarnMs_));
}

void AppCoordinator::recordStopToIdleIfPending() {
    const uint64_t nowNs = monotonicNs(clock_);
    double elapsed = 0, p95 = 0;
    size_t count = 0;
    {
        std::lock_guard lock(uxTimingLock_);
        if (!pendingStopToIdleStartNs_) return;
        elapsed = double(nowNs - *pendingStopToIdleStartNs_) / 1e6;
        pendingStopToIdleStartNs_.reset();
        stopToIdleSeries_.append(elapsed);
        p95 = stopToIdleSeries_.p95();
        count = stopToIdleSeries_.count();
    }
    Log::info("UX", formatString("stop_to_idle_ms=%.2f p95=%.2f samples=%d", elapsed, p95, int(count)));
}

void AppCoordinator::handlePipelineStateChange(PipelineState state) {
    appState_->setPipelineState(state);
    updateErrorContext();
    if (state != PipelineState::idle) return;
    appState_->setIsStreamingActive(false);
    recordStopToIdleIfPending();
    if (pendingStartOnIdle_) {
        // State reports come through the event loop, so this idle may predate the pipeline's last start
        // (press, release and press within a turn or two). The pipeline is then still finishing that
        // recording and would ignore a start; its own return to idle, reported later, begins this one.
        if (pipeline_ && pipeline_->state() != PipelineState::idle) return;
        pendingStartOnIdle_ = false;
        if (!pipeline_) return;
        try {
            pipeline_->start();
        } catch (const std::exception& error) {
            recordingStartFailed(error);
            overlayPresenter_->dismiss();
        }
        return;
    }
    // An idle that predates the pipeline's latest start ends nothing: that recording is under way,
    // and its own idle follows.
    if (pipeline_ && pipeline_->state() != PipelineState::idle) return;
    if (results_->takeAwaiting()) overlayPresenter_->dismiss();
    applyPendingReconfigurationWhenIdle();
}

bool AppCoordinator::isDictationUnderWay() const {
    return startRequested_ || isRecordingActive_ || pendingStartOnIdle_ ||
           (pipeline_ && pipeline_->state() != PipelineState::idle);
}

void AppCoordinator::endRecordingAsReleased() {
    if (startRequested_ || isRecordingActive_ || pendingStartOnIdle_ || deferredStartQueued_) stopRecording();
}

void AppCoordinator::handlePartialUpdate(const StreamingUpdate& update) {
    const bool active = !update.isFinal && !update.text.empty();
    post([this, active] { appState_->setIsStreamingActive(active); });
}

}  // namespace sorvano
