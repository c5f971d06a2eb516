#pragma once
// Every user setting of the application, published: the one settings object shared by the coordinator,
// the tray menu, the setup window and the settings pages. GUI thread only.
//
// The constructor reads each setting once from the user-defaults store (five may be overridden by an
// environment variable) and writes nothing back, so a clamped or overridden value reaches the store
// only when the setting is next assigned. From then on every assignment, also of an equal value, is
// written to the store and announced with its NOTIFY signal (after the property holds the value; the
// signal's argument is the new value) and with settingsChanged().
//
// Ranged integers are clamped: an out-of-range assignment is announced twice, first with the raw value
// and then with the clamped one, and only the clamped value is stored.
//
// The hot key is a pair. setHotkey() stores both members and then announces each, followed by one
// hotkeyChanged(keyCode, modifiers); assigning one member alone announces the pair too. Listeners that
// register the key should listen to hotkeyChanged only, so that no half-changed pair is registered.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QObject>

#include "PostProcessing/TextFormattingMode.hpp"
#include "Shared/Environment.hpp"
#include "Shared/UserDefaults.hpp"
#include "app/Settings/KeyCodeTable.hpp"
#include "app/Settings/SettingsKeys.hpp"
#include "app/Settings/SettingsTypes.hpp"

namespace sorvano {

/// An inclusive range of a clamped integer setting.
struct IntegerRange {
    int64_t lower;
    int64_t upper;
    int64_t clamp(int64_t value) const { return value < lower ? lower : (value > upper ? upper : value); }
};

/// An inclusive range of a number setting.
struct NumberRange {
    double lower;
    double upper;
};

/// What an import did with each member of the document.
struct SettingsImportReport {
    /// Whether the bytes were a JSON object at all; when not, nothing changed.
    bool isDocument = false;
    /// Why the bytes are no settings document: "it is not JSON", "it is not a JSON object", "it is
    /// nested deeper than 64 levels"; empty when they are one.
    std::string notDocumentReason;
    /// The members assigned, by key, in the order they were applied.
    std::vector<std::string> applied;
    /// The members refused, by key, with why ("takes true or false", "is longer than 64 bytes").
    std::vector<std::pair<std::string, std::string>> refused;
    /// Members that name no setting; they are ignored.
    std::vector<std::string> unknown;
};

class SettingsManager final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool launchAtLogin READ launchAtLogin WRITE setLaunchAtLogin NOTIFY launchAtLoginChanged)
    Q_PROPERTY(bool soundEffectsEnabled READ soundEffectsEnabled WRITE setSoundEffectsEnabled NOTIFY soundEffectsEnabledChanged)
    Q_PROPERTY(sorvano::DictationMode dictationMode READ dictationMode WRITE setDictationMode NOTIFY dictationModeChanged)
    Q_PROPERTY(sorvano::OverlayPosition overlayPosition READ overlayPosition WRITE setOverlayPosition NOTIFY overlayPositionChanged)
    Q_PROPERTY(std::string selectedModelId READ selectedModelId WRITE setSelectedModelId NOTIFY selectedModelIdChanged)
    Q_PROPERTY(std::string selectedLanguage READ selectedLanguage WRITE setSelectedLanguage NOTIFY selectedLanguageChanged)
    Q_PROPERTY(uint32_t hotkeyKeyCode READ hotkeyKeyCode WRITE setHotkeyKeyCode NOTIFY hotkeyKeyCodeChanged)
    Q_PROPERTY(uint64_t hotkeyModifiers READ hotkeyModifiers WRITE setHotkeyModifiers NOTIFY hotkeyModifiersChanged)
    Q_PROPERTY(sorvano::HotkeyMode hotkeyMode READ hotkeyMode WRITE setHotkeyMode NOTIFY hotkeyModeChanged)
    Q_PROPERTY(bool postProcessingEnabled READ postProcessingEnabled WRITE setPostProcessingEnabled NOTIFY postProcessingEnabledChanged)
    Q_PROPERTY(bool aiFormattingEnabled READ aiFormattingEnabled WRITE setAiFormattingEnabled NOTIFY aiFormattingEnabledChanged)
    Q_PROPERTY(sorvano::TextFormattingMode selectedFormattingMode READ selectedFormattingMode WRITE setSelectedFormattingMode NOTIFY selectedFormattingModeChanged)
    Q_PROPERTY(std::optional<std::string> selectedFormatterModelId READ selectedFormatterModelId WRITE setSelectedFormatterModelId NOTIFY selectedFormatterModelIdChanged)
    Q_PROPERTY(bool voiceCommandsEnabled READ voiceCommandsEnabled WRITE setVoiceCommandsEnabled NOTIFY voiceCommandsEnabledChanged)
    Q_PROPERTY(int64_t correctionAutoLearnThreshold READ correctionAutoLearnThreshold WRITE setCorrectionAutoLearnThreshold NOTIFY correctionAutoLearnThresholdChanged)
    Q_PROPERTY(bool streamingEnabled READ streamingEnabled WRITE setStreamingEnabled NOTIFY streamingEnabledChanged)
    Q_PROPERTY(double vadSensitivity READ vadSensitivity WRITE setVadSensitivity NOTIFY vadSensitivityChanged)
    Q_PROPERTY(std::optional<std::string> selectedAudioDeviceUID READ selectedAudioDeviceUID WRITE setSelectedAudioDeviceUID NOTIFY selectedAudioDeviceUIDChanged)
    Q_PROPERTY(int64_t streamingChunkSize READ streamingChunkSize WRITE setStreamingChunkSize NOTIFY streamingChunkSizeChanged)
    Q_PROPERTY(int64_t streamingChunkDurationMs READ streamingChunkDurationMs WRITE setStreamingChunkDurationMs NOTIFY streamingChunkDurationMsChanged)
    Q_PROPERTY(int64_t streamingLeftContextMs READ streamingLeftContextMs WRITE setStreamingLeftContextMs NOTIFY streamingLeftContextMsChanged)
    Q_PROPERTY(int64_t streamingRightLookaheadMs READ streamingRightLookaheadMs WRITE setStreamingRightLookaheadMs NOTIFY streamingRightLookaheadMsChanged)
    Q_PROPERTY(int64_t streamingMaxUpdateHz READ streamingMaxUpdateHz WRITE setStreamingMaxUpdateHz NOTIFY streamingMaxUpdateHzChanged)
    Q_PROPERTY(int64_t susurraUpdateIntervalMs READ susurraUpdateIntervalMs WRITE setSusurraUpdateIntervalMs NOTIFY susurraUpdateIntervalMsChanged)
    Q_PROPERTY(bool debugLoggingEnabled READ debugLoggingEnabled WRITE setDebugLoggingEnabled NOTIFY debugLoggingEnabledChanged)
    Q_PROPERTY(bool telemetryEnabled READ telemetryEnabled WRITE setTelemetryEnabled NOTIFY telemetryEnabledChanged)

