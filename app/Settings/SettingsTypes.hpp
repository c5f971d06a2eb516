#pragma once
// The enumerations held by the settings, with their stored raw values and their labels. Plain C++ so
// that services outside the Qt layer (hot keys, the pipeline set-up) can use them too.

#include <array>
#include <optional>
#include <string_view>

#include "Shared/PipelineTypes.hpp"

namespace sorvano {

/// How the hot key drives a recording. autoVAD is stored and listed but behaves as push-to-talk.
enum class DictationMode { pushToTalk, toggle, autoVAD };
/// What the hot-key service does with a press: hold to record, or press once to start and once to stop.
enum class HotkeyMode { pushToTalk, toggle };
/// The screen edge of the recording overlay.
enum class OverlayPosition { top, bottom };
/// The three buttons of the streaming settings.
enum class StreamingLatencyPreset { lowLatency, balanced, accuracy };

std::string_view rawValue(DictationMode mode);
std::string_view rawValue(HotkeyMode mode);
std::string_view rawValue(OverlayPosition position);
std::string_view rawValue(StreamingLatencyPreset preset);

/// "Push to Talk", "Toggle", "Auto (VAD)".
std::string_view displayName(DictationMode mode);
/// "Top", "Bottom".
std::string_view displayName(OverlayPosition position);
/// "Low Latency", "Balanced", "Accuracy".
std::string_view displayName(StreamingLatencyPreset preset);

/// Exact, case-sensitive matches of the raw values; anything else is no value.
std::optional<DictationMode> dictationModeFromRawValue(std::string_view raw);
std::optional<HotkeyMode> hotkeyModeFromRawValue(std::string_view raw);
std::optional<OverlayPosition> overlayPositionFromRawValue(std::string_view raw);

const std::array<DictationMode, 3>& allDictationModes();
/// The modes the user can choose here: autoVAD is listed but not offered.
const std::array<DictationMode, 2>& offeredDictationModes();
const std::array<HotkeyMode, 2>& allHotkeyModes();
const std::array<OverlayPosition, 2>& allOverlayPositions();
const std::array<StreamingLatencyPreset, 3>& allStreamingLatencyPresets();

/// toggle for toggle; push-to-talk for push-to-talk and for autoVAD.
HotkeyMode hotkeyModeFor(DictationMode mode);
/// The streaming configuration preset behind each button.
StreamingConfig::Preset corePreset(StreamingLatencyPreset preset);

}  // namespace sorvano
