#pragma once
// What the running application is doing right now: the pipeline's state, the input level, the last
// text, mirrors of a few settings, the post-processing outcome, the message line for the user, the
// permission flags and the first-run model download. One instance for the whole run, shared by the
// coordinator, the tray menu and the setup window; nothing in it is persisted. GUI thread only.
//
// Every assignment, also of an equal value, is announced with the property's NOTIFY signal (carrying
// the new value). statusText is derived; it is announced whenever one of its inputs
// (isStreamingActive, pipelineState) is assigned.

#include <optional>
#include <string>

#include <QObject>

#include "PostProcessing/TextFormattingMode.hpp"
#include "Shared/PipelineTypes.hpp"

namespace sorvano {

class AppState final : public QObject {
    Q_OBJECT
    Q_PROPERTY(sorvano::PipelineState pipelineState READ pipelineState WRITE setPipelineState NOTIFY pipelineStateChanged)
    Q_PROPERTY(float audioLevel READ audioLevel WRITE setAudioLevel NOTIFY audioLevelChanged)
    Q_PROPERTY(std::string lastTranscription READ lastTranscription WRITE setLastTranscription NOTIFY lastTranscriptionChanged)
    Q_PROPERTY(bool isStreamingActive READ isStreamingActive WRITE setIsStreamingActive NOTIFY isStreamingActiveChanged)
    Q_PROPERTY(bool streamingEnabled READ streamingEnabled WRITE setStreamingEnabled NOTIFY streamingEnabledChanged)
    Q_PROPERTY(bool postProcessingEnabled READ postProcessingEnabled WRITE setPostProcessingEnabled NOTIFY postProcessingEnabledChanged)
    Q_PROPERTY(bool aiFormattingEnabled READ aiFormattingEnabled WRITE setAiFormattingEnabled NOTIFY aiFormattingEnabledChanged)
    Q_PROPERTY(sorvano::TextFormattingMode selectedFormattingMode READ selectedFormattingMode WRITE setSelectedFormattingMode NOTIFY selectedFormattingModeChanged)
    Q_PROPERTY(sorvano::TextFormattingMode effectiveFormattingMode READ effectiveFormattingMode WRITE setEffectiveFormattingMode NOTIFY effectiveFormattingModeChanged)
    Q_PROPERTY(std::optional<std::string> activeProfileName READ activeProfileName WRITE setActiveProfileName NOTIFY activeProfileNameChanged)
    Q_PROPERTY(std::string postProcessingStatus READ postProcessingStatus WRITE setPostProcessingStatus NOTIFY postProcessingStatusChanged)
    Q_PROPERTY(std::optional<std::string> errorMessage READ errorMessage WRITE setErrorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(std::optional<std::string> storageErrorMessage READ storageErrorMessage WRITE setStorageErrorMessage NOTIFY storageErrorMessageChanged)
    Q_PROPERTY(bool hasMicrophonePermission READ hasMicrophonePermission WRITE setHasMicrophonePermission NOTIFY hasMicrophonePermissionChanged)
    Q_PROPERTY(bool hasAccessibilityPermission READ hasAccessibilityPermission WRITE setHasAccessibilityPermission NOTIFY hasAccessibilityPermissionChanged)
    Q_PROPERTY(bool modelsAvailable READ modelsAvailable WRITE setModelsAvailable NOTIFY modelsAvailableChanged)
    Q_PROPERTY(bool isDownloadingModels READ isDownloadingModels WRITE setIsDownloadingModels NOTIFY isDownloadingModelsChanged)
    Q_PROPERTY(double modelDownloadProgress READ modelDownloadProgress WRITE setModelDownloadProgress NOTIFY modelDownloadProgressChanged)
    Q_PROPERTY(std::optional<std::string> modelDownloadError READ modelDownloadError WRITE setModelDownloadError NOTIFY modelDownloadErrorChanged)
    Q_PROPERTY(std::string statusText READ statusText NOTIFY statusTextChanged)

public:
    explicit AppState(QObject* parent = nullptr);

    PipelineState pipelineState() const { return pipelineState_; }
    float audioLevel() const { return audioLevel_; }
    const std::string& lastTranscription() const { return lastTranscription_; }
    bool isStreamingActive() const { return isStreamingActive_; }
    bool streamingEnabled() const { return streamingEnabled_; }
    bool postProcessingEnabled() const { return postProcessingEnabled_; }
    bool aiFormattingEnabled() const { return aiFormattingEnabled_; }
    TextFormattingMode selectedFormattingMode() const { return selectedFormattingMode_; }
    TextFormattingMode effectiveFormattingMode() const { return effectiveFormattingMode_; }
    const std::optional<std::string>& activeProfileName() const { return activeProfileName_; }
    const std::string& postProcessingStatus() const { return postProcessingStatus_; }
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }
    /// Settings or history that are not being saved. Kept apart from errorMessage, which the dictation
    /// road clears as it goes: this one stays until saving works again.
    const std::optional<std::string>& storageErrorMessage() const { return storageErrorMessage_; }
    bool hasMicrophonePermission() const { return hasMicrophonePermission_; }
    bool hasAccessibilityPermission() const { return hasAccessibilityPermission_; }
    bool modelsAvailable() const { return modelsAvailable_; }
    /// Whether the selected speech model can run, as the coordinator last found it.
    bool speechModelUsable() const { return speechModelUsable_; }
    bool isDownloadingModels() const { return isDownloadingModels_; }
    double modelDownloadProgress() const { return modelDownloadProgress_; }
    const std::optional<std::string>& modelDownloadError() const { return modelDownloadError_; }