public:
    static constexpr IntegerRange streamingChunkDurationRangeMs{120, 1200};
    static constexpr IntegerRange streamingLeftContextRangeMs{0, 6000};
    static constexpr IntegerRange streamingRightLookaheadRangeMs{0, 600};
    static constexpr IntegerRange streamingMaxUpdateHzRange{6, 30};
    static constexpr IntegerRange susurraUpdateIntervalRangeMs{400, 2000};
    static constexpr IntegerRange correctionAutoLearnThresholdRange{2, 8};
    /// What the Advanced page's slider offers; an import takes no other value.
    static constexpr NumberRange vadSensitivityRange{0.0, 1.0};
    static constexpr int64_t defaultStreamingChunkDurationMs = 320;
    static constexpr int64_t defaultStreamingLeftContextMs = 2000;
    static constexpr int64_t defaultStreamingRightLookaheadMs = 0;
    static constexpr int64_t defaultStreamingMaxUpdateHz = 20;
    static constexpr int64_t defaultSusurraUpdateIntervalMs = 800;
    static constexpr int64_t defaultStreamingChunkSize = 512;
    static constexpr double defaultVadSensitivity = 0.5;
    static constexpr const char* defaultModelId = "parakeet-tdt-0.6b";
    static constexpr const char* defaultLanguage = "en";

    /// The longest texts the text settings take, in bytes: from an import, and from the store (a
    /// longer stored text loads as the default). Language codes are short; model ids are catalogue
    /// names; a sound server's device names run to a few hundred bytes; an address fits 2 KiB.
    static constexpr size_t maxLanguageBytes = 64;
    static constexpr size_t maxModelIdBytes = 256;
    static constexpr size_t maxAudioDeviceUIDBytes = 1024;
    static constexpr size_t maxTelemetryEndpointURLBytes = 2048;
    /// The largest settings document read for an import (an export is about 1.5 KiB).
    static constexpr size_t maxDocumentBytes = 1024 * 1024;

    static int64_t clampStreamingChunkDurationMs(int64_t value) { return streamingChunkDurationRangeMs.clamp(value); }
    static int64_t clampStreamingLeftContextMs(int64_t value) { return streamingLeftContextRangeMs.clamp(value); }
    static int64_t clampStreamingRightLookaheadMs(int64_t value) { return streamingRightLookaheadRangeMs.clamp(value); }
    static int64_t clampStreamingMaxUpdateHz(int64_t value) { return streamingMaxUpdateHzRange.clamp(value); }
    static int64_t clampSusurraUpdateIntervalMs(int64_t value) { return susurraUpdateIntervalRangeMs.clamp(value); }

    /// Reads every setting; writes nothing. A stored key code outside 0...4294967295 or a negative
    /// modifier word loads as the default hot key (0, 0).
    SettingsManager(std::shared_ptr<UserDefaults> defaults, EnvironmentMap environment, QObject* parent = nullptr);
    ~SettingsManager() override;

    const EnvironmentMap& environment() const { return environment_; }

    bool launchAtLogin() const { return launchAtLogin_; }
    bool soundEffectsEnabled() const { return soundEffectsEnabled_; }
    DictationMode dictationMode() const { return dictationMode_; }
    OverlayPosition overlayPosition() const { return overlayPosition_; }
    const std::string& selectedModelId() const { return selectedModelId_; }
    const std::string& selectedLanguage() const { return selectedLanguage_; }
    uint32_t hotkeyKeyCode() const { return hotkeyKeyCode_; }
    uint64_t hotkeyModifiers() const { return hotkeyModifiers_; }
    HotkeyMode hotkeyMode() const { return hotkeyMode_; }
    bool postProcessingEnabled() const { return postProcessingEnabled_; }
    bool aiFormattingEnabled() const { return aiFormattingEnabled_; }
    TextFormattingMode selectedFormattingMode() const { return selectedFormattingMode_; }
    const std::optional<std::string>& selectedFormatterModelId() const { return selectedFormatterModelId_; }
    bool voiceCommandsEnabled() const { return voiceCommandsEnabled_; }
    int64_t correctionAutoLearnThreshold() const { return correctionAutoLearnThreshold_; }
    bool streamingEnabled() const { return streamingEnabled_; }
    double vadSensitivity() const { return vadSensitivity_; }
    const std::optional<std::string>& selectedAudioDeviceUID() const { return selectedAudioDeviceUID_; }
    int64_t streamingChunkSize() const { return streamingChunkSize_; }
    int64_t streamingChunkDurationMs() const { return streamingChunkDurationMs_; }
    int64_t streamingLeftContextMs() const { return streamingLeftContextMs_; }
    int64_t streamingRightLookaheadMs() const { return streamingRightLookaheadMs_; }
    int64_t streamingMaxUpdateHz() const { return streamingMaxUpdateHz_; }
    int64_t susurraUpdateIntervalMs() const { return susurraUpdateIntervalMs_; }
    bool debugLoggingEnabled() const { return debugLoggingEnabled_; }
    bool telemetryEnabled() const { return telemetryEnabled_; }
    /// Not published: the telemetry uploader reads it once at start.
    const std::string& telemetryEndpointURL() const { return telemetryEndpointURL_; }

    void setLaunchAtLogin(bool value);
    void setSoundEffectsEnabled(bool value);
    /// Also derives the hot-key mode: toggle for toggle, push-to-talk otherwise (assigned only when it
    /// differs from the current one).
    void setDictationMode(DictationMode value);
    void setOverlayPosition(OverlayPosition value);
    void setSelectedModelId(const std::string& value);
    void setSelectedLanguage(const std::string& value);
    void setHotkeyKeyCode(uint32_t value);
    void setHotkeyModifiers(uint64_t value);
    /// Both members at once, announced with a single hotkeyChanged.
    void setHotkey(uint32_t keyCode, uint64_t modifiers);
    void setHotkeyMode(HotkeyMode value);
    void setPostProcessingEnabled(bool value);
    void setAiFormattingEnabled(bool value);
    void setSelectedFormattingMode(TextFormattingMode value);
    /// None removes the key from the store.
    void setSelectedFormatterModelId(const std::optional<std::string>& value);
    void setVoiceCommandsEnabled(bool value);
    void setCorrectionAutoLearnThreshold(int64_t value);
    void setStreamingEnabled(bool value);
    /// Stored as given; the pipeline set-up limits it where it is used.
    void setVadSensitivity(double value);
    /// None removes the key from the store.
    void setSelectedAudioDeviceUID(const std::optional<std::string>& value);
    /// Stored as given; the pipeline set-up limits it where it is used.
    void setStreamingChunkSize(int64_t value);
    void setStreamingChunkDurationMs(int64_t value);
    void setStreamingLeftContextMs(int64_t value);
    void setStreamingRightLookaheadMs(int64_t value);
    void setStreamingMaxUpdateHz(int64_t value);
    void setSusurraUpdateIntervalMs(int64_t value);
    void setDebugLoggingEnabled(bool value);
    void setTelemetryEnabled(bool value);
    void setTelemetryEndpointURL(const std::string& value);

    /// Assigns the preset's four streaming values (chunk, left context, look-ahead, update rate, in
    /// that order); the streaming switch and everything else stay.
    void applyStreamingPreset(StreamingLatencyPreset preset);

    /// The current hot key as shown to the user, e.g. "Alt + Super + Space" or "Shift + Caps Lock".
    std::string hotkeyDisplayString() const;
    /// The display name of a stored key code ("A", "Space", "F5", "Key(115)").
    static std::string keyCodeName(uint32_t keyCode);

    /// Every setting as one JSON object (UTF-8), pretty-printed with sorted members named by their
    /// defaults keys. The audio device is left out when none is chosen; the formatter model is null
    /// when none is chosen; a VAD sensitivity that is not a finite number is written as null.
    std::string exportSettings() const;
    /// Whether the file is where the settings are stored: an export written there would replace
    /// them and what else the file keeps (the dictionary, the profiles, the correction records).
    bool isSettingsFile(const std::string& path) const { return defaults_->storesIn(path); }
    /// Applies a settings document member by member through the normal assignments (each announced
    /// and stored). Members that are absent or null are skipped; members of the wrong type, out of
    /// their accepted set or too long are refused and reported; the others still apply. Only what a
    /// settings page could set is accepted: a VAD sensitivity within its range, a key code the key
    /// table names, a dictation mode this platform offers. Changes nothing when the bytes are not a
    /// JSON object or nest deeper than any settings document.
    SettingsImportReport importSettings(std::string_view document);

