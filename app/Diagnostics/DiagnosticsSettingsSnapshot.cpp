/*
 * Turns a settings snapshot into the name/value text pairs carried by diagnostic bundles and issue
 * drafts.
 */
#include "app/Diagnostics/DiagnosticsSettingsSnapshot.hpp"

#include <charconv>

namespace sorvano {
namespace {

const char* text(bool value) { return value ? "true" : "false"; }

const char* text(DiagnosticsSettingsSnapshot::DictationMode mode) {
    switch (mode) {
        case DiagnosticsSettingsSnapshot::DictationMode::pushToTalk: return "pushToTalk";
        case DiagnosticsSettingsSnapshot::DictationMode::toggle: return "toggle";
        case DiagnosticsSettingsSnapshot::DictationMode::autoVAD: return "autoVAD";
    }
    // Reached only for a value outside the three enumerators, which is then reported as
    // "pushToTalk".
    return "pushToTalk";
}

const char* text(DiagnosticsSettingsSnapshot::HotkeyMode mode) {
    // Any value other than toggle, including one outside the enumerators, is written as
    // "pushToTalk".
    return mode == DiagnosticsSettingsSnapshot::HotkeyMode::toggle ? "toggle" : "pushToTalk";
}

}  // namespace

SettingsSnapshot DiagnosticsSettingsSnapshot::entries() const {
    // Two decimals with a point whatever the process locale says (a desktop locale may use a comma).
    // Room for the largest double written out in full, so the text is never cut off or left unwritten.
    char buffer[400];
    // Fixed notation with precision 2 rounds to two decimals, so 0.5 becomes "0.50" and 1 becomes
    // "1.00".
    auto end = std::to_chars(buffer, buffer + sizeof(buffer), vadSensitivity, std::chars_format::fixed, 2).ptr;
    std::string sensitivity(buffer, end);
    // The integers go through std::to_string in plain decimal, so a chunk size of 320 becomes
    // "320" and a negative value keeps its minus sign.
    return {
        {"launchAtLogin", text(launchAtLogin)},
        {"soundEffectsEnabled", text(soundEffectsEnabled)},
        {"postProcessingEnabled", text(postProcessingEnabled)},
        {"aiFormattingEnabled", text(aiFormattingEnabled)},
        {"voiceCommandsEnabled", text(voiceCommandsEnabled)},
        {"streamingEnabled", text(streamingEnabled)},
        {"debugLoggingEnabled", text(debugLoggingEnabled)},
        {"telemetryEnabled", text(telemetryEnabled)},
        {"dictationMode", text(dictationMode)},
        {"hotkeyMode", text(hotkeyMode)},
        {"selectedModelId", selectedModelId},
        {"selectedLanguage", selectedLanguage},
        {"vadSensitivity", sensitivity},
        {"streamingChunkSize", std::to_string(streamingChunkSize)},
        {"streamingChunkDurationMs", std::to_string(streamingChunkDurationMs)},
        {"streamingLeftContextMs", std::to_string(streamingLeftContextMs)},
        {"streamingRightLookaheadMs", std::to_string(streamingRightLookaheadMs)},
        {"streamingMaxUpdateHz", std::to_string(streamingMaxUpdateHz)},
        {"selectedAudioDeviceUID", selectedAudioDeviceUID},
    };
}

}  // namespace sorvano
