// The settings document: every setting as one flat JSON object keyed by its defaults key.

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "app/Settings/SettingsManager.hpp"

namespace sorvano {
namespace {

using json = nlohmann::json;
namespace K = SettingsKeys;

/// A JSON number with an integral value within the signed 64-bit range.
std::optional<int64_t> integerMember(const json& value) {
    if (value.is_number_integer()) {
        if (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
            return std::nullopt;
        return value.get<int64_t>();
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // 2^63 itself is out of range; every double below it converts exactly.
        if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return static_cast<int64_t>(d);
    }
    return std::nullopt;
}

const json* member(const json& document, const char* key) {
    auto it = document.find(key);
    if (it == document.end() || it->is_null()) return nullptr;
    return &*it;
}

std::optional<bool> boolMember(const json& document, const char* key) {
    const json* value = member(document, key);
    if (!value || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

std::optional<std::string> stringMember(const json& document, const char* key) {
    const json* value = member(document, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<int64_t> integerMember(const json& document, const char* key) {
    const json* value = member(document, key);
    if (!value) return std::nullopt;
    return integerMember(*value);
}

template <typename E>
std::optional<E> enumMember(const json& document, const char* key, std::optional<E> (*fromRaw)(std::string_view)) {
    auto text = stringMember(document, key);
    if (!text) return std::nullopt;
    return fromRaw(*text);
}

}  // namespace

std::string SettingsManager::exportSettings() const {
    json document = json::object();
    document[K::launchAtLogin] = launchAtLogin_;
    document[K::soundEffectsEnabled] = soundEffectsEnabled_;
    document[K::dictationMode] = rawValue(dictationMode_);
    document[K::overlayPosition] = rawValue(overlayPosition_);
    document[K::selectedModelId] = selectedModelId_;
    document[K::selectedLanguage] = selectedLanguage_;
    document[K::hotkeyKeyCode] = int64_t{hotkeyKeyCode_};
    document[K::hotkeyModifiers] = static_cast<int64_t>(hotkeyModifiers_);
    document[K::hotkeyMode] = rawValue(hotkeyMode_);
    document[K::postProcessingEnabled] = postProcessingEnabled_;
    document[K::aiFormattingEnabled] = aiFormattingEnabled_;
    document[K::formattingMode] = rawValue(selectedFormattingMode_);
    document[K::voiceCommandsEnabled] = voiceCommandsEnabled_;
    document[K::correctionAutoLearnThreshold] = correctionAutoLearnThreshold_;
    document[K::formatterModelId] = selectedFormatterModelId_ ? json(*selectedFormatterModelId_) : json(nullptr);
    document[K::streamingEnabled] = streamingEnabled_;
    // JSON has no infinities or NaN; null is skipped on import, so such a value is simply not carried.
    document[K::vadSensitivity] = std::isfinite(vadSensitivity_) ? json(vadSensitivity_) : json(nullptr);
    if (selectedAudioDeviceUID_) document[K::selectedAudioDeviceUID] = *selectedAudioDeviceUID_;
    document[K::streamingChunkSize] = streamingChunkSize_;
    document[K::streamingChunkDurationMs] = streamingChunkDurationMs_;
    document[K::streamingLeftContextMs] = streamingLeftContextMs_;
    document[K::streamingRightLookaheadMs] = streamingRightLookaheadMs_;
    document[K::streamingMaxUpdateHz] = streamingMaxUpdateHz_;
    document[K::susurraUpdateIntervalMs] = susurraUpdateIntervalMs_;
    document[K::debugLoggingEnabled] = debugLoggingEnabled_;
    document[K::telemetryEnabled] = telemetryEnabled_;
    document[K::telemetryEndpointURL] = telemetryEndpointURL_;
    // A text that is not valid UTF-8 is written with replacement characters rather than failing the
    // whole export.
    return document.dump(2, ' ', false, json::error_handler_t::replace);
}

bool SettingsManager::importSettings(std::string_view bytes) {
    const json document = json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (document.is_discarded() || !document.is_object()) return false;

    if (auto v = boolMember(document, K::launchAtLogin)) setLaunchAtLogin(*v);
    if (auto v = boolMember(document, K::soundEffectsEnabled)) setSoundEffectsEnabled(*v);
    if (auto v = enumMember(document, K::dictationMode, dictationModeFromRawValue)) setDictationMode(*v);
    if (auto v = enumMember(document, K::overlayPosition, overlayPositionFromRawValue)) setOverlayPosition(*v);
    if (auto v = stringMember(document, K::selectedModelId)) setSelectedModelId(*v);
    if (auto v = stringMember(document, K::selectedLanguage)) setSelectedLanguage(*v);

    std::optional<uint32_t> keyCode;
    if (auto v = integerMember(document, K::hotkeyKeyCode); v && *v >= 0 && *v <= int64_t{UINT32_MAX})
        keyCode = static_cast<uint32_t>(*v);
    std::optional<uint64_t> modifiers;
    if (auto v = integerMember(document, K::hotkeyModifiers); v && *v >= 0) modifiers = static_cast<uint64_t>(*v);
    // Both members together go in as one pair, so that no half-imported hot key is ever registered.
    if (keyCode && modifiers)
        setHotkey(*keyCode, *modifiers);
    else if (keyCode)
        setHotkeyKeyCode(*keyCode);
    else if (modifiers)
        setHotkeyModifiers(*modifiers);

    if (auto v = enumMember(document, K::hotkeyMode, hotkeyModeFromRawValue)) setHotkeyMode(*v);
    if (auto v = boolMember(document, K::postProcessingEnabled)) setPostProcessingEnabled(*v);
    if (auto v = boolMember(document, K::aiFormattingEnabled)) setAiFormattingEnabled(*v);
    if (auto v = enumMember(document, K::formattingMode, textFormattingModeFromRawValue)) setSelectedFormattingMode(*v);
    if (auto v = boolMember(document, K::voiceCommandsEnabled)) setVoiceCommandsEnabled(*v);
    if (auto v = integerMember(document, K::correctionAutoLearnThreshold))
        setCorrectionAutoLearnThreshold(correctionAutoLearnThresholdRange.clamp(*v));
    if (auto v = stringMember(document, K::formatterModelId)) setSelectedFormatterModelId(*v);
    if (auto v = boolMember(document, K::streamingEnabled)) setStreamingEnabled(*v);
    if (const json* v = member(document, K::vadSensitivity); v && v->is_number()) setVadSensitivity(v->get<double>());
    if (auto v = stringMember(document, K::selectedAudioDeviceUID)) setSelectedAudioDeviceUID(*v);
    if (auto v = integerMember(document, K::streamingChunkSize)) setStreamingChunkSize(*v);
    if (auto v = integerMember(document, K::streamingChunkDurationMs))
        setStreamingChunkDurationMs(streamingChunkDurationRangeMs.clamp(*v));
    if (auto v = integerMember(document, K::streamingLeftContextMs))
        setStreamingLeftContextMs(streamingLeftContextRangeMs.clamp(*v));
    if (auto v = integerMember(document, K::streamingRightLookaheadMs))
        setStreamingRightLookaheadMs(streamingRightLookaheadRangeMs.clamp(*v));
    if (auto v = integerMember(document, K::streamingMaxUpdateHz))
        setStreamingMaxUpdateHz(streamingMaxUpdateHzRange.clamp(*v));
    if (auto v = integerMember(document, K::susurraUpdateIntervalMs))
        setSusurraUpdateIntervalMs(susurraUpdateIntervalRangeMs.clamp(*v));
    if (auto v = boolMember(document, K::debugLoggingEnabled)) setDebugLoggingEnabled(*v);
    if (auto v = boolMember(document, K::telemetryEnabled)) setTelemetryEnabled(*v);
    if (auto v = stringMember(document, K::telemetryEndpointURL)) setTelemetryEndpointURL(*v);
    return true;
}

}  // namespace sorvano