signals:
    void launchAtLoginChanged(bool value);
    void soundEffectsEnabledChanged(bool value);
    void dictationModeChanged(sorvano::DictationMode value);
    void overlayPositionChanged(sorvano::OverlayPosition value);
    void selectedModelIdChanged(const std::string& value);
    void selectedLanguageChanged(const std::string& value);
    void hotkeyKeyCodeChanged(uint32_t value);
    void hotkeyModifiersChanged(uint64_t value);
    /// After every change of either member, with the pair as it now stands.
    void hotkeyChanged(uint32_t keyCode, uint64_t modifiers);
    void hotkeyModeChanged(sorvano::HotkeyMode value);
    void postProcessingEnabledChanged(bool value);
    void aiFormattingEnabledChanged(bool value);
    void selectedFormattingModeChanged(sorvano::TextFormattingMode value);
    void selectedFormatterModelIdChanged(const std::optional<std::string>& value);
    void voiceCommandsEnabledChanged(bool value);
    void correctionAutoLearnThresholdChanged(int64_t value);
    void streamingEnabledChanged(bool value);
    void vadSensitivityChanged(double value);
    void selectedAudioDeviceUIDChanged(const std::optional<std::string>& value);
    void streamingChunkSizeChanged(int64_t value);
    void streamingChunkDurationMsChanged(int64_t value);
    void streamingLeftContextMsChanged(int64_t value);
    void streamingRightLookaheadMsChanged(int64_t value);
    void streamingMaxUpdateHzChanged(int64_t value);
    void susurraUpdateIntervalMsChanged(int64_t value);
    void debugLoggingEnabledChanged(bool value);
    void telemetryEnabledChanged(bool value);
    /// After every announced assignment of any published setting.
    void settingsChanged();

