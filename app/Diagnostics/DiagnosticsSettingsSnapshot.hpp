#pragma once
// The settings snapshot that the "Diagnostics" page puts into every exported bundle and issue draft:
// the values the settings manager holds at the moment of the action, in their text forms.

#include <cstdint>
#include <string>

#include "Observability/DiagnosticBundleExporter.hpp"

namespace sorvano {

struct DiagnosticsSettingsSnapshot {
    enum class DictationMode { pushToTalk, toggle, autoVAD };
    enum class HotkeyMode { pushToTalk, toggle };

    bool launchAtLogin = false;
    bool soundEffectsEnabled = true;
    bool postProcessingEnabled = true;
    bool aiFormattingEnabled = false;
    bool voiceCommandsEnabled = true;
    bool streamingEnabled = false;
    bool debugLoggingEnabled = false;
    bool telemetryEnabled = true;
    DictationMode dictationMode = DictationMode::pushToTalk;
    HotkeyMode hotkeyMode = HotkeyMode::pushToTalk;
    std::string selectedModelId;
    std::string selectedLanguage;
    double vadSensitivity = 0.5;
    int64_t streamingChunkSize = 0;
    int64_t streamingChunkDurationMs = 0;
    int64_t streamingLeftContextMs = 0;
    int64_t streamingRightLookaheadMs = 0;
    int64_t streamingMaxUpdateHz = 0;
    std::string selectedAudioDeviceUID;  // empty when no device is chosen

    /// The 19 entries: booleans as "true"/"false", modes by name, the sensitivity with two decimals,
    /// the streaming values as decimal integers, texts as stored.
    SettingsSnapshot entries() const;
};

}  // namespace sorvano