    /// "Streaming..." while partial results arrive; else "Ready" (or "No speech model" while none can
    /// run), "Listening...", "Speech detected" or "Transcribing..." by the pipeline's state.
    std::string statusText() const;

    void setPipelineState(PipelineState value);
    void setAudioLevel(float value);
    void setLastTranscription(const std::string& value);
    void setIsStreamingActive(bool value);
    void setStreamingEnabled(bool value);
    void setPostProcessingEnabled(bool value);
    void setAiFormattingEnabled(bool value);
    void setSelectedFormattingMode(TextFormattingMode value);
    void setEffectiveFormattingMode(TextFormattingMode value);
    void setActiveProfileName(const std::optional<std::string>& value);
    void setPostProcessingStatus(const std::string& value);
    void setErrorMessage(const std::optional<std::string>& value);
    void setStorageErrorMessage(const std::optional<std::string>& value);
    void setHasMicrophonePermission(bool value);
    void setHasAccessibilityPermission(bool value);
    void setModelsAvailable(bool value);
    void setSpeechModelUsable(bool value);
    void setIsDownloadingModels(bool value);
    void setModelDownloadProgress(double value);
    void setModelDownloadError(const std::optional<std::string>& value);

signals:
    void pipelineStateChanged(sorvano::PipelineState value);
    void audioLevelChanged(float value);
    void lastTranscriptionChanged(const std::string& value);
    void isStreamingActiveChanged(bool value);
    void streamingEnabledChanged(bool value);
    void postProcessingEnabledChanged(bool value);
    void aiFormattingEnabledChanged(bool value);
    void selectedFormattingModeChanged(sorvano::TextFormattingMode value);
    void effectiveFormattingModeChanged(sorvano::TextFormattingMode value);
    void activeProfileNameChanged(const std::optional<std::string>& value);
    void postProcessingStatusChanged(const std::string& value);
    void errorMessageChanged(const std::optional<std::string>& value);
    void storageErrorMessageChanged(const std::optional<std::string>& value);
    void hasMicrophonePermissionChanged(bool value);
    void hasAccessibilityPermissionChanged(bool value);
    void modelsAvailableChanged(bool value);
    void isDownloadingModelsChanged(bool value);
    void modelDownloadProgressChanged(double value);
    void modelDownloadErrorChanged(const std::optional<std::string>& value);
    void statusTextChanged(const std::string& value);
    /// After every announced assignment of any property.
    void stateChanged();

private:
    PipelineState pipelineState_ = PipelineState::idle;
    float audioLevel_ = 0;
    std::string lastTranscription_;
    bool isStreamingActive_ = false;
    bool streamingEnabled_ = true;
    bool postProcessingEnabled_ = true;
    bool aiFormattingEnabled_ = false;
    TextFormattingMode selectedFormattingMode_ = TextFormattingMode::raw;
    TextFormattingMode effectiveFormattingMode_ = TextFormattingMode::raw;
    std::optional<std::string> activeProfileName_;
    std::string postProcessingStatus_;
    std::optional<std::string> errorMessage_;
    std::optional<std::string> storageErrorMessage_;
    bool hasMicrophonePermission_ = false;
    bool hasAccessibilityPermission_ = false;
    bool modelsAvailable_ = false;
    bool speechModelUsable_ = true;
    bool isDownloadingModels_ = false;
    double modelDownloadProgress_ = 0;
    std::optional<std::string> modelDownloadError_;
};

}  // namespace sorvano