private:
    using IntegerSignal = void (SettingsManager::*)(int64_t);
    void assignClamped(int64_t& member, int64_t value, IntegerRange range, IntegerSignal signal,
                       const std::function<void(int64_t)>& store);
    void storeBool(const char* key, bool value);
    void storeOptionalString(const char* key, const std::optional<std::string>& value);

    std::shared_ptr<UserDefaults> defaults_;
    EnvironmentMap environment_;

    bool launchAtLogin_ = false;
    bool soundEffectsEnabled_ = true;
    DictationMode dictationMode_ = DictationMode::pushToTalk;
    OverlayPosition overlayPosition_ = OverlayPosition::top;
    std::string selectedModelId_ = defaultModelId;
    std::string selectedLanguage_ = defaultLanguage;
    uint32_t hotkeyKeyCode_ = 0;
    uint64_t hotkeyModifiers_ = 0;
    HotkeyMode hotkeyMode_ = HotkeyMode::pushToTalk;
    bool postProcessingEnabled_ = true;
    bool aiFormattingEnabled_ = false;
    TextFormattingMode selectedFormattingMode_ = TextFormattingMode::raw;
    std::optional<std::string> selectedFormatterModelId_;
    bool voiceCommandsEnabled_ = true;
    int64_t correctionAutoLearnThreshold_ = 3;
    bool streamingEnabled_ = true;
    double vadSensitivity_ = defaultVadSensitivity;
    std::optional<std::string> selectedAudioDeviceUID_;
    int64_t streamingChunkSize_ = defaultStreamingChunkSize;
    int64_t streamingChunkDurationMs_ = defaultStreamingChunkDurationMs;
    int64_t streamingLeftContextMs_ = defaultStreamingLeftContextMs;
    int64_t streamingRightLookaheadMs_ = defaultStreamingRightLookaheadMs;
    int64_t streamingMaxUpdateHz_ = defaultStreamingMaxUpdateHz;
    int64_t susurraUpdateIntervalMs_ = defaultSusurraUpdateIntervalMs;
    bool debugLoggingEnabled_ = false;
    bool telemetryEnabled_ = true;
    std::string telemetryEndpointURL_;
};

}  // namespace sorvano
