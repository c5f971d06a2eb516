/*
 * Names the keys under which the settings manager reads each setting in its constructor and writes
 * it on each assignment. Every key here except the last starts with "sorvano.", and some add a
 * dotted group after it, such as "streaming" or "formatter".
 */
#pragma once
// The user-defaults keys of the settings. They are also the member names of the settings export.

namespace sorvano::SettingsKeys {

// Read with a plain boolValue rather than a presence check, as is debugLoggingEnabled, so a
// missing or non-Boolean entry loads as false.
inline constexpr const char* launchAtLogin = "sorvano.launchAtLogin";
inline constexpr const char* soundEffectsEnabled = "sorvano.soundEffectsEnabled";
inline constexpr const char* dictationMode = "sorvano.dictationMode";
inline constexpr const char* overlayPosition = "sorvano.overlayPosition";
inline constexpr const char* selectedModelId = "sorvano.selectedModelId";
inline constexpr const char* selectedLanguage = "sorvano.selectedLanguage";
// Stored as a signed 64-bit integer, as are the modifiers. The manager loads the default hot key
// (0, 0) when this value falls outside 0 to 4294967295 or the modifier word is negative.
inline constexpr const char* hotkeyKeyCode = "sorvano.hotkeyKeyCode";
inline constexpr const char* hotkeyModifiers = "sorvano.hotkeyModifiers";
inline constexpr const char* hotkeyMode = "sorvano.hotkeyMode";
inline constexpr const char* postProcessingEnabled = "sorvano.postprocessing.enabled";
inline constexpr const char* aiFormattingEnabled = "sorvano.aiFormatting.enabled";
inline constexpr const char* formattingMode = "sorvano.formatting.mode";
inline constexpr const char* formatterModelId = "sorvano.formatter.modelId";
inline constexpr const char* voiceCommandsEnabled = "sorvano.voiceCommandsEnabled";
inline constexpr const char* correctionAutoLearnThreshold = "sorvano.correctionAutoLearnThreshold";
inline constexpr const char* streamingEnabled = "sorvano.streaming.enabled";
inline constexpr const char* vadSensitivity = "sorvano.vadSensitivity";
inline constexpr const char* selectedAudioDeviceUID = "sorvano.selectedAudioDeviceUID";
inline constexpr const char* streamingChunkSize = "sorvano.streamingChunkSize";
inline constexpr const char* streamingChunkDurationMs = "sorvano.streamingChunkDurationMs";
inline constexpr const char* streamingLeftContextMs = "sorvano.streamingLeftContextMs";
inline constexpr const char* streamingRightLookaheadMs = "sorvano.streamingRightLookaheadMs";
inline constexpr const char* streamingMaxUpdateHz = "sorvano.streamingMaxUpdateHz";
inline constexpr const char* susurraUpdateIntervalMs = "sorvano.susurraUpdateIntervalMs";
inline constexpr const char* debugLoggingEnabled = "sorvano.debugLoggingEnabled";
inline constexpr const char* telemetryEnabled = "sorvano.telemetryEnabled";
// Stored and loaded like the others, but written by a setter that emits no signal.
inline constexpr const char* telemetryEndpointURL = "sorvano.telemetryEndpointURL";
/// Set by the first-run setup window once it is done; not a setting of the settings manager.
inline constexpr const char* hasCompletedOnboarding = "hasCompletedOnboarding";

}  // namespace sorvano::SettingsKeys
