/*
 * Stores the application's shared state and announces each change through Qt signals. Every setter
 * stores its value, emits the property's own signal with the new value, re-emits statusText when
 * the value feeds it, and ends with stateChanged. A listener on stateChanged alone therefore runs
 * after the specific signals for that assignment. statusText is never stored: each read recomputes
 * it from isStreamingActive, pipelineState and speechModelUsable. setSpeechModelUsable is the only
 * setter that ignores an equal value, and it has no signal of its own, so its changes reach
 * listeners only through statusTextChanged and stateChanged.
 */
#include "app/Coordinator/AppState.hpp"

namespace sorvano {

AppState::AppState(QObject* parent) : QObject(parent) {}

std::string AppState::statusText() const {
    // Streaming takes precedence over the pipeline's state: capturing with streaming active reads
    // "Streaming...", not "Listening...".
    if (isStreamingActive_) return "Streaming...";
    switch (pipelineState_) {
        // speechModelUsable only matters while idle; a capture that is already running still reads
        // "Listening..." when no model can run.
        case PipelineState::idle: return speechModelUsable_ ? "Ready" : "No speech model";
        case PipelineState::capturing: return "Listening...";
        case PipelineState::speechDetected: return "Speech detected";
        case PipelineState::transcribing: return "Transcribing...";
    }
    // Reached only when pipelineState_ holds a value outside the four cases, for instance one cast
    // from an integer; without it the function could end without returning.
    return "Ready";
}

void AppState::setPipelineState(PipelineState value) {
    pipelineState_ = value;
    emit pipelineStateChanged(pipelineState_);
    // statusText is re-announced here because the pipeline state is one of its inputs; the
    // specific signal goes first and stateChanged last.
    emit statusTextChanged(statusText());
    emit stateChanged();
}

void AppState::setAudioLevel(float value) {
    audioLevel_ = value;
    emit audioLevelChanged(audioLevel_);
    emit stateChanged();
}

void AppState::setLastTranscription(const std::string& value) {
    lastTranscription_ = value;
    emit lastTranscriptionChanged(lastTranscription_);
    emit stateChanged();
}

void AppState::setIsStreamingActive(bool value) {
    isStreamingActive_ = value;
    emit isStreamingActiveChanged(isStreamingActive_);
    // Clearing streaming can switch the text back to a pipeline-state text, so statusText is
    // re-announced.
    emit statusTextChanged(statusText());
    emit stateChanged();
}

void AppState::setStreamingEnabled(bool value) {
    streamingEnabled_ = value;
    emit streamingEnabledChanged(streamingEnabled_);
    emit stateChanged();
}

void AppState::setPostProcessingEnabled(bool value) {
    postProcessingEnabled_ = value;
    emit postProcessingEnabledChanged(postProcessingEnabled_);
    emit stateChanged();
}

void AppState::setAiFormattingEnabled(bool value) {
    aiFormattingEnabled_ = value;
    emit aiFormattingEnabledChanged(aiFormattingEnabled_);
    emit stateChanged();
}

void AppState::setSelectedFormattingMode(TextFormattingMode value) {
    selectedFormattingMode_ = value;
    emit selectedFormattingModeChanged(selectedFormattingMode_);
    emit stateChanged();
}

void AppState::setEffectiveFormattingMode(TextFormattingMode value) {
    effectiveFormattingMode_ = value;
    emit effectiveFormattingModeChanged(effectiveFormattingMode_);
    emit stateChanged();
}

void AppState::setActiveProfileName(const std::optional<std::string>& value) {
    activeProfileName_ = value;
    emit activeProfileNameChanged(activeProfileName_);
    emit stateChanged();
}

void AppState::setPostProcessingStatus(const std::string& value) {
    postProcessingStatus_ = value;
    emit postProcessingStatusChanged(postProcessingStatus_);
    emit stateChanged();
}

void AppState::setErrorMessage(const std::optional<std::string>& value) {
    errorMessage_ = value;
    emit errorMessageChanged(errorMessage_);
    emit stateChanged();
}

void AppState::setStorageErrorMessage(const std::optional<std::string>& value) {
    storageErrorMessage_ = value;
    emit storageErrorMessageChanged(storageErrorMessage_);
    emit stateChanged();
}

void AppState::setHasMicrophonePermission(bool value) {
    hasMicrophonePermission_ = value;
    emit hasMicrophonePermissionChanged(hasMicrophonePermission_);
    emit stateChanged();
}

void AppState::setHasAccessibilityPermission(bool value) {
    hasAccessibilityPermission_ = value;
    emit hasAccessibilityPermissionChanged(hasAccessibilityPermission_);
    emit stateChanged();
}

void AppState::setModelsAvailable(bool value) {
    modelsAvailable_ = value;
    emit modelsAvailableChanged(modelsAvailable_);
    emit stateChanged();
}

void AppState::setSpeechModelUsable(bool value) {
    // Unlike the other setters, an unchanged value emits nothing here.
    if (speechModelUsable_ == value) return;
    speechModelUsable_ = value;
    // The status text changes only while idle, but it is announced on every real change of the
    // flag.
    emit statusTextChanged(statusText());
    emit stateChanged();
}

void AppState::setIsDownloadingModels(bool value) {
    isDownloadingModels_ = value;
    emit isDownloadingModelsChanged(isDownloadingModels_);
    emit stateChanged();
}

void AppState::setModelDownloadProgress(double value) {
    modelDownloadProgress_ = value;
    emit modelDownloadProgressChanged(modelDownloadProgress_);
    emit stateChanged();
}

void AppState::setModelDownloadError(const std::optional<std::string>& value) {
    modelDownloadError_ = value;
    emit modelDownloadErrorChanged(modelDownloadError_);
    emit stateChanged();
}

}  // namespace sorvano
